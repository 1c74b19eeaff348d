// The DNS codec as the TXT lookup of a published list drives it: a datagram
// read as the reply to our query (the id is taken from the datagram so that
// the fuzzer gets past the id check; the question is ours), then its TXT
// strings once it passed. The selector's low bit also sends the text after
// it through the domain check and the query builder.

#include <string>

#include "fuzz/fuzz_target.h"
#include "qel_core/utils/dns_query.h"

using namespace qel_core::utils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const uint8_t sel = fuzz::take_selector(in);
  if (sel & 1) {
    const std::string domain(in.begin(), in.end());
    if (is_valid_domain(domain)) {
      auto query = build_dns_query(domain, kDnsTypeTxt, 0x1234);
      // The query's own question read back from a reply built on it.
      query[2] |= 0x80;
      auto echoed = parse_dns_reply(query, DnsQuestion{domain, kDnsTypeTxt, 0x1234});
      if (!echoed || !*echoed) __builtin_trap();
    }
    return 0;
  }
  const uint16_t id = in.size() >= 2 ? uint16_t(in[0] << 8 | in[1]) : 0;
  const char* domain = (sel & 2) ? "lists.example.com" : "a.b";
  auto reply = parse_dns_reply(in, DnsQuestion{domain, (sel & 4) ? uint16_t(1) : kDnsTypeTxt, id});
  if (reply && *reply) {
    for (const auto& r : (*reply)->answers)
      if (r.data_offset + r.data_size > in.size()) __builtin_trap();
    (void)txt_strings(in);
  }
  return 0;
}
