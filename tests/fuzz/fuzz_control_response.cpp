// What relay and control servers send: responses and pushes through the
// checked protobuf decoders.

#include "fuzz/fuzz_target.h"
#include "qel_core/protocol/control_response.h"

using namespace qel_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::bytes(data, size);
  switch (fuzz::take_selector(in) % 5) {
    case 0:
      (void)protocol::decode_response_message(in);
      break;
    case 1:
      (void)protocol::decode_subscription_push(in);
      break;
    case 2:
      (void)protocol::decode_client_simple_info_list(in);
      break;
    case 3:
      (void)protocol::decode_subnet_sync_response(in);
      break;
    case 4:
      (void)protocol::decode_rpc_message_response(in);
      break;
  }
  return 0;
}
