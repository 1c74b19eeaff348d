#include "qel_core/core/runtime_settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "qel_core/fec/fec_encoder.h"

namespace {

using qel_core::context::CoreConfig;
using qel_core::context::PeerAddress;
using qel_core::core::ConfigSlot;
using qel_core::core::RuntimeSettings;
using qel_core::core::RuntimeSettingsHandle;

CoreConfig config() {
  CoreConfig c;
  c.peer_address = {PeerAddress::endpoint("192.0.2.1", 4000, {})};
  c.udp_stun = {"stun.example:3478"};
  c.tcp_stun = {"stun.example:3478"};
  c.compress = true;
  c.rtx = true;
  c.fec = true;  // carried by the encoder handle, not as a flag
  c.no_punch = false;
  return c;
}

TEST(RuntimeSettings, FromConfigCopiesListsAndFlags) {
  auto fec = std::make_shared<qel_core::fec::FecEncoder>(16);
  std::vector<base::Ipv4Net> ranges = {base::Ipv4Net(base::Ipv4(10, 0, 0, 0), 8)};
  auto s = RuntimeSettings::from_config(config(), fec, {}, ranges);
  EXPECT_EQ(s.fec, fec);
  EXPECT_EQ(*s.peer_address, config().peer_address);
  EXPECT_EQ(*s.udp_stun, config().udp_stun);
  EXPECT_EQ(*s.net_ranges, ranges);
  EXPECT_TRUE(s.subnet_mapping->empty());
  EXPECT_EQ(s.compress_min_len, 256u);
  EXPECT_TRUE(s.compress);
  EXPECT_TRUE(s.rtx);
  EXPECT_FALSE(s.no_punch);
  EXPECT_EQ(RuntimeSettings::from_config(config(), nullptr, {}, {}).fec, nullptr);
}

// Which stores fire which signals.
TEST(RuntimeSettings, StoreFiresOnlyTheSignalsWhosePartChanged) {
  RuntimeSettingsHandle h(RuntimeSettings::from_config(config(), nullptr, {}, {}));
  auto peers = h.peers_changed();
  auto stun = h.stun_changed();
  auto punch = h.punch_changed();
  auto fired = [&] {
    std::string f;
    if (peers.has_changed()) f += "peers ";
    if (stun.has_changed()) f += "stun ";
    if (punch.has_changed()) f += "punch ";
    peers.borrow_and_update();
    stun.borrow_and_update();
    punch.borrow_and_update();
    return f;
  };

  // Same contents in new list objects; only rtx differs.
  auto same = RuntimeSettings::from_config(config(), nullptr, {}, {});
  same.rtx = false;
  h.store(same);
  EXPECT_EQ(fired(), "");
  EXPECT_FALSE(h.load()->rtx);  // still visible at the next load

  auto c = config();
  c.peer_address.push_back(PeerAddress::endpoint("192.0.2.2", 4000, {}));
  h.store(RuntimeSettings::from_config(c, nullptr, {}, {}));
  EXPECT_EQ(fired(), "peers ");

  c.tcp_stun = {"other:3478"};
  h.store(RuntimeSettings::from_config(c, nullptr, {}, {}));
  EXPECT_EQ(fired(), "stun ");

  c.no_punch = true;
  c.udp_stun.clear();
  c.peer_address.clear();
  h.store(RuntimeSettings::from_config(c, nullptr, {}, {}));
  EXPECT_EQ(fired(), "peers stun punch ");
  EXPECT_EQ(peers.borrow(), 2u);  // the counter counts firings
}

TEST(RuntimeSettings, ReadersKeepTheirSnapshotWhileStoresRun) {
  RuntimeSettingsHandle h(RuntimeSettings::from_config(config(), nullptr, {}, {}));
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto c = config();
      c.no_punch = i % 2;
      c.udp_stun = {std::to_string(i)};
      h.store(RuntimeSettings::from_config(c, nullptr, {}, {}));
    }
    stop = true;
  });
  while (!stop) {
    auto snap = h.load();
    auto stun = snap->udp_stun;
    EXPECT_EQ(snap->udp_stun, stun);  // a held snapshot never changes
    EXPECT_EQ(snap->udp_stun->size(), 1u);
  }
}

TEST(ConfigSlot, HoldsTheLatestConfig) {
  ConfigSlot slot;
  EXPECT_FALSE(slot.get());
  auto c = config();
  qel_core::core::set_current_config(slot, c);
  EXPECT_EQ(slot.get(), c);
  c.rtx = false;
  slot.set(c);
  EXPECT_FALSE(slot.get()->rtx);
}

}  // namespace
