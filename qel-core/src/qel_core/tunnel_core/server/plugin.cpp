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
  static auto l = base::log::get("qel_core::tunnel_core::server::outbound");
  return l;
}

class ServerConnectionPlugin final : public core::ServerPlugin {
 public:
  void init_side(core::CoreContext& ctx) override { ctx.server = std::make_shared<ServerSide>(); }

  base::Result<void> create_records(core::StartState& s) override {
    auto& side = *s.ctx.server;
    auto set = std::make_shared<ServerSet>();
    auto channels = std::make_shared<RpcChannelMap>();
    std::vector<std::pair<uint32_t, context::ServerAddress>> addresses;
    std::vector<ServerConnection> records;
    set->status = side.status;
    for (size_t i = 0; i < s.server_settings.size(); ++i) {
      const auto id = uint32_t(i);
      auto [queue, receiver] = make_server_send_queue();
      auto rpc = std::make_shared<RpcChannel>();
      addresses.emplace_back(id, s.server_settings[i].server);
      records.push_back(ServerConnection::make(id, s.server_settings[i], std::move(receiver), rpc,
                                               s.event_script));
      set->ids.push_back(id);
      set->queues.emplace(id, std::move(queue));
      (*channels)[id] = std::move(rpc);
    }
    side.status->rebuild(addresses);
    auto verified = std::make_shared<std::map<uint32_t, std::shared_ptr<std::atomic<bool>>>>();
    for (const auto& r : records) (*verified)[r.server_id] = r.subscription_verified;
    side.subscription_verified.store(std::move(verified));
    // Pushes of a managed instance go to its queue; without one they drop.
    if (const auto& auth = s.config.subscription_auth; auth && auth->pending_pushes) {
      side.config_push.store(std::make_shared<const ConfigPushHandler>(
          make_config_push_handler(auth->pending_pushes)));
    }
    side.servers.store(std::move(set));
    side.rpc.store(std::move(channels));
    std::lock_guard lock(side.records_mu);
    side.records = std::move(records);
    return {};
  }

  void spawn_registration(core::StartState& s) override {
    auto side = s.ctx.server;
    RegisterServers in;
    {
      std::lock_guard lock(side->records_mu);
      in.records = std::move(side->records);
      side->records.clear();
    }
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
    in.group = s.server_group ? s.server_group : s.group;
    in.log = s.log;
    if (s.registration) in.outcome = std::move(*s.registration);
    s.registration.reset();
    s.group->spawn(register_servers_task(std::move(in)));
  }

  void clear_tables(core::CoreContext& ctx) override {
    if (ctx.server) ctx.server->status->rebuild({});
  }

  asio::awaitable<Delivery> send_to_online_servers(const core::CoreContext& ctx,
                                                   const base::TransmissionBuffer& packet,
                                                   std::chrono::milliseconds deadline) override {
    Delivery d;
    if (!ctx.server) co_return d;
    auto set = ctx.server->servers.load();
    for (uint32_t id : set->ids) {
      auto status = ctx.server->status->get(id);
      if (!status || !status->online) continue;
      ++d.connected;
      const ServerSendQueue* q = set->queue(id);
      if (q == nullptr) {
        SPDLOG_LOGGER_WARN(outbound_log(), "快速注册发送失败：未找到服务端 {} 的发送通道", id);
        continue;
      }
      ServerSendQueue queue = *q;
      auto sent = co_await queue.enqueue(packet.clone(), deadline);
      if (!sent) {
        SPDLOG_LOGGER_WARN(outbound_log(), "向服务端 {} 发送快速注册失败: {}", id,
                           sent.error().full());
        continue;
      }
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
