#pragma once
// The name a TLS client presents and checks the server certificate against.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qel_core::tls {

struct TlsServerName {
  enum class Kind {
    Dns,      // sent as server name indication, matched against DNS entries
    Address,  // IPv4 or IPv6 literal: no indication, matched against address entries
  };
  Kind kind = Kind::Dns;
  std::string text;

  bool operator==(const TlsServerName&) const = default;
};

// True for 1-253 characters of dot-separated labels (a final dot allowed),
// each label 1-63 letters, digits, '-' or '_', not starting or ending with
// '-'; the last label is not all digits.
bool is_dns_name(std::string_view text);

// A DNS name, else an address literal (no brackets), else
// "Invalid server name for TLS".
base::Result<TlsServerName> tls_server_name(std::string_view text);

}  // namespace qel_core::tls
