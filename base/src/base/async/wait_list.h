#pragma once
// The parking machinery every primitive of base::async is built on. Not for
// direct use outside base/async.
//
// A primitive keeps its state behind one std::mutex and a WaitList per kind of
// waiter. An operation first tries to complete under that mutex
// (try_or_park); only when it cannot does it park an entry in the list. The
// entry holds the coroutine's completion handler itself, no timer: whoever can
// satisfy it later (a sender, an unlock, a notify) unlinks it under the same
// mutex and posts the handler with the result to the waiter's executor.
//  - The ParkService of the waiter's execution context knows every parked
//    entry and, when the context shuts down, unparks and destroys them, so
//    suspended coroutines are destroyed with the io_context, not leaked.
//  - A parked entry keeps its executor's work count up, as a pending timer
//    wait did: run() does not return while somebody waits on a primitive.
//  - Per-operation cancellation (slots, awaitable_operators, co_spawn with a
//    cancellation slot) reaches the entry through a cancellation-slot handler.
//  - Waking, cancelling and time-out all decide under the owner's mutex by
//    unlinking the entry: whoever unlinks it completes it, so a result handed
//    over before the cancellation took effect is delivered, and an item is
//    either given to the waiter or left where it was, never dropped.
//  - Only a wait with a deadline that really parks arms a timer.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {

// How a wait ended.
enum class WaitStatus {
  Ready,      // the operation completed with its result
  TimedOut,   // the deadline of a timed wait passed first
  Cancelled,  // Asio cancellation reached the wait first
};

// Throws what Asio's own operations throw in a coroutine when cancelled:
// boost::system::system_error with boost::asio::error::operation_aborted.
[[noreturn]] void throw_cancelled();

namespace detail {

class ParkService;

// What the ParkService sees of a parked entry.
struct ParkedBase : std::enable_shared_from_this<ParkedBase> {
  virtual ~ParkedBase() = default;
  // At shutdown: unparks the entry if nobody completed it yet and destroys
  // its handler. Called with no lock held.
  virtual void abandon() = 0;

  // Registry links, guarded by the service's mutex.
  ParkService* service = nullptr;
  ParkedBase* reg_prev = nullptr;
  ParkedBase* reg_next = nullptr;
  bool registered = false;
};

// Per execution context: every entry parked by a waiter running there. Its
// shutdown runs before the scheduler's (services shut down newest first), so
// the coroutines it destroys may still post to the context.
class ParkService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ParkService(boost::asio::execution_context& ctx);
  ParkService(const ParkService&) = delete;
  ParkService& operator=(const ParkService&) = delete;

  static ParkService& of(const boost::asio::any_io_executor& ex);

  void add(ParkedBase& e);
  void remove(ParkedBase& e);  // no-op when no longer registered

 private:
  void shutdown() override;

  std::mutex mu_;
  ParkedBase* head_ = nullptr;
};

template <class R>
struct ParkOutcome {
  WaitStatus status;
  std::optional<R> result;  // set when status is Ready
};

template <class R, class P>
class WaitList;

// A parked waiter. Linked in its WaitList (which then holds it) until a
// waker, a cancellation, the deadline or shutdown unlinks it; all of these
// happen under the owner's mutex, and the one that unlinks it completes it.
template <class R, class P>
struct Parked : ParkedBase {
  P payload{};  // what the waiter brought along (a sender's item)

  // Under the owner's mutex, once unlinked: hands `out` to the waiter.
  virtual void finish(ParkOutcome<R> out) = 0;

 private:
  friend class WaitList<R, P>;
  std::shared_ptr<Parked> hold;  // the list's reference while linked
  Parked* prev = nullptr;
  Parked* next = nullptr;

 public:
  bool linked() const { return hold != nullptr; }
};

// FIFO of parked waiters. Every member is called under the owner's mutex.
template <class R, class P = std::monostate>
class WaitList {
 public:
  using Entry = Parked<R, P>;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void push(std::shared_ptr<Entry> e) {
    Entry* p = e.get();
    p->hold = std::move(e);
    p->prev = tail_;
    p->next = nullptr;
    (tail_ ? tail_->next : head_) = p;
    tail_ = p;
  }

  // Unlinks `e`; the returned reference keeps it alive (null if not linked).
  std::shared_ptr<Entry> erase(Entry& e) {
    if (!e.hold) return nullptr;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    return std::move(e.hold);
  }

  // The oldest waiter, unlinked; null when none.
  std::shared_ptr<Entry> pop() { return head_ ? erase(*head_) : nullptr; }

  bool empty() const { return head_ == nullptr; }

  // Hands `r` to an unlinked entry (from pop) and wakes it.
  static void complete(Entry& e, R r) {
    e.finish(ParkOutcome<R>{WaitStatus::Ready, std::optional<R>(std::move(r))});
  }

  // Wakes the oldest waiter with `r`; false (and `r` untouched) if none.
  bool wake_one(R& r) {
    if (auto e = pop()) {
      complete(*e, std::move(r));
      return true;
    }
    return false;
  }

  // Wakes every waiter with the value `make()` returns for each.
  template <class F>
  void wake_all(F make) {
    while (auto e = pop()) complete(*e, make());
  }

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// The entry of one parked operation with its completion handler.
template <class R, class P, class Handler>
class ParkedOp final : public Parked<R, P> {
 public:
  using Work = decltype(boost::asio::prefer(std::declval<boost::asio::any_io_executor>(),
                                            boost::asio::execution::outstanding_work.tracked));

