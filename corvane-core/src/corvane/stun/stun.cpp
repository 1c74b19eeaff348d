/*
 * Builds and recognises the system's tagged STUN Binding requests and runs one request-and-answer
 * exchange over a connected UDP socket. request_bytes lays out every request;
 * build_binding_request and stun_query differ only in where the transaction id comes from and in
 * the change flags. stun_query accepts an answer only when its transaction id is the query's own.
 * OutstandingRequests keeps a bounded, mutex-guarded list of sent ids with their servers, and
 * hands matching answers to parse_binding_response, which also requires the tag.
 */
#include "corvane/stun/stun.h"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/deadline.h"
#include "base/log.h"

namespace corvane::stun {

namespace asio = boost::asio;

namespace {

const base::log::Logger& stun_log() {
  static const auto log = base::log::get("corvane_core::stun");
  return log;
}

// Either address attribute kind is accepted; in both parse_binding_response and stun_query the
// first one found wins.
bool is_mapped(uint16_t t) { return t == kAttrMappedAddress || t == kAttrXorMappedAddress; }

// Lays out 28 bytes: a 20-byte header with the 12-byte transaction id at bytes 8 to 19, then one
// attribute with 4 value bytes whose last byte, 27, carries the change flags; bytes 24 to 26 stay
// zero from the value-initialised array.
std::array<uint8_t, 28> request_bytes(const TxId& id, uint8_t change_flags) {
  std::array<uint8_t, 28> r{};
  r[0] = 0x00;
  r[1] = 0x01;
  r[2] = 0x00;
  r[3] = 0x08;
  r[4] = 0x21;
  r[5] = 0x12;
  r[6] = 0xA4;
  r[7] = 0x42;
  std::copy(id.begin(), id.end(), r.begin() + 8);
  r[20] = 0x00;
  r[21] = 0x03;
  r[22] = 0x00;
  r[23] = 0x04;
  r[27] = change_flags;
  return r;
}

// True when bytes 8 to 11, the start of the transaction id, carry every bit of kTxIdTag; bits the
// tag leaves clear are not checked. The caller must make sure the span holds at least 12 bytes.
bool has_tag(std::span<const uint8_t> d) {
  for (int i = 0; i < 4; ++i)
    if ((d[8 + i] & kTxIdTag[i]) != kTxIdTag[i]) return false;
  return true;
}

}  // namespace

// Each thread seeds its own generator once, from two random_device draws combined into 64 bits, so
// threads share no generator state.
uint64_t thread_random_u64() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }()};
  return rng();
}

// Big-endian: with high = 0x01020304 the first four bytes are 01 02 03 04, and the most
// significant byte of low lands in byte 4.
TxId QueryId::bytes() const {
  TxId b;
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(high >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) b[4 + i] = uint8_t(low >> (56 - 8 * i));
  return b;
}

// The tag fills the first 4 id bytes and one 64-bit draw fills the other 8, most significant byte
// first; no change flags are set.
std::array<uint8_t, 28> build_binding_request() {
  TxId id;
  std::copy(kTxIdTag.begin(), kTxIdTag.end(), id.begin());
  const uint64_t r = thread_random_u64();
  for (int i = 0; i < 8; ++i) id[4 + i] = uint8_t(r >> (56 - 8 * i));
  return request_bytes(id, 0);
}

std::optional<base::SocketAddr> parse_binding_response(std::span<const uint8_t> datagram) {
  // Untagged answers are refused before any attribute is read, so answers to requests that did not
  // come from build_binding_request are not taken as ours.
  if (datagram.size() >= kHeaderLen && !has_tag(datagram)) return std::nullopt;
  auto attrs = read_attributes(datagram);
  if (!attrs) return std::nullopt;
  const TxId id = *transaction_id(datagram);
  for (const auto& a : *attrs) {
    if (is_mapped(a.type)) return decode_address(a, id);
  }
  return std::nullopt;
}

