// The node announcement a peer floods, with its identity checks.

#include "fuzz/fuzz_target.h"
#include "qel_core/protocol/node_announcement.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)protocol::NodeAnnouncement::decode_checked(fuzz::bytes(data, size),
                                                   base::Ipv4(10, 0, 0, 2));
  return 0;
}
