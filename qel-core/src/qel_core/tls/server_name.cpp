/*
 * Sorts a text into a DNS name or an IP address literal for TLS. tls_server_name tries the DNS
 * rules first and the address parse only after them. The two sets do not overlap: a dotted IPv4
 * literal fails the DNS check because its last label is all digits, and an IPv6 literal fails it
 * because ':' is no label character.
 */
#include "qel_core/tls/server_name.h"

#include <arpa/inet.h>

#include <cctype>

namespace qel_core::tls {

namespace {

bool is_label_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// inet_pton reads a NUL-terminated string, hence the copy; 16 bytes hold an IPv6 address, the
// larger of the two.
bool is_address_literal(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

bool is_dns_name(std::string_view text) {
  // The 253 limit is checked before the final dot is stripped, so that dot counts toward it.
  if (text.empty() || text.size() > 253) return false;
  if (text.back() == '.') text.remove_suffix(1);
  // A text of "." alone ends up empty here and is refused.
  if (text.empty()) return false;
  std::string_view last;
  while (true) {
    auto dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  for (char c : last) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

base::Result<TlsServerName> tls_server_name(std::string_view text) {
  if (is_dns_name(text)) return TlsServerName{TlsServerName::Kind::Dns, std::string(text)};
  if (is_address_literal(text)) {
    return TlsServerName{TlsServerName::Kind::Address, std::string(text)};
  }
  return base::fail(base::ErrorKind::InvalidInput, "Invalid server name for TLS");
}

}  // namespace qel_core::tls
