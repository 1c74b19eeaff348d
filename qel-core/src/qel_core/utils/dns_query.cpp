/*
 * Speaks DNS over UDP by hand: it builds a one-question query, sends it to one resolver with
 * retries, drops datagrams that do not echo the question, and indexes the answer records as
 * offsets into the received bytes. TXT strings are then read from that same message with c-ares.
 * query_txt_records walks a resolver list, from the caller or from a process-wide list that can be
 * overridden under a mutex, and returns the first non-empty TXT result. A DnsAnswer's message
 * points into the caller's receive buffer, so the buffer must outlive it.
 */
#include "qel_core/utils/dns_query.h"

#include <ares.h>
#include <arpa/nameser.h>

#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/deadline.h"
#include "base/utf8.h"
#include "qel_core/context/text.h"
#include "qel_core/utils/socket_helpers.h"

namespace qel_core::utils {

namespace asio = boost::asio;

namespace {

// The header holds the id, the flags and four 16-bit section counts.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameBytes = 255;

// Big-endian, and unchecked: the caller guarantees that at + 1 is inside m. For example, bytes
// 0x12 0x34 give 0x1234.
uint16_t read16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

uint32_t read32(std::span<const uint8_t> m, size_t at) {
  return (uint32_t(read16(m, at)) << 16) | read16(m, at + 2);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Only one dot is removed, so "a.." keeps an empty last label, which is_valid_domain then rejects.
std::string_view without_trailing_dot(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return domain;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A name read from a message: its labels joined by dots, ASCII lower-cased,
// and the position right behind it where it started (past the first pointer).
struct NameRead {
  std::string name;
  // For a compressed name this is the position after the first two-byte pointer, not after the
  // data it points to.
  size_t next = 0;
};

// Pointers must point strictly backwards, so every chain ends; the name may
// hold at most 255 bytes in wire form.
base::Result<NameRead> read_name(std::span<const uint8_t> m, size_t at) {
  NameRead out;
  size_t pos = at;
  bool jumped = false;
  size_t wire_bytes = 0;
  // The first pointer must target a position before the name's own start, and each later one must
  // go lower still, so a chain can take at most `at` jumps.
  size_t lowest_target = at;
  for (;;) {
    if (pos >= m.size()) return base::fail(base::ErrorKind::InvalidData, "name past the end");
    const uint8_t len = m[pos];
    // Top bits 11 mark a pointer with a 14-bit offset. For example, 0xC0 0x0C gives target 12, the
    // question name right after the header.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size())
        return base::fail(base::ErrorKind::InvalidData, "pointer past the end");
      const size_t target = ((len & 0x3F) << 8) | m[pos + 1];
      if (target >= lowest_target)
        return base::fail(base::ErrorKind::InvalidData, "compression pointer loop");
      if (!jumped) out.next = pos + 2;
      jumped = true;
      lowest_target = target;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::fail(base::ErrorKind::InvalidData, "unknown label type");
    // The length byte counts too, and so does the final zero byte, so a name may total exactly 255
    // bytes.
    wire_bytes += 1 + len;
    if (wire_bytes > kMaxNameBytes)
      return base::fail(base::ErrorKind::InvalidData, "name longer than 255 bytes");
    if (len == 0) {
      if (!jumped) out.next = pos + 1;
      return out;
    }
    if (pos + 1 + len > m.size())
      return base::fail(base::ErrorKind::InvalidData, "label past the end");
    if (!out.name.empty()) out.name += '.';
    // Lower-cased, so a reply that changes the case of the question still matches.
    for (size_t i = 0; i < len; ++i) out.name += ascii_lower(static_cast<char>(m[pos + 1 + i]));
    pos += 1 + len;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string endpoint_text(const base::SocketAddr& a) { return base::to_string(a); }

uint16_t random_id() {
  // Seeded once per thread; the distribution covers all 65536 ids.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 0xFFFF)(rng));
}

}  // namespace

// Checks lengths only, not characters. The text may be up to 253 bytes without the trailing dot,
// and each label 1 to 63. For example, "a..b" has an empty label and is rejected, while
// "example.com." passes as "example.com".
bool is_valid_domain(std::string_view domain) {
  const std::string_view rest = without_trailing_dot(domain);
  if (rest.empty() || rest.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = rest.find('.', start);
    const size_t end = dot == std::string_view::npos ? rest.size() : dot;
    const size_t len = end - start;
    if (len < 1 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string dns_rcode_name(uint8_t rcode) {
  static constexpr std::string_view kNames[] = {"NoError",   "FormatError",    "ServerFailure",
                                                "NameError", "NotImplemented", "Refused"};
  // Codes 0 to 5 have names; 6 gives "Reserved(6)".
  if (rcode < std::size(kNames)) return std::string(kNames[rcode]);
  return "Reserved(" + std::to_string(rcode) + ")";
}

// The labels are copied as given, case kept and lengths unchecked, so callers validate first, as
// dns_query does. The reserve covers one length byte more than the dots, the zero byte, the type
// and the class.
std::vector<uint8_t> build_dns_query(std::string_view domain, uint16_t type, uint16_t id) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + domain.size() + 6);
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  const std::string_view rest = without_trailing_dot(domain);
  size_t start = 0;
  // An empty name, such as ".", emits no label and yields the root name alone.
  while (start <= rest.size() && !rest.empty()) {
    const size_t dot = rest.find('.', start);
    const size_t end = dot == std::string_view::npos ? rest.size() : dot;
    out.push_back(static_cast<uint8_t>(end - start));
    out.insert(out.end(), rest.begin() + start, rest.begin() + end);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, type);
  put16(out, kDnsClassIn);
  return out;
}

// An empty optional, not an error, means the datagram cannot be the reply to this question: too
// short, another id, the response bit unset, not exactly one question, or a different question.
// Only a broken answer section after a matching question is an error.
base::Result<std::optional<DnsReply>> parse_dns_reply(std::span<const uint8_t> m,
                                                      const DnsQuestion& question) {
  using R = std::optional<DnsReply>;
  if (m.size() < kHeaderSize) return R{};
  if (read16(m, 0) != question.id) return R{};
  const uint16_t flags = read16(m, 2);
  if ((flags & 0x8000) == 0) return R{};
  if (read16(m, 4) != 1) return R{};
  auto name = read_name(m, kHeaderSize);
  if (!name) return R{};  // no readable question: nothing that echoes ours
  if (name->next + 4 > m.size()) return R{};
  // Compared with the domain lower-cased and without a trailing dot, matching what read_name
  // produces.
  if (name->name != lower_ascii(without_trailing_dot(question.domain)) ||
      read16(m, name->next) != question.type || read16(m, name->next + 2) != kDnsClassIn)
    return R{};

  DnsReply reply;
  // The low four flag bits are the response code; 0x0200 is the truncation bit.
  reply.rcode = static_cast<uint8_t>(flags & 0x0F);
  reply.truncated = (flags & 0x0200) != 0;
  const uint16_t count = read16(m, 6);
  size_t pos = name->next + 4;
  // Each record needs at least 11 bytes (a one-byte name and a ten-byte header), so a forged count
  // cannot reserve more than the message could hold.
  reply.answers.reserve(std::min<size_t>(count, m.size() / 11));
  for (uint16_t i = 0; i < count; ++i) {
    auto owner = read_name(m, pos);
    if (!owner) return base::fail(std::move(owner.error()));
    pos = owner->next;
    if (pos + 10 > m.size())
      return base::fail(base::ErrorKind::InvalidData, "record header past the end");
    DnsRecord r;
    r.type = read16(m, pos);
    r.klass = read16(m, pos + 2);
    r.ttl = read32(m, pos + 4);
    r.data_size = read16(m, pos + 8);
    // The data stays in the message; the offset is valid only alongside those bytes.
    r.data_offset = pos + 10;
    if (r.data_offset + r.data_size > m.size())
      return base::fail(base::ErrorKind::InvalidData, "record data past the end");
    pos = r.data_offset + r.data_size;
    reply.answers.push_back(r);
  }
  return R{std::move(reply)};
}

base::Result<std::vector<std::string>> txt_strings(std::span<const uint8_t> message) {
  std::vector<std::string> out;
  ares_txt_ext* head = nullptr;
  const int rc = ares_parse_txt_reply_ext(message.data(), static_cast<int>(message.size()), &head);
  // A message without TXT data gives an empty list, not an error.
  if (rc == ARES_ENODATA) return out;
  if (rc != ARES_SUCCESS) return base::fail(base::ErrorKind::InvalidData, ares_strerror(rc));
  for (const ares_txt_ext* t = head; t; t = t->next) {
    std::string text(reinterpret_cast<const char*>(t->txt), t->length);
    // The list from c-ares is freed on this early return as well as after the loop.
    if (!base::is_valid_utf8(text)) {
      ares_free_data(head);
      return base::fail(base::ErrorKind::InvalidData, "record type txt is not string");
    }
    out.push_back(std::move(text));
  }
  ares_free_data(head);
  return out;
}

namespace {

// The mutex and the override are function-local statics, created on first use.
std::mutex& resolvers_mutex() {
  static std::mutex m;
  return m;
}

std::vector<base::SocketAddr>& resolvers_override() {
  static std::vector<base::SocketAddr> v;
  return v;
}

}  // namespace

std::vector<base::SocketAddr> builtin_dns_resolvers() {
  {
    std::lock_guard lock(resolvers_mutex());
    // A copy of the override is returned while the lock is held; an empty override falls back to
    // the two built-in resolvers on port 53.
    if (!resolvers_override().empty()) return resolvers_override();
  }
  return {*base::parse_socket_addr("1.1.1.1:53"), *base::parse_socket_addr("8.8.8.8:53")};
}

void set_builtin_dns_resolvers(std::vector<base::SocketAddr> resolvers) {
  std::lock_guard lock(resolvers_mutex());
  // Setting an empty list restores the built-in resolvers.
  resolvers_override() = std::move(resolvers);
}

asio::awaitable<base::Result<DnsAnswer>> dns_query(std::string_view domain, uint16_t type,
                                                   asio::ip::udp::socket& socket,
                                                   const base::SocketAddr& resolver,
                                                   std::vector<uint8_t>& buffer, uint16_t id,
                                                   DnsTimings timings) {
  if (!is_valid_domain(domain))
    co_return base::failf(base::ErrorKind::InvalidInput, "invalid domain {}",
                          context::quoted(domain));
  const auto query = build_dns_query(domain, type, id);
  boost::system::error_code ec;
  // A connected UDP socket receives datagrams only from the resolver.
  socket.connect(resolver, ec);
  if (ec) co_return base::fail(base::Error::from_code(ec));
  const DnsQuestion question{domain, type, id};
  // Each attempt resends the same bytes with the same id. With zero attempts the query ends at
  // once as timed out.
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    auto [send_ec, sent] =
        co_await socket.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return base::fail(base::Error::from_code(send_ec));
    // The deadline is fixed per attempt, so unrelated datagrams do not extend the wait. For
    // example, with a two-second wait, a stray datagram after 1.5 s leaves 0.5 s for the next
    // receive.
    const auto until = std::chrono::steady_clock::now() + timings.reply_wait;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      auto receiving =
          socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      auto got = co_await base::async::with_deadline(left, std::move(receiving));
      // An empty result means the deadline passed; the next attempt starts.
      if (!got) break;
      auto [recv_ec, n] = *got;
      // A receive error ends the whole query instead of retrying.
      if (recv_ec) co_return base::fail(base::Error::from_code(recv_ec));
      const std::span<const uint8_t> message(buffer.data(), n);
      auto parsed = parse_dns_reply(message, question);
      if (!parsed)
        co_return base::failf(base::ErrorKind::InvalidData, "domain {} DNS {} data error: {}",
                              context::quoted(domain), endpoint_text(resolver),
                              parsed.error().text());
      if (!*parsed) continue;  // not the reply to this query: keep waiting
      DnsReply reply = std::move(**parsed);
      if (reply.rcode != 0)
        co_return base::failf(base::ErrorKind::Other, "response_code {} DNS {} domain {}",
                              dns_rcode_name(reply.rcode), endpoint_text(resolver),
                              context::quoted(domain));
      if (reply.answers.empty())
        co_return base::failf(base::ErrorKind::Other, "No records received DNS {} domain {}",
                              endpoint_text(resolver), context::quoted(domain));
      // The message is a span into `buffer`; the next receive into it overwrites the answer.
      co_return DnsAnswer{std::move(reply), message};
    }
  }
  co_return base::failf(base::ErrorKind::TimedOut, "DNS {} recv error ", endpoint_text(resolver));
}

asio::awaitable<base::Result<std::vector<std::string>>> query_txt_records(std::string domain,
                                                                          TxtQueryOptions options) {
  const auto resolvers = options.resolvers.empty() ? builtin_dns_resolvers() : options.resolvers;
  std::optional<base::Error> last;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& resolver : resolvers) {
    // The local address has the resolver's family, with port 0 so that any free port is used.
    const asio::ip::udp::endpoint local(resolver.address().is_v4()
                                            ? asio::ip::address(asio::ip::address_v4::any())
                                            : asio::ip::address(asio::ip::address_v6::any()),
                                        0);
    auto socket = bind_udp(ex, local, options.interface_index);
    if (!socket) {
      last = std::move(socket.error());
      continue;
    }
    // A fresh buffer for each resolver, since the answer's message points into it.
    std::vector<uint8_t> buffer(kDnsReceiveBuffer, 0);
    const uint16_t id = options.make_id ? options.make_id() : random_id();
    auto querying = dns_query(domain, kDnsTypeTxt, *socket, resolver, buffer, id, options.timings);
    auto answer = co_await std::move(querying);
    if (!answer) {
      last = std::move(answer.error());
      continue;
    }
    bool has_txt = false;
    for (const auto& r : answer->reply.answers) has_txt = has_txt || r.type == kDnsTypeTxt;
    // An answer without TXT records, or with no strings, moves on to the next resolver without
    // setting `last`.
    if (!has_txt) continue;
    auto texts = txt_strings(answer->message);
    if (!texts) {
      last = std::move(texts.error());
      continue;
    }
    if (!texts->empty()) co_return std::move(*texts);
  }
  // The error returned is the last resolver's failure; the generic message appears only when no
  // resolver failed but none had strings.
  if (last) co_return base::fail(std::move(*last));
  co_return base::failf(base::ErrorKind::Other, "DNS query failed {}", context::quoted(domain));
}

}  // namespace qel_core::utils
