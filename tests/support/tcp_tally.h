#pragma once
// What a capture on one direction of a path counts of TCP: the payload bytes
// that carry sequence numbers already sent in that direction of their
// connection (resent, probes included), the sequence space sent at all
// (delivered: the highest sequence minus the first) and how much of it the
// other direction has acknowledged. It reads the packets as they pass, so
// it judges a sender by its wire and not by its own counters.
//
// Header-only and free of test frameworks: the benchmarks count with it too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "netstack/ipv4_header.h"
#include "netstack/tcp_segment.h"

namespace support {

class TcpTally {
 public:
  struct Count {
    uint64_t resent_bytes = 0;
    uint64_t resent_segments = 0;  // segments carrying any resent byte
    uint64_t delivered_bytes = 0;
    uint64_t acked_bytes = 0;

    Count operator-(const Count& o) const {
      return {resent_bytes - o.resent_bytes, resent_segments - o.resent_segments,
              delivered_bytes - o.delivered_bytes, acked_bytes - o.acked_bytes};
    }
  };

  // A packet the sender put on this direction.
  void sent(std::span<const uint8_t> packet) {
    auto seg = parse(packet);
    if (!seg) return;
    std::lock_guard lock(mu_);
    if (seg->tcp.has(netstack::tcp_flags::kSyn)) {
      const uint32_t first = seg->tcp.seq + 1;
      flows_[seg->key] = {first, first};
      return;
    }
    const uint32_t len = uint32_t(seg->tcp.payload.size());
    // A connection met after its handshake starts where it is first seen.
    Flow& f = flows_.try_emplace(seg->key, Flow{seg->tcp.seq, seg->tcp.seq}).first->second;
    if (len == 0) return;
    const uint32_t end = seg->tcp.seq + len;
    if (netstack::seq_lt(seg->tcp.seq, f.high)) {
      count_.resent_bytes += std::min<uint32_t>(len, f.high - seg->tcp.seq);
      ++count_.resent_segments;
    }
    if (netstack::seq_gt(end, f.high)) {
      count_.delivered_bytes += end - f.high;
      f.high = end;
    }
  }

  // A packet of the other direction: what it acknowledges of this one.
  void returned(std::span<const uint8_t> packet) {
    auto seg = parse(packet);
    if (!seg || !seg->tcp.has(netstack::tcp_flags::kAck)) return;
    const Key key{seg->key[1], seg->key[0], seg->key[2] >> 16 | seg->key[2] << 16};
    std::lock_guard lock(mu_);
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    Flow& f = it->second;
    // A FIN's sequence number is not data: the count stops at the last byte.
    const uint32_t ack = netstack::seq_lt(f.high, seg->tcp.ack) ? f.high : seg->tcp.ack;
    if (netstack::seq_gt(ack, f.acked)) {
      count_.acked_bytes += ack - f.acked;
      f.acked = ack;
    }
  }

  Count count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  using Key = std::array<uint32_t, 3>;  // source, destination, ports
  struct Flow {
    uint32_t high;   // one past the highest sequence number sent
    uint32_t acked;  // the highest acknowledged, at most `high`
  };
  struct Parsed {
    Key key;
    netstack::TcpSegment tcp;
  };

  static std::optional<Parsed> parse(std::span<const uint8_t> packet) {
    auto ip = netstack::parse_ipv4_header(packet, false);
    if (!ip || ip->proto != netstack::kProtoTcp || ip->is_fragment()) return std::nullopt;
    auto tcp = netstack::parse_tcp(packet.subspan(ip->header_len, ip->payload_len()));
    if (!tcp) return std::nullopt;
    return Parsed{{ip->src.value(), ip->dst.value(), uint32_t(tcp->src_port) << 16 | tcp->dst_port},
                  *tcp};
  }

  mutable std::mutex mu_;
  std::map<Key, Flow> flows_;
  Count count_;
};

}  // namespace support
