/*
 * Pins the set of valid message type bytes and their printed names. msg_type_try_from accepts
 * exactly the listed values and keeps their numeric value; any other byte is refused with
 * InvalidInput and a text naming it.
 */
#include "qel_core/protocol/msg_type.h"

#include <gtest/gtest.h>

namespace qel_core::protocol {
namespace {

TEST(MsgType, ExactlyTheListedValuesAreTypes) {
  int valid = 0;
  for (int v = 0; v < 256; ++v) {
    auto r = msg_type_try_from(uint8_t(v));
    // The ranges 1-15, 17, 20-26 and 29-32 hold 15 + 1 + 7 + 4 = 27 values, the count checked
    // after the loop.
    const bool listed =
        (v >= 1 && v <= 15) || v == 17 || (v >= 20 && v <= 26) || (v >= 29 && v <= 32);
    ASSERT_EQ(r.has_value(), listed) << v;
    if (listed) {
      ++valid;
      EXPECT_EQ(static_cast<int>(*r), v);
    } else {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().full(), "invalid msg type:" + std::to_string(v));
    }
  }
  EXPECT_EQ(valid, 27);
}

TEST(MsgType, PrintsItsName) {
  EXPECT_EQ(fmt::format("{}", MsgType::DestinationUnreachable), "DestinationUnreachable");
  EXPECT_EQ(fmt::format("{}", MsgType::TargetBroadcast), "TargetBroadcast");
  EXPECT_EQ(to_string(MsgType::Turn), "Turn");
  EXPECT_EQ(to_string(MsgType::PunchStart1), "PunchStart1");
  EXPECT_EQ(to_string(MsgType::SubscriptionConfigAck), "SubscriptionConfigAck");
  EXPECT_EQ(to_string(MsgType::WireGuardRelay), "WireGuardRelay");
}

}  // namespace
}  // namespace qel_core::protocol
