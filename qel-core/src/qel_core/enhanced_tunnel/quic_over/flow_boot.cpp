/*
 * Builds the tunnel's user-space stack and the flows over it. create_ip_stack makes the stack only
 * when the instance has a device sender, opens its raw endpoint, and registers the stack with the
 * instance for closing. attach_ip_stack runs later, once the device inbound path exists: it starts
 * the stack output task into the device sink and gives the enhanced device outbound path a view of
 * the stack. start_flow_listeners spawns the TCP listener and the IP flow dispatcher, and
 * make_flow_service packs the NAT, ports, settings and stack into the serving context.
 */
#include "qel_core/enhanced_tunnel/quic_over/flow_boot.h"

#include "netstack/stack.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"
#include "qel_core/enhanced_tunnel/quic_over/ip_flow.h"
#include "qel_core/enhanced_tunnel/quic_over/stack_view.h"
#include "qel_core/enhanced_tunnel/quic_over/tcp_flow.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

namespace {

// Closes the stack with the instance, after what was opened later (the
// QUIC endpoint and its streams).
class StackResource final : public core::OwnedResource {
 public:
  explicit StackResource(std::shared_ptr<netstack::Stack> stack) : stack_(std::move(stack)) {}
  asio::awaitable<void> close() override {
    // Closed synchronously; nothing is awaited.
    stack_->close();
    co_return;
  }

 private:
  std::shared_ptr<netstack::Stack> stack_;
};

}  // namespace

base::Result<std::optional<IpStack>> create_ip_stack(
    core::StartState& s, const std::shared_ptr<core::TaskGroup>& group) {
  // No device sender is still success, but with an empty optional; callers read this as no stack.
  if (!s.device_tx) return std::optional<IpStack>();
  auto stack = netstack::Stack::create(group->executor(),
                                       netstack::StackConfig::with_mtu(s.mtu ? s.mtu : 1380));
  if (!stack) return base::fail(std::move(stack.error()));
  auto raw = (*stack)->open_raw();
  if (!raw) {
    (*stack)->close();
    return base::fail(std::move(raw.error()));
  }
  // Registered only once both the stack and the raw endpoint exist.
  s.own(std::make_unique<StackResource>(*stack));
  return std::optional<IpStack>(IpStack{std::move(*stack), std::move(*raw)});
}

void attach_ip_stack(core::StartState& s, const IpStack& stack,
                     const std::shared_ptr<core::TaskGroup>& group) {
  // Without device inbound, nothing is attached, not even the outbound view.
  if (!s.device_inbound) return;
  auto slot = s.ctx.virtual_net;
  // The slot is read on each call; a null slot gives nullopt.
  NetInfoFn net = [slot] { return slot ? slot->get() : std::nullopt; };
  spawn_into(group)(ip_stack_recv_task(stack.stack->output(), std::move(net),
                                       s.device_inbound->sink, FlowTimings{}));
  // Only an EnhancedOutbound device path receives the stack view; other kinds are left alone.
  if (auto out = std::dynamic_pointer_cast<outbound::EnhancedOutbound>(s.device_outbound)) {
    out->attach_stack(make_stack_view(stack.stack));
  }
}

void start_flow_listeners(const IpStack& stack, std::shared_ptr<StreamOpener> opener,
                          FlowSpawn spawn, FlowTimings timings) {
  // A TCP listen failure is only logged, and the IP flow listener still starts.
  if (auto listener = stack.stack->listen_tcp()) {
    spawn(tcp_listen_task(std::move(*listener), opener, spawn, timings));
  } else {
    SPDLOG_LOGGER_ERROR(client_log(), "tcp_listen {}", listener.error());
  }
  // The TCP task received its copy of opener above, before opener is moved here.
  auto flows = IpFlows::create(std::move(opener), spawn, timings);
  spawn(ip_listen_task(stack.raw, std::move(flows), timings));
}

std::shared_ptr<StreamService> make_flow_service(
    const core::StartState& s, const std::optional<IpStack>& stack,
    std::shared_ptr<const nat::PortProxyContext> ports) {
  FlowContext ctx;
  ctx.nat = s.internal_nat;
  ctx.ports = std::move(ports);
  ctx.settings = s.settings;
  // Without a stack, ctx.stack stays null and raw stays empty, so the flows see has_stack false.
  if (stack) {
    ctx.stack = stack->stack;
    ctx.raw = stack->raw;
  }
  return std::make_shared<FlowService>(std::move(ctx));
}

}  // namespace qel_core::enhanced_tunnel::quic_over
