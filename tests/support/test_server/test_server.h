#pragma once
// A relay and control server for tests. It speaks the server side of the
// client protocol over the loopback TLS and WebSocket listeners: it answers
// registrations, keeps one client table per network code, answers
// heartbeats, subnet sync, fast re-registration and the client-list call,
// relays node traffic byte for byte without opening it, unwraps selective
// broadcasts, answers ICMP echo to the gateway, and pushes managed
// configurations on request. Knobs make it misbehave on purpose, and every
// frame it receives is recorded for assertions.
//
// All protocol work runs on the listeners' threads under one lock; the
// public methods may be called from any thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "support/test_certs.h"
#include "support/test_server/relay_counters.h"

namespace qel_test {

using namespace std::chrono_literals;

// The transports a session can arrive on: one listener each.
enum class LinkKind { TlsTcp, Wss, Quic };

// One frame as the server received it.
struct RecordedFrame {
  uint64_t session = 0;  // connection id, from 1
  LinkKind link = LinkKind::TlsTcp;
  std::optional<base::Ipv4> node;  // the sender's address once registered
  bool bare = false;               // a registration frame (no overlay header)
  // Header fields of an overlay frame (zero for bare frames and frames
  // shorter than the header).
  uint8_t type = 0;  // low 7 bits of byte 0
  uint8_t ttl = 0;   // byte 1
  uint8_t flags = 0;
  base::Ipv4 src;
  base::Ipv4 dst;
  std::vector<uint8_t> bytes;  // the whole frame

  std::vector<uint8_t> payload() const;  // bytes after the header
};

// How the server answers a registration.
struct RegistrationKnobs {
  enum class Answer {
    Reg,
    Error,         // ErrorResponseMsg {error_code, error_message}
    ConfirmReg,    // ConfirmRegResponseMsg {success: true}
    FastReg,       // FastRegResponseMsg {success: true}
    Subscription,  // a SubscriptionPong
    Never,         // reads the registration, never answers
    Close,         // closes the connection instead of answering
  };
  enum class Gateway { Normal, EqualsIp, Outside };

  Answer answer = Answer::Reg;
  uint32_t error_code = 1;
  std::string error_message = "registration refused";
  Gateway gateway = Gateway::Normal;
  std::optional<uint32_t> prefix_len;  // instead of the network's (e.g. 33)
  bool different_ip = false;           // hand out another address than the usual one
  bool zero_ip = false;                // answer with the address 0.0.0.0
  std::optional<std::vector<uint8_t>> server_instance_id;  // instead of the fixture's
  bool subnet_sync_supported = true;
  bool subscription_config_supported = true;
  bool multi_link_supported = false;
  uint64_t target_revision = 0;  // in the subscription proof
};

// Everything else the server can be told to do differently.
struct Knobs {
  bool muted = false;  // send nothing at all (silence tests)
  std::chrono::milliseconds pong_delay{0};
  int64_t time_offset_ms = 0;  // added to the `time` of client tables
  enum class FastRegAnswer { Success, Failure, Error };
  FastRegAnswer fast_reg = FastRegAnswer::Success;
  bool rpc_reply = true;
  // A client that sent no registration within this time is disconnected.
  std::chrono::milliseconds registration_timeout{10000};
};

struct TestServerOptions {
  base::Ipv4Net network{base::Ipv4(10, 26, 0, 0), 24};
  std::string bind_address = "127.0.0.1";
  bool tls_tcp = true;
  bool wss = true;
  bool quic = true;
  uint16_t tls_tcp_port = 0;  // 0: any free port
  uint16_t wss_port = 0;
  uint16_t quic_port = 0;                      // UDP
  std::optional<test_support::TestCert> cert;  // generated when absent
  std::string server_version = "qel-test-server 1";
  // Frames kept for assertions; the oldest go first. 0: no limit.
  size_t max_recorded = 0;
};

// A managed configuration to push to one node.
struct ConfigPush {
  uint64_t revision = 1;
  std::string toml;
  base::Ipv4 managed_ip;
  uint8_t managed_prefix_len = 24;
  std::string managed_device_name;
  std::string source_server_id = "qel-test-server";
  bool wrong_hash = false;      // content_sha256 over other content
  bool wrong_identity = false;  // another device id than the node's credential
  bool bad_proof = false;       // a server proof over another nonce
};

// A join: what a join link names, the managed identity it hands out and its
// current configuration (sent in every registration answer and preview).
// Adding one also makes relay registrations of that identity verified.
struct JoinSetup {
  std::string join_id;
  std::array<uint8_t, 32> key{};
  std::string network_code;  // the managed identity
  std::string device_id;
  ConfigPush config;
};

// How the server answers a join's registration or preview.
struct JoinKnobs {
  enum class Answer { Envelope, Error, OtherKind, Silence, Close };
  Answer answer = Answer::Envelope;
  uint32_t error_code = 7;
  std::string error_message = "join refused";
  bool wrong_hash = false;  // in the answer's envelope
  bool bad_proof = false;
  bool wrong_identity = false;
  bool pongs = true;  // answer pings
};

// What a control connection of a join sent.
struct JoinEvent {
  enum class Kind { Register, Preview, Ack, Ping };
  Kind kind = Kind::Register;
  uint64_t session = 0;
  uint64_t value = 0;  // the revision (register, ack) or nonce (ping)
  int32_t status = 0;  // ack status
  std::vector<uint8_t> instance_id;
  bool has_field_6 = false;  // the request carried a revision field
  bool proof_ok = false;
};

// What a client table entry of the server holds.
struct ClientEntry {
  base::Ipv4 ip;
  bool online = false;
  uint8_t client_type = 0;  // 0 node, 1 IKEv2, 2 WireGuard
  std::string device_id;
  std::string name;
  std::string version;
  std::optional<std::string> key_sign;
  std::vector<base::Ipv4Net> advertised_subnets;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  std::vector<uint8_t> instance_token;
  uint32_t server_index = 0;
  bool subscription_verified = false;  // the registration carried a valid client proof
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // ---- Addresses and certificates ----
  uint16_t tls_tcp_port() const;  // 0 while that listener is stopped
  uint16_t wss_port() const;
  uint16_t quic_port() const;  // 0 while that listener is stopped
  const test_support::TestCert& cert() const;
  // A second certificate, for fingerprint mismatch tests.
  const test_support::TestCert& other_cert() const;
  // "finger:" and the SHA-256 of the certificate, as a configuration writes it.
  std::string cert_mode_text() const;
  // "tcp://127.0.0.1:port", "wss://127.0.0.1:port".
  std::string tls_tcp_url() const;
  std::string wss_url() const;
  std::string quic_url() const;
  // The URL of the listener of `kind`.
  std::string url(LinkKind kind) const;
  base::Ipv4Net network() const;
  base::Ipv4 gateway() const;  // network .1
  const std::array<uint8_t, 32>& server_instance_id() const;

