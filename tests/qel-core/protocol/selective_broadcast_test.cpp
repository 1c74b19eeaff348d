/*
 * Tests SelectiveBroadcast. make gathers target addresses and a payload, encoded_len gives the
 * exact output size, and encode writes into a caller buffer and returns the byte count.
 * SelectiveBroadcastView::decode reads those bytes back into a view that reports the address count
 * and the data. Its targets iterator, given the receiver's own network, yields only the addresses
 * the receiver should act on. Encoded output is compared with the generated protobuf encoding to
 * show the two agree on the wire, and decode is checked on packed, unpacked and malformed input.
 */
#include "qel_core/protocol/selective_broadcast.h"

#include <gtest/gtest.h>

#include "client.pb.h"
#include "qel-core/protocol/test_bytes.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {
namespace {

using qel_test::hex_bytes;
using qel_test::hex_of;

// Drains the iterator until next returns nullopt, keeping the order in which targets yields
// addresses.
std::vector<base::Ipv4> all_targets(const SelectiveBroadcastView& v, base::Ipv4Net own) {
  std::vector<base::Ipv4> out;
  auto it = v.targets(own);
  while (auto ip = it.next()) out.push_back(*ip);
  return out;
}

TEST(SelectiveBroadcast, EmptyEncodesToNothing) {
  // No addresses and no data give a zero-length encoding. Encoding into an empty span succeeds and
  // writes 0 bytes.
  auto msg = SelectiveBroadcast::make({}, {});
  EXPECT_EQ(msg.encoded_len(), 0u);
  auto n = msg.encode({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(SelectiveBroadcast, GoldenAndAgreesWithProtobuf) {
  std::vector<base::Ipv4> ips = {base::Ipv4(10, 26, 0, 2), base::Ipv4(10, 26, 0, 3)};
  std::vector<uint8_t> data = {0x45, 0x00};
  auto msg = SelectiveBroadcast::make(ips, data);
  // The buffer is sized exactly from encoded_len, and encode must fill all of it.
  std::vector<uint8_t> out(msg.encoded_len());
  auto n = msg.encode(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(hex_of(out), "0a0802001a0a03001a0a12024500");

  qel::client::SelectiveBroadcast pb;
  pb.add_ips(ips[0].value());
  pb.add_ips(ips[1].value());
  pb.set_data("\x45\x00", 2);
  EXPECT_EQ(encode_message(pb), out);
}

TEST(SelectiveBroadcast, LongListsUseMultiByteLengths) {
  // 255 addresses make 1020 packed bytes, and the payload is 1400 bytes. Both lengths are above
  // 127, so each needs a multi-byte varint length, which must match protobuf's.
  std::vector<base::Ipv4> ips(255, base::Ipv4(10, 0, 0, 1));
  std::vector<uint8_t> data(1400, 0xAB);
  auto msg = SelectiveBroadcast::make(ips, data);
  std::vector<uint8_t> out(msg.encoded_len());
  ASSERT_TRUE(msg.encode(out));
  qel::client::SelectiveBroadcast pb;
  for (auto ip : ips) pb.add_ips(ip.value());
  pb.set_data(std::string(data.begin(), data.end()));
  EXPECT_EQ(encode_message(pb), out);
}

TEST(SelectiveBroadcast, EncodeIntoShortBufferFails) {
  std::vector<base::Ipv4> ips = {base::Ipv4(10, 26, 0, 2)};
  auto msg = SelectiveBroadcast::make(ips, {});
  // One byte short of encoded_len. encode must fail with InvalidInput before writing, so every
  // 0xEE filler byte stays unchanged.
  std::vector<uint8_t> out(msg.encoded_len() - 1, 0xEE);
  auto n = msg.encode(out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));  // nothing written
}

TEST(SelectiveBroadcast, ReceiverSkipsUnusableTargets) {
  std::vector<base::Ipv4> ips = {base::Ipv4(224, 0, 0, 1), base::Ipv4(10, 26, 0, 5),
                                 base::Ipv4(10, 26, 0, 0), base::Ipv4(10, 26, 0, 255),
                                 base::Ipv4(10, 27, 0, 1), base::Ipv4(10, 26, 0, 9),
                                 base::Ipv4(0, 0, 0, 0),   base::Ipv4(255, 255, 255, 255)};
  std::vector<uint8_t> data = {1, 2, 3};
  auto msg = SelectiveBroadcast::make(ips, data);
  std::vector<uint8_t> out(msg.encoded_len());
  ASSERT_TRUE(msg.encode(out));
  auto view = SelectiveBroadcastView::decode(out);
  ASSERT_TRUE(view) << view.error().full();
  EXPECT_EQ(view->ip_count(), ips.size());
  EXPECT_EQ(std::vector<uint8_t>(view->data().begin(), view->data().end()), data);
  base::Ipv4Net own(base::Ipv4(10, 26, 0, 5), 24);
  EXPECT_EQ(all_targets(*view, own), std::vector<base::Ipv4>{base::Ipv4(10, 26, 0, 9)});
  // targets also accepts a VirtualNetInfo for the same address and prefix, and yields the same
  // single target.
  auto it = view->targets(VirtualNetInfo::make(base::Ipv4(10, 26, 0, 5), 24));
  EXPECT_EQ(it.next(), base::Ipv4(10, 26, 0, 9));
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(SelectiveBroadcast, DecodeReadsEveryForm) {
  // Packed run, a single unpacked fixed32, an unknown field, a second packed
  // run, then data: every address in order.
  auto bytes = hex_bytes(
      "0a04 02001a0a"
      "0d 03001a0a"
      "1801"
      "0a08 04001a0a 05001a0a"
      "1201ff");
  auto view = SelectiveBroadcastView::decode(bytes);
  ASSERT_TRUE(view) << view.error().full();
  EXPECT_EQ(view->ip_count(), 4u);
  EXPECT_EQ(view->data().size(), 1u);
  base::Ipv4Net own(base::Ipv4(10, 26, 0, 1), 24);
  EXPECT_EQ(all_targets(*view, own),
            (std::vector<base::Ipv4>{base::Ipv4(10, 26, 0, 2), base::Ipv4(10, 26, 0, 3),
                                     base::Ipv4(10, 26, 0, 4), base::Ipv4(10, 26, 0, 5)}));
}

TEST(SelectiveBroadcast, DecodeChecks) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  // A packed run of 3 bytes is not a whole number of 4-byte addresses. A data length of 5 with 2
  // bytes present runs past the end. Wrong wire types name both the found type and the expected
  // one.
  const Case cases[] = {
      {"packed run not a multiple of 4", "0a03010203", "SelectiveBroadcast.ips: buffer underflow"},
      {"data longer than the message", "1205aabb", "SelectiveBroadcast.data: buffer underflow"},
      {"addresses as varints", "0801",
       "SelectiveBroadcast.ips: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"data as fixed32", "1501020304",
       "SelectiveBroadcast.data: invalid wire type: ThirtyTwoBit (expected "
       "LengthDelimited)"},
      {"garbage", "ffffffff", "buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = SelectiveBroadcastView::decode(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), "failed to decode Protobuf message: " + c.error) << c.name;
  }
}

}  // namespace
}  // namespace qel_core::protocol
