#include "qel_core/managed_config/config_manager.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "qel_core/context/managed_overlay.h"
#include "qel_core/tunnel_core/server/config_push.h"

namespace qel_core::managed_config {

namespace asio = boost::asio;

// The task runs on its own strand; the abort is emitted there. The signal
// must outlive the task: the task's cancellation state lives in the slot's
// handler, and the task reads it while it unwinds from the aborted wait. So
// the task's completion keeps this alive and lets it go on the strand after
// the task's frames are gone.
struct ConfigManager::Abort {
  explicit Abort(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool fired = false;  // on the strand only
};

std::shared_ptr<ConfigManager> ConfigManager::start(const asio::any_io_executor& ex,
                                                    context::SubscriptionLink link,
                                                    Options options) {
  auto [tx, rx] = make_subscription_source();
  std::shared_ptr<ConfigManager> m(new ConfigManager(std::move(rx)));
  m->link_ = link;
  m->revision_ = std::make_shared<std::atomic<uint64_t>>(0);
  m->pending_ = std::make_shared<tunnel_core::server::PendingConfigPushes>();
  m->abort_ = std::make_shared<Abort>(asio::make_strand(ex));

  ControlTaskInputs in{.link = std::move(link),
                       .source = std::move(tx),
                       .stop = m->stop_.token(),
                       .applied_revision = m->revision_,
                       .pending = m->pending_,
                       .log = std::move(options.log),
                       .timings = options.timings,
                       .on_acknowledged = std::move(options.on_acknowledged),
                       .on_refused = std::move(options.on_refused)};
  auto ended = [abort = m->abort_](std::exception_ptr) mutable {
    auto strand = abort->strand;
    asio::post(strand, [abort = std::move(abort)] {});
  };
  asio::co_spawn(m->abort_->strand, subscription_control_task(std::move(in)),
                 asio::bind_cancellation_slot(m->abort_->signal.slot(), std::move(ended)));
  return m;
}

ConfigManager::~ConfigManager() { release(); }

void ConfigManager::release() {
  std::shared_ptr<Abort> abort;
  {
    std::lock_guard lock(mu_);
    abort = std::move(abort_);
  }
  if (!abort) return;
  // The task looks at the stop between its steps; the abort ends the wait it
  // is parked in. Its end drops the source's sender.
  stop_.request_stop();
  asio::post(abort->strand, [abort] {
    if (abort->fired) return;
    abort->fired = true;
    abort->signal.emit(asio::cancellation_type::terminal);
  });
}

context::CoreConfig ConfigManager::overlay(context::CoreConfig local,
                                           const context::ManagedConfigUpdate& update) const {
  auto out = context::overlay_managed(std::move(local), update.config, update.managed_keys);
  context::fill_subscription_auth(out, link_.credential_key, link_.instance_id, revision_);
  out.subscription_auth->pending_pushes = pending_;
  out.subscription_auth->delivered = std::make_shared<const context::ManagedConfigUpdate>(update);
  return out;
}

asio::awaitable<base::Result<context::CoreConfig>> ConfigManager::effective_config(
    context::CoreConfig local) {
  auto first = co_await wait_initial_managed_config(source_);
  if (!first) co_return base::fail(std::move(first.error()));
  co_return overlay(std::move(local), *first);
}

}  // namespace qel_core::managed_config
