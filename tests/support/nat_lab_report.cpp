/*
 * Writes a node's NAT description as one line of space-separated key=value words, and reads such a
 * line back into a NatReport. Lists are written comma-joined with "-" for an empty one, and split
 * turns "-" or "" back into an empty list. Parsing needs the leading word "ok" and a nat_type key.
 * Unknown keys are skipped, but a word without '=' or a malformed number rejects the whole line.
 */
#include "support/nat_lab_report.h"

#include <charconv>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace support {

namespace {

template <class Seq>
std::string list(const Seq& items) {
  // "-" keeps an empty list as a visible word; split reads it back as an empty list.
  if (items.empty()) return "-";
  return fmt::format("{}", fmt::join(items, ","));
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  // Both "-" and "" give no items; "a,,b" gives three, the middle one empty, while "a," gives only
  // "a".
  if (text == "-" || text.empty()) return out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// Succeeds only when all of `text` is a number that fits T: "12x" fails the end check, "70000"
// into uint16_t fails as out of range, and "" fails as invalid.
template <class T>
bool number(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Appends to `out`; on a bad entry the ports read before it stay, but the caller then drops the
// whole report.
bool ports(const std::string& text, std::vector<uint16_t>& out) {
  for (const auto& p : split(text)) {
    uint16_t v = 0;
    if (!number(p, v)) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace

std::string nat_report_line(const std::optional<qel_core::protocol::NatInfo>& info,
                            std::size_t assistant_sockets) {
  // Still a valid report for parse_nat_report, since nat_type is present; every other field keeps
  // its default.
  if (!info) return fmt::format("ok nat_type=- assistants={}", assistant_sockets);
  return fmt::format(
      "ok nat_type={} public_ips={} public_udp_ports={} public_tcp_port={} port_range={} "
      "local_ipv4s={} local_udp_ports={} local_tcp_port={} assistants={}",
      qel_core::protocol::to_string(info->nat_type), list(info->public_ips),
      list(info->public_udp_ports), info->public_tcp_port, info->public_port_range,
      list(info->local_ipv4s), list(info->local_udp_ports), info->local_tcp_port,
      assistant_sockets);
}

std::optional<NatReport> parse_nat_report(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  // Any other first word, such as an error answer, means the line is not a report.
  if (!(in >> word) || word != "ok") return std::nullopt;
  NatReport r;
  bool typed = false;
  while (in >> word) {
    // Only the first '=' splits, so the value may itself contain '='.
    const auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const auto key = word.substr(0, eq);
    const auto value = word.substr(eq + 1);
    bool ok = true;
    if (key == "nat_type") {
      r.nat_type = value;
      typed = true;
    } else if (key == "public_ips") {
      r.public_ips = split(value);
    } else if (key == "public_udp_ports") {
      ok = ports(value, r.public_udp_ports);
    } else if (key == "public_tcp_port") {
      ok = number(value, r.public_tcp_port);
    } else if (key == "port_range") {
      ok = number(value, r.port_range);
    } else if (key == "local_ipv4s") {
      r.local_ipv4s = split(value);
    } else if (key == "local_udp_ports") {
      ok = ports(value, r.local_udp_ports);
    } else if (key == "local_tcp_port") {
      ok = number(value, r.local_tcp_port);
    } else if (key == "assistants") {
      ok = number(value, r.assistants);
    }
    if (!ok) return std::nullopt;
  }
  // A line with only "ok" and other keys is rejected: nat_type is the one required key.
  if (!typed) return std::nullopt;
  return r;
}

}  // namespace support
