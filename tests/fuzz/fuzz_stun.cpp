// A STUN answer: the attribute walk and each address attribute.

#include "corvane/stun/message.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  auto txid = corvane::stun::transaction_id(in);
  auto attrs = corvane::stun::read_attributes(in);
  if (!txid || !attrs) return 0;
  for (const auto& a : *attrs) (void)corvane::stun::decode_address(a, *txid);
  return 0;
}
