#include "main_web.h"
#include "base/utf8.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/spawn.h"
#include "base/hex.h"
#include "base/log.h"
#include "desktop_config.h"
#include "extract_wintun_dll.h"
#include "logging_setup.h"
#include "platform/fd_limit.h"
#include "platform/service.h"
#include "qel_web/api/instance_api.h"
#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/server.h"
#include "qel_web/instances/auto_start.h"
#include "qel_web/instances/core_network.h"
#include "qel_web/service_http.h"

namespace qel2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel2_web");
  return log;
}

const base::log::Logger& http_logger() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

base::Error os_error(int err) { return base::Error(base::ErrorKind::Other, std::strerror(err)); }

base::Result<std::string> read_text_file(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::fail(os_error(errno));
  std::string data;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err) return base::fail(os_error(err));
  if (!base::is_valid_utf8(data))
    return base::fail(base::ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return data;
}

// Step 1: the desktop kernel settings replace the listen address and the
// token, and their directory becomes the working directory.
base::Result<void> apply_desktop_config(Args& args) {
  const fs::path& path = *args.desktop_config;
  auto text = read_text_file(path);
  if (!text) return base::with_context(std::move(text), "读取桌面端内核设置失败：" + path.string());
  auto cfg = parse_desktop_config(*text);
  if (!cfg) return base::with_context(std::move(cfg), "解析桌面端内核设置失败");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(cfg->listen_address, ec);
  if (ec || cfg->listen_address.find('%') != std::string::npos)
    return base::fail(base::Error(base::ErrorKind::InvalidInput, "invalid IP address syntax")
                          .context("桌面端内核监听地址无效"));
  if (cfg->port == 0)
    return base::fail(base::ErrorKind::InvalidInput, "桌面端内核监听端口不能为 0");
  if (cfg->token.size() < 16)
    return base::fail(base::ErrorKind::InvalidInput, "桌面端内核访问令牌至少需要 16 个字符");
  args.addr = tcp::endpoint(ip, cfg->port);
  args.token = cfg->token;
  auto dir = path.parent_path();
  if (dir.empty()) return base::fail(base::ErrorKind::InvalidInput, "桌面端内核设置路径缺少父目录");
  if (::chdir(dir.c_str()) != 0)
    return base::fail(os_error(errno).context("切换数据目录失败：" + dir.string()));
  return {};
}

struct ServeState {
  base::async::StopSource done;
  base::Result<void> result;
};

asio::awaitable<void> serve_task(std::shared_ptr<qel_web::http::Server> server,
                                 std::shared_ptr<ServeState> state) {
  try {
    state->result = co_await server->run();
  } catch (const std::exception& e) {
    state->result =
        base::fail(base::ErrorKind::Other, fmt::format("server task failed: {}", e.what()));
  }
  state->done.request_stop();
}

// Re-armed after every signal, so that a signal arriving between two waits
// is queued by the set rather than lost; ends when the set is cancelled.
void wait_for_stop_signal(std::shared_ptr<asio::signal_set> signals, base::async::StopSource first,
                          base::async::StopSource again) {
  auto& set = *signals;
  set.async_wait([signals = std::move(signals), first = std::move(first), again = std::move(again)](
                     boost::system::error_code ec, int) mutable {
    if (ec) return;
    if (!first.request_stop()) again.request_stop();
    wait_for_stop_signal(std::move(signals), std::move(first), std::move(again));
  });
}

}  // namespace

qel_web::http::ServerLimits server_limits(std::optional<uint64_t> open_file_limit) {
  qel_web::http::ServerLimits limits;
  // At most half the descriptors go to HTTP connections; the other half stays
  // for the instances' sockets, tunnels and files.
  if (open_file_limit)
    limits.max_connections =
        std::max<uint64_t>(1, std::min<uint64_t>(limits.max_connections, *open_file_limit / 2));
  return limits;
}

