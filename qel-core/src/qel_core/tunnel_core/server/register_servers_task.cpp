/*
 * Runs the one-off registration at instance start, plus the error formatting it logs with. The
 * task either applies a configured fixed address or registers through the first record only. It
 * then starts a connection task for every record through the registry, marking the one that
 * already registered, and reports the result on the optional outcome watch. A server's refusal
 * ends the task without starting any connection. Transport failures, unexpected answers and an
 * empty record list are logged, reported as retrying, and retried after timings.register_retry.
 */
#include "qel_core/tunnel_core/server/register_servers_task.h"

#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"
#include "qel_core/tunnel_core/server/connection_manager.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;
using protocol::ResponseKind;

namespace {

base::log::Logger& log() {
  static auto l = base::log::get("qel_core::core");
  return l;
}

// What the server's answer kinds other than Reg and Error mean here.
std::string unexpected_kind(const ResponseKind& answer) {
  // Reg and Error are handled by the caller; any kind not matched here falls through to the last
  // message.
  if (answer.get<ResponseKind::ConfirmReg>()) return "Unexpected ConfirmReg response";
  if (answer.get<ResponseKind::FastReg>()) return "Unexpected FastReg response";
  if (answer.get<ResponseKind::SubscriptionConfig>()) {
    return "Unexpected subscription configuration response during registration";
  }
  return "Unexpected subscription control response during traffic registration";
}

// Connections that take any certificate are named in the instance log, where
// the user reads, as well as in the process log at each connect.
void warn_unverified(const RegisterServers& in) {
  if (!in.log) return;
  for (const auto& record : in.records) {
    const auto& settings = record.settings;
    // Only records that skip verification are named. The message tells an explicit skip apart from
    // an unset cert_mode.
    if (settings.cert_mode.kind != context::CertMode::Kind::InsecureSkipVerification) continue;
    in.log->warn_owned(fmt::format(
        "the certificate of server {} is not verified ({}); set cert_mode = \"finger:<SHA-256>\" "
        "or \"standard\" to check it",
        server_display(settings.server),
        settings.cert_mode_configured ? "cert_mode skip" : "no cert_mode set"));
  }
}

void start_connection_tasks(RegisterServers& in, std::optional<uint32_t> registered) {
  for (auto& record : in.records) {
    const uint32_t id = record.server_id;
    // A server a list change removed meanwhile is not started.
    (void)in.ctx.side->registry.start(std::move(record), *in.group, in.ctx,
                                      registered && *registered == id);
  }
  // The records were moved out above, so the list is cleared.
  in.records.clear();
}

// The instance log's "注册成功" line is the run task's, written once the
// device is up too: a second one here would show every start twice.
void finish(RegisterServers& in) {
  // Nothing is reported when no outcome watch was given.
  if (in.outcome) in.outcome->send(core::RegistrationStatus::registered());
}

}  // namespace

std::string long_form(const base::Error& e) {
  const std::string full = e.full();
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    // Each ": " in the full text starts a new part. "register: connect: refused" gives "register",
    // then "Caused by:" with "connect" and "refused" on their own lines.
    const size_t at = full.find(": ", from);
    if (at == std::string::npos) break;
    parts.push_back(full.substr(from, at - from));
    from = at + 2;
  }
  // The text after the last separator, or the whole text when there is none, is always added, so
  // parts.front() exists.
  parts.push_back(full.substr(from));
  std::string out = parts.front();
  if (parts.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < parts.size(); ++i) out += "\n    " + parts[i];
  }
  return out;
}

asio::awaitable<void> register_servers_task(RegisterServers in) {
  const auto& timings = in.ctx.side->timings;
  warn_unverified(in);
  while (true) {
    // in.fixed never changes, so this branch returns on the first pass and never loops.
    if (in.fixed) {
      in.ctx.virtual_net->set(
          protocol::VirtualNetInfo::make(in.fixed->addr(), in.fixed->prefix_len()));
      SPDLOG_LOGGER_INFO(log(), "Local fixed network activated: {}/{}", in.fixed->addr(),
                         in.fixed->prefix_len());
      start_connection_tasks(in, std::nullopt);
      finish(in);
      co_return;
    }
    SPDLOG_LOGGER_INFO(log(), "Single-server mode: performing normal registration");
    // Remains the failure when there is no record to register through.
    base::Result<void> failure = base::fail(base::ErrorKind::Other, "no server address to connect");
    if (!in.records.empty()) {
      // Only the first configured server is asked to register.
      auto& record = in.records.front();
      auto answer = co_await connect_and_register(record, protocol::RegisterMode::Normal, timings);
      if (!answer) {
        failure = base::fail(std::move(answer.error()));
      } else if (const auto* reg = answer->get<ResponseKind::Reg>()) {
        // connect_and_register has checked the address, prefix and gateway.
        in.ctx.virtual_net->set(
            protocol::VirtualNetInfo::make(reg->ip, reg->prefix_len, reg->gateway));
        auto& status = *in.ctx.side->status;
        // The server's version is stored only when it is non-empty; its instance id and multi-link
        // support are always stored.
        if (!reg->server_version.empty()) status.set_version(record.server_id, reg->server_version);
        status.set_server_identity(record.server_id, reg->server_instance_id,
                                   reg->multi_link_supported);
        const uint32_t id = record.server_id;
        start_connection_tasks(in, id);
        finish(in);
        co_return;
      } else if (const auto* refused = answer->get<ResponseKind::Error>()) {
        SPDLOG_LOGGER_ERROR(log(), "注册失败: {}", refused->message);
        if (in.log) in.log->error_owned(fmt::format("注册失败: {}", refused->message));
        if (in.outcome) in.outcome->send(core::RegistrationStatus::failed(refused->message));
        // A refusal ends the task for good: no connection task starts and nothing retries.
        co_return;
      } else {
        failure = base::fail(base::ErrorKind::InvalidData, unexpected_kind(*answer));
      }
    }
    SPDLOG_LOGGER_ERROR(log(), "Register failed: {}, 5 秒后重试", long_form(failure.error()));
    if (in.log)
      in.log->warn_owned(fmt::format("连接服务器失败，5 秒后重试: {}", failure.error().full()));
    if (in.outcome) in.outcome->send(core::RegistrationStatus::retrying(failure.error().full()));
    // The loop then starts over with the same first record.
    co_await base::async::sleep(timings.register_retry);
  }
}

}  // namespace qel_core::tunnel_core::server
