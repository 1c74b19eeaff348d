// The selective broadcast message (TargetBroadcast / ExcludeBroadcast).

#include "fuzz/fuzz_target.h"
#include "qel_core/protocol/selective_broadcast.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto view = protocol::SelectiveBroadcastView::decode(fuzz::bytes(data, size));
  if (!view) return 0;
  // The receiver's walk over the listed targets.
  auto targets = view->targets(base::Ipv4Net(base::Ipv4(10, 0, 0, 1), 24));
  size_t n = 0;
  while (auto ip = targets.next()) n += ip->value() & 1;
  (void)n;
  (void)view->data().size();
  return 0;
}
