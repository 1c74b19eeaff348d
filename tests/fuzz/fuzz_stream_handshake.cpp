// The stream handshake of the enhanced tunnel's proxied streams.

#include "fuzz/fuzz_target.h"
#include "qel_core/protocol/stream_handshake.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)protocol::decode_proxy_handshake(fuzz::bytes(data, size));
  return 0;
}
