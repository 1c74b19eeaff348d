/*
 * Fetches, once and without keeping anything open, the envelope a subscription link's server would
 * grant. fetch_subscription_config parses the link's cert mode and server address, resolves them
 * to targets, and tries each target with a fresh ServerTransport. attempt connects with a timeout,
 * sends a config request built from the link's join id, credential key and instance id, and reads
 * one response frame. judge checks the digest and the server proof against the nonce attempt kept.
 * No identity pin is involved here.
 */
#include "qel_core/managed_config/preview.h"

#include "qel_core/context/cert_mode.h"
#include "qel_core/context/server_address.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/subscription_proof.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"

namespace qel_core::managed_config {

namespace asio = boost::asio;
namespace transport = tunnel_core::server::transport;
using protocol::ResponseKind;
using protocol::SubscriptionConfigEnvelope;

namespace {

base::Result<SubscriptionConfigEnvelope> judge(const ResponseKind& answer,
                                               const context::SubscriptionLink& link,
                                               std::span<const uint8_t> client_nonce) {
  // Only a config answer can succeed. Its digest is checked before the proof, and the first
  // failure decides the error.
  if (const auto* got = answer.get<ResponseKind::SubscriptionConfig>()) {
    const auto& e = got->envelope;
    if (!protocol::content_digest_matches(e.content_sha256, e.toml, e.managed_ip.value(),
                                          e.managed_prefix_len, e.managed_device_name)) {
      return base::fail(base::ErrorKind::InvalidData, std::string(kPreviewHashMismatch));
    }
    if (!protocol::verify_server_proof(link.credential_key, client_nonce,
                                       e.server_proof.server_nonce, e.server_proof.server_proof)) {
      return base::fail(base::ErrorKind::InvalidData, std::string(kPreviewProofInvalid));
    }
    return e;
  }
  if (const auto* err = answer.get<ResponseKind::Error>()) {
    // A server error reply becomes an error of kind Other whose text is the server's message
    // followed by its code in parentheses.
    return base::failf(base::ErrorKind::Other, "{} ({})", err->message, err->code);
  }
  // Any other kind of response is treated as a server that does not support this request.
  return base::fail(base::ErrorKind::InvalidData, std::string(kPreviewUnsupported));
}

asio::awaitable<base::Result<SubscriptionConfigEnvelope>> attempt(
    const context::SubscriptionLink& link, const transport::ConnectConfig& target,
    const Timings& timings, transport::ServerTransport& slot) {
  auto connected = co_await transport::connect_with_timeout(timings.connect_timeout, slot, target);
  if (!connected) co_return base::fail(std::move(connected.error()));
  auto body = protocol::build_subscription_register_request(link.join_id, link.credential_key,
                                                            link.instance_id, 0);
  // The nonce is copied before `body` is moved into the request, because judge needs it to verify
  // the server's proof.
  const std::vector<uint8_t> nonce(body.client_nonce().begin(), body.client_nonce().end());
  auto bytes =
      protocol::encode_control_request(protocol::make_subscription_config_request(std::move(body)));
  auto sent = co_await slot.send(transport::OutgoingMessage::from_vector(bytes));
  if (!sent) co_return base::fail(std::move(sent.error()));
  // Exactly one frame is awaited. A timeout or receive error ends this target's attempt.
  auto frame = co_await transport::recv_with_timeout(timings.response_timeout, slot);
  if (!frame) co_return base::fail(std::move(frame.error()));
  auto answer = protocol::decode_response_message(frame->as_slice());
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return judge(*answer, link, nonce);
}

}  // namespace

// By value: a coroutine keeps its arguments, not what they referred to.
asio::awaitable<base::Result<SubscriptionConfigEnvelope>> fetch_subscription_config(
    context::SubscriptionLink link, Timings timings) {
  auto mode = context::CertMode::from_str(link.cert_mode);
  if (!mode) co_return base::fail(std::move(mode.error()));
  auto server = context::parse_server_address(link.server);
  if (!server) co_return base::fail(std::move(server.error()));
  // `last` holds the most recent failure, so when every target fails, the error from the final one
  // is returned.
  std::optional<base::Error> last;
  auto targets = co_await transport::resolve_server_addresses(*server, *mode, std::nullopt);
  if (!targets) {
    // A resolution failure is reported as is. An empty target list leaves `last` unset and leads
    // to kPreviewNoServer.
    last = std::move(targets.error());
  } else {
    for (const auto& target : *targets) {
      transport::ServerTransport slot;
      auto got = co_await attempt(link, target, timings, slot);
      // The slot is closed whether or not the attempt succeeded, so each connection is closed
      // before the next target is tried or the result is returned.
      slot.close();
      if (got) co_return got;
      last = std::move(got.error());
    }
  }
  if (last) co_return base::fail(std::move(*last));
  co_return base::fail(base::ErrorKind::Other, std::string(kPreviewNoServer));
}

}  // namespace qel_core::managed_config
