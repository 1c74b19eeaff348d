/*
 * Screens type-31 configuration pushes and queues the ones that pass. handle_config_push checks,
 * in order, the origin's verified flag, the payload decode, the origin's managed identity, the
 * content digest and the per-revision digest record kept in the queue's PushRevisionCache, then
 * pushes the envelope. make_config_push_handler binds that to one shared queue and the wall clock;
 * the queue wakes waiters through its Notify and take_all drains it. has_verified_sync_server
 * combines the per-server verified flags with online status.
 */
#include "qel_core/tunnel_core/server/config_push.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "qel_core/protocol/subscription_proof.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core::server {

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_core::tunnel_core::server::inbound");
  return logger;
}

const base::log::Logger& context_log() {
  static const auto logger = base::log::get("qel_core::context");
  return logger;
}

// Minimum gap, in wall milliseconds, between two warnings that share one last-warned counter.
constexpr uint64_t kUnverifiedWarnEveryMs = 10000;

uint64_t wall_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

bool PushRevisionCache::admit(uint64_t revision, std::span<const uint8_t> digest) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(revision);
  // A known revision with an equal digest passes and rewrites the same bytes.
  if (it != entries_.end() &&
      !std::equal(it->second.begin(), it->second.end(), digest.begin(), digest.end())) {
    return false;
  }
  entries_[revision].assign(digest.begin(), digest.end());
  // When the map exceeds kCapacity the smallest revision goes, even one just added: with revisions
  // 10..41 held, admitting 5 erases 5 again and still returns true.
  if (entries_.size() > kCapacity) entries_.erase(entries_.begin());
  return true;
}

size_t PushRevisionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool PushRevisionCache::contains(uint64_t revision) const {
  std::lock_guard lock(mu_);
  return entries_.contains(revision);
}

void PendingConfigPushes::push(protocol::SubscriptionConfigEnvelope envelope) {
  {
    std::lock_guard lock(mu_);
    // A revision already waiting is dropped silently; from handle_config_push its digest was
    // already admitted.
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [&](const auto& e) { return e.revision == envelope.revision; });
    if (queued) return;
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(std::move(envelope));
  }
  // Notifies after the lock is released, and only when something was queued.
  wake_.notify_all();
}

std::vector<protocol::SubscriptionConfigEnvelope> PendingConfigPushes::take_all() {
  std::lock_guard lock(mu_);
  std::vector<protocol::SubscriptionConfigEnvelope> out(std::make_move_iterator(queue_.begin()),
                                                        std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

size_t PendingConfigPushes::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

base::Result<void> handle_config_push(std::span<const uint8_t> payload, const PushOrigin& origin,
                                      PendingConfigPushes& pending, uint64_t now_ms) {
  if (!origin.subscription_verified) {
    if (origin.last_unverified_warn_ms) {
      auto& last = *origin.last_unverified_warn_ms;
      uint64_t seen = last.load();
      // A clock that went back yields 0, so no warning. Example: last warned at 50000 ms, a push
      // at 55000 stays silent; one at 60000 warns and stores 60000.
      const uint64_t since = now_ms > seen ? now_ms - seen : 0;
      // Only one of several concurrent callers that read the same old value wins the exchange,
      // logs and advances the counter.
      if (since >= kUnverifiedWarnEveryMs && last.compare_exchange_strong(seen, now_ms)) {
        SPDLOG_LOGGER_WARN(log(), "服务器 {} 未通过订阅链接凭据校验，已忽略其下发的配置",
                           origin.server_id);
      }
    }
    return {};
  }
  auto envelope = protocol::decode_subscription_push(payload);
  if (!envelope) return base::fail(std::move(envelope.error()));
  // An origin without a managed identity refuses every push.
  if (!origin.identity || origin.identity->first != envelope->network_code ||
      origin.identity->second != envelope->device_id) {
    SPDLOG_LOGGER_WARN(log(), "服务器 {} 下发了不匹配的订阅链接管理身份，已忽略", origin.server_id);
    return {};
  }
  if (!protocol::content_digest_matches(envelope->content_sha256, envelope->toml,
                                        envelope->managed_ip.value(), envelope->managed_prefix_len,
                                        envelope->managed_device_name)) {
    SPDLOG_LOGGER_ERROR(context_log(), "拒绝来自 {} 的订阅配置 revision {}：内容哈希不匹配",
                        envelope->source_server_id, envelope->revision);
    return {};
  }
  // The digest is recorded before the push, so it stays even if the queue later drops the
  // envelope.
  if (!pending.cache().admit(envelope->revision, envelope->content_sha256)) {
    SPDLOG_LOGGER_ERROR(context_log(), "订阅配置协议错误：revision {} 出现不同内容哈希（来源 {}）",
                        envelope->revision, envelope->source_server_id);
    return {};
  }
  pending.push(std::move(*envelope));
  return {};
}

bool has_verified_sync_server(const ServerSide& side) {
  auto flags = side.subscription_verified.load();
  if (!flags) return false;
  // Null or false flags are skipped; the first verified server that status reports online answers
  // true.
  for (const auto& [id, flag] : *flags) {
    if (!flag || !flag->load()) continue;
    if (auto status = side.status->get(id); status && status->online) return true;
  }
  return false;
}

ConfigPushHandler make_config_push_handler(std::shared_ptr<PendingConfigPushes> pending) {
  // The lambda holds the shared queue, keeping it alive as long as the handler exists; each call
  // passes the current wall clock.
  return [pending = std::move(pending)](protocol::NetPacket packet,
                                        PushOrigin origin) -> base::Result<void> {
    return handle_config_push(packet.payload(), origin, *pending, wall_ms());
  };
}

}  // namespace qel_core::tunnel_core::server
