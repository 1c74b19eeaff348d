#pragma once
// Keeps one running subscription's state file up to date: the delivered text
// and revisions at each acknowledgement, the applied revision and the last
// good configuration when the instance starts with it, the failure when it
// does not. Writes of one file are made one after the other.
//
//   auto writer = std::make_shared<StateWriter>(ex, "office.toml", local_document);
//   options.on_acknowledged = writer->ack_observer();
//   ...
//   writer->applied(update);             // the instance runs it (its revision)
//   writer->failed(revision, "text");    // it could not

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/mutex.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/managed_config/control_task.h"
#include "qel_web/subscription/state_file.h"

namespace qel_web::subscription {

// The local configuration with what the server manages laid over it, as the
// stored configuration it amounts to: the managed keys (values as
// delivered), the server list when one was delivered, and the delivered
// identity, name and address; `subscription` and local-only keys kept.
base::Result<qel_core::context::StartConfig> managed_start_config(
    const qel_core::context::ConfigValue& local, std::string_view remote_toml,
    const qel_core::context::ManagedConfigUpdate& update);

class StateWriter : public std::enable_shared_from_this<StateWriter> {
 public:
  StateWriter(boost::asio::any_io_executor ex, std::string file_name,
              qel_core::context::ConfigValue local_document);

  qel_core::managed_config::AckObserver ack_observer();
  // The instance runs `update` (at start or at run time): its revision and the
  // configuration it amounts to become the applied and last good ones.
  void applied(const qel_core::context::ManagedConfigUpdate& update);
  void failed(uint64_t revision, std::string error);

 private:
  template <class F>
  void update(F change);

  boost::asio::any_io_executor ex_;
  std::string file_name_;
  qel_core::context::ConfigValue local_;
  std::shared_ptr<base::async::Mutex> writes_ = std::make_shared<base::async::Mutex>();
};

}  // namespace qel_web::subscription
