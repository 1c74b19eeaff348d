#pragma once
// Wakes waiting tasks; carries no value.
//
//   base::async::Notify n;
//   n.notify_one();     // wakes the oldest waiter, or stores one permit
//   n.notify_all();     // wakes every current waiter, stores nothing
//   co_await n.wait();
//
// Checking a condition and then waiting without missing a notify_all that
// falls in between: take a ticket first, then check, then wait on the ticket.
//
//   auto t = n.ticket();
//   if (!done()) co_await n.wait(t);   // completes at once if notify_all ran after ticket()
//
// At most one permit is stored (notify_one without a waiter); wait() and
// wait(ticket) consume it. Waiting honours Asio cancellation (throws
// boost::system::system_error(operation_aborted)); a notify_one that reached a
// waiter just before its cancellation is delivered, not lost. Thread-safe;
// the Notify must outlive its pending waits (it is usually a member of the
// object whose state it signals). Not copyable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/async/wait_list.h"

namespace base::async {

class Notify {
 public:
  struct Ticket {
    uint64_t epoch;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  Ticket ticket() const;
  boost::asio::awaitable<void> wait();
  boost::asio::awaitable<void> wait(Ticket t);
  // Like wait(ticket), giving up at the deadline: false when it passed first.
  boost::asio::awaitable<bool> wait_until(Ticket t, std::chrono::steady_clock::time_point deadline);

  struct State {
    std::mutex mu;
    uint64_t epoch = 0;
    bool permit = false;
    detail::WaitList<bool> waiters;
  };

 private:
  std::shared_ptr<State> st_;
};

}  // namespace base::async