std::string generate_token() {
  uint8_t bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<uint8_t>(rd());
      got = sizeof bytes;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

std::string access_url(const tcp::endpoint& listen, std::string_view token) {
  auto ip = listen.address();
  if (ip.is_unspecified())
    return fmt::format("http://127.0.0.1:{}/?token={}", listen.port(), token);
  if (ip.is_v6())
    return fmt::format("http://[{}]:{}/?token={}", ip.to_string(), listen.port(), token);
  return fmt::format("http://{}:{}/?token={}", ip.to_string(), listen.port(), token);
}

base::Result<std::shared_ptr<asio::signal_set>> watch_stop_signals(asio::any_io_executor ex,
                                                                   base::async::StopSource first,
                                                                   base::async::StopSource again) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  for (int sig : platform::service::stop_signals()) {
    boost::system::error_code ec;
    signals->add(sig, ec);
    if (ec) return base::fail(base::ErrorKind::Other, ec.message());
  }
  wait_for_stop_signal(signals, std::move(first), std::move(again));
  // Caught for as long as the process lives: one that comes as it ends (a
  // second Ctrl+C just as the stop completes) must not end it with the
  // signal's own code, as the set's going would let it. Like the runtime's
  // io_context, the set is never destroyed.
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::shared_ptr<asio::signal_set>>();
  {
    std::lock_guard lock(kept_mu);
    kept->push_back(signals);
  }
  return signals;
}

asio::awaitable<base::Result<void>> run(Args args, std::optional<base::async::StopToken> shutdown,
                                        base::async::StopToken hurry) {
  if (args.desktop_config) {
    if (auto r = apply_desktop_config(args); !r) co_return r;
  }

  auto ex = co_await asio::this_coro::executor;
  setup_logging(ex);
  SPDLOG_LOGGER_INFO(logger(), "version: {}", qel_web::kVersion);
  extract_wintun_dll();

  auto listen = args.addr.value_or(default_listen_addr());
  const bool supplied = args.token.has_value();
  std::string token = supplied ? *args.token : generate_token();
  // The log files always get the token hidden. A generated token is shown on
  // the console, the only place it can be learnt; one the user supplied is
  // known to them already and stays hidden there too, since the console is
  // often a journal kept with less care than the file the token came from.
  spdlog::source_loc here{__FILE__, __LINE__, SPDLOG_FUNCTION};
  const std::string hidden_token = "Web access token: ***";
  const std::string hidden_url = fmt::format("Web access URL: {}", access_url(listen, "***"));
  log_console_secret("qel2_web", here,
                     supplied ? hidden_token : fmt::format("Web access token: {}", token),
                     hidden_token);
  log_console_secret(
      "qel2_web", here,
      supplied ? hidden_url : fmt::format("Web access URL: {}", access_url(listen, token)),
      hidden_url);

  {
    std::error_code ec;
    fs::create_directories(kConfigDir, ec);
    if (ec || !fs::is_directory(kConfigDir, ec))
      co_return base::fail(
          base::Error(base::ErrorKind::Other, ec ? ec.message() : std::strerror(EEXIST))
              .context("Failed to create config directory"));
  }

  // The shared state, then the auto start, spawned and not awaited: its
  // instances may come up before the HTTP service listens.
  auto state = qel_web::AppState::create(qel_web::core_network_factory());
  base::async::spawn_logged(ex, qel_web::auto_start(state, args.conf), http_logger(), "auto start");

  auto api = qel_web::api_router();
  qel_web::api::add_state_routes(api, state);
  auto app = qel_web::build_app(std::move(api), token);
  auto bound = qel_web::http::Server::bind(ex, listen, std::move(app), {},
                                           server_limits(platform::open_file_limit()));
  if (!bound)
    co_return base::fail(std::move(bound.error())
                             .context(fmt::format("cannot listen on {}", format_endpoint(listen))));
  auto server = *bound;

  // Console mode ends on SIGINT or SIGTERM; installed before the service is
  // announced so that an early signal is not lost.
  const bool service = shutdown.has_value();
  std::shared_ptr<asio::signal_set> signals;
  if (!service) {
    base::async::StopSource first, again;
    auto watching = watch_stop_signals(ex, first, again);
    if (!watching)
      co_return base::fail(std::move(watching.error()).context("failed to install Ctrl+C handler"));
    signals = std::move(*watching);
    shutdown = first.token();
    hurry = again.token();
  }

  SPDLOG_LOGGER_INFO(http_logger(), "HTTP API Listening on http://{}",
                     format_endpoint(server->local_endpoint()));
  auto serving = std::make_shared<ServeState>();
  asio::co_spawn(ex, serve_task(server, serving), asio::detached);

  if (service) platform::service::notify_ready();
  co_await shutdown->wait();
  if (service) platform::service::notify_stopping();

  // The instances go on until the process ends (they start again at the
  // next launch); only the HTTP side stops here, within its grace.
  server->stop();
  base::async::StopCallback on_hurry(hurry, [server] { server->stop_now(); });
  co_await serving->done.token().wait();
  if (signals) {
    boost::system::error_code ignore;
    signals->cancel(ignore);
  }
  co_return serving->result;
}

}  // namespace qel2
