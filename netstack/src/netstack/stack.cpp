/*
 * Stack is a thin front over detail::StackCore, which does the actual work. create checks the
 * config, fills in a clock and starts the core before handing out the Stack. StackInput and
 * StackOutput forward each call to the core, and the awaitable ones pass core_ to
 * detail::keep_alive together with the core's coroutine. Each endpoint is opened by claiming a
 * slot from the core and wrapping the result in a shared EndpointOwner. Destroying the Stack
 * closes the core.
 */
#include "netstack/stack.h"

#include "netstack/detail/endpoint_owner.h"
#include "netstack/detail/stack_core.h"

namespace netstack {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> StackInput::send(std::span<const uint8_t> packet) const {
  return detail::keep_alive(core_, core_->input(packet));
}

asio::awaitable<base::Result<void>> StackInput::send(base::TransmissionBuffer packet) const {
  return detail::keep_alive(core_, core_->input(std::move(packet)));
}

// No keep_alive wrapping here, because try_input returns its result at once rather than an
// awaitable; packet is passed by reference to the core.
std::optional<base::Result<void>> StackInput::try_send(base::TransmissionBuffer& packet) const {
  return core_->try_input(packet);
}

asio::awaitable<base::Result<void>> StackInput::deliver_transport(
    uint8_t proto, base::Ipv4 src, base::Ipv4 dst, std::span<const uint8_t> payload) const {
  return detail::keep_alive(core_, core_->deliver_transport(proto, src, dst, payload));
}

asio::awaitable<base::Result<size_t>> StackOutput::recv(std::span<uint8_t> buf,
                                                        size_t offset) const {
  return detail::keep_alive(core_, core_->output_recv(buf, offset));
}

asio::awaitable<base::Result<base::TransmissionBuffer>> StackOutput::recv() const {
  return detail::keep_alive(core_, core_->output_recv());
}

base::Result<std::shared_ptr<Stack>> Stack::create(asio::any_io_executor ex,
                                                   const StackConfig& config,
                                                   std::shared_ptr<Clock> clock) {
  // A config that fails validation returns its error before any core is built or started.
  if (auto ok = config.validate(); !ok) return base::fail(std::move(ok.error()));
  // A null clock falls back to steady_clock().
  if (!clock) clock = steady_clock();
  auto core = std::make_shared<detail::StackCore>(std::move(ex), config, std::move(clock));
  // The core is started before the caller gets the Stack, so the returned Stack is already
  // running.
  core->start();
  return std::shared_ptr<Stack>(new Stack(std::move(core)));
}

// Destruction closes the core the same way close() does.
Stack::~Stack() { core_->close(); }

void Stack::close() { core_->close(); }
bool Stack::closed() const { return core_->closed(); }

namespace {
template <class Endpoint>
base::Result<std::shared_ptr<detail::EndpointOwner>> open(
    const std::shared_ptr<detail::StackCore>& core, detail::Slot slot) {
  // If open_slot fails, its error is returned unchanged. Otherwise both parts of its result go to
  // the EndpointOwner along with the core and the slot.
  auto opened = core->open_slot(slot);
  if (!opened) return base::fail(std::move(opened.error()));
  return std::make_shared<detail::EndpointOwner>(core, slot, std::move(opened->first),
                                                 std::move(opened->second));
}
}  // namespace

base::Result<UdpEndpoint> Stack::open_udp() {
  auto owner = open<UdpEndpoint>(core_, detail::Slot::Udp);
  if (!owner) return base::fail(std::move(owner.error()));
  return UdpEndpoint(std::move(*owner));
}

base::Result<IcmpEndpoint> Stack::open_icmp() {
  auto owner = open<IcmpEndpoint>(core_, detail::Slot::Icmp);
  if (!owner) return base::fail(std::move(owner.error()));
  return IcmpEndpoint(std::move(*owner));
}

base::Result<RawEndpoint> Stack::open_raw() {
  auto owner = open<RawEndpoint>(core_, detail::Slot::Raw);
  if (!owner) return base::fail(std::move(owner.error()));
  return RawEndpoint(std::move(*owner));
}

const StackConfig& Stack::config() const { return core_->config(); }
// Returns a snapshot of the counters rather than a reference to the live stats.
StatsSnapshot Stack::stats() const { return core_->stats().snapshot(); }
size_t Stack::reassembly_pending() const { return core_->reassembly_pending(); }
size_t Stack::reassembly_memory() const { return core_->reassembly_memory(); }

}  // namespace netstack
