#include "qel_web/instances/start_task.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/async/deadline.h"
#include "base/async/oneshot.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/start_config.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/managed_config/config_manager.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/instances/guards.h"
#include "qel_web/instances/run_task.h"
#include "qel_web/instances/stop.h"
#include "qel_web/pool_work.h"
#include "qel_web/subscription/state_writer.h"

namespace qel_web {
namespace {

using qel_core::context::ConfigValue;
using qel_core::context::StartConfig;

const base::log::Logger& start_task_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

std::unexpected<StartFailure> failure(std::string text) {
  auto full = text;
  return std::unexpected(StartFailure{std::move(text), std::move(full)});
}

std::unexpected<StartFailure> failure(std::string text, const base::Error& cause) {
  auto full = fmt::format("{}: {}", text, cause.full());
  return std::unexpected(StartFailure{std::move(text), std::move(full)});
}

std::unexpected<StartFailure> failure(const base::Error& e) {
  return std::unexpected(StartFailure{e.full(), e.full()});
}

// What the start has read and checked before anything runs.
struct CheckedConfig {
  StartConfig config;
  qel_core::context::CoreConfig core;
  ConfigValue document;
  std::string display_name;
  // The join link of a server-managed configuration, with this file's id.
  std::optional<qel_core::context::SubscriptionLink> link;
};

// What the read and check of a configuration found, on the pool: besides
// the checked configuration or the failure, what the start tells the
// registry and the logs on its executor, as far as the check got.
struct FileCheck {
  StartResult result;
  std::optional<std::string> config_name;  // the file's, once it parsed as a table
  bool parsed = false;                     // it got as far as the warnings
  std::vector<std::string> warnings;
};

void check_file(const std::string& file_name, const std::filesystem::path& path, CheckedConfig& out,
                FileCheck& check, const base::async::StopToken& stop) {
  auto text = files::read_regular_file(path);
  if (!text) {
    // A file that is there but refused (too large, not a regular file, not
    // UTF-8, unreadable) says why, not that it is missing.
    auto what = files::is_missing(text.error()) ? "Config file not found" : "Config file refused";
    check.result = failure(fmt::format("{}: {}", what, path.string()), text.error());
    return;
  }
  auto doc = qel_core::context::parse_toml_tree(*text);
  if (!doc) {
    check.result = failure("本地配置 TOML 无效", doc.error());
    return;
  }
  if (doc->type != ConfigValue::Type::Table) {
    check.result = failure("本地配置 TOML 根节点必须是表");
    return;
  }
  const auto* name = doc->find("config_name");
  if (name && name->type == ConfigValue::Type::String && !name->s.empty())
    check.config_name = name->s;
  auto config = StartConfig::deserialize(*doc);
  if (!config) {
    check.result = failure(config.error());
    return;
  }
  auto core = qel_core::context::into_core_config(*config);
  if (!core) {
    check.result = failure(core.error());
    return;
  }
  end_if_stopped(stop);
  if (const auto* sub = doc->find("subscription")) {
    if (sub->type != ConfigValue::Type::String) {
      check.result = failure("subscription 必须是字符串");
      return;
    }
    auto link = qel_core::context::parse_subscription_link(sub->s);
    if (!link) {
      check.result = failure(link.error());
      return;
    }
    out.link = std::move(*link);
  }
  check.parsed = true;
  check.warnings = qel_core::context::unknown_key_warnings(*doc);
  // Checked before the core starts: a refused instance must never register
  // with the identity of one that runs. The server delivers the identity and
  // address of a managed one, so only its tunnel settings are checked here.
  auto valid = out.link ? config->validate_tunnel() : config->validate();
  if (!valid) {
    check.result = failure(valid.error());
    return;
  }
  out.display_name = config->config_name.value_or(file_name);
  out.config = std::move(*config);
  out.core = std::move(*core);
  out.document = std::move(*doc);
}

boost::asio::awaitable<StartResult> read_and_check(const AppState& state,
                                                   const std::string& file_name,
                                                   const std::filesystem::path& path,
                                                   uint64_t generation, CheckedConfig& out) {
  auto& registry = *state.instances;
  // The file's size is the user's: it is read and parsed on the pool.
  auto run = on_pool([file_name, path](const base::async::StopToken& stop) {
    std::pair<CheckedConfig, FileCheck> checked;
    check_file(file_name, path, checked.first, checked.second, stop);
    return checked;
  });
  auto checked = co_await std::move(run);
  auto& check = checked.second;
  if (check.config_name)
    registry.set_config_name_if_starting(file_name, generation, std::move(*check.config_name));
  if (check.parsed) {
    registry.instance_log_info(file_name, "解析配置文件内容");
    for (auto& warning : check.warnings) {
      SPDLOG_LOGGER_WARN(start_task_log(), "{}: {}", file_name, warning);
      registry.instance_log_warn(file_name, std::move(warning));
    }
  }
  if (!check.result) co_return std::move(check.result);
  out = std::move(checked.first);
  if (out.link) out.link->instance_id = registry.subscription_instance_id(file_name);
  co_return StartResult{};
}

// The network of a start that failed after its core started: taken out of
// the map (while it is still this start's) and stopped; when its lock stays
// taken the group is shut down through its slot.
boost::asio::awaitable<void> stop_started_network(AppState state, std::string file_name,
                                                  std::shared_ptr<NetworkEntry> entry) {
  const auto& t = state.instances->timings();
  state.instances->take_network_info_if(file_name, entry);
  auto stop = base::async::with_deadline(t.timeout_lock, lock_and_stop(entry));
  if (co_await std::move(stop)) co_return;
  SPDLOG_LOGGER_WARN(start_task_log(), "The network of {} stayed locked; stopping its task group",
                     file_name);
  if (auto stopper = entry->net->group_stopper()) {
    auto group = base::async::with_deadline(t.stop_shutdown, stopper->stop_task_group());
    co_await std::move(group);
  }
}

boost::asio::awaitable<base::Result<void>> start_core_of(std::shared_ptr<InstanceNetwork> net) {
  co_return co_await net->start_core();
}

// The start's steps under its guard, which the run task takes over.
boost::asio::awaitable<StartResult> start_steps(AppState state, std::string file_name,
                                                std::filesystem::path path, uint64_t generation,
                                                base::async::StopToken cancel, StartGuard& guard) {
  auto& registry = *state.instances;
  // Claimed before the file is read: a detach of it that runs while this
  // start goes on reaches the writer made below, since what the start read
  // may be the file as it was before the detach rewrote it.
  auto claim = subscription::StateWriter::claim(file_name);
  CheckedConfig checked;
  auto check = read_and_check(state, file_name, path, generation, checked);
  if (auto r = co_await std::move(check); !r) co_return r;
  if (auto r = registry.check_and_record_start(file_name, generation, checked.display_name,
                                               checked.config, std::move(checked.document));
      !r)
    co_return failure(r.error());

  // A left-over network of an earlier start of this name goes first.
  if (auto old = registry.take_network_info(file_name)) {
    auto stop = stop_started_network(state, file_name, std::move(old));
    co_await std::move(stop);
  }

  auto log = state.logs->get_or_create(file_name);
  const auto& make_network = registry.network_factory();
  if (!make_network) co_return failure("配置管理器不可用");
  std::shared_ptr<qel_core::managed_config::ConfigManager> managed;
  std::shared_ptr<subscription::StateWriter> state_writer;
  if (checked.link) {
    auto ex = co_await boost::asio::this_coro::executor;
    state_writer = subscription::StateWriter::create(ex, std::move(claim), checked.config);
    qel_core::managed_config::ConfigManager::Options options;
    options.timings = registry.timings().subscription;
    options.on_acknowledged = state_writer->ack_observer();
    options.on_refused = state_writer->refusal_observer();
    managed = qel_core::managed_config::ConfigManager::start(ex, *checked.link, std::move(options));
  }
  registry.set_subscription(file_name, managed);
  auto net = make_network(std::move(checked.core), log, managed);
  auto start = base::async::until_stopped(cancel, start_core_of(net));
  auto started = co_await std::move(start);
  if (!started) {
    co_await net->stop();
    co_return failure("启动已取消");
  }
  if (!*started) co_return failure(started->error());
  auto entry = std::make_shared<NetworkEntry>(net);
  registry.put_network_info(file_name, entry);

  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = base::async::oneshot<RunOutcome>();
  RunTaskInputs inputs{file_name, checked.display_name, checked.config, generation, state_writer};
  auto task = spawn_run_task(ex, state, std::move(inputs), std::move(guard), std::move(tx));
  if (!registry.set_run_task(file_name, generation, task)) task.abort();

  auto receive = base::async::with_deadline(registry.timings().start_outcome, rx.receive());
  auto outcome = co_await std::move(receive);
  // A start that ran has recorded the delivery its core runs (run task).
  if (outcome && *outcome && !**outcome) co_return StartResult{};
  if (managed && outcome && *outcome) {
    const auto held = managed->source().borrow();
    state_writer->failed(held ? held->revision : managed->applied_revision()->load(), ***outcome);
  }

  // Every failure after the core start stops and unregisters this network.
  // A time-out names what kept the start waiting (the last failed attempt to
  // register), which the instance log otherwise shows only lines before.
  auto timed_out = failure("启动网络实例超时");
  if (!outcome) {
    if (auto why = net->registration_problem(); !why.empty())
      timed_out = failure("启动网络实例超时", base::Error(base::ErrorKind::Other, why));
    // Said before the abort, whose guard ends the start with "启动中断".
    registry.log_start_failure(file_name, generation,
                               fmt::format("启动失败: {}", timed_out.error().full));
    if (auto run = registry.take_run_task(file_name, generation)) run->abort();
  }
  auto stop = stop_started_network(state, file_name, entry);
  co_await std::move(stop);
  if (!outcome) {
    registry.stop_starting(file_name, generation, "启动网络实例超时");
    co_return timed_out;
  }
  if (!*outcome) co_return failure("启动任务在返回结果前退出");
  co_return failure(std::move(***outcome));
}

}  // namespace

boost::asio::awaitable<StartResult> start_instance(AppState state, std::string file_name,
                                                   std::filesystem::path path,
                                                   uint64_t generation) {
  auto& registry = *state.instances;
  auto cancel = registry.start_cancel_token(file_name, generation);
  if (!cancel) co_return failure("启动实例取消信号缺失");
  StartGuard guard(state.instances, file_name, generation);
  auto steps = start_steps(state, file_name, std::move(path), generation, *cancel, guard);
  auto result = co_await std::move(steps);
  // The reason goes to the instance log too, before the guard's closing line,
  // so that whoever follows the start sees why it ended.
  if (!result)
    registry.log_start_failure(file_name, generation,
                               fmt::format("启动失败: {}", result.error().full));
  co_return result;
}

boost::asio::awaitable<void> start_instance_task(AppState state, std::string file_name,
                                                 std::filesystem::path path, uint64_t generation) {
  auto start = start_instance(state, file_name, std::move(path), generation);
  auto r = co_await std::move(start);
  if (!r)
    SPDLOG_LOGGER_ERROR(start_task_log(), "启动 QEL 实例 {} 失败: {}", file_name, r.error().full);
}

void spawn_start(const boost::asio::any_io_executor& ex, AppState state, std::string file_name,
                 std::filesystem::path path, uint64_t generation) {
  base::async::spawn_logged(
      ex, start_instance_task(std::move(state), std::move(file_name), std::move(path), generation),
      start_task_log(), "start task");
}

}  // namespace qel_web
