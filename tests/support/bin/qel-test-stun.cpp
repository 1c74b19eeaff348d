// qel-test-stun: STUN servers for tests that run nodes in network namespaces.
//
//   qel-test-stun [--udp ADDR:PORT [--alternate ADDR:PORT]]... [--tcp ADDR:PORT]...
//                 [--mapped-ip IP]
//
// Each --udp starts a UDP server; an --alternate right after it starts a
// second UDP server that the first names in CHANGED-ADDRESS (both answer, each
// from its own address). Each --tcp starts a TCP server that answers every
// request on a connection and keeps the connection open. --mapped-ip makes
// every server report that IP instead of the request's source IP.
// Once every server is bound it prints one line and flushes it:
//   ready udp=A[,B...] tcp=C[,D...]
// and serves until SIGINT or SIGTERM (exit 0). A bad argument or a failed
// bind exits 2 with the reason on stderr.

#include <pthread.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/stun_responder.h"

namespace {

using test_support::StunResponder;

struct UdpSpec {
  std::string primary;
  std::string alternate;
};

int usage(const std::string& why) {
  std::cerr << "qel-test-stun: " << why << "\n"
            << "usage: qel-test-stun [--udp ADDR:PORT [--alternate ADDR:PORT]]... "
               "[--tcp ADDR:PORT]... [--mapped-ip IP]\n";
  return 2;
}

std::string join(const std::vector<std::unique_ptr<StunResponder>>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out += ",";
    out += base::to_string(s->address());
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<UdpSpec> udp;
  std::vector<std::string> tcp;
  std::optional<boost::asio::ip::address> mapped_ip;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--udp") {
      udp.push_back({value, {}});
    } else if (arg == "--alternate") {
      if (udp.empty() || !udp.back().alternate.empty())
        return usage("--alternate must follow a --udp");
      udp.back().alternate = value;
    } else if (arg == "--tcp") {
      tcp.push_back(value);
    } else if (arg == "--mapped-ip") {
      boost::system::error_code ec;
      mapped_ip = boost::asio::ip::make_address(value, ec);
      if (ec) return usage("bad IP " + value);
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (udp.empty() && tcp.empty()) return usage("no server given");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the serving threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<StunResponder>> udp_servers, tcp_servers;
  try {
    for (const auto& server : udp) {
      StunResponder::Options options;
      options.mapped_ip = mapped_ip;
      std::unique_ptr<StunResponder> alternate;
      if (!server.alternate.empty()) {
        StunResponder::Options alt = options;
        alt.changed_address = false;
        alternate = std::make_unique<StunResponder>(alt, server.alternate);
        options.changed_to = alternate->address();
      } else {
        options.changed_address = false;
      }
      udp_servers.push_back(std::make_unique<StunResponder>(options, server.primary));
      if (alternate) udp_servers.push_back(std::move(alternate));
    }
    for (const auto& addr : tcp) {
      StunResponder::Options options;
      options.transport = StunResponder::Transport::Tcp;
      options.mapped_ip = mapped_ip;
      options.changed_address = false;
      tcp_servers.push_back(std::make_unique<StunResponder>(options, addr));
    }
  } catch (const std::exception& e) {
    std::cerr << "qel-test-stun: " << e.what() << "\n";
    return 2;
  }
  std::cout << "ready udp=" << join(udp_servers) << " tcp=" << join(tcp_servers) << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