asio::awaitable<base::Result<StunResult>> stun_query(asio::ip::udp::socket& socket,
                                                     std::string server, QueryId qid,
                                                     bool change_ip, bool change_port,
                                                     Timings timings) {
  const TxId id = qid.bytes();
  // The two flags share one byte; every caller sets both alike.
  const uint8_t flags = uint8_t((change_ip ? 0x40 : 0) | (change_port ? 0x20 : 0));
  const auto request = request_bytes(id, flags);
  std::vector<uint8_t> buf(10240);
  // Each attempt sends the request again and gets its own deadline; with the default 3000 ms the
  // exchange gives up after about 6000 ms.
  for (int attempt = 0; attempt < 2; ++attempt) {
    boost::system::error_code ec;
    co_await socket.async_send(asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail(base::Error::from_code(ec));

    const auto deadline = std::chrono::steady_clock::now() + timings.response_timeout;
    for (;;) {
      std::fill(buf.begin(), buf.end(), 0);
      // Time left in this attempt, clamped at zero: a dropped foreign answer arriving after 1000
      // ms leaves 2000 ms of a 3000 ms timeout, not a fresh 3000 ms.
      const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      auto got = co_await base::async::with_deadline(
          left, socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
      // A timeout ends only this attempt; the query fails only after the second one.
      if (!got) {
        const base::Error timeout(base::ErrorKind::TimedOut, "deadline has elapsed");
        SPDLOG_LOGGER_WARN(stun_log(), "stun {} error {}", server, timeout.debug());
        break;
      }
      auto [rec, n] = *got;
      // A receive error ends the query at once, without a second attempt.
      if (rec) co_return base::fail(base::Error::from_code(rec));
      const std::span<const uint8_t> d(buf.data(), n);
      // An answer to something else (an earlier query on this socket, a
      // forged datagram) is not ours: keep waiting for the real one.
      if (transaction_id(d) != std::optional<TxId>(id)) {
        SPDLOG_LOGGER_DEBUG(stun_log(), "stun {} answer with another transaction id dropped",
                            server);
        continue;
      }
      std::optional<base::SocketAddr> mapped, changed;
      // Only the first mapped and the first CHANGED-ADDRESS attribute are kept, one attribute
      // never filling both, and the scan stops once both are found. Unreadable attributes count as
      // an answer without a mapped address.
      if (auto attrs = read_attributes(d)) {
        for (const auto& a : *attrs) {
          if (!mapped && is_mapped(a.type)) {
            mapped = decode_address(a, id);
          } else if (!changed && a.type == kAttrChangedAddress) {
            changed = decode_address(a, id);
          }
          if (mapped && changed) break;
        }
      }
      if (mapped) co_return StunResult{*mapped, changed};
      break;  // no mapped address: the next attempt follows at once
    }
  }
  co_return base::fail(base::ErrorKind::Other, "stun response err");
}

// A request without a readable transaction id is not noted, so no answer can match it. At capacity
// the oldest entry goes first, and its late answer is then refused.
void OutstandingRequests::add(std::span<const uint8_t> request, const base::SocketAddr& server) {
  auto id = transaction_id(request);
  if (!id) return;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_) entries_.pop_front();
  // Stored in canonical form because match compares it with the canonical form of the sender.
  entries_.push_back(Entry{*id, base::canonical(server)});
}

std::optional<base::SocketAddr> OutstandingRequests::match(std::span<const uint8_t> datagram,
                                                           const base::SocketAddr& from) {
  auto id = transaction_id(datagram);
  if (!id) return std::nullopt;
  const auto src = base::canonical(from);
  {
    std::lock_guard lock(mutex_);
    // Both the id and the sender must agree, so the right id coming from another address is
    // refused.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.id == *id && e.server == src; });
    if (it == entries_.end()) return std::nullopt;
    auto mapped = parse_binding_response(datagram);
    // The entry is erased only once a mapped address was parsed; an unusable answer with the right
    // id leaves the request waiting.
    if (!mapped) return std::nullopt;
    entries_.erase(it);
    return mapped;
  }
}

std::size_t OutstandingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace corvane::stun
