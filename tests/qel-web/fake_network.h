#pragma once
// A scripted instance network for the instance manager's tests: its core
// start, registration and end are driven by the test.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "base/async/stop.h"
#include "qel_core/core/network_info.h"
#include "qel_web/instances/instance_network.h"

namespace qel_web_test {

// How every network the factory makes behaves.
struct NetworkScript {
  std::atomic<bool> fail_core{false};
  std::atomic<bool> never_register{false};
  std::atomic<bool> fail_register{false};
  // A stop (of the network or of its task group) waits until `unhang`
  // (or its caller's cancellation) and then does nothing.
  std::atomic<bool> stop_hangs{false};
  base::async::StopSource unhang;
  base::Ipv4 ip{10, 26, 0, 2};
  // The last failed registration attempt the network reports; set before
  // the start.
  std::string registration_problem;
};

class FakeNetwork final : public qel_web::InstanceNetwork,
                          public std::enable_shared_from_this<FakeNetwork> {
 public:
  FakeNetwork(qel_core::context::CoreConfig config, std::shared_ptr<NetworkScript> script,
              std::shared_ptr<qel_core::core::ManagedConfigSource> managed = nullptr)
      : config_(std::move(config)), script_(std::move(script)), managed_(std::move(managed)) {}

  boost::asio::awaitable<base::Result<void>> start_core() override {
    if (script_->fail_core) co_return base::fail(base::ErrorKind::Other, "创建网络失败: scripted");
    // A server-managed one waits for the subscription's first delivery, as
    // the core's network does.
    if (managed_) {
      auto first = co_await managed_->effective_config(config_);
      if (!first) co_return base::fail(std::move(first.error()));
    }
    core_ = true;
    stop_asked_ = false;  // a fresh start, as the core's network's
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<qel_web::Registration>> start_device() override {
    if (script_->fail_register) co_return base::fail(base::ErrorKind::Other, "refused");
    if (script_->never_register) co_await stopped_.token().wait();
    if (stopped_.stop_requested())
      co_return base::fail(base::ErrorKind::Closed, "网络注册在完成前被停止");
    co_return qel_web::Registration{script_->ip, 24};
  }
  bool has_core() const override { return core_; }
  std::string registration_problem() const override { return script_->registration_problem; }
  qel_core::context::DeviceMode device_mode() const override { return config_.device_mode; }
  std::shared_ptr<qel_web::RunningSnapshot> running_snapshot() override {
    return std::make_shared<qel_web::RunningSnapshot>();
  }
  std::shared_ptr<qel_web::GroupStopper> group_stopper() override {
    struct Stopper final : qel_web::GroupStopper {
      std::shared_ptr<FakeNetwork> net;
      boost::asio::awaitable<void> stop_task_group() override {
        net->stop_asked_ = true;
        // g++ 12 miscompiles a co_await inside a condition: awaited first.
        const bool hung = co_await net->hung();
        // The group ends; the core object stays until the network goes, as
        // the core's network keeps its handle until it is released.
        if (!hung) net->end_group();
        co_return;
      }
    };
    auto s = std::make_shared<Stopper>();
    s->net = shared_from_this();
    return s;
  }
  boost::asio::awaitable<base::Result<qel_core::context::CoreConfig>> load_config() override {
    co_return config_;
  }
  boost::asio::awaitable<base::Result<void>> wait_end() override {
    co_await stopped_.token().wait();
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<void> stop() override {
    stop_asked_ = true;
    const bool was_hung = co_await hung();
    if (!was_hung) stop_now();
    co_return;
  }

  // True when the script makes this stop hang: it has then waited until
  // released or cancelled.
  boost::asio::awaitable<bool> hung() {
    if (!script_->stop_hangs) co_return false;
    hangs_ += 1;
    try {
      co_await script_->unhang.token().wait();
    } catch (const boost::system::system_error&) {
    }
    co_return true;
  }
  int hangs() const { return hangs_; }

  void stop_now() {
    end_group();
    core_ = false;
  }
  void end_group() {
    // As the core's network does: the stop ends the subscription too.
    if (managed_) managed_->release();
    stops_ += 1;
    stopped_.request_stop();
  }
  int stops() const { return stops_; }
  bool stopped() const { return stopped_.stop_requested(); }
  // As the core's network: a stop asked from outside (here or through the
  // group stopper) marks it, even one that hangs.
  bool stopping() const override { return stop_asked_; }

  // What a failed rebuild leaves: no core, ended without a stop being asked
  // and with the subscription kept.
  void drop_core() {
    core_ = false;
    stopped_.request_stop();
  }

 private:
  qel_core::context::CoreConfig config_;
  std::shared_ptr<NetworkScript> script_;
  std::shared_ptr<qel_core::core::ManagedConfigSource> managed_;
  std::atomic<bool> core_{false};
  std::atomic<bool> stop_asked_{false};
  std::atomic<int> stops_{0};
  std::atomic<int> hangs_{0};
  base::async::StopSource stopped_;
};

// Makes FakeNetworks and keeps every one it made.
struct FakeFactory {
  std::shared_ptr<NetworkScript> script = std::make_shared<NetworkScript>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<FakeNetwork>>> made =
      std::make_shared<std::vector<std::shared_ptr<FakeNetwork>>>();

  qel_web::NetworkFactory factory() const {
    return [script = script, mu = mu, made = made](
               qel_core::context::CoreConfig config, std::shared_ptr<qel_core::InstanceLog>,
               std::shared_ptr<qel_core::core::ManagedConfigSource> managed) {
      auto n = std::make_shared<FakeNetwork>(std::move(config), script, std::move(managed));
      std::lock_guard lock(*mu);
      made->push_back(n);
      return std::shared_ptr<qel_web::InstanceNetwork>(n);
    };
  }
  std::vector<std::shared_ptr<FakeNetwork>> networks() const {
    std::lock_guard lock(*mu);
    return *made;
  }
};

}  // namespace qel_web_test
