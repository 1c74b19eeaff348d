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

// Store number i sets both STUN lists to {"i"} and no_punch to its parity, so
// a snapshot that mixed two stores, changed while held, or went back in time
// shows in its values.
RuntimeSettings numbered(int i) {
  auto c = config();
  c.no_punch = i % 2 == 1;
  c.udp_stun = {std::to_string(i)};
  c.tcp_stun = {std::to_string(i)};
  return RuntimeSettings::from_config(c, nullptr, {}, {});
}

TEST(RuntimeSettings, ReadersKeepTheirSnapshotWhileStoresRun) {
  constexpr int kStores = 2000;
  RuntimeSettingsHandle h(numbered(0));
  const auto first = h.load();  // held across every store below
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 1; i <= kStores; ++i) h.store(numbered(i));
    stop = true;
  });
  int last = 0;
  while (!stop) {
    const auto snap = h.load();
    ASSERT_EQ(snap->udp_stun->size(), 1u);
    const std::string value = snap->udp_stun->front();
    const int n = std::stoi(value);
    EXPECT_GE(n, last);  // never an older snapshot than one already seen
    last = n;
    std::this_thread::yield();  // let stores happen while it is held
    EXPECT_EQ(*snap->udp_stun, std::vector<std::string>{value});
    EXPECT_EQ(*snap->tcp_stun, std::vector<std::string>{value});
    EXPECT_EQ(snap->no_punch, n % 2 == 1) << n;
  }
  writer.join();
  EXPECT_EQ(*first->udp_stun, std::vector<std::string>{"0"});
  EXPECT_EQ(*first->tcp_stun, std::vector<std::string>{"0"});
  EXPECT_FALSE(first->no_punch);
  EXPECT_EQ(*h.load()->udp_stun, std::vector<std::string>{std::to_string(kStores)});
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
