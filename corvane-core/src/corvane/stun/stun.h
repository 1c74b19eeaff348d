#pragma once
// STUN Binding requests: the tagged request the public-address queries send,
// recognising the answers to them, and one question-and-answer exchange with
// time-out and retry over a connected UDP socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "corvane/stun/message.h"
#include "corvane/util/addr.h"

namespace corvane::stun {

// Marks the system's own requests: the first 4 bytes of the transaction id.
inline constexpr std::array<uint8_t, 4> kTxIdTag = {0x51, 0x45, 0x4C, 0x32};

struct Timings {
  std::chrono::milliseconds response_timeout{3000};
};

// A random number from the calling thread's generator (transaction ids).
uint64_t thread_random_u64();

// The 28-byte tagged Binding Request with a fresh random second part of the
// transaction id (bytes 12 to 19).
std::array<uint8_t, 28> build_binding_request();

// The mapped address of a tagged answer (the first MAPPED-ADDRESS or
// XOR-MAPPED-ADDRESS), or nothing for anything else.
std::optional<base::SocketAddr> parse_binding_response(std::span<const uint8_t> datagram);

// 96-bit transaction id of `stun_query`: bytes 8-11 `high`, 12-19 `low`.
struct QueryId {
  uint32_t high = 0;
  uint64_t low = 0;
  TxId bytes() const;
};

struct StunResult {
  base::SocketAddr mapped;
  std::optional<base::SocketAddr> changed;
};

// One exchange over a socket connected to the server, at most 2 attempts of
// `response_timeout` each. Only an answer carrying the query's transaction id
// counts; others are dropped and the wait goes on. `server` serves the log.
boost::asio::awaitable<base::Result<StunResult>> stun_query(boost::asio::ip::udp::socket& socket,
                                                            std::string server, QueryId id,
                                                            bool change_ip, bool change_port,
                                                            Timings timings = {});

// The requests sent and not yet answered, so that an answer is taken only when
// it carries the transaction id of one of them and comes from the server that
// request went to. Bounded: the oldest request is forgotten first.
class OutstandingRequests {
 public:
  explicit OutstandingRequests(std::size_t capacity = 64) : capacity_(capacity) {}

  // Notes a request built by `build_binding_request` and sent to `server`.
  void add(std::span<const uint8_t> request, const base::SocketAddr& server);
  // The mapped address of an answer to an outstanding request from the server
  // it was sent to; the request is then answered and forgotten.
  std::optional<base::SocketAddr> match(std::span<const uint8_t> datagram,
                                        const base::SocketAddr& from);
  std::size_t size() const;

 private:
  struct Entry {
    TxId id;
    base::SocketAddr server;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t capacity_;
};

}  // namespace corvane::stun
