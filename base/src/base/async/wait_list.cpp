#include "base/async/wait_list.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/system/system_error.hpp>

namespace base::async {

void throw_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

namespace detail {

boost::asio::execution_context::id ParkService::id;

ParkService::ParkService(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

ParkService& ParkService::of(const boost::asio::any_io_executor& ex) {
  return boost::asio::use_service<ParkService>(
      boost::asio::query(ex, boost::asio::execution::context));
}

void ParkService::add(ParkedBase& e) {
  std::lock_guard g(mu_);
  e.service = this;
  e.registered = true;
  e.reg_prev = nullptr;
  e.reg_next = head_;
  if (head_) head_->reg_prev = &e;
  head_ = &e;
}

void ParkService::remove(ParkedBase& e) {
  std::lock_guard g(mu_);
  if (!e.registered) return;
  e.registered = false;
  (e.reg_prev ? e.reg_prev->reg_next : head_) = e.reg_next;
  if (e.reg_next) e.reg_next->reg_prev = e.reg_prev;
  e.reg_prev = e.reg_next = nullptr;
}

void ParkService::shutdown() {
  for (;;) {
    std::shared_ptr<ParkedBase> e;
    {
      std::lock_guard g(mu_);
      if (!head_) return;
      ParkedBase* p = head_;
      p->registered = false;
      head_ = p->reg_next;
      if (head_) head_->reg_prev = nullptr;
      p->reg_prev = p->reg_next = nullptr;
      // A registered entry always has an owner (its list, or the waker that
      // just unlinked it and has yet to call remove), so it is alive here.
      e = p->shared_from_this();
    }
    // One at a time and without the lock: destroying a coroutine may wake or
    // cancel other parked entries, which then leave the registry themselves.
    e->abandon();
  }
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace detail
}  // namespace base::async
