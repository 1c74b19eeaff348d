/*
 * Runs one instance's subscription control loop, reconnecting after every failure. Each cycle
 * resolves the server and tries its targets in order, each with a fresh Attempt, until one ends
 * without error, which happens only on stop. An Attempt connects, registers with a new client
 * nonce, and takes the envelope in the answer. It then loops: pinging on the heartbeat, reading
 * pushes, and draining pushes queued by relay connections. Every envelope is verified against this
 * attempt's nonce and pin, applied, and acknowledged if applied or refused.
 */
#include "qel_core/managed_config/control_task.h"

#include <algorithm>

#include "base/async/deadline.h"
#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/context/server_address.h"
#include "qel_core/log_manager.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/tunnel_core/server/config_push.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"

namespace qel_core::managed_config {

namespace asio = boost::asio;
namespace transport = tunnel_core::server::transport;
using protocol::ResponseKind;
using Clock = std::chrono::steady_clock;

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_core::managed_config");
  return logger;
}

base::Error failure(std::string_view text) {
  return base::Error(base::ErrorKind::InvalidData, std::string(text));
}

base::Error server_error(const ResponseKind::Error& e) {
  return base::Error(base::ErrorKind::Other, fmt::format("{} ({})", e.message, e.code));
}

// One connection attempt: the transport, its nonce and pin, and the task's
// shared state.
struct Attempt {
  // Refers to the task's inputs, which outlive every Attempt in a cycle.
  ControlTaskInputs& in;
  transport::ServerTransport slot;
  std::array<uint8_t, 32> client_nonce{};
  IdentityPin pin;
  Clock::time_point last_received;
  uint64_t pings = 0;

  // Verify, apply and (when applied) acknowledge one envelope.
  asio::awaitable<base::Result<void>> take(const protocol::SubscriptionConfigEnvelope& e) {
    // The nonce checked here is the one saved by this attempt's register_once.
    if (auto ok = verify_config_envelope(in.link.credential_key, client_nonce, e, pin); !ok) {
      co_return base::fail(std::move(ok.error()));
    }
    co_return co_await apply_and_ack(e);
  }

  asio::awaitable<base::Result<void>> apply_and_ack(const protocol::SubscriptionConfigEnvelope& e) {
    const auto outcome = apply_config_envelope(e, in.source, *in.applied_revision);
    // An envelope that was neither applied nor refused gets no acknowledgement and is not an
    // error.
    if (!outcome.applied && !outcome.refused) co_return base::Result<void>{};
    auto sent = co_await send_config_ack(slot, outcome.revision);
    // The observer runs only after the ack was sent. refused points into outcome, so it is valid
    // only during the call.
    if (sent && in.on_acknowledged) {
      in.on_acknowledged(
          Acknowledged{outcome.revision, e.toml, outcome.refused ? &*outcome.refused : nullptr});
    }
    co_return sent;
  }

