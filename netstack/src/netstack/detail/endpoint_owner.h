#pragma once
// What an endpoint handle shares: the receiving end of its channel and its
// slot in the stack. The last handle to go releases the slot, so a later
// open can take it again, and drops what is still queued.

#include <memory>

#include "base/async/channel.h"
#include "netstack/detail/stack_core.h"

namespace netstack::detail {

struct EndpointOwner {
  EndpointOwner(std::shared_ptr<StackCore> c, Slot s, std::shared_ptr<const EndpointSlot> sl,
                base::async::Receiver<Delivery> r)
      : core(std::move(c)), slot(s), published(std::move(sl)), rx(std::move(r)) {}
  ~EndpointOwner() {
    core->close_slot(slot, published);
    // A delivery that waits for room learns that the endpoint is gone.
    rx.close();
  }
  EndpointOwner(const EndpointOwner&) = delete;
  EndpointOwner& operator=(const EndpointOwner&) = delete;

  std::shared_ptr<StackCore> core;
  Slot slot;
  std::shared_ptr<const EndpointSlot> published;
  base::async::Receiver<Delivery> rx;
};

}  // namespace netstack::detail
