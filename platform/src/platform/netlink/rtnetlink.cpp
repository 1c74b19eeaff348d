/*
 * Wraps a libmnl NETLINK_ROUTE socket to read and change link state, MTU, MAC address and name,
 * IPv4 addresses, and IPv4 routes of the main table. Each public method locks Impl::mu and builds
 * one request in the shared buffer, using start and a link, address or route helper. It then hands
 * the request to exchange, which sends it and feeds the replies to a callback until an
 * acknowledgement or the end of a dump. Setters go through request, which asks for an
 * acknowledgement and ignores reply contents. Getters pass a lambda that gathers attributes into
 * an AttrTable through collect_attr and keeps what it needs.
 */
#include "platform/netlink/rtnetlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

namespace platform::netlink {

namespace {

// Large enough for one dump datagram of the kernel (it sends at most a page
// per datagram unless asked otherwise; 32 KiB leaves room on large pages).
constexpr size_t kBufSize = 32768;

// base::Ipv4 values are in host order while netlink attributes carry addresses in network order,
// so both directions swap bytes.
uint32_t to_net(base::Ipv4 a) { return htonl(a.value()); }
base::Ipv4 from_net(const void* p) {
  uint32_t v;
  // memcpy reads the four bytes without casting the attribute payload to a uint32_t pointer.
  std::memcpy(&v, p, 4);
  return base::Ipv4(ntohl(v));
}

struct AttrTable {
  // Indexed by attribute type; entries of absent attributes stay null, which every getter tests
  // before reading.
  const nlattr* tb[64] = {};
};

int collect_attr(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  // Types 64 and above are dropped; a type seen twice keeps its last attribute.
  if (type < 64) t->tb[type] = attr;
  return MNL_CB_OK;
}

}  // namespace

struct RouteSocket::Impl {
  mnl_socket* sock = nullptr;
  uint32_t port = 0;
  uint32_t seq = 0;
  std::mutex mu;  // one exchange at a time: replies are matched by sequence number
  // The buffer is used for both directions: start builds a request in it, and exchange overwrites
  // it with each received datagram.
  std::array<uint8_t, kBufSize> buf{};

  ~Impl() {
    if (sock != nullptr) mnl_socket_close(sock);
  }

  nlmsghdr* start(uint16_t type, uint16_t flags) {
    // Clears the previous exchange's bytes, so padding and extra headers placed after the header
    // start zeroed.
    std::memset(buf.data(), 0, buf.size());
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    // Each request takes the next sequence number; mnl_cb_run in exchange accepts only replies
    // that carry it.
    nlh->nlmsg_seq = ++seq;
    return nlh;
  }

  // Sends the request in `buf` and runs the replies through `cb` until the
  // acknowledgement or the end of a dump; a kernel error becomes its errno.
  base::Result<void> exchange(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& on_msg) {
    // Saved before sending, because the first received datagram overwrites the request in buf.
    const uint32_t want_seq = nlh->nlmsg_seq;
    if (mnl_socket_sendto(sock, nlh, nlh->nlmsg_len) < 0) return base::last_os_fail();
    struct Ctx {
      const std::function<void(const nlmsghdr*)>* fn;
    } ctx{&on_msg};
    // A captureless lambda converts to the plain function pointer that libmnl wants; the
    // std::function reaches it through Ctx.
    auto data_cb = [](const nlmsghdr* m, void* d) -> int {
      auto* c = static_cast<Ctx*>(d);
      // An empty std::function, as request passes, is skipped, so only the acknowledgement decides
      // the result.
      if (*c->fn) (*c->fn)(m);
      return MNL_CB_OK;
    };
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(sock, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::last_os_fail();
      }
      // Cleared so that a failure which leaves errno untouched is reported as EIO rather than as a
      // stale code.
      errno = 0;
      // mnl_cb_run returns MNL_CB_STOP on NLMSG_DONE or a zero-error acknowledgement. It returns a
      // negative value with errno set on a kernel error or a sequence or port mismatch. It returns
      // MNL_CB_OK while more datagrams are due, and the loop then receives again.
      int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), want_seq, port, data_cb, &ctx);
      if (rc == MNL_CB_STOP) return {};
      if (rc < 0) {
        // A late reply of an exchange that failed half-way carries an old
        // sequence number: skip it.
        if (errno == EPROTO) continue;
        return base::os_fail(errno != 0 ? errno : EIO);
      }
    }
  }

  base::Result<void> request(nlmsghdr* nlh) {
    // Without NLM_F_ACK a successful change gets no reply at all, and exchange would block in
    // recvfrom waiting for one.
    nlh->nlmsg_flags |= NLM_F_ACK;
    return exchange(nlh, {});
  }
};

RouteSocket::RouteSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RouteSocket::RouteSocket(RouteSocket&&) noexcept = default;
RouteSocket& RouteSocket::operator=(RouteSocket&&) noexcept = default;
RouteSocket::~RouteSocket() = default;

