// qel-test-node: one network instance as a program, for tests and benchmarks
// that run nodes in network namespaces.
//
//   qel-test-node CONFIG.toml [--threads N]
//
// CONFIG.toml is the configuration file of `qel2 --conf` (the keys of a
// stored configuration). The instance starts as the management service
// starts one: the file is read and checked, the core starts, then the device
// (or, with device_mode "no", only the registration). Once that is done it
// prints one line and flushes it:
//   ready ip=IP/PREFIX dev=NAME        (dev=- with device_mode "no")
// It exits 0 after SIGINT or SIGTERM (the instance is stopped first), 1 when
// the instance stops by itself, 2 when the start fails (the reason on
// stderr). The instance log is written to stderr when the program ends.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/context/core_config.h"
#include "qel_core/context/start_config.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"

namespace {

namespace asio = boost::asio;
using qel_core::core::NetworkInfo;

constexpr int kExitStopped = 0;
constexpr int kExitEndedByItself = 1;
constexpr int kExitStartFailed = 2;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checks of a start from a stored file, in the same order.
base::Result<qel_core::context::CoreConfig> load_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) return base::failf(base::ErrorKind::InvalidInput, "Config file not found: {}", path);
  auto config = qel_core::context::StartConfig::from_toml_str(*text);
  if (!config) return base::fail(std::move(config.error()));
  if (config->subscription)
    return base::fail(base::ErrorKind::InvalidInput,
                      "subscription links are not available in this build");
  auto core = qel_core::context::into_core_config(*config);
  if (!core) return base::fail(std::move(core.error()));
  if (auto valid = config->validate(); !valid) return base::fail(std::move(valid.error()));
  return core;
}

// The device name the instance runs with, or "-" without a device.
asio::awaitable<std::string> device_name_of(qel_core::core::CoreHandle& core) {
  auto slot = core.device.slot;
  auto guard = co_await slot->mu.lock();
  if (!slot->state || !slot->state->device) co_return std::string("-");
  co_return slot->state->device->name();
}

asio::awaitable<bool> wait_signal(asio::signal_set& signals) {
  co_await signals.async_wait(asio::use_awaitable);
  co_return true;
}

asio::awaitable<bool> wait_group(std::shared_ptr<qel_core::core::TaskGroup> group) {
  co_await group->wait_stopped();
  co_return false;
}

asio::awaitable<void> run_node(qel_core::context::CoreConfig config,
                               std::shared_ptr<qel_core::InstanceLog> log, int& exit_code) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  NetworkInfo info(config, log);

  auto start_core = info.start_core(std::move(config));
  auto started = co_await std::move(start_core);
  if (!started) {
    std::cerr << "start failed: " << started.error().full() << "\n";
    exit_code = kExitStartFailed;
    co_return;
  }
  auto start_device = info.start_device();
  auto signal_wait = wait_signal(signals);
  auto first = co_await (std::move(start_device) || std::move(signal_wait));
  if (first.index() == 1) {
    auto stop = info.stop();
    co_await std::move(stop);
    exit_code = kExitStopped;
    co_return;
  }
  auto& net = std::get<0>(first);
  if (!net) {
    std::cerr << "start failed: " << net.error().full() << "\n";
    auto stop = info.stop();
    co_await std::move(stop);
    exit_code = kExitStartFailed;
    co_return;
  }
  auto* core = info.core();
  if (!core) {
    std::cerr << "start failed: the instance ended during its start\n";
    exit_code = kExitEndedByItself;
    co_return;
  }
  auto name_op = device_name_of(*core);
  const auto dev = co_await std::move(name_op);
  fmt::print("ready ip={}/{} dev={}\n", net->ip.to_string(), net->prefix_len, dev);
  std::fflush(stdout);

  auto group = core->group;
  auto signal_wait2 = wait_signal(signals);
  auto group_wait = wait_group(group);
  auto end = co_await (std::move(signal_wait2) || std::move(group_wait));
  const bool by_signal = end.index() == 0;
  group.reset();
  auto stop = info.stop();
  co_await std::move(stop);
  if (!by_signal) std::cerr << "the instance stopped by itself\n";
  exit_code = by_signal ? kExitStopped : kExitEndedByItself;
}

int usage() {
  std::cerr << "usage: qel-test-node CONFIG.toml [--threads N]\n";
  return kExitStartFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  auto config = load_config(path);
  if (!config) {
    std::cerr << "start failed: " << config.error().full() << "\n";
    return kExitStartFailed;
  }

  auto log = qel_core::InstanceLog::create(path);
  int exit_code = kExitEndedByItself;
  {
    asio::io_context io(static_cast<int>(threads));
    asio::co_spawn(io, run_node(std::move(*config), log, exit_code), [&io](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::cerr << "qel-test-node: " << x.what() << "\n";
        }
      }
      io.stop();
    });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  }
  for (const auto& entry : log->entries()) std::cerr << "instance: " << entry.message << "\n";
  return exit_code;
}
