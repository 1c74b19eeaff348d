/*
 * Adapts a shared netstack::Stack to IpStackView; each call forwards to the stack, which the view
 * keeps alive.
 */
#include "qel_core/enhanced_tunnel/quic_over/stack_view.h"

#include "netstack/errors.h"
#include "netstack/stack.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

class StackView final : public IpStackView {
 public:
  explicit StackView(std::shared_ptr<netstack::Stack> stack) : stack_(std::move(stack)) {}

  base::Result<bool> has_tcp_connection(FlowEnd local, FlowEnd remote) const override {
    // Unlike has_tcp_socket, a closed stack is an error here, carrying the stack-closed text so
    // callers can match it the same way as the stack's own errors.
    if (stack_->closed())
      return base::fail(base::ErrorKind::Closed, std::string(netstack::errors::kStackClosed));
    return stack_->has_tcp(local.ip, local.port, remote.ip, remote.port);
  }
  bool is_shut_down() const override { return stack_->closed(); }
  bool has_tcp_socket(FlowEnd source, FlowEnd destination) const override {
    return stack_->has_tcp(source.ip, source.port, destination.ip, destination.port);
  }
  boost::asio::awaitable<base::Result<void>> input(base::TransmissionBuffer packet) override {
    // This waits for room in the stack's input; try_input below is the form that does not wait,
    // and it takes the packet by reference.
    return stack_->input().send(std::move(packet));
  }
  std::optional<base::Result<void>> try_input(base::TransmissionBuffer& packet) override {
    return stack_->input().try_send(packet);
  }

 private:
  std::shared_ptr<netstack::Stack> stack_;
};

}  // namespace

std::shared_ptr<IpStackView> make_stack_view(std::shared_ptr<netstack::Stack> stack) {
  return std::make_shared<StackView>(std::move(stack));
}

}  // namespace qel_core::enhanced_tunnel::quic_over
