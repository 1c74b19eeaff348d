/*
 * Maps interface names and indexes both ways through if_nametoindex and if_indextoname. It lists
 * interfaces by sending one RTM_GETLINK dump request over a NETLINK_ROUTE socket. Replies are then
 * read datagram by datagram until NLMSG_DONE. Each datagram is walked with message_fits and
 * next_message, and its RTM_NEWLINK messages go to read_link, which appends one InterfaceInfo.
 */
#include "platform/interfaces.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

std::optional<uint32_t> interface_index(const std::string& name) {
  // A name of IF_NAMESIZE bytes or more leaves no room for its terminator, so it is refused before
  // the call.
  if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return std::nullopt;
  return static_cast<uint32_t>(idx);
}

std::optional<std::string> interface_name(uint32_t index) {
  if (index == 0) return std::nullopt;
  char buf[IF_NAMESIZE] = {};
  if (::if_indextoname(index, buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

namespace {

// Closes the socket on every return path of list_interfaces, including the error ones.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// NLMSG_OK and NLMSG_NEXT over an unsigned length: the macros compare the
// header's unsigned length with a signed one.
bool message_fits(const nlmsghdr* h, size_t len) {
  // A header length below the header size is refused, so a length of 0 can never stall the walk on
  // the same message.
  return len >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= len;
}

const nlmsghdr* next_message(const nlmsghdr* h, size_t& len) {
  const size_t step = NLMSG_ALIGN(h->nlmsg_len);
  // When the aligned step passes the end, len is clamped to 0 instead of wrapping around, and the
  // next message_fits check ends the walk.
  len = step > len ? 0 : len - step;
  return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

// One RTM_NEWLINK message: its index, name and alias.
void read_link(const nlmsghdr* h, std::vector<InterfaceInfo>& out) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  InterfaceInfo entry;
  entry.index = static_cast<uint32_t>(info->ifi_index);
  // What is left after the netlink header and the aligned ifinfomsg is the attribute area that
  // RTA_OK and RTA_NEXT walk.
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const auto* text = static_cast<const char*>(RTA_DATA(a));
    // strnlen is bounded by the payload, so a string without a NUL stops at the end of its
    // attribute.
    const std::size_t n = ::strnlen(text, RTA_PAYLOAD(a));
    if (a->rta_type == IFLA_IFNAME) entry.name.assign(text, n);
    if (a->rta_type == IFLA_IFALIAS) entry.friendly_name.assign(text, n);
  }
  // For example, "eth0" with no alias gets friendly_name "eth0".
  if (entry.friendly_name.empty()) entry.friendly_name = entry.name;
  out.push_back(std::move(entry));
}

}  // namespace

base::Result<std::vector<InterfaceInfo>> list_interfaces() {
  Fd s{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (s.fd < 0) return base::last_os_fail();
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  if (::send(s.fd, &req, req.h.nlmsg_len, 0) < 0) return base::last_os_fail();
  std::vector<InterfaceInfo> out;
  std::vector<char> buf(32768);
  for (;;) {
    const ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_os_fail();
    }
    size_t len = static_cast<size_t>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); message_fits(h, len);
         h = next_message(h, len)) {
      // A dump may take several datagrams; the outer loop keeps receiving until this message
      // arrives.
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // nlmsgerr holds a negated errno, so the sign is flipped back here.
        return base::os_fail(-e->error);
      }
      if (h->nlmsg_type == RTM_NEWLINK) read_link(h, out);
    }
  }
}

}  // namespace platform
