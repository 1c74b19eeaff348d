// qel-test-server: the test relay and control server as a program, for tests
// that run nodes in network namespaces.
//
//   qel-test-server [--listen ADDR] [--tls PORT] [--wss PORT] [--quic PORT] [--no-tls]
//                   [--no-wss] [--no-quic] [--cert FILE --key FILE] [--network CIDR]
//                   [--control PATH] [--max-recorded N]
//
// On start it prints one line and flushes it:
//   ready tls=PORT wss=PORT quic=PORT fingerprint=HEX gateway=IP
// It runs until SIGINT or SIGTERM. Knobs are set over the Unix control
// socket, one command per line, each answered with one line "ok ..." or
// "error ..." (send "help" for the list). "relayed" reads the counts of
// node-to-node packets relayed per (source, destination, message type).
// The join-* commands drive server-managed nodes: a join is added with its
// key, identity and first configuration, "join-link" prints its link,
// "join-push" pushes a revision over its control connections and
// "join-events" lists what those connections sent.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/hex.h"
#include "support/bytes.h"
#include "support/test_server/test_server.h"

namespace {

using base::Ipv4;
using qel_test::TestServer;

constexpr const char* kHelp =
    "status | clients NET | frames TYPE | mute on|off | pong-delay MS | time-offset MS | "
    "fast-reg success|failure|error | rpc-reply on|off | reg-timeout MS | "
    "reg-answer reg|error|confirm|fastreg|subscription|never|close [CODE [MESSAGE]] | "
    "reg-gateway normal|ip|outside | reg-prefix N|default | reg-different-ip on|off | "
    "reg-instance-id-len N|default | subnet-sync on|off | multi-link on|off | "
    "target-revision N | subscription-key NET DEVICE HEX | virtual-client NET IP TYPE | "
    "ping IP [TIME] | push IP REV IP/PREFIX NAME normal|wrong-hash|wrong-identity TOML | "
    "drop IP | drop-all | stop tls|wss|quic | start tls|wss|quic | ws-inject IP text|ping|close | "
    "close-mid-frame IP | oversized IP | relayed [SRC DST TYPE] | "
    "join-add ID NET DEVICE KEYHEX REV IP/PREFIX NAME TOML | join-link ID [tls|wss] | "
    "join-push ID REV IP/PREFIX NAME normal|wrong-hash|wrong-identity|bad-proof TOML | "
    "join-answer ID envelope|error|other-kind|silence|close [CODE [MESSAGE]] | "
    "join-tamper ID none|wrong-hash|wrong-identity|bad-proof | join-pongs ID on|off | "
    "join-events ID | join-sessions ID | join-drop ID";

// Reads the whole file as raw bytes and throws when it cannot be opened, so a bad --cert or --key
// path ends in the usage message from main.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads the PEM certificate and key as given, then decodes the first certificate in the PEM text
// and re-encodes it as DER. The SHA-256 of that DER becomes the fingerprint printed on the ready
// line. The key text is only stored here and not parsed.
test_support::TestCert load_cert(const std::string& cert_path, const std::string& key_path) {
  test_support::TestCert c;
  c.cert_pem = read_file(cert_path);
  c.key_pem = read_file(key_path);
  BIO* bio = BIO_new_mem_buf(c.cert_pem.data(), int(c.cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) throw std::runtime_error("no certificate in " + cert_path);
  unsigned char* der = nullptr;
  // i2d_X509 allocates the DER buffer itself when handed a null pointer, which is why it is
  // released with OPENSSL_free after copying.
  const int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) throw std::runtime_error("certificate does not encode");
  c.der.assign(der, der + len);
  OPENSSL_free(der);
  SHA256(c.der.data(), c.der.size(), c.fingerprint.data());
  return c;
}

// Every other word, including "off", "0" or a typo, counts as off.
bool on_off(const std::string& v) { return v == "on" || v == "1" || v == "true"; }

// The thrown text reaches the control client as "error not an address: TEXT".
Ipv4 ip_arg(const std::string& text) {
  auto ip = Ipv4::parse(text);
  if (!ip) throw std::runtime_error("not an address: " + text);
  return *ip;
}

// Turns each two-character "\n" into a real line break so a multi-line TOML fits on one control
// line. For example "a = 1\nb = 2" becomes two lines. Other backslashes, and a trailing one, are
// copied unchanged.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Throws instead of returning empty, so a short command is answered "error missing argument" by
// control_loop.
std::string next_word(std::istream& in) {
  std::string w;
  if (!(in >> w)) throw std::runtime_error("missing argument");
  return w;
}

// "REV IP/PREFIX NAME [VARIANT] TOML...": a managed configuration, the TOML
// with "\n" for its line breaks. A device name "-" stands for none.
qel_test::ConfigPush read_push(std::istream& in, bool with_variant) {
  qel_test::ConfigPush p;
  p.revision = std::stoull(next_word(in));
  auto net = base::Ipv4Net::parse(next_word(in));
  if (!net) throw std::runtime_error("managed address is IP/PREFIX");
  p.managed_ip = net->addr();
  p.managed_prefix_len = net->prefix_len();
  p.managed_device_name = next_word(in);
  if (p.managed_device_name == "-") p.managed_device_name.clear();
  if (with_variant) {
    // Any variant word other than the three checked, such as "normal", leaves all three flags
    // false.
    const auto variant = next_word(in);
    p.wrong_hash = variant == "wrong-hash";
    p.wrong_identity = variant == "wrong-identity";
    p.bad_proof = variant == "bad-proof";
  }
  std::string toml;
  // The TOML is the rest of the line after skipping leading whitespace, so it may contain spaces.
  std::getline(in >> std::ws, toml);
  p.toml = unescape(toml);
  return p;
}

const char* event_kind(qel_test::JoinEvent::Kind kind) {
  switch (kind) {
    case qel_test::JoinEvent::Kind::Register:
      return "register";
    case qel_test::JoinEvent::Kind::Preview:
      return "preview";
    case qel_test::JoinEvent::Kind::Ack:
      return "ack";
    case qel_test::JoinEvent::Kind::Ping:
      return "ping";
  }
  // Reached only for a kind value outside the four named ones.
  return "?";
}

// The join-* commands; nothing when `cmd` is none of them. Join knobs
// accumulate over commands (only the control thread runs them).
std::optional<std::string> run_join_command(TestServer& server, const std::string& cmd,
                                            std::istream& in) {
  // Keyed by join ID and kept across calls, so each join-* command changes only its own field and
  // resends the whole set. An entry is created on first use and stays after join-drop.
  static std::map<std::string, qel_test::JoinKnobs> knobs;
  if (!cmd.starts_with("join-")) return std::nullopt;
  // The ID is read before the command is matched, so even an unknown "join-..." word needs one
  // argument.
  const auto id = next_word(in);
  // Applies a change to the stored knobs of this ID and pushes the full result to the server.
  // Every knob command answers plain "ok".
  auto set_knobs = [&](auto&& change) {
    change(knobs[id]);
    server.set_join_knobs(id, knobs[id]);
    return std::string("ok");
  };
  if (cmd == "join-add") {
    qel_test::JoinSetup join;
    join.join_id = id;
    join.network_code = next_word(in);
    join.device_id = next_word(in);
    auto key = test_support::from_hex(next_word(in));
    // from_hex yields 32 bytes only for 64 hex digits; anything else is refused before the join is
    // built.
    if (!key || key->size() != 32) return "error the key is 64 hex digits";
    std::copy(key->begin(), key->end(), join.key.begin());
    join.config = read_push(in, false);
    server.add_join(std::move(join));
    // The no-op change still sends this ID's knobs, defaults or earlier settings, to the server
    // for the new join.
    return set_knobs([](auto&) {});
  }
  if (cmd == "join-link") {
    // The kind is optional. Anything but "wss", including nothing, selects TLS over TCP.
    std::string kind;
    in >> kind;
    try {
      return "ok " + server.join_link(
                         id, kind == "wss" ? qel_test::LinkKind::Wss : qel_test::LinkKind::TlsTcp);
    } catch (const std::out_of_range&) {
      return "error unknown join " + id;
    }
  }
  // Answers "ok" followed by the number push_join returns.
  if (cmd == "join-push") return "ok " + std::to_string(server.push_join(id, read_push(in, true)));
  if (cmd == "join-answer") {
    using A = qel_test::JoinKnobs::Answer;
    const auto v = next_word(in);
    // An unrecognised word falls back to Envelope.
    const A a = v == "error"        ? A::Error
                : v == "other-kind" ? A::OtherKind
                : v == "silence"    ? A::Silence
                : v == "close"      ? A::Close
                                    : A::Envelope;
    std::optional<uint32_t> code;
    // The code is optional; the message is the rest of the line. Neither overwrites the stored
    // value when absent, so an earlier code or message stays.
    if (std::string c; in >> c) code = uint32_t(std::stoul(c));
    std::string message;
    std::getline(in >> std::ws, message);
    return set_knobs([&](auto& k) {
      k.answer = a;
      if (code) k.error_code = *code;
      if (!message.empty()) k.error_message = message;
    });
  }
  if (cmd == "join-tamper") {
    const auto v = next_word(in);
    return set_knobs([&](auto& k) {
      // Assigning all three flags means each join-tamper replaces the previous choice, and "none"
      // clears them all.
      k.wrong_hash = v == "wrong-hash";
      k.wrong_identity = v == "wrong-identity";
      k.bad_proof = v == "bad-proof";
    });
  }
  if (cmd == "join-pongs") {
    const bool on = on_off(next_word(in));
    return set_knobs([&](auto& k) { k.pongs = on; });
  }
  if (cmd == "join-events") {
    // "KIND:VALUE" each; an ack adds ":STATUS", a request whose proof failed ":bad-proof".
    std::string out = "ok";
    // For example a register with value 3 whose proof failed prints "register:3:bad-proof", and an
    // ack with value 3 and status 0 prints "ack:3:0".
    for (const auto& e : server.join_events(id)) {
      out += std::string(" ") + event_kind(e.kind) + ":" + std::to_string(e.value);
      if (e.kind == qel_test::JoinEvent::Kind::Ack) out += ":" + std::to_string(e.status);
      const bool request = e.kind == qel_test::JoinEvent::Kind::Register ||
                           e.kind == qel_test::JoinEvent::Kind::Preview;
      if (request && !e.proof_ok) out += ":bad-proof";
    }
    return out;
  }
  if (cmd == "join-sessions") return "ok " + std::to_string(server.join_sessions(id));
  if (cmd == "join-drop") {
    server.drop_joins(id);
    return "ok";
  }
  return "error unknown command (try help)";
}

// Runs one control line and returns its one-line reply. Join commands go to run_join_command.
// Registration commands change the static current_reg and return at once. Transport and node
// actions call the server directly. Plain knob commands edit a fresh copy of server.knobs() and
// fall through to the set_knobs call at the end.
std::string run_command(TestServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto word = [&] {
    std::string w;
    if (!(in >> w)) throw std::runtime_error("missing argument");
    return w;
  };
  // std::stoll throws on non-numeric text, and control_loop reports that as "error" plus the
  // exception text.
  auto number = [&] { return std::stoll(word()); };
  auto knobs = server.knobs();
  // Registration knobs accumulate over commands (only this thread runs them).
  static qel_test::RegistrationKnobs current_reg;
  auto reg = [&](auto&& change) {
    change(current_reg);
    server.set_registration_knobs(current_reg);
  };

  if (cmd == "help") return std::string("ok ") + kHelp;
  if (auto joined = run_join_command(server, cmd, in)) return *joined;
  if (cmd == "status") return "ok online=" + std::to_string(server.online_count());
  if (cmd == "clients") {
    std::string out = "ok";
    // Each client appears as " IP:on:TYPE" or " IP:off:TYPE".
    for (auto& c : server.clients(word())) {
      out += " " + c.ip.to_string() + ":" + (c.online ? "on" : "off") + ":" +
             std::to_string(c.client_type);
    }
    return out;
  }
  if (cmd == "relayed") {
    // One triple: "ok packets=N bytes=M"; all: "ok SRC>DST:TYPE:PACKETS:BYTES ...".
    if (std::string src; in >> src) {
      const auto dst = ip_arg(word());
      const auto c = server.relayed(ip_arg(src), dst, uint8_t(number()));
      return "ok packets=" + std::to_string(c.packets) + " bytes=" + std::to_string(c.bytes);
    }
    std::string out = "ok";
    for (const auto& c : server.relay_counts()) {
      out += " " + c.src.to_string() + ">" + c.dst.to_string() + ":" + std::to_string(c.type) +
             ":" + std::to_string(c.packets) + ":" + std::to_string(c.bytes);
    }
    return out;
  }
  if (cmd == "frames") {
    const auto type = uint8_t(number());
    // Counts only recorded frames that are not bare and whose type matches.
    return "ok " + std::to_string(server.count_frames([&](const qel_test::RecordedFrame& f) {
             return !f.bare && f.type == type;
           }));
  }
  if (cmd == "mute") {
    knobs.muted = on_off(word());
  } else if (cmd == "pong-delay") {
    knobs.pong_delay = std::chrono::milliseconds(number());
  } else if (cmd == "time-offset") {
    knobs.time_offset_ms = number();
  } else if (cmd == "fast-reg") {
    const auto v = word();
    knobs.fast_reg = v == "failure" ? qel_test::Knobs::FastRegAnswer::Failure
                     : v == "error" ? qel_test::Knobs::FastRegAnswer::Error
                                    : qel_test::Knobs::FastRegAnswer::Success;
  } else if (cmd == "rpc-reply") {
    knobs.rpc_reply = on_off(word());
  } else if (cmd == "reg-timeout") {
    knobs.registration_timeout = std::chrono::milliseconds(number());
  } else if (cmd == "reg-answer") {
    using A = qel_test::RegistrationKnobs::Answer;
    const auto v = word();
    // Any other word, including "reg", selects the normal Reg answer.
    const A a = v == "error"          ? A::Error
                : v == "confirm"      ? A::ConfirmReg
                : v == "fastreg"      ? A::FastReg
                : v == "subscription" ? A::Subscription
                : v == "never"        ? A::Never
                : v == "close"        ? A::Close
                                      : A::Reg;
    // Unlike join-answer, the code and message are reset on every reg-answer to 1 and
    // "registration refused" unless given again.
    uint32_t code = 1;
    std::string message = "registration refused";
    if (std::string c; in >> c) code = uint32_t(std::stoul(c));
    if (std::string rest; std::getline(in >> std::ws, rest) && !rest.empty()) message = rest;
    reg([&](auto& k) {
      k.answer = a;
      k.error_code = code;
      k.error_message = message;
    });
    return "ok";
  } else if (cmd == "reg-gateway") {
    using G = qel_test::RegistrationKnobs::Gateway;
    const auto v = word();
    reg([&](auto& k) {
      k.gateway = v == "ip" ? G::EqualsIp : v == "outside" ? G::Outside : G::Normal;
    });
    return "ok";
  } else if (cmd == "reg-prefix") {
    const auto v = word();
    reg([&](auto& k) {
      // "default" clears the override. A number is stored as the prefix length.
      k.prefix_len = v == "default" ? std::nullopt : std::optional<uint32_t>(std::stoul(v));
    });
    return "ok";
  } else if (cmd == "reg-different-ip") {
    const bool on = on_off(word());
    reg([&](auto& k) { k.different_ip = on; });
    return "ok";
  } else if (cmd == "reg-instance-id-len") {
    const auto v = word();
    reg([&](auto& k) {
      if (v == "default") {
        k.server_instance_id.reset();
      } else {
        // A length of N gives an N-byte instance ID filled with 0x11; 0 gives an empty one.
        k.server_instance_id = std::vector<uint8_t>(std::stoul(v), 0x11);
      }
    });
    return "ok";
  } else if (cmd == "subnet-sync") {
    const bool on = on_off(word());
    reg([&](auto& k) { k.subnet_sync_supported = on; });
    return "ok";
  } else if (cmd == "multi-link") {
    const bool on = on_off(word());
    reg([&](auto& k) { k.multi_link_supported = on; });
    return "ok";
  } else if (cmd == "target-revision") {
    const auto n = uint64_t(number());
    reg([&](auto& k) { k.target_revision = n; });
    return "ok";
  } else if (cmd == "subscription-key") {
    const auto net = word();
    const auto dev = word();
    auto key = test_support::from_hex(word());
    if (!key || key->size() != 32) return "error the key is 64 hex digits";
    std::array<uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    server.add_subscription_key(net, dev, k);
    return "ok";
  } else if (cmd == "virtual-client") {
    const auto net = word();
    const auto ip = ip_arg(word());
    server.add_virtual_client(net, ip, uint8_t(number()));
    return "ok";
  } else if (cmd == "ping") {
    const auto ip = ip_arg(word());
    uint64_t t = 0;
    // The time argument is optional and defaults to 0.
    if (std::string v; in >> v) t = std::stoull(v);
    return server.ping_node(ip, t) ? "ok" : "error not online";
  } else if (cmd == "push") {
    const auto ip = ip_arg(word());
    return server.push_config(ip, read_push(in, true)) ? "ok" : "error not online";
  } else if (cmd == "drop") {
    server.drop_node(ip_arg(word()));
    return "ok";
  } else if (cmd == "drop-all") {
    server.drop_all();
    return "ok";
  } else if (cmd == "stop" || cmd == "start") {
    const auto v = word();
    // An unrecognised listener word acts on the TLS-over-TCP listener.
    const auto kind = v == "wss"    ? qel_test::LinkKind::Wss
                      : v == "quic" ? qel_test::LinkKind::Quic
                                    : qel_test::LinkKind::TlsTcp;
    if (cmd == "stop") {
      server.stop_listener(kind);
    } else {
      server.start_listener(kind);
    }
    return "ok";
  } else if (cmd == "ws-inject") {
    const auto ip = ip_arg(word());
    const auto v = word();
    // An unrecognised word injects a text frame.
    const auto what = v == "ping"    ? TestServer::WsInject::Ping
                      : v == "close" ? TestServer::WsInject::Close
                                     : TestServer::WsInject::Text;
    return server.inject_ws(ip, what) ? "ok" : "error not a WebSocket node";
  } else if (cmd == "close-mid-frame") {
    return server.close_mid_frame(ip_arg(word())) ? "ok" : "error not a TLS node";
  } else if (cmd == "oversized") {
    return server.send_oversized_length(ip_arg(word())) ? "ok" : "error not online";
  } else {
    // Returns before set_knobs, so an unknown command leaves the server's knobs untouched.
    return "error unknown command (try help)";
  }
  // Reached only by the knob commands that edited the local copy, mute through reg-timeout, which
  // are written back together here.
  server.set_knobs(knobs);
  return "ok";
}

// Serves the control socket until `stop` is set; one client at a time.
void control_loop(TestServer& server, int listen_fd, const std::atomic<bool>& stop) {
  // While a client is connected only its socket is polled. Further connections wait in the listen
  // backlog until it closes.
  int client = -1;
  std::string pending;
  while (!stop) {
    pollfd p{client >= 0 ? client : listen_fd, POLLIN, 0};
    // The 200 ms timeout bounds how long shutdown waits for this loop to notice `stop`.
    if (poll(&p, 1, 200) <= 0) continue;
    if (client < 0) {
      client = accept(listen_fd, nullptr, nullptr);
      // Input left over from the previous client is discarded so it cannot join the new client's
      // first line.
      pending.clear();
      continue;
    }
    char buf[4096];
    const ssize_t n = read(client, buf, sizeof buf);
    // End of stream or a read error closes this client and returns to accepting.
    if (n <= 0) {
      close(client);
      client = -1;
      continue;
    }
    // Bytes are buffered until a newline. A partial command stays in `pending` across reads, and
    // several commands in one read are each answered in order.
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string reply;
      // Any exception from parsing or from the server becomes an "error ..." reply, so one bad
      // command never ends the loop or the program.
      try {
        reply = run_command(server, line);
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what();
      }
      reply += '\n';
      if (write(client, reply.data(), reply.size()) < 0) break;
    }
  }
  if (client >= 0) close(client);
}

