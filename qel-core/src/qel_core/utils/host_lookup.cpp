/*
 * Turns a host string into IP addresses: an address literal comes back as is, and anything else
 * goes to getaddrinfo on the blocking pool. system_lookup does the blocking call and returns the
 * addresses and result codes in a Lookup. resolve_host_addresses formats a failed lookup into one
 * error text, carrying either the operating system's errno or the resolver's own code and message.
 */
#include "qel_core/utils/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/async/blocking.h"
#include "qel_core/context/text.h"

namespace qel_core::utils {

namespace asio = boost::asio;

namespace {

// The outcome of one getaddrinfo call: os_code is filled only when gai_code is EAI_SYSTEM, and
// addresses only when gai_code is 0.
struct Lookup {
  std::vector<asio::ip::address> addresses;
  int gai_code = 0;
  int os_code = 0;
};

Lookup system_lookup(const std::string& host) {
  Lookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  // The numeric service "0" means no service name is looked up; only the address part of each
  // entry is read.
  out.gai_code = ::getaddrinfo(host.c_str(), "0", &hints, &list);
  if (out.gai_code != 0) {
    // errno is read at once, before any later call can overwrite it.
    if (out.gai_code == EAI_SYSTEM) out.os_code = errno;
    return out;
  }
  // Entries of any family other than IPv4 and IPv6 are skipped.
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // The address bytes are copied as stored, in network order, which is the order asio's
      // bytes_type expects.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.addresses.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.addresses.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

asio::awaitable<base::Result<std::vector<asio::ip::address>>> resolve_host_addresses(
    std::string_view host) {
  boost::system::error_code parse_ec;
  const auto literal = asio::ip::make_address(std::string(host), parse_ec);
  // A zone suffix is no plain literal: leave such text to the resolver.
  if (!parse_ec && !(literal.is_v6() && literal.to_v6().scope_id() != 0))
    co_return std::vector<asio::ip::address>{literal};
  // The lambda owns a copy of the host, so the text stays alive while the coroutine is suspended.
  auto looking = base::async::run_blocking([h = std::string(host)] { return system_lookup(h); });
  Lookup found = co_await std::move(looking);
  if (found.gai_code != 0) {
    // With EAI_SYSTEM the detail shows the errno and strerror text as kind os; any other code
    // shows the getaddrinfo code and gai_strerror text as kind resolver.
    const std::string detail =
        found.os_code != 0
            ? fmt::format("{{ code: {}, kind: os, message: {} }}", found.os_code,
                          context::quoted(std::strerror(found.os_code)))
            : fmt::format("{{ code: {}, kind: resolver, message: {} }}", found.gai_code,
                          context::quoted(::gai_strerror(found.gai_code)));
    co_return base::failf(base::ErrorKind::Other, "DNS query failed: {},{}", context::quoted(host),
                          detail);
  }
  co_return std::move(found.addresses);
}

}  // namespace qel_core::utils