  ParkedOp(std::shared_ptr<void> keep, std::mutex& mu, WaitList<R, P>& list, Handler h,
           const boost::asio::any_io_executor& ex)
      : keep_(std::move(keep)),
        mu_(&mu),
        list_(&list),
        handler_(std::move(h)),
        work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

  // Under the owner's mutex: links the entry, registers it for shutdown and
  // connects cancellation and the deadline.
  void start(const std::shared_ptr<ParkedOp>& self, ParkService& svc,
             const boost::asio::any_io_executor& ex,
             std::chrono::steady_clock::time_point deadline) {
    list_->push(self);
    svc.add(*this);
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.template emplace<OnCancel>(std::weak_ptr<ParkedOp>(self));
    }
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      timer_.emplace(ex, deadline);
      timer_->async_wait([w = std::weak_ptr<ParkedOp>(self)](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the entry was completed otherwise
        if (auto e = w.lock()) e->stop(WaitStatus::TimedOut);
      });
    }
  }

  void finish(ParkOutcome<R> out) override {
    if (timer_) timer_->cancel();
    if (this->service) this->service->remove(*this);
    // Posting before the work guard goes keeps the context's work count up.
    Work work = std::move(work_);
    boost::asio::post(work, [h = std::move(*handler_), out = std::move(out)]() mutable {
      std::move(h)(std::move(out));
    });
    handler_.reset();
  }

  void abandon() override {
    std::optional<Handler> h;
    Work work;
    {
      std::lock_guard g(*mu_);
      auto self = list_->erase(*this);
      if (!self) return;  // a waker or a cancellation got there first
      if (timer_) timer_->cancel();
      h.emplace(std::move(*handler_));
      handler_.reset();
      work = std::move(work_);
    }
    // The coroutine frame goes here, outside the lock: its destructors may
    // use this or other primitives.
    h.reset();
  }

 private:
  struct OnCancel {
    explicit OnCancel(std::weak_ptr<ParkedOp> e) : e_(std::move(e)) {}
    void operator()(boost::asio::cancellation_type t) {
      using boost::asio::cancellation_type;
      if ((t & (cancellation_type::terminal | cancellation_type::partial |
                cancellation_type::total)) == cancellation_type::none)
        return;
      if (auto e = e_.lock()) e->stop(WaitStatus::Cancelled);
    }
    std::weak_ptr<ParkedOp> e_;
  };

  // Ends the wait without a result unless it was completed already.
  void stop(WaitStatus why) {
    std::lock_guard g(*mu_);
    auto self = list_->erase(*this);
    if (!self) return;
    finish(ParkOutcome<R>{why, std::nullopt});
  }

  std::shared_ptr<void> keep_;  // the owner's state, home of *mu_ and *list_
  std::mutex* mu_;
  WaitList<R, P>* list_;
  std::optional<Handler> handler_;
  Work work_;
  std::optional<boost::asio::steady_timer> timer_;
};

// The asynchronous operation behind every wait. Under `mu`, `try_now()`
// either yields the result (std::optional<R> with a value) or nothing; in the
// latter case an entry is parked in `list`, `on_park(entry)` may move a
// payload into it, and the operation completes when a waker hands it a
// result, when `deadline` passes (TimedOut), or when cancelled (Cancelled).
// `keep` holds the owner's state alive while the entry is parked.
// Always suspends the caller; see try_or_park for the usual entry point.
template <class R, class P, class TryNow, class OnPark>
boost::asio::awaitable<ParkOutcome<R>> park(
    std::shared_ptr<void> keep, std::mutex& mu, WaitList<R, P>& list, TryNow try_now,
    OnPark on_park,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  auto init = [keep = std::move(keep), &mu, &list, try_now = std::move(try_now),
               on_park = std::move(on_park), deadline](auto handler) mutable {
    using Handler = decltype(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    ParkService& svc = ParkService::of(ex);
    std::unique_lock lk(mu);
    // Tried again: the state may have changed since the caller looked.
    if (std::optional<R> now = try_now()) {
      lk.unlock();
      boost::asio::post(ex, [h = std::move(handler), r = std::move(now)]() mutable {
        std::move(h)(ParkOutcome<R>{WaitStatus::Ready, std::move(r)});
      });
      return;
    }
    // Recycled memory: a hot queue parks and unparks all the time.
    auto entry = std::allocate_shared<ParkedOp<R, P, Handler>>(
        boost::asio::recycling_allocator<void>(), std::move(keep), mu, list, std::move(handler),
        ex);
    on_park(static_cast<Parked<R, P>&>(*entry));
    entry->start(entry, svc, ex, deadline);
  };
  // The initiation runs when the returned awaitable is awaited; everything it
  // needs is captured by value or lives in the owner's state held by `keep`.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ParkOutcome<R>)>(
      std::move(init), boost::asio::use_awaitable);
}

// Completes at once, without suspending, when `try_now()` yields a result
// under `mu`; parks otherwise (see park).
template <class R, class P, class TryNow, class OnPark>
boost::asio::awaitable<ParkOutcome<R>> try_or_park(
    std::shared_ptr<void> keep, std::mutex& mu, WaitList<R, P>& list, TryNow try_now,
    OnPark on_park,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  {
    std::lock_guard g(mu);
    if (std::optional<R> now = try_now())
      co_return ParkOutcome<R>{WaitStatus::Ready, std::move(now)};
  }
  co_return co_await park<R>(std::move(keep), mu, list, std::move(try_now), std::move(on_park),
                             deadline);
}

// A deadline `d` from now; one that cannot be represented counts as never.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d);

}  // namespace detail
}  // namespace base::async