base::Result<RouteSocket> RouteSocket::open() {
  auto impl = std::make_unique<Impl>();
  impl->sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (impl->sock == nullptr) return base::last_os_fail();
  // MNL_SOCKET_AUTOPID lets the kernel choose the port id, which is read back so mnl_cb_run can
  // check that replies are addressed to this socket.
  if (mnl_socket_bind(impl->sock, 0, MNL_SOCKET_AUTOPID) < 0) return base::last_os_fail();
  impl->port = mnl_socket_get_portid(impl->sock);
  // Only the starting point of the sequence numbers comes from the clock; start increments it for
  // each request.
  impl->seq = static_cast<uint32_t>(::time(nullptr));
  return RouteSocket(std::move(impl));
}

namespace {

nlmsghdr* link_msg(RouteSocket::Impl& s, uint32_t if_index, uint16_t type, uint16_t flags,
                   ifinfomsg** out) {
  nlmsghdr* nlh = s.start(type, flags);
  // The ifinfomsg must be placed before any attribute, since attributes are appended after
  // whatever the message already holds.
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(if_index);
  if (out != nullptr) *out = ifi;
  return nlh;
}

}  // namespace

base::Result<void> RouteSocket::set_link_up(uint32_t if_index, bool up) {
  std::lock_guard lock(impl_->mu);
  ifinfomsg* ifi = nullptr;
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_NEWLINK, 0, &ifi);
  // ifi_change masks which flag bits the kernel applies, so only IFF_UP changes; for example,
  // up=false sends change IFF_UP with flags 0 and brings the link down.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  return impl_->request(nlh);
}

base::Result<void> RouteSocket::set_mtu(uint32_t if_index, uint32_t mtu) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_NEWLINK, 0, nullptr);
  mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return impl_->request(nlh);
}

base::Result<void> RouteSocket::set_mac(uint32_t if_index, const MacAddress& mac) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_NEWLINK, 0, nullptr);
  // The attribute length is mac.size(), six bytes.
  mnl_attr_put(nlh, IFLA_ADDRESS, mac.size(), mac.data());
  return impl_->request(nlh);
}

base::Result<std::string> RouteSocket::link_name(uint32_t if_index) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_GETLINK, NLM_F_ACK, nullptr);
  std::optional<std::string> name;
  auto r = impl_->exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    AttrTable t;
    mnl_attr_parse(m, sizeof(ifinfomsg), collect_attr, &t);
    // When no RTM_NEWLINK reply carries IFLA_IFNAME, name stays empty and the call fails below.
    if (t.tb[IFLA_IFNAME] != nullptr) name = mnl_attr_get_str(t.tb[IFLA_IFNAME]);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!name) return base::fail(base::ErrorKind::Other, "interface has no name");
  return *name;
}

base::Result<void> RouteSocket::set_link_name(uint32_t if_index, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_NEWLINK, 0, nullptr);
  // The strz variant writes the terminating NUL together with the name.
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  return impl_->request(nlh);
}

base::Result<bool> RouteSocket::link_is_up(uint32_t if_index) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_GETLINK, NLM_F_ACK, nullptr);
  bool up = false;
  auto r = impl_->exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    // Reads the IFF_UP bit of the header flags, which is the administrative state that set_link_up
    // changes.
    up = (ifi->ifi_flags & IFF_UP) != 0;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return up;
}

base::Result<uint32_t> RouteSocket::mtu(uint32_t if_index) {
  std::lock_guard lock(impl_->mu);
  // A single-link query answers without an acknowledgement unless asked.
  nlmsghdr* nlh = link_msg(*impl_, if_index, RTM_GETLINK, NLM_F_ACK, nullptr);
  std::optional<uint32_t> mtu;
  auto r = impl_->exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    AttrTable t;
    mnl_attr_parse(m, sizeof(ifinfomsg), collect_attr, &t);
    if (t.tb[IFLA_MTU] != nullptr) mtu = mnl_attr_get_u32(t.tb[IFLA_MTU]);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!mtu) return base::fail(base::ErrorKind::Other, "interface has no MTU");
  return *mtu;
}

