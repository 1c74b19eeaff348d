#pragma once
// The one-line NAT report of a lab node (qel-test-node's `nat` control
// command) and its reading in the tests:
//
//   ok nat_type=Cone public_ips=11.0.0.101 public_udp_ports=40001 public_tcp_port=40002
//      port_range=0 local_ipv4s=192.168.1.10 local_udp_ports=5000 local_tcp_port=5000
//      assistants=0
//
// Lists are comma-separated, "-" when empty. Before the first NAT test has
// stored a description the answer is "ok nat_type=- assistants=N".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_core/protocol/nat_info.h"

namespace support {

std::string nat_report_line(const std::optional<qel_core::protocol::NatInfo>& info,
                            std::size_t assistant_sockets);

struct NatReport {
  std::string nat_type;  // "Cone", "Symmetric", or "-" before the first test
  std::vector<std::string> public_ips;
  std::vector<uint16_t> public_udp_ports;
  uint16_t public_tcp_port = 0;
  uint16_t port_range = 0;
  std::vector<std::string> local_ipv4s;
  std::vector<uint16_t> local_udp_ports;
  uint16_t local_tcp_port = 0;
  std::size_t assistants = 0;
};

// Reads an answer of `nat`; nothing when it is not one.
std::optional<NatReport> parse_nat_report(const std::string& line);

}  // namespace support
