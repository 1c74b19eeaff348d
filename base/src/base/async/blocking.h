#pragma once
// The one pool for work that blocks (file reads and writes, a process spawn,
// a name look-up, a trust store read from files): it keeps such calls off the
// executor threads that run the tasks.
//
//   auto text = co_await base::async::run_blocking([p] { return read_file(p); });
//   auto store = co_await base::async::run_blocking([](const base::async::StopToken& stop) {
//     return build_store(stop);   // looks at `stop` between its steps
//   });
//
// - The function runs on the pool; the caller resumes on its own executor
//   with the function's result, or with the exception the function threw.
// - The function may take a StopToken. It is stopped when the caller's
//   coroutine is cancelled (Asio cancellation), when the execution context
//   the caller runs on is destroyed, and when the pool ends. A function that
//   can run long looks at it between its steps and returns early; one that
//   uses what the process's exit handlers tear down (OpenSSL) must.
// - A cancelled caller still gets the function's result (the cancellation
//   shows at its next wait). When its execution context is destroyed, or the
//   pool ends, the caller is never resumed: its frame goes with its context.
//
// Nothing on the pool outlives what it completes into:
//  - the destruction of an io_context first stops the calls that complete
//    into it, waits for those in flight and drops their callers; a call still
//    queued is never run. This holds for every io_context, the tests' too,
//    with no step of their owners;
//  - the strands of the context are shut down after those calls are done
//    with: a completion may still be queued to one;
//  - end_blocking_pool() does the same for every call and joins the pool's
//    threads: the process calls it before `main` returns, so no pool thread
//    is inside OpenSSL while exit handlers clean it up.
//
// Pitfall: a function that neither looks at its token nor ends quickly (a
// name look-up waiting on the network) holds up the destruction of its
// caller's context until it returns; end_blocking_pool waits for it only up
// to kEndWait and then leaves its thread running, never joined.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/stop.h"

namespace base::async {

// A few threads: the work is short file and process calls, and more of them
// would only contend for the same disk.
inline constexpr int kBlockingThreads = 4;

// How long end_blocking_pool waits for calls in flight to end.
inline constexpr std::chrono::milliseconds kEndWait{1000};

// Ends the pool for the rest of the process: stops every call, waits up to
// kEndWait for those in flight, drops their callers and joins the pool's
// threads (a thread still inside a call after kEndWait is left running). A
// call made later is never run. For the end of the process, after its
// runtime stopped and before `main` returns; idempotent.
void end_blocking_pool();

namespace detail {

// One call as the pool sees it. The pool side (the function, its stop) and
// the home side (the caller's handler, its executor and work count) are
// apart: the home side is taken, under the pool's lock, either to deliver or
// to drop it, so nothing that refers to the caller's context stays behind
// once it is gone.
class BlockingCall {
 public:
  virtual ~BlockingCall() = default;

  StopSource stop;

  // Pool thread: runs the function and keeps its result.
  virtual void invoke() = 0;
  // Posts the caller's resumption with the result to its executor.
  virtual void deliver() = 0;
  // Posts the caller's handler to its executor, to be destroyed there unrun.
  virtual void drop() = 0;

  // Guarded by the pool's lock (blocking.cpp).
  enum class State { Queued, Running, Ran, Delivering, Done };
  State state = State::Queued;
  bool abandoned = false;
  void* home = nullptr;  // the BlockingService of the caller's context
};

// Registers `call` with the service of the context of `ex` and queues it on
// the pool; drops it at once when the pool ended or that context is going.
void start_blocking(std::shared_ptr<BlockingCall> call, const boost::asio::any_io_executor& ex);

template <class R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <class F>
auto invoke_blocking(F& f, const StopToken& stop) {
  if constexpr (std::is_invocable_v<F&, const StopToken&>) {
    return f(stop);
  } else {
    return f();
  }
}

template <class F>
using BlockingResult = decltype(invoke_blocking(std::declval<F&>(), std::declval<StopToken>()));

template <class F, class Handler>
class BlockingOp final : public BlockingCall {
 public:
  using R = BlockingResult<F>;
  using Work = decltype(boost::asio::prefer(std::declval<boost::asio::any_io_executor>(),
                                            boost::asio::execution::outstanding_work.tracked));

  BlockingOp(F f, Handler h, const boost::asio::any_io_executor& ex)
      : f_(std::move(f)),
        home_(std::in_place, std::move(h),
              boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  // On the caller's thread, before the call is queued: its cancellation
  // stops the function.
  void connect_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(home_->handler);
    if (!slot.is_connected()) return;
    slot.template emplace<OnCancel>(stop);
  }

  void invoke() override {
    try {
      out_.value.emplace(invoke_blocking(f_, stop.token()));
    } catch (...) {
      out_.error = std::current_exception();
    }
  }

  void deliver() override {
    Work work = std::move(home_->work);
    Handler h = std::move(home_->handler);
    home_.reset();
    // Posting before the work guard goes keeps the context's work count up.
    boost::asio::post(work, [h = std::move(h), out = std::move(out_)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(out));
    });
  }

  void drop() override {
    if (!home_) return;
    Work work = std::move(home_->work);
    Handler h = std::move(home_->handler);
    home_.reset();
    // Destroyed with the caller's context, unrun: a pool that ended resumes
    // nobody, and a context being destroyed runs nothing more.
    boost::asio::post(work, [h = std::move(h)] {});
  }

 private:
  struct Home {
    Home(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    Handler handler;
    Work work;
  };

  struct OnCancel {
    explicit OnCancel(StopSource s) : stop(std::move(s)) {}
    void operator()(boost::asio::cancellation_type t) {
      using boost::asio::cancellation_type;
      if ((t & (cancellation_type::terminal | cancellation_type::partial |
                cancellation_type::total)) != cancellation_type::none)
        stop.request_stop();
    }
    StopSource stop;
  };

  F f_;
  Outcome<R> out_;
  std::optional<Home> home_;
};

template <class R, class F>
boost::asio::awaitable<Outcome<R>> blocking_outcome(F f) {
  auto init = [f = std::move(f)](auto handler) mutable {
    using Handler = decltype(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    auto call = std::make_shared<BlockingOp<F, Handler>>(std::move(f), std::move(handler), ex);
    call->connect_cancellation();
    start_blocking(std::move(call), ex);
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome<R>)>(
      std::move(init), boost::asio::use_awaitable);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<detail::BlockingResult<F>> run_blocking(F f) {
  using R = detail::BlockingResult<F>;
  static_assert(!std::is_void_v<R>, "a blocking call returns a value (a Result, say)");
  // Built outside the co_await expression: g++ 12 may destroy the temporaries
  // of a co_await expression twice.
  auto op = detail::blocking_outcome<R>(std::move(f));
  detail::Outcome<R> out = co_await std::move(op);
  if (out.error) std::rethrow_exception(out.error);
  co_return std::move(*out.value);
}

}  // namespace base::async
