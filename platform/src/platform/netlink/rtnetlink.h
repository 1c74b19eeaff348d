#pragma once
// Interface address, MTU, link state and IPv4 routes over rtnetlink.
//
// A socket belongs to the network namespace of the thread that opened it, so
// a device keeps the socket it opened next to itself: later calls from any
// thread then reach the namespace the device lives in. Calls are short,
// synchronous request/acknowledge exchanges; kernel refusals come back as
// OS errors (`Error::is_os(EEXIST)` and so on).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"

struct mnl_socket;

namespace platform::netlink {

using MacAddress = std::array<uint8_t, 6>;

// An IPv4 route through an interface; `gateway` 0.0.0.0 means on-link.
struct Ipv4Route {
  base::Ipv4Net destination;  // network address with the host bits cleared
  base::Ipv4 gateway;
  uint32_t if_index = 0;
  bool operator==(const Ipv4Route&) const = default;
};

class RouteSocket {
 public:
  // Opens a socket in the calling thread's network namespace.
  static base::Result<RouteSocket> open();
  RouteSocket(RouteSocket&&) noexcept;
  RouteSocket& operator=(RouteSocket&&) noexcept;
  ~RouteSocket();

  base::Result<void> set_link_up(uint32_t if_index, bool up);
  base::Result<void> set_mtu(uint32_t if_index, uint32_t mtu);
  base::Result<uint32_t> mtu(uint32_t if_index);
  base::Result<void> set_mac(uint32_t if_index, const MacAddress& mac);
  // The interface's current name (it may have been renamed since it was made).
  base::Result<std::string> link_name(uint32_t if_index);
  // Renames the interface; the kernel refuses while it is up (EBUSY).
  base::Result<void> set_link_name(uint32_t if_index, const std::string& name);
  base::Result<bool> link_is_up(uint32_t if_index);

  // The IPv4 addresses of an interface (address with its prefix length).
  base::Result<std::vector<base::Ipv4Net>> ipv4_addresses(uint32_t if_index);
  base::Result<void> add_ipv4_address(uint32_t if_index, base::Ipv4Net addr);
  base::Result<void> delete_ipv4_address(uint32_t if_index, base::Ipv4Net addr);

  // IPv4 routes of the main table that leave through `if_index`.
  base::Result<std::vector<Ipv4Route>> ipv4_routes(uint32_t if_index);
  // Fails with EEXIST when an equal route is there already.
  base::Result<void> add_route(const Ipv4Route& route);
  // Fails with ESRCH when there is no such route.
  base::Result<void> delete_route(const Ipv4Route& route);

  struct Impl;  // the socket and its request buffer

 private:
  explicit RouteSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::netlink
