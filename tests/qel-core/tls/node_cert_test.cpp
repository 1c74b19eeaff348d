// The node certificate: byte for byte what an independent derivation gives
// (node_cert_oracle.py, which writes the DER by hand and signs with the
// Python `cryptography` package), and accepted by the tunnel's TLS.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "qel_core/enhanced_tunnel/quic_over/boot.h"
#include "qel_core/tls/cert.h"
#include "quic/endpoint.h"
#include "quic/lossy_net.h"

namespace {

using qel_core::tls::generate_node_certificate;
using qel_core::tls::NodeCertificate;

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string seed_of(const std::optional<std::string>& password) {
  return password ? *password : std::string(qel_core::tls::kNodeCertDefaultSeed);
}

// Computed with `python3 node_cert_oracle.py net-pass-9 net-pass-139` and
// without an argument (the default seed). net-pass-9's serial starts with a
// byte >= 0x80, so its DER integer gains a 0x00 in front; net-pass-139's
// starts with 0x00, so its DER integer is one byte shorter.
struct Golden {
  std::optional<std::string> password;
  const char* key_seed;
  const char* pkcs8;
  const char* der;
  const char* fingerprint;
};
const Golden kGolden[] = {
    {"net-pass-9", "8b5d06b943942b5b186c068534bc95c82de965de1d6ea125c256874da0cdf708",
     "302e020100300506032b6570042204208b5d06b943942b5b186c068534bc95c82de965de1d6e"
     "a125c256874da0cdf708",
     "308201373081eaa003020102021500c537507e5d53818e014bd7139a8e0c48af1c474d300506"
     "032b657030293127302506035504030c1e44657465726d696e69737469632053656c662d5369"
     "676e656420436572743020170d3730303130313030303030305a180f32393639303530333030"
     "303030305a30293127302506035504030c1e44657465726d696e69737469632053656c662d53"
     "69676e65642043657274302a300506032b657003210033bd01e73d7913f9b484220f5233433a"
     "1c3fc377c650aa47ba311608d8d0880ea321301f301d0603551d110416301482126465746572"
     "6d696e69737469632d6e6f6465300506032b6570034100264c3b3a37cee24cdd0385a236b58c"
     "0dc4bd41f1d994626b9a7b290a4d2af4ce6ca2a846432c53a015664dbcf504e54c2a9b4bc797"
     "1b985d68dfd2fca4ed7805",
     "2dfad08237e0430bcb3ec43accb3516d488977cc60f805565c95012246c4cf12"},
    {"net-pass-139", "5f8768daa410352e94772b89fbd9d39d35ec547c512914017bedf4228d927890",
     "302e020100300506032b6570042204205f8768daa410352e94772b89fbd9d39d35ec547c5129"
     "14017bedf4228d927890",
     "308201353081e8a003020102021302603b9ec18faf2eef0d93d09c50d34cc25150300506032b"
     "657030293127302506035504030c1e44657465726d696e69737469632053656c662d5369676e"
     "656420436572743020170d3730303130313030303030305a180f323936393035303330303030"
     "30305a30293127302506035504030c1e44657465726d696e69737469632053656c662d536967"
     "6e65642043657274302a300506032b65700321004da9e0400720664ba58911c5ef93aa8799d7"
     "2f8d66cceb6275111734bf8e064aa321301f301d0603551d1104163014821264657465726d69"
     "6e69737469632d6e6f6465300506032b65700341008a5a586c637f28841e5a76f612ad88a2d2"
     "709a0607c5a258b470e5f3f1cfe4947c8f86bad3b8c81315016376e8f9ad74104d164431ec06"
     "a5cfa76f6d346e2d04",
     "df88bbb55baeb00b31c77ac2df2868c66493998e841995735012fb5a43017ddc"},
    {std::nullopt, "01be019c94c9366cd8fbf4751ceb250e24e3ffc32eabc49d6955c623118aa352",
     "302e020100300506032b65700422042001be019c94c9366cd8fbf4751ceb250e24e3ffc32eab"
     "c49d6955c623118aa352",
     "308201363081e9a00302010202140ebf08be57b5c7e67e94fa6224a291b65e439ad030050603"
     "2b657030293127302506035504030c1e44657465726d696e69737469632053656c662d536967"
     "6e656420436572743020170d3730303130313030303030305a180f3239363930353033303030"
     "3030305a30293127302506035504030c1e44657465726d696e69737469632053656c662d5369"
     "676e65642043657274302a300506032b6570032100acef3d00714e4b4a2598d54efe6d4bde65"
     "ee8b611b503021c7f0cd7681596c95a321301f301d0603551d1104163014821264657465726d"
     "696e69737469632d6e6f6465300506032b657003410032a24481c9c138cc0c8ed7cadb481d77"
     "3a944ee634f360ecee62ebea2ce6461f70f52b8f3ccb8d2d1d4606055f806d417d1b77b4bb4f"
     "d25cda98ed2027a73206",
     "5d365087c2d82f8be5b78fdd4beae7cfb6ec8b8bb7912d9181b6d874ee26d357"},
};

TEST(NodeCert, MatchesTheIndependentDerivation) {
  for (const auto& g : kGolden) {
    SCOPED_TRACE(seed_of(g.password));
    auto cert = generate_node_certificate(seed_of(g.password));
    ASSERT_TRUE(cert) << cert.error().full();
    EXPECT_EQ(hex(std::span(cert->private_key).subspan(16)), g.key_seed);
    EXPECT_EQ(hex(cert->private_key), g.pkcs8);
    EXPECT_EQ(hex(cert->certificate), g.der);
    EXPECT_EQ(hex(cert->fingerprint), g.fingerprint);
    EXPECT_EQ(qel_core::tls::fingerprint_hex(cert->fingerprint), g.fingerprint);
  }
}

TEST(NodeCert, SerialEncodingsCoverBothEdges) {
  // The DER's serial INTEGER (after the version [0] element): 21 bytes with
  // a leading 0x00, or 19 bytes when the digest's first byte was 0x00.
  const std::string with_sign = kGolden[0].der;
  const std::string shortened = kGolden[1].der;
  EXPECT_NE(with_sign.find("a003020102021500"), std::string::npos);
  EXPECT_NE(shortened.find("a0030201020213"), std::string::npos);
}

// The two sides of the tunnel, each with its own node certificate, in memory.
struct Pair {
  Pair(const NodeCertificate& client_cert, const NodeCertificate& server_cert) {
    const qel_core::enhanced_tunnel::quic_over::QuicTimings t;
    quic::EndpointConfig sc;
    sc.local = kServer;
    sc.server = qel_core::enhanced_tunnel::quic_over::tunnel_server_config(server_cert, t);
    quic::EndpointConfig cc;
    cc.local = kClient;
    cc.client = qel_core::enhanced_tunnel::quic_over::tunnel_client_config(client_cert, t);
    server = std::move(*quic::Endpoint::create(std::move(sc)));
    client = std::move(*quic::Endpoint::create(std::move(cc)));
    net = std::make_unique<quic_test::LossyNet>(*client, *server);
  }
  // Runs the handshake to its end; whether both sides are established.
  bool handshake() {
    conn = *client->connect(kServer, "localhost", net->now());
    net->run_until([&] {
      if (!peer) peer = server->accept();
      return (conn->is_established() && peer) || conn->is_closed();
    });
    return conn->is_established() && peer;
  }

