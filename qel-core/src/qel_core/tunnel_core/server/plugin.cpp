/*
 * Plugs the server connection side into instance start and runtime. create_records builds one
 * connection record and one send queue per configured server, numbered by position, and hands both
 * to the side's registry. spawn_registration later takes the records back out, assembles the
 * shared task context and starts the registration task. change_servers and clear_tables act only
 * when the side exists. send_to_online_servers offers one copy of a packet to each online server
 * and counts how many were reached.
 */
#include "qel_core/tunnel_core/server/plugin.h"

#include "base/log.h"
#include "qel_core/core/task_group.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/tunnel_core/data_path.h"
#include "qel_core/tunnel_core/server/config_push.h"
#include "qel_core/tunnel_core/server/register_servers_task.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;

namespace {

// The fast re-registration's sends are the server outbound path's.
base::log::Logger& outbound_log() {
  // Fetched once and kept for the life of the process.
  static auto l = base::log::get("qel_core::tunnel_core::server::outbound");
  return l;
}

class ServerConnectionPlugin final : public core::ServerPlugin {
 public:
  void init_side(core::CoreContext& ctx) override { ctx.server = std::make_shared<ServerSide>(); }

  base::Result<void> create_records(core::StartState& s) override {
    auto& side = *s.ctx.server;
    std::vector<ServerConnection> records;
    std::vector<ServerSendQueue> queues;
    for (size_t i = 0; i < s.server_settings.size(); ++i) {
      // The receiving end goes into the record and the sending end into the queues vector at the
      // same index, so record i and queue i both belong to server id i.
      auto [queue, receiver] = make_server_send_queue();
      records.push_back(ServerConnection::make(uint32_t(i), s.server_settings[i],
                                               std::move(receiver), nullptr, s.event_script));
      queues.push_back(std::move(queue));
    }
    // Pushes of a managed instance go to its queue; without one they drop.
    if (const auto& auth = s.config.subscription_auth; auth && auth->pending_pushes) {
      side.config_push.store(std::make_shared<const ConfigPushHandler>(
          make_config_push_handler(auth->pending_pushes)));
    }
    side.registry.init(side, std::move(records), std::move(queues));
    return {};
  }

  void spawn_registration(core::StartState& s) override {
    auto side = s.ctx.server;
    RegisterServers in;
    // Records leave the registry here, so this must run after create_records; the registration
    // task starts the connection tasks from them.
    in.records = side->registry.take_records();
    if (s.config.ip) in.fixed = s.config.ip->net();
    in.ctx.side = side;
    in.ctx.virtual_net = s.ctx.virtual_net;
    in.ctx.settings = s.settings;
    in.ctx.nat = s.ctx.nat;
    in.ctx.route_state = s.ctx.route_state;
    in.ctx.route_list = s.ctx.route_list;
    in.ctx.cipher = s.cipher.cipher;
    // FEC groups may arrive partly through servers, partly over p2p tunnels.
    in.ctx.fec =
        s.data && s.data->fec_decoder ? s.data->fec_decoder : std::make_shared<fec::FecDecoder>();
    in.ctx.output_subnets = s.output_sorted;
    // Connection tasks go to the server group when one exists, else to the instance group. The
    // registration task itself is spawned on the instance group.
    in.group = s.server_group ? s.server_group : s.group;
    // The spawner gets its own copy of the context as built so far; later changes to in.ctx do not
    // reach it.
    side->registry.set_spawner(ServerSpawner{
        in.group, std::make_shared<ServerTaskContext>(in.ctx),
        context::ServerHandles{s.identity, s.ctx.virtual_net, s.instance_token, s.lookup_failures},
        s.outbound_index});
    in.log = s.log;
    if (s.registration) in.outcome = std::move(*s.registration);
    // Reset after the move, so the start state no longer holds the sender.
    s.registration.reset();
    s.group->spawn(register_servers_task(std::move(in)));
  }

  asio::awaitable<std::optional<core::ServerListMoves>> change_servers(
      const core::CoreContext& ctx, const context::CoreConfig& running) override {
    // nullopt tells the caller there is no server side to change.
    if (!ctx.server) co_return std::nullopt;
    co_return co_await ctx.server->registry.change(*ctx.server, running);
  }

  void clear_tables(core::CoreContext& ctx) override {
    if (ctx.server) {
      // Empties the status table and drops the registry's spawner.
      ctx.server->status->rebuild({});
      ctx.server->registry.drop_spawner();
    }
  }

  asio::awaitable<Delivery> send_to_online_servers(const core::CoreContext& ctx,
                                                   const base::TransmissionBuffer& packet,
                                                   std::chrono::milliseconds deadline) override {
    Delivery d;
    if (!ctx.server) co_return d;
    auto set = ctx.server->servers.load();
    // Servers are taken in configuration order from one snapshot. Only those the status table
    // marks online count as connected.
    for (uint32_t id : set->ids) {
      auto status = ctx.server->status->get(id);
      if (!status || !status->online) continue;
      ++d.connected;
      const ServerSendQueue* q = set->queue(id);
      if (q == nullptr) {
        SPDLOG_LOGGER_WARN(outbound_log(), "快速注册发送失败：未找到服务端 {} 的发送通道", id);
        continue;
      }
      // The enqueue goes through a copy of the sending end, and each server gets its own clone of
      // the packet.
      ServerSendQueue queue = *q;
      // Each wait lasts up to deadline, one server after another, so the total wait can reach
      // deadline times the number of online servers.
      auto sent = co_await queue.enqueue(packet.clone(), deadline);
      if (!sent) {
        SPDLOG_LOGGER_WARN(outbound_log(), "向服务端 {} 发送快速注册失败: {}", id,
                           sent.error().full());
        continue;
      }
      // Only successful hand-overs count. With 3 servers online, one without a queue and one that
      // fails, connected is 3 and reached is 1.
      ++d.reached;
    }
    co_return d;
  }
};

}  // namespace

std::shared_ptr<core::ServerPlugin> make_server_plugin() {
  return std::make_shared<ServerConnectionPlugin>();
}

}  // namespace qel_core::tunnel_core::server
