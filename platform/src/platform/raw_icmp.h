#pragma once
// The host's raw ICMPv4 socket (SOCK_RAW/IPPROTO_ICMP; needs CAP_NET_RAW).

#include "base/error.h"

namespace platform {

// A new raw ICMPv4 socket, close-on-exec, still blocking.
base::Result<int> open_raw_icmpv4();
// Binds it to 0.0.0.0 port 0.
base::Result<void> bind_ipv4_any(int fd);
base::Result<void> set_non_blocking(int fd);
// Lets only echo replies through to the socket (ICMP_FILTER): the host's
// own echo requests and its error reports stay out.
base::Result<void> accept_echo_replies_only(int fd);
// Lets packets through to the socket (`open`), or drops every one in the
// kernel before it is queued: a closed socket wakes no reader. The socket
// sees a copy of every echo reply the host receives, those of the host's
// own programs included, so a reader that expects none keeps it closed.
base::Result<void> set_receiving(int fd, bool open);

}  // namespace platform