  static inline const base::SocketAddr kClient{boost::asio::ip::make_address("10.26.0.1"), 10000};
  static inline const base::SocketAddr kServer{boost::asio::ip::make_address("10.26.0.2"), 10000};
  std::unique_ptr<quic::Endpoint> server, client;
  std::unique_ptr<quic_test::LossyNet> net;
  std::shared_ptr<quic::Connection> conn, peer;
};

TEST(NodeCert, SameSeedHandshakesForRandomSeeds) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 50; ++i) {
    std::string seed(1 + rng() % 40, '\0');
    for (auto& c : seed) c = static_cast<char>(rng());
    auto cert = generate_node_certificate(seed);
    ASSERT_TRUE(cert) << cert.error().full();
    // Both sides derive it alike (the golden cases show that); each side
    // presents it and checks the other's.
    Pair p(*cert, *cert);
    EXPECT_TRUE(p.handshake()) << "seed " << i << ": "
                               << (p.conn->error() ? p.conn->error()->full() : "");
    EXPECT_EQ(p.peer ? p.peer->peer_certificate() : std::vector<uint8_t>{}, cert->certificate)
        << "the server saw the client's node certificate";
  }
}

TEST(NodeCert, AnotherPasswordFailsTheHandshake) {
  auto ours = generate_node_certificate("net-pass-9");
  auto theirs = generate_node_certificate("another password");
  auto none = generate_node_certificate(qel_core::tls::kNodeCertDefaultSeed);
  ASSERT_TRUE(ours && theirs && none);
  struct Case {
    const char* name;
    const NodeCertificate& client;
    const NodeCertificate& server;
  };
  const Case cases[] = {
      {"other password connects", *theirs, *ours},
      {"connects to other password", *ours, *theirs},
      {"no password connects to a password", *none, *ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.client, c.server);
    EXPECT_FALSE(p.handshake());
    ASSERT_TRUE(p.conn->error());
    EXPECT_NE(p.conn->error()->full().find("certificate of another network"), std::string::npos)
        << p.conn->error()->full();
    EXPECT_FALSE(p.peer);
  }
}

// The derivation takes its tenth of a second in steps that each look at the
// stop: at the end of the process it is given up, not waited for.
TEST(NodeCert, AStopEndsTheDerivation) {
  base::async::StopSource stop;
  stop.request_stop();
  auto cert = generate_node_certificate("x", stop.token());
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().full(), "the node certificate derivation was stopped");
}

TEST(NodeCert, FingerprintTextIs64LowerCaseHexDigits) {
  auto cert = generate_node_certificate("x");
  ASSERT_TRUE(cert);
  const auto text = qel_core::tls::fingerprint_hex(cert->fingerprint);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
