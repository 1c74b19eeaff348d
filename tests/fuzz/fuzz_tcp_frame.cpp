// The TCP frame codec as a connection's reader drives it: bytes arrive in
// pieces (the selector gives the piece size) and frames are taken until the
// decoder wants more or fails.

#include <algorithm>

#include "corvane/codec/tcp_frame.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  const size_t piece = size_t(fuzz::take_selector(in)) % 64 + 1;
  corvane::codec::TcpFrameDecoder decoder;
  corvane::codec::ByteBuf buf;
  while (!in.empty()) {
    const size_t n = std::min(piece, in.size());
    buf.reserve(n);
    auto room = buf.free_span();
    std::copy_n(in.begin(), n, room.begin());
    buf.commit(n);
    in = in.subspan(n);
    for (;;) {
      auto frame = decoder.decode(buf);
      if (!frame) return 0;
      if (!*frame) break;
    }
  }
  return 0;
}
