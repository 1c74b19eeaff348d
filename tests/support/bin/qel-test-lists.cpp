// qel-test-lists: a published server or peer list for tests that run nodes in
// network namespaces, over HTTP, HTTPS and DNS TXT at once.
//
//   qel-test-lists --list FILE [--http ADDR:PORT] [--https ADDR:PORT --cert PEM --key PEM]
//                  [--dns ADDR:PORT] [--user NAME:PASSWORD]
//
// Every GET (any path) answers with the file as it is at that moment, so a
// test switches the list by rewriting the file; a missing file answers 503.
// With --user a request without those Basic credentials gets 401. The DNS
// server answers every TXT query with one record per non-empty line of the
// file (SERVFAIL when the file is missing). Once every server is bound it
// prints one line and flushes it:
//   ready http=A https=B dns=C     ("-" for a server not asked for)
// and serves until SIGINT or SIGTERM (exit 0). A bad argument or a failed
// bind exits 2 with the reason on stderr.

#include <openssl/evp.h>
#include <pthread.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/dns_responder.h"
#include "support/list_server.h"

namespace {

using test_support::ListServer;

int usage(const std::string& why) {
  std::cerr << "qel-test-lists: " << why << "\n"
            << "usage: qel-test-lists --list FILE [--http ADDR:PORT] [--https ADDR:PORT --cert "
               "PEM --key PEM] [--dns ADDR:PORT] [--user NAME:PASSWORD]\n";
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string basic(const std::string& user) {
  std::string out(4 * ((user.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(user.data()),
                                static_cast<int>(user.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string list, http, https, cert_path, key_path, dns, user;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--list") {
      list = value;
    } else if (arg == "--http") {
      http = value;
    } else if (arg == "--https") {
      https = value;
    } else if (arg == "--cert") {
      cert_path = value;
    } else if (arg == "--key") {
      key_path = value;
    } else if (arg == "--dns") {
      dns = value;
    } else if (arg == "--user") {
      user = value;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (list.empty()) return usage("no --list given");
  if (http.empty() && https.empty() && dns.empty()) return usage("no server given");
  test_support::TestCert cert;
  if (!https.empty()) {
    auto c = read_file(cert_path);
    auto k = read_file(key_path);
    if (!c || !k) return usage("--https needs readable --cert and --key files");
    cert.cert_pem = *c;
    cert.key_pem = *k;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string expected_auth = user.empty() ? "" : basic(user);
  auto handler = [list, expected_auth](const test_support::HttpRequestHead& head) {
    if (!expected_auth.empty() && head.header("authorization") != expected_auth)
      return test_support::http_reply(401, "", "WWW-Authenticate: Basic realm=\"lists\"\r\n");
    auto body = read_file(list);
    if (!body) return test_support::http_reply(503, "");
    return test_support::http_reply(200, *body);
  };
  auto answer = [list](std::span<const uint8_t> query) {
    auto body = read_file(list);
    if (!body)
      return std::vector<test_support::DnsBytes>{test_support::dns_reply(query, 0x8182, {})};
    std::vector<test_support::DnsBytes> records;
    std::istringstream lines(*body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) records.push_back(test_support::txt_record({line}));
    }
    return std::vector<test_support::DnsBytes>{test_support::dns_reply(query, 0x8180, records)};
  };

  std::unique_ptr<ListServer> http_server, https_server;
  std::unique_ptr<test_support::DnsResponder> dns_server;
  try {
    if (!http.empty())
      http_server = std::make_unique<ListServer>(ListServer::Mode::Http, handler, http);
    if (!https.empty())
      https_server = std::make_unique<ListServer>(ListServer::Mode::Https, handler, https, &cert);
    if (!dns.empty()) dns_server = std::make_unique<test_support::DnsResponder>(answer, dns);
  } catch (const std::exception& e) {
    std::cerr << "qel-test-lists: " << e.what() << "\n";
    return 2;
  }
  auto shown = [](const auto& server) {
    return server ? base::to_string(server->address()) : std::string("-");
  };
  std::cout << "ready http=" << shown(http_server) << " https=" << shown(https_server)
            << " dns=" << shown(dns_server) << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
