// The fast re-registration packet of the virtual address update.
#include "qel_core/core/ip_update.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The expected packet is 23 bytes: four leading bytes, twelve zero bytes and seven trailing bytes,
// compared whole against the slice the builder returns.
TEST(IpUpdate, FastRegistrationPacketBytes) {
  auto packet = qel_core::core::ip_update::build_fast_reg_packet(*base::Ipv4::parse("10.0.0.2"));
  // A build error stops the test here and prints the error's full text.
  ASSERT_TRUE(packet) << packet.error().full();
  const auto bytes = packet->as_slice();
  std::vector<uint8_t> expected = {0x96, 0x11, 0x40, 0x00};
  expected.insert(expected.end(), 12, 0x00);
  for (uint8_t b : {0x1A, 0x05, 0x0D, 0x02, 0x00, 0x00, 0x0A}) expected.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
}

}  // namespace
