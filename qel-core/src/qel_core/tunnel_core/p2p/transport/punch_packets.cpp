/*
 * Handles punch negotiation on the receiving side. `PunchPacketHandler` takes packets from peer
 * tunnels. For PunchStart1/2 it checks the turn rules, drops senders outside this network, decodes
 * and records the sender's description, and passes it to the dispatcher. A PunchStart1 the
 * dispatcher agrees to is answered with a PunchStart2 over the overlay. For PunchReq/PunchRes it
 * runs the turn, network, overlay-loop and network-code checks. Only after they pass does the
 * connection become a direct route, and a PunchReq is answered on the same tunnel.
 * `ServerPunchControl` handles the Start1/Start2 part for packets relayed by a server and returns
 * a sealed reply buffer. It also forwards relayed announcements to gossip.
 */
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"

#include "base/log.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/gossip.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

const base::log::Logger& inbound_log() {
  static const auto l = base::log::get("qel_core::tunnel_core::p2p::inbound");
  return l;
}
const base::log::Logger& server_log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::inbound");
  return l;
}

// Same values as the initiators: the overlay answer uses the overlay TTL, the server answer the
// server TTL.
constexpr uint8_t kOverlayStartTtl = 15;
constexpr uint8_t kServerStartTtl = 2;

// The span points into the settings snapshot, so `hold` must live in the caller's scope for as
// long as the span is used. Without settings or rules the span is empty and every peer is allowed.
std::span<const context::TurnRule> turn_rules(const core::RuntimeSettingsHandle* settings,
                                              std::shared_ptr<const core::RuntimeSettings>& hold) {
  if (settings) hold = settings->load();
  if (!hold || !hold->turn) return {};
  return *hold->turn;
}

// The IPv4 address behind an underlay peer address (also a v4-mapped one).
std::optional<base::Ipv4> underlay_ipv4(const base::SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return base::Ipv4(a.to_v4().to_uint());
  if (a.to_v6().is_v4_mapped())
    return base::Ipv4(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_uint());
  return std::nullopt;
}

// A received PunchInfo recorded for its sender; a changed description lets
// the sender be punched again soon.
void record_peer(const PunchSideDeps& deps, base::Ipv4 source, const PunchInfoRecord& info) {
  if (deps.peers && deps.peers->update(source, info.nat_info) && deps.nat)
    deps.nat->reset_peer_punch_backoff(source);
}

}  // namespace

PunchPacketHandler::PunchPacketHandler(PunchSideDeps deps) : deps_(std::move(deps)) {}

// Order matters: turn rule, plausible peer, decode, record, then dispatcher. A decode error fails
// the call. A PunchStart1 needs this node's own info (none before the first NAT test) before the
// dispatcher is asked, and no answer is sent unless the dispatcher agrees on a kind set.
base::Result<std::optional<NetPacket>> PunchPacketHandler::on_punch_start(
    const NetPacket& packet, MsgType type, const VirtualNetInfo& net) {
  const base::Ipv4 source = packet.source();
  std::shared_ptr<const core::RuntimeSettings> hold;
  if (!punch_allowed(turn_rules(deps_.settings.get(), hold), source))
    return std::optional<NetPacket>();
  // Only another node of this network can be punched; anything else would
  // fill the peer store and aim punches at nobody.
  if (!is_plausible_peer(net, source)) return std::optional<NetPacket>();
  auto info = protocol::PunchInfo::decode(packet.payload());
  if (!info) return base::fail(std::move(info.error()));
  record_peer(deps_, source, *info);
  if (!deps_.dispatcher) return std::optional<NetPacket>();
  if (type == MsgType::PunchStart2) {
    if (auto r = deps_.dispatcher->on_punch_start2(source, *info); !r)
      return base::fail(std::move(r.error()));
    return std::optional<NetPacket>();
  }
  auto own = deps_.own ? deps_.own->for_peer(source) : std::nullopt;
  if (!own) return std::optional<NetPacket>();
  auto agreed = deps_.dispatcher->on_punch_start1(source, *info);
  if (!agreed) return base::fail(std::move(agreed.error()));
  if (!*agreed) return std::optional<NetPacket>();
  own->punch_modes = **agreed;
  // Unsealed here: `handle` passes it to `seal_and_send`.
  auto answer = build_punch_start(MsgType::PunchStart2, kOverlayStartTtl, net.ip, source, *own,
                                  deps_.sealer.spare());
  if (!answer) return base::fail(std::move(answer.error()));
  return std::optional<NetPacket>(std::move(*answer));
}

