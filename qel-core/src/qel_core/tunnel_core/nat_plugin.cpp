/*
 * Wires the internal NAT into the core start. The plugin opens the NAT stack's ICMP, TCP listen
 * and UDP endpoints, spawns the NAT tasks into the NAT task group, registers a flow closer with
 * the start state and publishes a sink through which the inbound path reaches the NAT. NatSink and
 * NatFlows each hold a shared reference to the same InternalNat, so the NAT stays alive while
 * either one lives.
 */
#include "qel_core/tunnel_core/nat_plugin.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "netstack/stack.h"
#include "qel_core/core/task_group.h"
#include "qel_core/nat/icmp_nat.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/tcp_nat.h"
#include "qel_core/nat/udp_nat.h"
#include "qel_core/tun/sender.h"
#include "qel_core/tunnel_core/data_path.h"
#include "qel_core/tunnel_core/outbound/stack_output.h"

namespace qel_core::tunnel_core {

namespace {

// The inbound path's view of the NAT.
class NatSink final : public tun::InternalNatSink {
 public:
  explicit NatSink(std::shared_ptr<nat::InternalNat> nat) : nat_(std::move(nat)) {}
  boost::asio::awaitable<base::Result<void>> send(base::TransmissionBuffer ip_packet,
                                                  protocol::VirtualNetInfo net) override {
    return nat_->send(std::move(ip_packet), net);
  }
  std::optional<base::Result<void>> try_send(base::TransmissionBuffer& ip_packet,
                                             const protocol::VirtualNetInfo& net) override {
    return nat_->try_send(ip_packet, net);
  }

 private:
  std::shared_ptr<nat::InternalNat> nat_;
};

// The host sockets of the NAT's flows, closed before the stack itself.
class NatFlows final : public core::OwnedResource {
 public:
  explicit NatFlows(std::shared_ptr<nat::InternalNat> nat) : nat_(std::move(nat)) {}
  boost::asio::awaitable<void> close() override { co_await nat_->close_flows(); }

 private:
  std::shared_ptr<nat::InternalNat> nat_;
};

class Plugin final : public core::NatPlugin {
 public:
  base::Result<void> spawn_nat_tasks(core::StartState& s) override {
    // Without both a NAT and its group there is nothing to wire: this returns success, spawns
    // nothing and leaves s.nat_sink as it was.
    if (!s.internal_nat || !s.nat_group) return {};
    auto nat = s.internal_nat;
    auto group = s.nat_group;
    // The spawn handle holds the group only weakly, so flow tasks started through it don't keep a
    // stopped group alive. It reports false when the group is gone or its spawn returned no id.
    nat::Spawn spawn =
        [weak = std::weak_ptr<core::TaskGroup>(group)](boost::asio::awaitable<void> task) {
          auto g = weak.lock();
          return g && g->spawn(std::move(task)).id.has_value();
        };
    auto& stack = *nat->stack();
    // All three endpoints are opened before anything is owned or spawned, so a failure on any of
    // them returns with the start state unchanged.
    auto icmp = stack.open_icmp();
    if (!icmp) return base::fail(std::move(icmp.error()));
    auto listener = stack.listen_tcp();
    if (!listener) return base::fail(std::move(listener.error()));
    auto udp = stack.open_udp();
    if (!udp) return base::fail(std::move(udp.error()));
    s.own(std::make_unique<NatFlows>(nat));
    group->spawn(nat::icmp_nat_task(std::move(*icmp), nat));
    group->spawn(nat::tcp_nat_accept_task(std::move(*listener), nat, spawn));
    group->spawn(nat::udp_nat_task(std::move(*udp), nat, spawn));
    group->spawn(nat::udp_nat_expiry_task(nat));
    // The stack-output task runs only when there is a data path. Its OutboundContext uses the
    // shared_ptr aliasing constructor, so it shares ownership of s.data for as long as the task
    // holds it. The net info is read from the NAT on each call of the lambda, not captured once.
    if (s.data) {
      group->spawn(outbound::ip_stack_recv_task(
          stack.output(), std::shared_ptr<const outbound::OutboundContext>(s.data, &s.data->send),
          [nat] { return nat->net_info(); }));
    }
    s.nat_sink = std::make_shared<NatSink>(nat);
    return {};
  }
};

}  // namespace

std::shared_ptr<core::NatPlugin> make_nat_plugin() { return std::make_shared<Plugin>(); }

}  // namespace qel_core::tunnel_core