constexpr const char* kUsage =
    "usage: qel-test-server [--listen ADDR] [--tls PORT] [--wss PORT] [--quic PORT] "
    "[--no-tls] [--no-wss] [--no-quic] [--cert FILE --key FILE] [--network CIDR] "
    "[--control PATH] [--max-recorded N]\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qel_test::TestServerOptions options;
  // Recorded-frame limit used unless --max-recorded overrides it.
  options.max_recorded = 10000;
  std::string cert_path, key_path, control_path;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Consumes the next argument as this option's value, advancing i past it, and throws when
      // the option is last.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << kUsage
                  << "Prints \"ready tls=PORT wss=PORT quic=PORT fingerprint=HEX gateway=IP\" "
                     "once it listens; runs until SIGINT or SIGTERM.\n";
        return 0;
      } else if (a == "--listen") {
        options.bind_address = value();
      } else if (a == "--tls") {
        // Port values are parsed as unsigned long and cut to 16 bits.
        options.tls_tcp_port = uint16_t(std::stoul(value()));
      } else if (a == "--wss") {
        options.wss_port = uint16_t(std::stoul(value()));
      } else if (a == "--no-tls") {
        options.tls_tcp = false;
      } else if (a == "--no-wss") {
        options.wss = false;
      } else if (a == "--quic") {
        options.quic_port = uint16_t(std::stoul(value()));
      } else if (a == "--no-quic") {
        options.quic = false;
      } else if (a == "--cert") {
        cert_path = value();
      } else if (a == "--key") {
        key_path = value();
      } else if (a == "--network") {
        auto net = base::Ipv4Net::parse(value());
        // Prefixes longer than /30 are refused.
        if (!net || net->prefix_len() > 30)
          throw std::runtime_error("--network needs a CIDR up to /30");
        options.network = net->trunc();
      } else if (a == "--control") {
        control_path = value();
      } else if (a == "--max-recorded") {
        options.max_recorded = std::stoul(value());
      } else {
        return usage();
      }
    }
    // Both --cert and --key or neither. Without them options.cert keeps its default.
    if (cert_path.empty() != key_path.empty()) throw std::runtime_error("--cert needs --key");
    if (!cert_path.empty()) options.cert = load_cert(cert_path, key_path);
  } catch (const std::exception& e) {
    std::cerr << "qel-test-server: " << e.what() << "\n";
    return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads created later inherit this mask, so SIGINT and SIGTERM stay pending for the sigwait
  // below instead of ending the process or interrupting another thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  int listen_fd = -1;
  if (!control_path.empty()) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating NUL, so a path of exactly its size is refused.
    if (control_path.size() >= sizeof addr.sun_path) {
      std::cerr << "qel-test-server: control path too long\n";
      return 2;
    }
    std::strcpy(addr.sun_path, control_path.c_str());
    // Removes a socket file left by an earlier run, which would otherwise make bind fail.
    unlink(control_path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd, 4) != 0) {
      std::perror("qel-test-server: control socket");
      return 1;
    }
  }

  // The control socket is bound before the server starts, so it already exists when the ready line
  // is printed.
  std::unique_ptr<TestServer> started;
  try {
    started = std::make_unique<TestServer>(options);
  } catch (const std::exception& e) {
    std::cerr << "qel-test-server: cannot listen on " << options.bind_address << " (tls port "
              << options.tls_tcp_port << ", wss port " << options.wss_port << ", quic port "
              << options.quic_port << "): " << e.what() << "\n";
    return 1;
  }
  TestServer& server = *started;
  // std::endl flushes, so a test reading stdout through a pipe sees the ready line at once.
  std::cout << "ready tls=" << server.tls_tcp_port() << " wss=" << server.wss_port()
            << " quic=" << server.quic_port()
            << " fingerprint=" << base::to_hex(server.cert().fingerprint)
            << " gateway=" << server.gateway().to_string() << std::endl;

  std::atomic<bool> stop{false};
  std::thread control;
  // The control thread only starts when --control was given. Without it the program just waits for
  // a signal.
  if (listen_fd >= 0) control = std::thread([&] { control_loop(server, listen_fd, stop); });
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; both were blocked above for this.
  sigwait(&signals, &sig);
  stop = true;
  // The control thread is joined before its listening socket is closed, so it never polls a closed
  // descriptor. The server itself is destroyed when `started` goes out of scope on return.
  if (control.joinable()) control.join();
  if (listen_fd >= 0) {
    close(listen_fd);
    unlink(control_path.c_str());
  }
  return 0;
}
