#pragma once
// What an endpoint handle shares: its queue in the stack. The last handle to
// go releases the slot, so a later open can take it again.

#include <memory>

#include "netstack/detail/stack_core.h"

namespace netstack::detail {

struct EndpointOwner {
  EndpointOwner(std::shared_ptr<StackCore> c, Slot s, std::shared_ptr<DeliveryQueue> q)
      : core(std::move(c)), slot(s), queue(std::move(q)) {}
  ~EndpointOwner() { core->close_slot(slot, queue); }
  EndpointOwner(const EndpointOwner&) = delete;
  EndpointOwner& operator=(const EndpointOwner&) = delete;

  std::shared_ptr<StackCore> core;
  Slot slot;
  std::shared_ptr<DeliveryQueue> queue;
};

}  // namespace netstack::detail
