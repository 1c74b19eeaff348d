/*
 * Keeps a NAT description under info_mu_ and a per-peer punch back-off table under backoff_mu_. No
 * operation holds both locks at once. The setters decide under the lock whether the description
 * changed, and they run the hook only after releasing it. try_punch and try_answer_punch create
 * entries through entry, which first makes room in a bounded table. take_punch_answer, needs_punch
 * and reset only read or modify existing entries.
 */
#include "qel_core/core/nat_context.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "corvane/util/addr.h"

namespace qel_core::core {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::context::nat");
  return log;
}

// Kept in ascending order, so that the same addresses always compare equal.
void add_unique(std::vector<base::Ipv4>& list, base::Ipv4 ip) {
  auto it = std::lower_bound(list.begin(), list.end(), ip);
  if (it == list.end() || *it != ip) list.insert(it, ip);
}

}  // namespace

void NatChangeHook::set(std::function<void()> callback) {
  // The shared_ptr is built outside the lock. call copies the pointer, so set or clear may run
  // while an earlier callback is still executing.
  auto cb = std::make_shared<const std::function<void()>>(std::move(callback));
  std::lock_guard lock(mu_);
  callback_ = std::move(cb);
}

void NatChangeHook::clear() {
  std::lock_guard lock(mu_);
  callback_.reset();
}

void NatChangeHook::call() const {
  std::shared_ptr<const std::function<void()>> cb;
  {
    std::lock_guard lock(mu_);
    cb = callback_;
  }
  if (cb && *cb) (*cb)();
}

NatContext::NatContext(std::shared_ptr<NatChangeHook> hook, NatTimings timings)
    : hook_(hook ? std::move(hook) : std::make_shared<NatChangeHook>()), timings_(timings) {}

std::optional<protocol::NatInfo> NatContext::snapshot() const {
  std::shared_lock lock(info_mu_);
  return info_;
}

void NatContext::set_nat_info(protocol::NatInfo info) {
  bool changed = false;
  {
    std::unique_lock lock(info_mu_);
    // An empty info_ means this is the first description, which never counts as a change.
    changed = info_ && protocol::NatInfo::is_changed(*info_, info);
    info_ = std::move(info);
  }
  if (changed) hook_->call();
}

void NatContext::set_tcp_public_addr(const base::SocketAddr& addr) {
  if (!addr.address().is_v4()) return;
  base::Ipv4 ip(addr.address().to_v4().to_uint());
  uint16_t port = addr.port();
  SPDLOG_LOGGER_INFO(logger(), "tcp_public_addr, {} {}", ip, port);
  bool changed = false;
  {
    std::unique_lock lock(info_mu_);
    if (!info_) return;
    if (ip.is_unspecified() && port == 0) {
      info_->public_tcp_port = 0;
      return;
    }
    if (!corvane::util::is_global_ipv4(ip)) {
      SPDLOG_LOGGER_DEBUG(logger(), "not public addr: {}:{}", ip, port);
      return;
    }
    protocol::NatInfo before = *info_;
    add_unique(info_->public_ips, ip);
    info_->public_tcp_port = port;
    changed = protocol::NatInfo::is_changed(before, *info_);
  }
  if (changed) hook_->call();
}

void NatContext::set_udp_public_addr(base::Ipv4 ip, uint16_t port) {
  SPDLOG_LOGGER_DEBUG(logger(), "public_addr:{},{}", ip, port);
  bool changed = false;
  {
    std::unique_lock lock(info_mu_);
    if (!info_) return;
    if (!corvane::util::is_global_ipv4(ip)) {
      SPDLOG_LOGGER_DEBUG(logger(), "not public addr: {}:{}", ip, port);
      return;
    }
    protocol::NatInfo before = *info_;
    add_unique(info_->public_ips, ip);
    // Only the first UDP port is replaced; any later ports are kept.
    if (info_->public_udp_ports.empty())
      info_->public_udp_ports.push_back(port);
    else
      info_->public_udp_ports.front() = port;
    changed = protocol::NatInfo::is_changed(before, *info_);
  }
  if (changed) hook_->call();
}

namespace {

// The last moment at which the entry still holds anything back.
NatContext::TimePoint last_time(const PunchBackoff& e) {
  // For example, with next_attempt at 10s, not_before at 5s and asked_until at 15s, the result is
  // 15s.
  return std::max({e.next_attempt, e.not_before, e.asked_until});
}

}  // namespace

void NatContext::prune_locked(TimePoint now) {
  last_prune_ = now;
  std::erase_if(backoff_, [&](const auto& kv) {
    const PunchBackoff& e = kv.second;
    const TimePoint last = last_time(e);
    // Entries with a future time are kept. Passed entries with no attempts are dropped at once;
    // the rest are dropped after backoff_expiry (with last at 100s and an expiry of 3600s, from
    // 3700s on).
    if (now < last) return false;
    return e.attempts == 0 || now - last >= timings_.backoff_expiry;
  });
}