base::Result<std::optional<NetPacket>> PunchPacketHandler::on_punch_packet(
    const NetPacket& packet, MsgType type, const RouteKey& key, const VirtualNetInfo& net,
    bool network_key_opened) {
  // Checks run cheapest-first, and every refusal returns no answer rather than an error, so a bad
  // punch packet never fails the tunnel.
  const bool req = type == MsgType::PunchReq;
  const base::Ipv4 source = packet.source();
  std::shared_ptr<const core::RuntimeSettings> hold;
  if (!punch_allowed(turn_rules(deps_.settings.get(), hold), source)) {
    if (req)
      SPDLOG_LOGGER_DEBUG(inbound_log(), "ignore configured turn target PunchReq from {}", source);
    else
      SPDLOG_LOGGER_DEBUG(inbound_log(), "ignore configured turn target PunchRes from {}", source);
    return std::optional<NetPacket>();
  }
  if (!in_same_network(net.ip, net.prefix_len, source)) {
    if (req)
      SPDLOG_LOGGER_DEBUG(inbound_log(), "ignore invalid PunchReq from {} via {}", source,
                          key.debug());
    else
      SPDLOG_LOGGER_DEBUG(inbound_log(), "ignore invalid PunchRes from {} via {}", source,
                          key.debug());
    return std::optional<NetPacket>();
  }
  // The underlay address the packet came from lies inside the overlay: the "direct" path would run
  // through this node's own device, so it is never made a route.
  if (auto underlay = underlay_ipv4(key.peer_addr)) {
    std::shared_ptr<const core::Routes> routes;
    if (deps_.route_list) routes = deps_.route_list->load();
    const std::span<const context::InputRoute> list =
        routes ? std::span<const context::InputRoute>(*routes)
               : std::span<const context::InputRoute>();
    if (ip_in_local_networks(net, list, *underlay)) {
      if (req)
        SPDLOG_LOGGER_INFO(inbound_log(), "===========loop PunchReq {} {}", key.debug(), source);
      else
        SPDLOG_LOGGER_INFO(inbound_log(), "===========loop PunchRes {} {}", key.debug(), source);
      return std::optional<NetPacket>();
    }
  }
  // Read for every packet, so a changed network code takes effect at once; empty without an
  // identity.
  const std::string code = read_network_code(deps_.identity.get());
  auto hash_form = check_punch_payload(packet.payload(), code, network_key_opened);
  if (!hash_form) {
    if (req)
      SPDLOG_LOGGER_WARN(inbound_log(), "reject PunchReq from {}: {}", source, hash_form.error());
    else
      SPDLOG_LOGGER_WARN(inbound_log(), "reject PunchRes from {}: {}", source, hash_form.error());
    return std::optional<NetPacket>();
  }
  // The proof held: only now is the connection a direct route to the peer.
  if (deps_.routes->add_direct(source, key) && deps_.nat) deps_.nat->forget_peer(source);
  if (req)
    SPDLOG_LOGGER_INFO(inbound_log(), "PunchReq 打洞成功 {}->{},route={}", source,
                       packet.destination(), key.debug());
  else
    SPDLOG_LOGGER_INFO(inbound_log(), "PunchRes 打洞成功 {}->{},route={}", source,
                       packet.destination(), key.debug());
  if (!req) return std::optional<NetPacket>();
  // The reply mirrors the request's form: hash for a hash-form request, otherwise the current
  // time. It is sealed here because it goes straight back on the tunnel, not through the overlay
  // sender.
  NetPacket res = build_punch_res(net.ip, source, *hash_form, network_code_hash(code), now_millis(),
                                  deps_.sealer.spare());
  if (auto sealed = deps_.sealer.seal(res); !sealed) return base::fail(std::move(sealed.error()));
  return std::optional<NetPacket>(std::move(res));
}

boost::asio::awaitable<base::Result<void>> PunchPacketHandler::handle(
    NetPacket packet, MsgType type, VirtualNetInfo net, corvane::endpoint::TunnelSender tunnel,
    RouteKey key) {
  if (type == MsgType::PunchStart1 || type == MsgType::PunchStart2) {
    auto answer = on_punch_start(packet, type, net);
    if (!answer) co_return base::fail(std::move(answer.error()));
    // Without an overlay sender an agreed PunchStart2 is dropped without an error.
    if (!*answer || !deps_.overlay) co_return base::Result<void>();
    auto sending = deps_.overlay->seal_and_send(std::move(**answer), net);
    co_return co_await std::move(sending);
  }
  // Any other message type is accepted and ignored.
  if (type != MsgType::PunchReq && type != MsgType::PunchRes) co_return base::Result<void>();
  // Every packet on a peer tunnel was opened with the network key when the
  // network has one (the inbound decode fails otherwise).
  auto res = on_punch_packet(packet, type, key, net, deps_.sealer.has_key());
  if (!res) co_return base::fail(std::move(res.error()));
  if (!*res) co_return base::Result<void>();
  auto sent = tunnel.send(std::move(**res).into_buffer());
  co_return co_await std::move(sent);
}

