#pragma once
// IP payloads the tunnel's stack yields on its raw socket (everything that
// is not TCP, fragments reassembled), grouped into flows by (protocol,
// source, destination); each flow travels to the node that serves its
// destination as one unidirectional stream: an Ip handshake, then one
// length-prefixed frame per payload. A flow's stream is finished after
// FlowTimings::flow_idle without a payload; the next payload opens a new one.
//
// The dispatcher never waits on a flow: a payload is offered to its flow's
// queue (kFlowQueue payloads) and dropped when the queue is full.
//
// A destination whose flow could not be opened (no node serves it) is held
// for FlowTimings::unserved_retry: its payloads are dropped and counted
// without starting a flow. One line is logged per episode of failures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/ipv4.h"
#include "netstack/raw_endpoint.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_timings.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"

namespace qel_core::enhanced_tunnel::quic_over {

inline constexpr size_t kFlowQueue = 128;

struct IpKey {
  uint8_t protocol = 0;
  base::Ipv4 src;
  base::Ipv4 dest;
  bool operator==(const IpKey&) const = default;
};

// "IpKey { protocol: IpNumber(17), src: 10.26.0.2, dest: 10.26.0.3 }".
std::string to_debug_string(const IpKey& key);

struct IpKeyHash {
  size_t operator()(const IpKey& k) const {
    return std::hash<uint64_t>()(uint64_t(k.protocol) << 56 ^ uint64_t(k.src.value()) << 24 ^
                                 k.dest.value());
  }
};

using FlowPayload = std::vector<uint8_t>;

// The live flows, shared by the dispatcher and the flows' senders.
class IpFlows : public std::enable_shared_from_this<IpFlows> {
 public:
  static std::shared_ptr<IpFlows> create(std::shared_ptr<StreamOpener> opener, FlowSpawn spawn,
                                         FlowTimings timings = {});

  // Copies `payload` into its flow's queue, starting the flow when it has
  // none; dropped when the queue is full. Never waits.
  void offer(const IpKey& key, std::span<const uint8_t> payload);

  size_t size() const;
  // Payloads dropped because their destination is held as unserved.
  uint64_t unserved_drops() const;

  IpFlows(std::shared_ptr<StreamOpener> opener, FlowSpawn spawn, FlowTimings timings)
      : opener_(std::move(opener)), spawn_(std::move(spawn)), timings_(timings) {}

 private:
  struct Entry {
    base::async::Sender<FlowPayload> tx;
    uint64_t id = 0;
  };
  // Holds the flows weakly: once they are gone, the queue closes and the
  // flow ends after what it holds.
  static boost::asio::awaitable<void> sender_task(std::weak_ptr<IpFlows> flows,
                                                  std::shared_ptr<StreamOpener> opener,
                                                  FlowTimings timings, IpKey key, uint64_t id,
                                                  base::async::Receiver<FlowPayload> rx);
  // Removes `key`'s entry when it is still flow `id`'s.
  void forget(const IpKey& key, uint64_t id);
  // A flow to `dest` could not be opened: holds the destination; true when
  // this starts an episode (to be logged).
  bool hold_unserved(base::Ipv4 dest);
  void served(base::Ipv4 dest);

  using Clock = std::chrono::steady_clock;
  struct Unserved {
    Clock::time_point retry_at;     // payloads are dropped until then
    Clock::time_point episode_end;  // a failure before then is the same episode
  };
  static constexpr size_t kUnservedLimit = 256;

  std::shared_ptr<StreamOpener> opener_;
  FlowSpawn spawn_;
  FlowTimings timings_;
  mutable std::mutex mu_;
  std::unordered_map<IpKey, Entry, IpKeyHash> map_;
  std::unordered_map<uint32_t, Unserved> unserved_;  // by destination
  uint64_t unserved_drops_ = 0;
  uint64_t next_id_ = 1;
};

// Reads the raw socket until the stack closes and offers every IPv4 payload
// to `flows`; a failed receive is logged ("ip_listen {}") and reading goes
// on after a pause.
boost::asio::awaitable<void> ip_listen_task(netstack::RawEndpoint raw,
                                            std::shared_ptr<IpFlows> flows,
                                            FlowTimings timings = {});

}  // namespace qel_core::enhanced_tunnel::quic_over
