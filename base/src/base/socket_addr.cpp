#include "base/socket_addr.h"

#include <boost/asio/ip/address.hpp>

namespace base {

namespace asio = boost::asio;

std::string to_string(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), addr.port());
  return fmt::format("[{}]:{}", a.to_v6().to_string(), addr.port());
}

SocketAddr canonical(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), addr.port());
  }
  return addr;
}

std::optional<SocketAddr> parse_socket_addr(const std::string& text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    auto a = asio::ip::make_address_v6(text.substr(1, close - 1), ec);
    if (ec) return std::nullopt;
    const std::string port = text.substr(close + 2);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const unsigned long p = std::stoul(port);
    if (p > 65535) return std::nullopt;
    return SocketAddr(a, uint16_t(p));
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto a = asio::ip::make_address_v4(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  return SocketAddr(a, uint16_t(p));
}

}  // namespace base