ServerPunchControl::ServerPunchControl(PunchSideDeps deps) : deps_(std::move(deps)) {}

boost::asio::awaitable<base::Result<void>> ServerPunchControl::on_announcement(
    protocol::NetPacket packet, base::TransmissionBuffer flood_copy, protocol::VirtualNetInfo net) {
  // Always succeeds; without a gossip component the announcement is dropped.
  if (deps_.gossip) pass_on_relayed_announcement(*deps_.gossip, packet, flood_copy, net);
  co_return base::Result<void>();
}

// The server-path responder. Unlike the overlay path, a PunchStart1 is recorded only once this
// node's own info exists. Without a dispatcher nothing is agreed, so no reply is sent.
base::Result<std::optional<base::TransmissionBuffer>> ServerPunchControl::answer(
    const protocol::NetPacket& packet, protocol::MsgType type,
    const protocol::VirtualNetInfo& net) {
  using Answer = std::optional<base::TransmissionBuffer>;
  const bool start1 = type == MsgType::PunchStart1;
  if (!start1 && type != MsgType::PunchStart2) return Answer();
  const base::Ipv4 source = packet.source();
  std::shared_ptr<const core::RuntimeSettings> hold;
  if (!punch_allowed(turn_rules(deps_.settings.get(), hold), source)) {
    if (start1)
      SPDLOG_LOGGER_DEBUG(server_log(), "ignore configured turn target PunchStart1 from {}",
                          source);
    else
      SPDLOG_LOGGER_DEBUG(server_log(), "ignore configured turn target PunchStart2 from {}",
                          source);
    return Answer();
  }
  // A server relays for anyone it knows; only a node of this network is
  // recorded and punched.
  if (!is_plausible_peer(net, source)) return Answer();
  auto info = protocol::PunchInfo::decode(packet.payload());
  if (!info) return base::fail(std::move(info.error()));
  if (!start1) {
    record_peer(deps_, source, *info);
    SPDLOG_LOGGER_INFO(server_log(), "对方回复开始打洞 {} {}->{}", debug_string(*info), source,
                       packet.destination());
    if (!deps_.dispatcher) return Answer();
    if (auto r = deps_.dispatcher->on_punch_start2(source, *info); !r)
      return base::fail(std::move(r.error()));
    return Answer();
  }
  auto own = deps_.own ? deps_.own->for_peer(source) : std::nullopt;
  if (!own) return Answer();
  SPDLOG_LOGGER_INFO(server_log(), "对方主动发起打洞 对方nat信息={}，自己nat信息={} {}->{}",
                     debug_string(*info), debug_string(*own), source, packet.destination());
  record_peer(deps_, source, *info);
  std::optional<PunchModeSet> agreed;
  if (deps_.dispatcher) {
    auto r = deps_.dispatcher->on_punch_start1(source, *info);
    if (!r) return base::fail(std::move(r.error()));
    agreed = *r;
  }
  if (!agreed) {
    SPDLOG_LOGGER_INFO(server_log(), "限制打洞频率");
    return Answer();
  }
  own->punch_modes = *agreed;
  // The reply's source is the address the sender aimed at (`packet.destination()`), not `net.ip`.
  // It is sealed here because the caller sends the returned buffer as is.
  auto reply = build_punch_start(MsgType::PunchStart2, kServerStartTtl, packet.destination(),
                                 source, *own, deps_.sealer.spare());
  if (!reply) return base::fail(std::move(reply.error()));
  if (auto sealed = deps_.sealer.seal(*reply); !sealed)
    return base::fail(std::move(sealed.error()));
  return Answer(std::move(*reply).into_buffer());
}

boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>>
ServerPunchControl::on_punch_start(protocol::NetPacket packet, protocol::MsgType type,
                                   protocol::VirtualNetInfo net) {
  // `answer` does not suspend; this only wraps its result for awaiting callers.
  co_return answer(packet, type, net);
}

}  // namespace qel_core::tunnel_core::p2p::transport
