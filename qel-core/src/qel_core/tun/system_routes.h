#pragma once
// The system routes that carry the input routes' networks into the device:
// kept equal to the wanted list by adding and deleting only the difference,
// and deleted again when the device goes. Routes that other programs added
// are never touched: only recorded routes are deleted.
//
// Linux deletes every route whose next hop lay in an address that is
// removed, so after an address change the recorded routes may be gone
// although recorded: `address_changed` makes the next reconcile add every
// wanted route again (a recorded one that still exists counts as added). A
// route that exists before this node adds it belongs to someone else: the add
// fails ("add route [{}] error: {}"), is not recorded, and is tried again.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netlink/rtnetlink.h"
#include "qel_core/context/input_route.h"
#include "qel_core/core/route_list.h"

namespace qel_core::tun {

class SystemRoutes {
 public:
  SystemRoutes(platform::netlink::RouteSocket& nl, uint32_t if_index)
      : nl_(nl), if_index_(if_index) {}
  ~SystemRoutes() { cleanup(); }
  SystemRoutes(const SystemRoutes&) = delete;
  SystemRoutes& operator=(const SystemRoutes&) = delete;

  // Deletes the recorded routes that are not wanted, then adds the wanted
  // ones that are not recorded. Failures are logged and tried again next time.
  void reconcile(const core::Routes& wanted);
  // Deletes every recorded route; failures are logged.
  void cleanup();
  void address_changed();

  std::vector<context::InputRoute> recorded() const;

 private:
  platform::netlink::Ipv4Route system_route(const context::InputRoute& r) const;
  std::string text(const context::InputRoute& r) const;

  platform::netlink::RouteSocket& nl_;
  uint32_t if_index_;
  mutable std::mutex mu_;
  std::vector<context::InputRoute> recorded_;  // in the order added
  bool readd_ = false;
};

}  // namespace qel_core::tun
