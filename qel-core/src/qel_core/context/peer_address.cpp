#include "qel_core/context/peer_address.h"

#include <fmt/format.h>

#include "qel_core/context/server_address.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

base::Result<PeerAddress> PeerAddress::from_str(std::string_view text) {
  auto trimmed = trim(text);
  auto lower = to_lower(trimmed);
  // The schemes are ASCII, so a match on the lower-cased copy covers the same
  // leading bytes of the trimmed text; the rest keeps its case.
  if (lower.starts_with("dynamic://")) {
    auto source = trim(trimmed.substr(10));
    if (source.empty()) {
      return base::fail(base::ErrorKind::InvalidInput,
                        "dynamic peer address source must not be empty");
    }
    return PeerAddress::dynamic(std::string(source));
  }
  PeerProtocol protocol = PeerProtocol::Unspecified;
  std::string_view addr = trimmed;
  if (lower.starts_with("tcp://")) {
    protocol = PeerProtocol::Tcp;
    addr = trimmed.substr(6);
  } else if (lower.starts_with("udp://")) {
    protocol = PeerProtocol::Udp;
    addr = trimmed.substr(6);
  } else if (trimmed.find("://") != std::string_view::npos) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid peer protocol in '{}', expected tcp://, udp://, or dynamic://",
                       trimmed);
  }
  auto hp = context::split_host_port(addr);
  if (!hp) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid peer address '{}': {}", trimmed,
                       hp.error().full());
  }
  if (hp->port == 0) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid peer address '{}': port must not be 0", trimmed);
  }
  return PeerAddress::endpoint(std::move(hp->host), hp->port, protocol);
}

std::string PeerAddress::to_string() const {
  if (form == Form::Dynamic) return "dynamic://" + source;
  std::string hp = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                       : fmt::format("{}:{}", host, port);
  switch (protocol) {
    case PeerProtocol::Tcp:
      return "tcp://" + hp;
    case PeerProtocol::Udp:
      return "udp://" + hp;
    case PeerProtocol::Unspecified:
      break;
  }
  return hp;
}

}  // namespace qel_core::context
