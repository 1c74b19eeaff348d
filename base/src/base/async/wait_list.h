#pragma once
// The parking machinery every primitive of base::async is built on. Not for
// direct use outside base/async.
//
// A primitive keeps its state behind one std::mutex and a WaitList per kind of
// waiter. An operation that cannot complete at once parks an entry in the list
// and waits on the entry's timer; whoever can satisfy it later (a sender, an
// unlock, a notify) stores the result in the entry under the same mutex and
// cancels the timer. Because the parked completion handler sits inside a
// regular Asio timer wait:
//  - the runtime owns every parked handler, so shutting the io_context down
//    destroys suspended coroutines instead of leaking them;
//  - per-operation cancellation (slots, awaitable_operators, co_spawn with a
//    cancellation slot) reaches the timer wait and thus the operation;
//  - a result stored before the cancellation took effect is still delivered:
//    the completion decides under the mutex, so an item is either handed to
//    the waiter or left where it was, never dropped.

#include <chrono>
#include <list>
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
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

template <class R, class P>
struct Parked {
  Parked(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline)
      : timer(ex, deadline) {}

  boost::asio::steady_timer timer;
  std::optional<R> result;  // set by the waker, under the owner's mutex
  P payload{};              // what the waiter brought along (a sender's item)
  typename std::list<std::weak_ptr<Parked>>::iterator pos{};
  bool linked = false;
};

// FIFO of parked waiters. Every member is called under the owner's mutex.
template <class R, class P = std::monostate>
class WaitList {
 public:
  using Entry = Parked<R, P>;

  void push(const std::shared_ptr<Entry>& e) {
    e->pos = list_.insert(list_.end(), e);
    e->linked = true;
  }

  void erase(Entry& e) {
    if (e.linked) {
      list_.erase(e.pos);
      e.linked = false;
    }
  }

  // The oldest live waiter, unlinked; null when none. Entries whose handler
  // the runtime destroyed (shutdown) are skipped and dropped.
  std::shared_ptr<Entry> pop() {
    while (!list_.empty()) {
      std::shared_ptr<Entry> e = list_.front().lock();
      list_.pop_front();
      if (e) {
        e->linked = false;
        return e;
      }
    }
    return nullptr;
  }

  bool empty() {
    while (!list_.empty() && list_.front().expired()) list_.pop_front();
    return list_.empty();
  }

  // Hands `r` to an unlinked entry (from pop) and wakes it.
  static void complete(Entry& e, R r) {
    e.result.emplace(std::move(r));
    e.timer.cancel();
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
  std::list<std::weak_ptr<Entry>> list_;
};

template <class R>
struct ParkOutcome {
  WaitStatus status;
  std::optional<R> result;  // set when status is Ready
};

// The asynchronous operation behind every wait. Under `mu`, `try_now()`
// either yields the result (std::optional<R> with a value) or nothing; in the
// latter case an entry is parked in `list`, `on_park(entry)` may move a
// payload into it, and the operation completes when a waker hands it a
// result, when `deadline` passes (TimedOut), or when cancelled (Cancelled).
// `keep` holds the owner's state alive while the entry is parked.
template <class R, class P, class TryNow, class OnPark>
boost::asio::awaitable<ParkOutcome<R>> park(
    std::shared_ptr<void> keep, std::mutex& mu, WaitList<R, P>& list, TryNow try_now,
    OnPark on_park,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  using Entry = Parked<R, P>;
  auto init = [keep = std::move(keep), &mu, &list, try_now = std::move(try_now),
               on_park = std::move(on_park), deadline](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler);
    std::unique_lock lk(mu);
    if (std::optional<R> now = try_now()) {
      lk.unlock();
      boost::asio::post(ex, [h = std::move(handler), r = std::move(now)]() mutable {
        std::move(h)(ParkOutcome<R>{WaitStatus::Ready, std::move(r)});
      });
      return;
    }
    auto entry = std::make_shared<Entry>(boost::asio::any_io_executor(ex), deadline);
    on_park(*entry);
    list.push(entry);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    entry->timer.async_wait(boost::asio::bind_cancellation_slot(
        slot, [h = std::move(handler), entry, keep = std::move(keep), &mu,
               &list](boost::system::error_code ec) mutable {
          ParkOutcome<R> out{WaitStatus::Cancelled, std::nullopt};
          {
            std::lock_guard g(mu);
            if (entry->result) {
              out.status = WaitStatus::Ready;
              out.result = std::move(entry->result);
            } else {
              list.erase(*entry);
              if (!ec) out.status = WaitStatus::TimedOut;
            }
          }
          entry.reset();
          std::move(h)(std::move(out));
        }));
  };
  // The initiation runs when the returned awaitable is awaited; everything it
  // needs is captured by value or lives in the owner's state held by `keep`.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ParkOutcome<R>)>(
      std::move(init), boost::asio::use_awaitable);
}

// A deadline `d` from now; one that cannot be represented counts as never.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d);

}  // namespace detail
}  // namespace base::async