  // Pushes queued by the relay connections, oldest revision first.
  asio::awaitable<base::Result<void>> drain_pending() {
    if (!in.pending) co_return base::Result<void>{};
    // take_all empties the queue. Entries after a failing one are not applied in this drain.
    auto queued = in.pending->take_all();
    std::sort(queued.begin(), queued.end(),
              [](const auto& a, const auto& b) { return a.revision < b.revision; });
    for (const auto& e : queued) {
      if (auto ok = co_await apply_and_ack(e); !ok) co_return ok;
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> register_once() {
    const uint64_t revision = in.applied_revision->load();
    auto body = protocol::build_subscription_register_request(
        in.link.join_id, in.link.credential_key, in.link.instance_id, revision);
    // Saved so that take can verify envelopes against this registration.
    std::copy(body.client_nonce().begin(), body.client_nonce().end(), client_nonce.begin());
    auto bytes =
        protocol::encode_control_request(protocol::make_subscription_register(std::move(body)));
    auto sent = co_await slot.send(transport::OutgoingMessage::from_vector(bytes));
    if (!sent) co_return sent;
    auto frame = co_await transport::recv_with_timeout(in.timings.response_timeout, slot);
    if (!frame) co_return base::fail(std::move(frame.error()));
    auto answer = protocol::decode_response_message(frame->as_slice());
    if (!answer) co_return base::fail(std::move(answer.error()));
    // Only a registration answer carries an envelope. An Error answer becomes an Other error with
    // the server's code.
    if (const auto* reg = answer->get<ResponseKind::SubscriptionRegister>()) {
      co_return co_await take(reg->envelope);
    }
    if (const auto* err = answer->get<ResponseKind::Error>())
      co_return base::fail(server_error(*err));
    co_return base::fail(failure(kUnexpectedRegistration));
  }

  asio::awaitable<base::Result<void>> on_frame(const transport::IncomingMessage& frame) {
    // Set before decoding, so any received frame resets the silence timer.
    last_received = Clock::now();
    auto answer = protocol::decode_response_message(frame.as_slice());
    if (!answer) co_return base::fail(std::move(answer.error()));
    if (answer->get<ResponseKind::SubscriptionPong>()) co_return base::Result<void>{};
    if (const auto* push = answer->get<ResponseKind::SubscriptionPush>()) {
      co_return co_await take(push->envelope);
    }
    if (const auto* err = answer->get<ResponseKind::Error>())
      co_return base::fail(server_error(*err));
    co_return base::fail(failure(kUnexpectedMessage));
  }

  asio::awaitable<base::Result<void>> on_tick() {
    // With heartbeat 15s and silence 45s, and the last frame at 0, the tick at 45 passes (not more
    // than 45) and the tick at 60 fails.
    if (Clock::now() - last_received > in.timings.silence) {
      co_return base::fail(base::ErrorKind::TimedOut, std::string(kHeartbeatTimedOut));
    }
    // The counter is pre-incremented, so the first ping carries 1.
    auto bytes = protocol::encode_control_request(protocol::make_subscription_ping(++pings));
    co_return co_await slot.send(transport::OutgoingMessage::from_vector(bytes));
  }

  // The established connection: ticks, frames and queued pushes until the
  // stop (success) or a failure. Releasing the manager also aborts a wait.
  asio::awaitable<base::Result<void>> established() {
    last_received = Clock::now();
    pings = 0;
    // Starting at now makes the first iteration ping at once.
    auto next_tick = Clock::now();
    while (!in.stop.stop_requested()) {
      if (next_tick <= Clock::now()) {
        if (auto ok = co_await on_tick(); !ok) co_return ok;
        // Adding to next_tick keeps the cadence; a late loop sends back-to-back ticks until it
        // catches up.
        next_tick += in.timings.heartbeat;
        continue;
      }
      if (auto ok = co_await drain_pending(); !ok) co_return ok;
      // Pushes the relay connections queued are looked at between frames
      // and at least every `queued_push_check`.
      auto limit = std::min(std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now()),
                            in.timings.queued_push_check);
      auto frame = co_await transport::recv_with_timeout(limit, slot);
      if (!frame) {
        // A timeout is routine; the loop returns to the tick and drain checks.
        if (frame.error().kind() == base::ErrorKind::TimedOut) continue;
        co_return base::fail(std::move(frame.error()));
      }
      if (auto ok = co_await on_frame(*frame); !ok) co_return ok;
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> run(const transport::ConnectConfig& target) {
    auto connected =
        co_await transport::connect_with_timeout(in.timings.connect_timeout, slot, target);
    if (!connected) co_return connected;
    if (auto ok = co_await register_once(); !ok) co_return ok;
    in.log->info("订阅连接已建立");
    co_return co_await established();
  }
};

asio::awaitable<base::Result<void>> cycle(ControlTaskInputs& in,
                                          base::log::FailureEpisodes& lookups) {
  // Parsed every cycle, so a bad mode or address fails the cycle and is retried after the pause.
  auto mode = context::CertMode::from_str(in.link.cert_mode);
  if (!mode) co_return base::fail(std::move(mode.error()));
  auto server = context::parse_server_address(in.link.server);
  if (!server) co_return base::fail(std::move(server.error()));
  auto targets =
      co_await transport::resolve_server_addresses(*server, *mode, std::nullopt, &lookups);
  if (!targets) co_return base::fail(std::move(targets.error()));
  std::optional<base::Error> last;
  for (const auto& target : *targets) {
    // A fresh Attempt per target, so no nonce, pin or ping count carries over.
    Attempt attempt{in, {}, {}, {}, {}, 0};
    auto result = co_await attempt.run(target);
    attempt.slot.close();
    if (result) co_return result;
    // An oversized message ends this target's attempt; the observer is told, and the next target
    // is tried.
    if (in.on_refused && transport::is_message_too_large(result.error())) {
      in.on_refused(base::Error(result.error()).context(std::string(kMessageRefused)));
    }
    // Keeps the last error; a target list that yields no attempts reports kNoEndpoint.
    last = std::move(result.error());
  }
  if (last) co_return base::fail(std::move(*last));
  co_return base::fail(failure(kNoEndpoint));
}

}  // namespace

// in lives in the coroutine frame, so returning drops its source sender and closes the source.
asio::awaitable<void> subscription_control_task(ControlTaskInputs in) {
  if (!in.log) in.log = std::make_shared<InstanceLog>("subscription");
  if (!in.applied_revision) in.applied_revision = std::make_shared<std::atomic<uint64_t>>(0);
  // Retried after every pause while the name does not resolve: logged once.
  base::log::FailureEpisodes lookups;
  while (!in.stop.stop_requested()) {
    auto result = co_await cycle(in, lookups);
    // A stop that arrives during a cycle ends the task without logging that cycle's result.
    if (in.stop.stop_requested()) break;
    if (!result) {
      SPDLOG_LOGGER_WARN(log(), "subscription control connection closed: {}",
                         result.error().full());
      in.log->warn_owned(fmt::format("订阅控制连接关闭: {}", result.error().full()));
    }
    auto paused = co_await base::async::until_stopped(
        in.stop, [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
          co_await base::async::sleep(d);
          co_return true;
        }(in.timings.pause));
    // A pause that did not run to its end leaves the loop.
    if (!paused) break;
  }
}

}  // namespace qel_core::managed_config
