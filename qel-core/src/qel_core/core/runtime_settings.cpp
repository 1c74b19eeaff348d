/*
 * Builds the running instance's settings snapshot from a configuration and replaces it under a
 * lock. It fires a counter watch only for the groups of fields whose tasks must react. ConfigSlot
 * keeps the latest full configuration behind a mutex.
 */
#include "qel_core/core/runtime_settings.h"

#include <utility>

#include "qel_core/fec/fec_encoder.h"

namespace qel_core::core {

namespace {

template <class T>
SharedList<T> share(std::vector<T> v) {
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// Another list object with other contents; a missing list counts as empty.
template <class T>
bool list_changed(const SharedList<T>& a, const SharedList<T>& b) {
  // The same pointer, or both null, means unchanged without comparing contents. Otherwise a null
  // list counts as empty, so null against an empty vector is no change.
  if (a == b) return false;
  static const std::vector<T> empty;
  return (a ? *a : empty) != (b ? *b : empty);
}

void fire(base::async::WatchSender<uint64_t>& signal) {
  signal.send_if_modified([](uint64_t& count) {
    // The counter always rises and the change is always reported, so receivers wake without any
    // value being compared.
    ++count;
    return true;
  });
}

}  // namespace

RuntimeSettings RuntimeSettings::from_config(const context::CoreConfig& config,
                                             std::shared_ptr<fec::FecEncoder> fec,
                                             std::vector<context::SubnetMapping> subnet_mapping,
                                             std::vector<base::Ipv4Net> net_ranges) {
  RuntimeSettings s;
  s.fec = std::move(fec);
  s.turn = share(config.turn);
  s.punch_model = share(config.punch_model);
  s.input = share(config.input);
  s.output = share(config.output);
  s.peer_address = share(config.peer_address);
  s.subnet_mapping = share(std::move(subnet_mapping));
  s.net_ranges = share(std::move(net_ranges));
  s.udp_stun = share(config.udp_stun);
  s.tcp_stun = share(config.tcp_stun);
  s.compress_min_len = kCompressMinLen;
  s.compress = config.compress;
  s.auto_sync_subnet = config.auto_sync_subnet;
  s.no_broadcast = config.no_broadcast;
  s.allow_ikev2 = config.allow_ikev2;
  s.allow_wireguard = config.allow_wireguard;
  s.allow_mapping = config.allow_mapping;
  s.no_punch = config.no_punch;
  s.no_nat = config.no_nat;
  s.rtx = config.rtx;
  return s;
}

RuntimeSettingsHandle::RuntimeSettingsHandle(RuntimeSettings initial)
    : current_(std::make_shared<const RuntimeSettings>(std::move(initial))),
      peers_(base::async::watch<uint64_t>(0).first),
      stun_(base::async::watch<uint64_t>(0).first),
      punch_(base::async::watch<uint64_t>(0).first) {}

void RuntimeSettingsHandle::store(RuntimeSettings next) {
  std::lock_guard g(store_mu_);
  bool peers, stun, punch;
  {
    // The old snapshot is compared inside store_mu_, so two concurrent stores cannot both compare
    // against the same old snapshot and miss a change.
    auto cur = load();
    peers = list_changed(cur->peer_address, next.peer_address);
    stun = list_changed(cur->udp_stun, next.udp_stun) || list_changed(cur->tcp_stun, next.tcp_stun);
    punch = cur->no_punch != next.no_punch;
  }
  current_.store(std::make_shared<const RuntimeSettings>(std::move(next)));
  // Signals fire only after the new snapshot is stored, so a task woken by one loads the new
  // values.
  if (peers) fire(peers_);
  if (stun) fire(stun_);
  if (punch) fire(punch_);
}

void ConfigSlot::set(context::CoreConfig config) {
  std::optional<context::CoreConfig> old;
  std::lock_guard g(mu_);
  // old is declared before the lock guard, so the previous configuration is destroyed after the
  // mutex is released.
  old = std::exchange(config_, std::move(config));
}

std::optional<context::CoreConfig> ConfigSlot::get() const {
  std::lock_guard g(mu_);
  return config_;
}

}  // namespace qel_core::core