void NatContext::make_room_locked(TimePoint now) {
  // last_prune_ starts at the clock's epoch, so the first call prunes.
  if (backoff_.size() >= timings_.backoff_limit || now - last_prune_ >= timings_.prune_interval)
    prune_locked(now);
  if (backoff_.size() < timings_.backoff_limit) {
    // std::exchange makes the "room again" message appear only once, when leaving fullness.
    if (std::exchange(full_, false))
      SPDLOG_LOGGER_INFO(logger(), "punch back-off table has room again ({} peers)",
                         backoff_.size());
    return;
  }
  if (!std::exchange(full_, true))
    SPDLOG_LOGGER_WARN(logger(),
                       "punch back-off table full ({} peers): the entries that matter least "
                       "make room",
                       backoff_.size());
  // Each pass scans the whole table for the earliest last_time and removes it, until the table is
  // below the limit; the new entry then brings it at most to the limit.
  while (!backoff_.empty() && backoff_.size() >= timings_.backoff_limit) {
    auto least = std::min_element(
        backoff_.begin(), backoff_.end(),
        [](const auto& a, const auto& b) { return last_time(a.second) < last_time(b.second); });
    backoff_.erase(least);
  }
}

// Called only with backoff_mu_ held exclusively. The returned reference is valid until that lock
// is released.
PunchBackoff& NatContext::entry(base::Ipv4 peer, TimePoint now) {
  auto it = backoff_.find(peer.value());
  if (it != backoff_.end()) return it->second;
  make_room_locked(now);
  // next_attempt and not_before are set to now, so the first punch or answer is allowed at once.
  // asked_until is at the epoch, so no request is pending.
  return backoff_.emplace(peer.value(), PunchBackoff{now, now, 0, {}}).first->second;
}

bool NatContext::try_punch(base::Ipv4 peer, TimePoint now) {
  std::unique_lock lock(backoff_mu_);
  PunchBackoff& e = entry(peer, now);
  if (now < e.next_attempt || now < e.not_before) return false;
  if (e.attempts < std::numeric_limits<uint32_t>::max()) ++e.attempts;
  // attempts - 1 is clamped to the last delay: the 1st attempt waits 5s, the 3rd 30s, and the 9th
  // 3600s.
  size_t index = std::min<size_t>(e.attempts - 1, timings_.punch_delays.size() - 1);
  e.next_attempt = now + timings_.punch_delays[index];
  e.asked_until = now + timings_.answer_window;
  return true;
}

bool NatContext::take_punch_answer(base::Ipv4 peer, TimePoint now) {
  std::unique_lock lock(backoff_mu_);
  auto it = backoff_.find(peer.value());
  // No entry is created here, so unsolicited answers cannot grow the table.
  if (it == backoff_.end() || now >= it->second.asked_until) return false;
  // Resetting to the epoch makes a second answer to the same request fail.
  it->second.asked_until = TimePoint();
  return true;
}

bool NatContext::try_answer_punch(base::Ipv4 peer, TimePoint now) {
  std::unique_lock lock(backoff_mu_);
  PunchBackoff& e = entry(peer, now);
  // Only not_before is checked, so answers are allowed while our own punches back off. Setting it
  // also blocks try_punch.
  if (now < e.not_before) return false;
  e.not_before = now + timings_.answer_hold;
  return true;
}

bool NatContext::needs_punch(base::Ipv4 peer, TimePoint now) const {
  std::shared_lock lock(backoff_mu_);
  auto it = backoff_.find(peer.value());
  // A missing peer reads as true without creating an entry.
  if (it == backoff_.end()) return true;
  return now >= it->second.next_attempt && now >= it->second.not_before;
}

void NatContext::reset_punch_backoff(std::optional<base::Ipv4> peer, TimePoint now) {
  // With now = T, a next_attempt at T+3600s becomes T+600s, while one at T+30s stays. not_before
  // and asked_until are left untouched.
  const TimePoint cap = now + timings_.reset_cap;
  auto reset = [cap](PunchBackoff& e) {
    e.attempts = 0;
    if (e.next_attempt > cap) e.next_attempt = cap;
  };
  std::unique_lock lock(backoff_mu_);
  if (peer) {
    auto it = backoff_.find(peer->value());
    if (it != backoff_.end()) reset(it->second);
  } else {
    for (auto& [ip, e] : backoff_) reset(e);
  }
}

void NatContext::forget_peer(base::Ipv4 peer) {
  std::unique_lock lock(backoff_mu_);
  backoff_.erase(peer.value());
}

std::optional<PunchBackoff> NatContext::backoff(base::Ipv4 peer) const {
  std::shared_lock lock(backoff_mu_);
  auto it = backoff_.find(peer.value());
  if (it == backoff_.end()) return std::nullopt;
  return it->second;
}

size_t NatContext::backoff_entries() const {
  std::shared_lock lock(backoff_mu_);
  return backoff_.size();
}

void NatContext::set_backoff(base::Ipv4 peer, PunchBackoff state) {
  std::unique_lock lock(backoff_mu_);
  backoff_[peer.value()] = state;
}

void NatContext::clear() {
  {
    // The two locks are taken one after the other, never together.
    std::unique_lock lock(info_mu_);
    info_.reset();
  }
  std::unique_lock lock(backoff_mu_);
  backoff_.clear();
}

void install_backoff_reset_on_change(const std::shared_ptr<NatContext>& ctx) {
  // The context owns the hook, and the hook owns this callback, so a strong capture would keep the
  // context alive forever. The callback runs outside the locks, so reset_punch_backoff can take
  // backoff_mu_.
  std::weak_ptr<NatContext> weak = ctx;
  ctx->change_hook()->set([weak] {
    if (auto c = weak.lock()) c->reset_punch_backoff(std::nullopt);
  });
}

}  // namespace qel_core::core
