/*
 * Floods this node's announcement to its direct neighbours on a randomised schedule.
 * node_announcement_task loops forever. Each round it picks a pause with announcement_delay from
 * the online flag and a random number, waits for that pause or an identity change, then calls
 * announce_once. announce_once builds the packet from the virtual address, an identity snapshot
 * and the direct peers, then seals it, records it as seen and floods it. Every dependency in
 * AnnouncementDeps except the address may be absent; it is then skipped or defaulted.
 */
#include "qel_core/tunnel_core/p2p/transport/announcement_task.h"

#include <random>

#include "base/async/notify.h"
#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

// The lines of this task belong to the peer layer's tasks.
std::shared_ptr<spdlog::logger> task_log() {
  // The logger is looked up once, on the first call, and reused after that.
  static auto l = base::log::get("qel_core::tunnel_core::p2p::transport::task");
  return l;
}

// Reads four bytes in big-endian order, most significant byte first.
uint32_t read_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::chrono::milliseconds announcement_delay(const AnnouncementTimings& timings, bool server_online,
                                             uint64_t r) {
  const auto base = server_online ? timings.served : timings.serverless;
  // Clamping the count to at least 1 keeps r % steps defined when a count is 0. For example,
  // online with the defaults and r = 45: 45 % 21 = 3, so the pause is 110000 + 3 × 1000 = 113000
  // ms.
  const uint32_t steps =
      std::max<uint32_t>(1, server_online ? timings.served_steps : timings.serverless_steps);
  return base + timings.step * int64_t(r % steps);
}

std::optional<size_t> announce_once(const AnnouncementDeps& deps) {
  // Without a virtual address nothing can be announced. A missing identity is replaced by a
  // default one, and missing routes give an empty peer list.
  const auto net = deps.net ? deps.net->get() : std::nullopt;
  if (!net) return std::nullopt;
  const core::LocalIdentity local =
      deps.identity ? deps.identity->snapshot() : core::LocalIdentity{};
  std::vector<base::Ipv4> peers;
  if (deps.send.routes) peers = deps.send.routes->direct_peers();
  protocol::NetPacket packet =
      build_node_announcement(local, net->ip, std::move(peers), deps.sealer.spare());
  if (auto sealed = deps.sealer.seal(packet); !sealed) {
    SPDLOG_LOGGER_DEBUG(task_log(), "failed to encrypt node announcement: {}", sealed.error());
    return std::nullopt;
  }
  // The seen key is the own address, the message type and the big-endian word at offset 4. That
  // word is read from the sealed bytes, so it matches what neighbours receive.
  const auto bytes = packet.data();
  // When the announcement comes back around, it is not passed on again.
  if (deps.send.seen)
    deps.send.seen->check_and_insert(net->ip,
                                     static_cast<uint8_t>(protocol::MsgType::NodeAnnouncement),
                                     read_be32(bytes.data() + 4));
  const size_t sent = flood_to_direct_neighbours(deps.send, bytes, std::nullopt);
  SPDLOG_LOGGER_TRACE(task_log(), "node announcement sent to {} direct peers", sent);
  return sent;
}

boost::asio::awaitable<void> node_announcement_task(AnnouncementDeps deps) {
  std::function<uint64_t()> random = deps.random;
  if (!random) {
    // The generator sits in a shared_ptr so that every copy of the lambda advances the same state.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    random = [rng] { return (*rng)(); };
  }
  // A ticket taken before each announcement reads the identity, so a change
  // made while it is sent wakes the next wait at once.
  std::optional<base::async::Notify::Ticket> ticket;
  if (deps.identity) ticket = deps.identity->changed().ticket();
  for (;;) {
    // Online state is read again each round, so a server going up or down only changes the next
    // pause. The first announcement also waits for a full pause or an identity change.
    const bool online = deps.any_server_online && deps.any_server_online();
    const auto until =
        std::chrono::steady_clock::now() + announcement_delay(deps.timings, online, random());
    if (ticket) {
      auto waiting = deps.identity->changed().wait_until(*ticket, until);
      co_await std::move(waiting);
      ticket = deps.identity->changed().ticket();
    } else {
      co_await base::async::sleep_until(until);
    }
    announce_once(deps);
  }
}

}  // namespace qel_core::tunnel_core::p2p::transport
