#pragma once
// One configured peer endpoint: a host and port with an optional transport
// scheme, or a dynamic list source resolved later.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel_core::context {

enum class PeerProtocol : uint8_t { Unspecified = 0, Tcp = 1, Udp = 2 };

struct PeerAddress {
  enum class Form : uint8_t { Static, Dynamic };

  Form form = Form::Static;
  std::string source;  // dynamic: the list source, never empty
  std::string host;    // static: name or address; IPv6 without brackets
  uint16_t port = 0;   // static: 1-65535
  PeerProtocol protocol = PeerProtocol::Unspecified;

  static PeerAddress dynamic(std::string source) {
    return {Form::Dynamic, std::move(source), {}, 0, PeerProtocol::Unspecified};
  }
  static PeerAddress endpoint(std::string host, uint16_t port, PeerProtocol protocol) {
    return {Form::Static, {}, std::move(host), port, protocol};
  }

  // "tcp://h:p", "udp://h:p", "h:p" ("[h]:p" for IPv6), "dynamic://source".
  static base::Result<PeerAddress> from_str(std::string_view text);
  std::string to_string() const;

  bool operator==(const PeerAddress&) const = default;
};

}  // namespace qel_core::context
