#pragma once
// The parts of an instance's configuration that may change while it runs,
// read on the packet path without a lock.
//
// RuntimeSettings is an immutable snapshot; RuntimeSettingsHandle publishes
// the current one (load: a snapshot read; store: replace the whole
// snapshot) and three change signals, watch channels carrying a counter, for
// the tasks that depend on the peer addresses, the STUN servers or the punch
// policy. Other differences (rtx, compress, ...) reach readers at their next
// load.
//
// ConfigSlot holds the instance's current CoreConfig.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/snapshot.h"
#include "base/async/watch.h"
#include "base/ipv4.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/input_route.h"
#include "qel_core/context/peer_address.h"
#include "qel_core/context/punch_model_rule.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/context/turn_rule.h"

namespace qel_core::fec {
class FecEncoder;
}

namespace qel_core::core {

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

struct RuntimeSettings {
  static constexpr uint64_t kCompressMinLen = 256;

  std::shared_ptr<fec::FecEncoder> fec;  // null when forward error correction is off
  SharedList<context::TurnRule> turn;
  SharedList<context::PunchModelRule> punch_model;
  SharedList<context::PeerAddress> peer_address;
  SharedList<context::SubnetMapping> subnet_mapping;  // as handed in (core start sorts it)
  SharedList<base::Ipv4Net> net_ranges;               // as handed in
  SharedList<context::InputRoute> input;              // configured input routes, in order
  SharedList<base::Ipv4Net> output;                   // local subnets this node serves
  SharedList<std::string> udp_stun;
  SharedList<std::string> tcp_stun;
  uint64_t compress_min_len = kCompressMinLen;  // shorter payloads go uncompressed
  bool compress = false;
  bool auto_sync_subnet = false;
  bool no_broadcast = false;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  bool allow_mapping = false;
  bool no_punch = false;
  bool no_nat = false;
  bool rtx = false;

  // The lists and flags of `config`; its `fec` flag is carried by `fec`.
  static RuntimeSettings from_config(const context::CoreConfig& config,
                                     std::shared_ptr<fec::FecEncoder> fec,
                                     std::vector<context::SubnetMapping> subnet_mapping,
                                     std::vector<base::Ipv4Net> net_ranges);
};

// One per instance, shared by every task that reads the settings.
class RuntimeSettingsHandle {
 public:
  explicit RuntimeSettingsHandle(RuntimeSettings initial);

  // The current snapshot; it stays valid (and unchanged) while it is held.
  std::shared_ptr<const RuntimeSettings> load() const { return current_.load(); }

  // Replaces the snapshot, then fires, in this order, peers_changed (the
  // peer_address list differs: another list object with other contents),
  // stun_changed (udp_stun or tcp_stun differs in the same sense) and
  // punch_changed (no_punch differs).
  void store(RuntimeSettings next);

  // Receivers of the change signals; each signal's value counts its firings.
  base::async::WatchReceiver<uint64_t> peers_changed() const { return peers_.subscribe(); }
  base::async::WatchReceiver<uint64_t> stun_changed() const { return stun_.subscribe(); }
  base::async::WatchReceiver<uint64_t> punch_changed() const { return punch_.subscribe(); }

 private:
  base::async::Snapshot<RuntimeSettings> current_;
  std::mutex store_mu_;  // one store at a time, so every change fires its signal
  base::async::WatchSender<uint64_t> peers_;
  base::async::WatchSender<uint64_t> stun_;
  base::async::WatchSender<uint64_t> punch_;
};

// The instance's current configuration.
class ConfigSlot {
 public:
  void set(context::CoreConfig config);
  std::optional<context::CoreConfig> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<context::CoreConfig> config_;
};

inline void set_current_config(ConfigSlot& slot, context::CoreConfig config) {
  slot.set(std::move(config));
}

}  // namespace qel_core::core