  // ---- Knobs ----
  void set_registration_knobs(RegistrationKnobs knobs);
  void set_knobs(Knobs knobs);
  Knobs knobs() const;
  // Credential key of a managed identity; registrations that carry its
  // SubscriptionAuth get a server proof.
  void add_subscription_key(const std::string& network_code, const std::string& device_id,
                            const std::array<uint8_t, 32>& key);
  // An IKEv2 (1) or WireGuard (2) client listed online in the client table
  // of `network_code`; it answers ICMP echo sent to it with relay type 25/26.
  void add_virtual_client(const std::string& network_code, base::Ipv4 ip, uint8_t client_type);

  // ---- Joins (control connections of server-managed nodes) ----
  void add_join(JoinSetup join);
  void set_join_knobs(const std::string& join_id, JoinKnobs knobs);
  // "qel2://join/2/..." naming this server's TLS (or WebSocket) listener,
  // its certificate fingerprint, the join id and key.
  std::string join_link(const std::string& join_id, LinkKind kind = LinkKind::TlsTcp) const;
  // Makes `push` the join's configuration (unless it is tampered with) and
  // pushes it to every live control connection of the join; their number.
  size_t push_join(const std::string& join_id, const ConfigPush& push);
  // A bare frame to every live control connection of the join.
  size_t send_join_frame(const std::string& join_id, std::vector<uint8_t> frame);
  std::vector<JoinEvent> join_events(const std::string& join_id) const;
  size_t join_sessions(const std::string& join_id) const;
  void drop_joins(const std::string& join_id);

  // ---- Server-initiated messages ----
  // A Ping (8-byte time payload) to the node; false when it is not online.
  bool ping_node(base::Ipv4 node, uint64_t time_ms);
  bool push_config(base::Ipv4 node, const ConfigPush& push);
  // Any frame, as it is, to the node.
  bool send_frame(base::Ipv4 node, std::vector<uint8_t> frame);
  // A full client table to the node now.
  bool push_client_table(base::Ipv4 node);
  // WebSocket only: a text, ping or close message.
  enum class WsInject { Text, Ping, Close };
  bool inject_ws(base::Ipv4 node, WsInject what);
  // TLS over TCP only: half a frame, then the connection ends.
  bool close_mid_frame(base::Ipv4 node);
  // TLS over TCP: the length prefix 8,388,609 (one byte over the limit);
  // WebSocket: a binary message of that size.
  bool send_oversized_length(base::Ipv4 node);

  // ---- Connections and listeners ----
  void drop_node(base::Ipv4 node);
  void drop_all();
  // Stops a listener (its connections end, their nodes go offline) and
  // starts it again on the same port.
  void stop_listener(LinkKind kind);
  void start_listener(LinkKind kind);

  // ---- State and records ----
  std::vector<ClientEntry> clients(const std::string& network_code) const;
  uint64_t data_version(const std::string& network_code) const;
  size_t online_count() const;
  // Live connections of a node (more than one when it uses several listeners).
  size_t links(base::Ipv4 node) const;
  // Waits until `n` nodes are online (any network); false on time-out.
  bool wait_online(size_t n, std::chrono::milliseconds wait = 10s) const;
  std::vector<RecordedFrame> frames() const;
  // The first recorded frame that satisfies `pred`, waiting up to `wait`.
  std::optional<RecordedFrame> wait_frame(const std::function<bool(const RecordedFrame&)>& pred,
                                          std::chrono::milliseconds wait = 10s) const;
  size_t count_frames(const std::function<bool(const RecordedFrame&)>& pred) const;
  void clear_frames();
  // Sessions closed by the server for bad input (garbage, oversized frame,
  // no registration).
  size_t rejected_sessions() const;
  // Node-to-node packets relayed so far, per (the relayed packet's source,
  // the node it went to, its message type); a broadcast counts once per
  // node it reached. Read without stopping the relay.
  RelayCount relayed(base::Ipv4 src, base::Ipv4 dst, uint8_t type) const;
  std::vector<RelayCount> relay_counts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_test
