#pragma once
// A small DNS client over UDP for the TXT records that publish server and
// peer lists. The message codec is ours and pure (bytes in, result out), so
// it can be tested with golden bytes and fed hostile input; the TXT payload
// itself is read by c-ares, but only after our codec has checked that the
// datagram answers our query (id, QR bit, echoed question) and is sound.
//
//   auto texts = co_await query_txt_records("list.example", std::nullopt);
//
// A datagram that is not a reply to our query (another id, QR clear,
// another question) is ignored and the wait goes on; a sound reply that
// fails (rcode, no answers) fails the resolver.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/socket_addr.h"

namespace qel_core::utils {

inline constexpr uint16_t kDnsTypeTxt = 16;
inline constexpr uint16_t kDnsClassIn = 1;
inline constexpr size_t kDnsReceiveBuffer = 65536;

// One trailing dot removed, 1-253 bytes, labels of 1-63 bytes; no
// character set is imposed.
bool is_valid_domain(std::string_view domain);

// "FormatError", "ServerFailure", "NameError", "NotImplemented", "Refused",
// "Reserved(6)" ... "Reserved(15)"; "NoError" for 0.
std::string dns_rcode_name(uint8_t rcode);

// The query for `domain` (valid, see above): header with `id`, recursion
// desired, one question of `type` and class IN, nothing else.
std::vector<uint8_t> build_dns_query(std::string_view domain, uint16_t type, uint16_t id);

struct DnsRecord {
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  size_t data_offset = 0;  // of the record data within the message
  size_t data_size = 0;
};

struct DnsReply {
  uint8_t rcode = 0;
  bool truncated = false;
  std::vector<DnsRecord> answers;
};

// What a reply must match.
struct DnsQuestion {
  std::string_view domain;
  uint16_t type = kDnsTypeTxt;
  uint16_t id = 0;
};

// Reads a datagram as the reply to `question`. None when it is not one
// (too short for a header, another id, QR clear, another question); an
// error when it claims to be one but cannot be read (lengths past the end,
// compression loops, names over 255 bytes).
base::Result<std::optional<DnsReply>> parse_dns_reply(std::span<const uint8_t> message,
                                                      const DnsQuestion& question);

// Every character-string of every TXT record of a checked reply, in answer
// order (each string one text; empty strings kept). Fails with "record type
// txt is not string" when a string is not valid UTF-8.
base::Result<std::vector<std::string>> txt_strings(std::span<const uint8_t> message);

struct DnsTimings {
  std::chrono::milliseconds reply_wait{3000};  // per attempt, from the end of the send
  int attempts = 3;
};

// A checked reply and the bytes it was read from (inside the caller's buffer).
struct DnsAnswer {
  DnsReply reply;
  std::span<const uint8_t> message;
};

// One query against one resolver over `socket` (connected to it here): the
// answer records, or "invalid domain {}", the socket's own errors,
// "DNS {} recv error " after the last unanswered wait, "domain {} DNS {}
// data error: {}", "response_code {} DNS {} domain {}", "No records received
// DNS {} domain {}".
boost::asio::awaitable<base::Result<DnsAnswer>> dns_query(std::string_view domain, uint16_t type,
                                                          boost::asio::ip::udp::socket& socket,
                                                          const base::SocketAddr& resolver,
                                                          std::vector<uint8_t>& buffer, uint16_t id,
                                                          DnsTimings timings = {});

struct TxtQueryOptions {
  // Asked in order; empty: the built-in public resolvers.
  std::vector<base::SocketAddr> resolvers;
  DnsTimings timings;
  // One id per resolver (its retransmissions repeat it); empty: random.
  std::function<uint16_t()> make_id;
  // The socket leaves through this interface.
  std::optional<uint32_t> interface_index;
};

// The two public resolvers asked when no other is given.
std::vector<base::SocketAddr> builtin_dns_resolvers();
// Replaces them for this process (a test program points them at its own
// responder); an empty list restores the public ones.
void set_builtin_dns_resolvers(std::vector<base::SocketAddr> resolvers);

// The TXT strings of `domain`, never empty on success: the first resolver
// whose answer holds TXT records wins; a resolver's failure moves on to the
// next, and the last failure is the result ("DNS query failed {}" when every
// resolver answered without a TXT record).
boost::asio::awaitable<base::Result<std::vector<std::string>>> query_txt_records(
    std::string domain, TxtQueryOptions options = {});

}  // namespace qel_core::utils
