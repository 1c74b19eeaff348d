#include "base/async/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace base::async {

namespace {

namespace asio = boost::asio;
using detail::BlockingCall;
using State = BlockingCall::State;

class BlockingService;

// The threads and every call that is queued, running, or has yet to be
// handed back or dropped.
class Pool {
 public:
  // Never destroyed: a thread left inside a call at the end of the process
  // still finds it (and its lock) when the call returns.
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  // Registers the call and queues it; false when the pool ended or the
  // caller's context is going.
  bool start(const std::shared_ptr<BlockingCall>& call, BlockingService& home);

  // Stops the calls of `home` (of every context when null), waits until none
  // of them is running or being handed back (until `deadline` when set),
  // and drops their callers. True when none was left running.
  bool abandon(BlockingService* home,
               std::optional<std::chrono::steady_clock::time_point> deadline);

  void end();

 private:
  void run(const std::shared_ptr<BlockingCall>& call);
  bool matches(const BlockingCall& call, const BlockingService* home) const {
    return !home || call.home == home;
  }

  asio::thread_pool threads_{kBlockingThreads};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<BlockingCall>> calls_;
  bool ended_ = false;
};

// Per execution context: its shutdown, which runs before the scheduler's and
// the strands' (services shut down newest first, and start_blocking makes
// sure those come first), stops the calls that complete into the context
// while their completions can still be queued there.
class BlockingService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool gone = false;  // guarded by the pool's lock

 private:
  void shutdown() override { Pool::get().abandon(this, std::nullopt); }
};

asio::execution_context::id BlockingService::id;

bool Pool::start(const std::shared_ptr<BlockingCall>& call, BlockingService& home) {
  {
    std::lock_guard g(mu_);
    if (ended_ || home.gone) return false;
    call->home = &home;
    calls_.push_back(call);
  }
  asio::post(threads_, [this, call] { run(call); });
  return true;
}

void Pool::run(const std::shared_ptr<BlockingCall>& call) {
  {
    std::lock_guard g(mu_);
    if (call->abandoned) return;  // its caller was dropped: never run
    call->state = State::Running;
  }
  call->invoke();
  {
    std::lock_guard g(mu_);
    if (call->abandoned) {
      call->state = State::Ran;  // whoever abandoned it drops its caller
      changed_.notify_all();
      return;
    }
    call->state = State::Delivering;
  }
  call->deliver();
  std::lock_guard g(mu_);
  call->state = State::Done;
  std::erase(calls_, call);
  changed_.notify_all();
}

bool Pool::abandon(BlockingService* home,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<StopSource> stops;
  {
    std::lock_guard g(mu_);
    if (home) {
      home->gone = true;
    } else {
      ended_ = true;
    }
    for (auto& c : calls_) {
      if (!matches(*c, home)) continue;
      c->abandoned = true;
      stops.push_back(c->stop);
    }
  }
  // Outside the lock: a stop runs callbacks.
  for (auto& s : stops) s.request_stop();
  std::vector<std::shared_ptr<BlockingCall>> dropped;
  bool settled = false;
  {
    std::unique_lock lk(mu_);
    const auto busy = [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
        return matches(*c, home) && (c->state == State::Running || c->state == State::Delivering);
      });
    };
    if (deadline) {
      settled = changed_.wait_until(lk, *deadline, [&] { return !busy(); });
    } else {
      changed_.wait(lk, [&] { return !busy(); });
      settled = true;
    }
    // Queued ones are never run; ran ones keep their result. One still
    // running after the deadline stays registered and is dropped by nobody.
    std::erase_if(calls_, [&](const auto& c) {
      if (!matches(*c, home) || (c->state != State::Queued && c->state != State::Ran)) return false;
      dropped.push_back(c);
      return true;
    });
  }
  // Outside the lock: the callers' frames are queued to their contexts.
  for (auto& c : dropped) c->drop();
  return settled;
}

void Pool::end() {
  {
    std::lock_guard g(mu_);
    if (ended_) return;
  }
  const bool settled = abandon(nullptr, std::chrono::steady_clock::now() + kEndWait);
  threads_.stop();
  if (settled) threads_.join();
}

}  // namespace

void end_blocking_pool() { Pool::get().end(); }

namespace detail {

void start_blocking(std::shared_ptr<BlockingCall> call, const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Services shut down newest first: the strand service made here, if there
  // was none, shuts down after this context's BlockingService, so a
  // completion the service waits for may still be queued to a strand.
  if (!asio::has_service<BlockingService>(ctx)) (void)asio::make_strand(ex);
  if (!Pool::get().start(call, asio::use_service<BlockingService>(ctx))) call->drop();
}

}  // namespace detail
}  // namespace base::async
