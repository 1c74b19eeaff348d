#include "qel_core/ethernet/arp.h"

#include <gtest/gtest.h>

#include "qel-core/protocol/test_bytes.h"

namespace qel_core::ethernet {
namespace {

using qel_test::hex_bytes;
using qel_test::hex_of;

// Who has 10.0.0.5? Tell 10.0.0.2 (11:22:33:44:55:66).
const std::string kRequest =
    "ffffffffffff 112233445566 0806"
    "0001 0800 06 04 0001 112233445566 0a000002 000000000000 0a000005";
const std::string kReply =
    "112233445566 02000a000005 0806"
    "0001 0800 06 04 0002 02000a000005 0a000005 112233445566 0a000002";

TEST(Arp, ReplyVector) {
  // The result is tested for truth and dereferenced, so a refused request yields an empty result
  // rather than an error.
  auto reply = build_arp_reply(hex_bytes(kRequest), base::Ipv4(10, 0, 0, 5));
  ASSERT_TRUE(reply);
  // The reply starts kArpReplyHeadRoom bytes into its buffer, leaving that much space in front of
  // the frame.
  EXPECT_EQ(reply->head(), kArpReplyHeadRoom);
  EXPECT_EQ(hex_of(reply->as_slice()), hex_of(hex_bytes(kReply)));
  auto parsed = handle_arp_frame(reply->as_slice());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->operation, kArpReply);
  EXPECT_EQ(parsed->sender_ip, base::Ipv4(10, 0, 0, 5));
  EXPECT_EQ(parsed->target_ip, base::Ipv4(10, 0, 0, 2));
}

TEST(Arp, ReplyGoesToTheArpSenderNotTheFrameSource) {
  // A bridge forwarded the request with its own source MAC aa:..; the ARP
  // sender field still names 11:22:33:44:55:66.
  std::string relayed = kRequest;
  // find returns the first match, which is the Ethernet source address at byte 6. The ARP sender
  // field further on is left as it was.
  relayed.replace(relayed.find("112233445566"), 12, "aaaaaaaaaaaa");
  auto reply = build_arp_reply(hex_bytes(relayed), base::Ipv4(10, 0, 0, 5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex_of(reply->as_slice()), hex_of(hex_bytes(kReply)));
}

TEST(Arp, ReplyKeepsVlanTagAndPadding) {
  // Tagged request, padded up to the 60-byte Ethernet minimum.
  std::string tagged =
      "ffffffffffff 112233445566 8100 0064 0806"
      "0001 0800 06 04 0001 112233445566 0a000002 000000000000 0a000005";
  std::string padding = "0102030405060708090a0b0c0d0e";  // 14 bytes: 18 + 28 + 14 = 60
  auto request = hex_bytes(tagged + padding);
  ASSERT_EQ(request.size(), 60u);
  auto reply = build_arp_reply(request, base::Ipv4(10, 0, 0, 5));
  ASSERT_TRUE(reply);
  // Only the ARP fields are rewritten, so the tag and all 14 padding bytes come back unchanged and
  // the length stays 60.
  ASSERT_EQ(reply->len(), 60u);
  EXPECT_EQ(hex_of(reply->as_slice()),
            hex_of(hex_bytes("112233445566 02000a000005 8100 0064 0806"
                             "0001 0800 06 04 0002 02000a000005 0a000005 112233445566 0a000002" +
                             padding)));
}

TEST(Arp, UntaggedPaddingKeepsTheLast18Bytes) {
  std::string padding(36, '7');  // 18 bytes
  auto request = hex_bytes(kRequest + padding);
  // The untagged frame is 14 header bytes plus 28 ARP bytes, so 18 padding bytes bring it to 60.
  ASSERT_EQ(request.size(), 60u);
  auto reply = build_arp_reply(request, base::Ipv4(10, 0, 0, 5));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->len(), 60u);
  // The last 18 bytes of the reply must equal the padding, so untagged trailing bytes are copied
  // through as well.
  EXPECT_EQ(hex_of(reply->as_slice().last(18)), padding);
}

TEST(Arp, NoReply) {
  struct Case {
    const char* name;
    std::string hex;
  };
  std::string reply_op = kRequest;
  // "0001 1122" only matches the opcode, because the opcode is directly followed by the sender
  // MAC. Changing it to 0002 turns the request into a reply.
  reply_op.replace(reply_op.find("0001 1122"), 4, "0002");
  std::string ipv6_proto = kRequest;
  // "0800 06" is the ARP protocol type followed by the hardware length. The Ethernet type 0806
  // can't match this pattern.
  ipv6_proto.replace(ipv6_proto.find("0800 06"), 4, "86dd");
  std::string long_hw = kRequest;
  // The first "06 04" is the hardware and protocol length pair, so the hardware length becomes 8.
  long_hw.replace(long_hw.find("06 04"), 2, "08");
  std::string not_ether_hw = kRequest;
  // The Ethernet type "0806" is glued directly to the ARP hardware type, so four characters past
  // it is where "0001" starts.
  not_ether_hw.replace(not_ether_hw.find("0806") + 4, 4, "0006");
  // The substr cuts work on hex characters: dropping 8 replaces the target IP, dropping 2 removes
  // one byte, and the first 30 characters hold exactly the two MACs and the Ethernet type.
  const Case cases[] = {
      {"an ARP reply", reply_op},
      {"a request for another address", kRequest.substr(0, kRequest.size() - 8) + "0a000006"},
      {"ARP cut to 27 bytes", kRequest.substr(0, kRequest.size() - 2)},
      {"only the Ethernet header", kRequest.substr(0, 30)},
      {"not ARP", "ffffffffffff 112233445566 0800" + kRequest.substr(30)},
      {"protocol type not IPv4", ipv6_proto},
      {"hardware length not 6", long_hw},
      {"hardware type not Ethernet", not_ether_hw},
      {"garbage", "00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(build_arp_reply(hex_bytes(c.hex), base::Ipv4(10, 0, 0, 5))) << c.name;
  }
}

TEST(Arp, ShortOrForeignArpIsNotParsed) {
  EXPECT_TRUE(handle_arp_frame(hex_bytes(kRequest)));
  // The ARP body is one byte short (27 of 28), and that alone makes the parse fail.
  EXPECT_FALSE(handle_arp_frame(hex_bytes(kRequest.substr(0, kRequest.size() - 2))));
  auto parsed = handle_arp_frame(hex_bytes(kRequest));
  // Offset is where the ARP body starts, which is 14 for an untagged frame.
  EXPECT_EQ(parsed->offset, 14u);
  EXPECT_EQ(parsed->operation, kArpRequest);
  // MACs are stored as integers with the first wire byte in the lowest position.
  EXPECT_EQ(parsed->sender_mac, 0x665544332211u);
  // The request's target hardware field is all zero bytes.
  EXPECT_EQ(parsed->target_mac, 0u);
}

}  // namespace
}  // namespace qel_core::ethernet