base::Result<std::vector<base::Ipv4Net>> RouteSocket::ipv4_addresses(uint32_t if_index) {
  std::lock_guard lock(impl_->mu);
  // Dumps every IPv4 address of the namespace; the callback keeps only those of if_index.
  nlmsghdr* nlh = impl_->start(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  std::vector<base::Ipv4Net> out;
  auto r = impl_->exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    // Filtering on family as well as index keeps any other family that the dump returns out of the
    // result.
    if (a->ifa_family != AF_INET || a->ifa_index != if_index) return;
    AttrTable t;
    mnl_attr_parse(m, sizeof(ifaddrmsg), collect_attr, &t);
    // IFA_LOCAL is preferred because on point-to-point links IFA_ADDRESS holds the peer;
    // IFA_ADDRESS serves when IFA_LOCAL is missing.
    const nlattr* at = t.tb[IFA_LOCAL] != nullptr ? t.tb[IFA_LOCAL] : t.tb[IFA_ADDRESS];
    // A payload shorter than four bytes would make from_net read past the attribute, so it is
    // skipped.
    if (at == nullptr || mnl_attr_get_payload_len(at) < 4) return;
    out.emplace_back(from_net(mnl_attr_get_payload(at)), a->ifa_prefixlen);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

nlmsghdr* addr_msg(RouteSocket::Impl& s, uint16_t type, uint16_t flags, uint32_t if_index,
                   base::Ipv4Net addr) {
  nlmsghdr* nlh = s.start(type, flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = addr.prefix_len();
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = if_index;
  uint32_t local = to_net(addr.addr());
  mnl_attr_put_u32(nlh, IFA_LOCAL, local);
  // The local and peer attributes are set to the same value, so the address is added without a
  // separate peer.
  mnl_attr_put_u32(nlh, IFA_ADDRESS, local);
  // A /31 or /32 has no broadcast address, so IFA_BROADCAST is sent only for shorter prefixes.
  if (addr.prefix_len() < 31) mnl_attr_put_u32(nlh, IFA_BROADCAST, to_net(addr.broadcast()));
  return nlh;
}

}  // namespace

base::Result<void> RouteSocket::add_ipv4_address(uint32_t if_index, base::Ipv4Net addr) {
  std::lock_guard lock(impl_->mu);
  // NLM_F_EXCL makes the kernel refuse an address that is already present, instead of accepting it
  // again.
  return impl_->request(addr_msg(*impl_, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, if_index, addr));
}

base::Result<void> RouteSocket::delete_ipv4_address(uint32_t if_index, base::Ipv4Net addr) {
  std::lock_guard lock(impl_->mu);
  return impl_->request(addr_msg(*impl_, RTM_DELADDR, 0, if_index, addr));
}

base::Result<std::vector<Ipv4Route>> RouteSocket::ipv4_routes(uint32_t if_index) {
  std::lock_guard lock(impl_->mu);
  nlmsghdr* nlh = impl_->start(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  std::vector<Ipv4Route> out;
  auto r = impl_->exchange(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    // Only unicast routes are kept; local, broadcast and other types in the dump are skipped.
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    AttrTable t;
    mnl_attr_parse(m, sizeof(rtmsg), collect_attr, &t);
    // RTA_TABLE holds the full 32-bit table id and rtm_table only 8 bits, so the attribute wins
    // when present.
    uint32_t table = t.tb[RTA_TABLE] != nullptr ? mnl_attr_get_u32(t.tb[RTA_TABLE]) : rt->rtm_table;
    if (table != RT_TABLE_MAIN) return;
    // Routes without RTA_OIF, and routes through another interface, are left out.
    if (t.tb[RTA_OIF] == nullptr || mnl_attr_get_u32(t.tb[RTA_OIF]) != if_index) return;
    Ipv4Route route;
    base::Ipv4 dst =
        t.tb[RTA_DST] != nullptr ? from_net(mnl_attr_get_payload(t.tb[RTA_DST])) : base::Ipv4();
    route.destination = base::Ipv4Net(dst, rt->rtm_dst_len);
    if (t.tb[RTA_GATEWAY] != nullptr)
      route.gateway = from_net(mnl_attr_get_payload(t.tb[RTA_GATEWAY]));
    route.if_index = if_index;
    out.push_back(route);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

nlmsghdr* route_msg(RouteSocket::Impl& s, uint16_t type, uint16_t flags, const Ipv4Route& route) {
  nlmsghdr* nlh = s.start(type, flags);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = route.destination.prefix_len();
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  // A route without a gateway is on-link and gets link scope; a route through a gateway gets
  // universe scope.
  rtm->rtm_scope = route.gateway.is_unspecified() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  if (type == RTM_DELROUTE) {
    // Deletion matches on what is given; leave scope and protocol open.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    rtm->rtm_protocol = RTPROT_UNSPEC;
  }
  // A default route, with prefix length 0, is sent without RTA_DST; only its zero prefix length
  // marks it.
  if (route.destination.prefix_len() > 0) {
    mnl_attr_put_u32(nlh, RTA_DST, to_net(route.destination.network()));
  }
  if (!route.gateway.is_unspecified()) mnl_attr_put_u32(nlh, RTA_GATEWAY, to_net(route.gateway));
  // RTA_OIF is always sent, so a route is added or deleted only on the given interface.
  mnl_attr_put_u32(nlh, RTA_OIF, route.if_index);
  return nlh;
}

}  // namespace

base::Result<void> RouteSocket::add_route(const Ipv4Route& route) {
  std::lock_guard lock(impl_->mu);
  return impl_->request(route_msg(*impl_, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
}

base::Result<void> RouteSocket::delete_route(const Ipv4Route& route) {
  std::lock_guard lock(impl_->mu);
  // Flags 0 with the open scope and protocol let the kernel delete a route found by destination,
  // gateway and interface, whatever its scope or protocol.
  return impl_->request(route_msg(*impl_, RTM_DELROUTE, 0, route));
}

}  // namespace platform::netlink
