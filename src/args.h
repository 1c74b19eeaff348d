#pragma once
// The command line of qel2.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace qel2 {

struct Args {
  std::optional<boost::asio::ip::tcp::endpoint> addr;   // --addr
  std::optional<std::filesystem::path> conf;            // --conf
  std::optional<std::string> token;                     // --token or QEL_WEB_TOKEN
  std::optional<std::filesystem::path> desktop_config;  // --desktop-config (hidden)
  bool service = false;                                 // --service
};

// The result of parsing: the arguments, or the exit code of a run that ended
// in the parser (help, version: 0; a command-line error: 2), whose output
// the parser has already written.
struct ParsedArgs {
  std::optional<Args> args;
  int exit_code = 0;
};

ParsedArgs parse_args(int argc, const char* const* argv);

// "127.0.0.1:19099" or "[::1]:8080": a literal IP address (IPv6 in brackets),
// a colon and a port.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Where the page and the API listen without --addr.
boost::asio::ip::tcp::endpoint default_listen_addr();

// "127.0.0.1:19099" or "[::1]:8080".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace qel2
