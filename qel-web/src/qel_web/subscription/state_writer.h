#pragma once
// Keeps one running subscription's state file up to date: the delivered text
// and revisions at each acknowledgement, the applied revision and the last
// good configuration when the instance starts with it, the failure when it
// does not, and a message the control connection refused for its size.
// Writes of one file land in the order they were asked for, whichever of its
// writers (an instance's previous or next run's) was asked, and none lands
// once the configuration was detached, nor once it was saved to follow
// another join link than the writer's.
//
// An error that names no revision (the refused message, a record not
// written) goes only once a revision acknowledged after it runs: one
// acknowledged before may still be on its way to the instance when the
// refusal comes, and says nothing of what the server sent since.
//
// A record that cannot be written (a delivery too large for the store, a
// disk that refuses) is not left unsaid: its revisions and the error
// ("写入订阅状态文件失败: ..." as `last_error`, the newest revision it would
// have named as `failed_revision`) are written instead, over the delivered
// and last good texts as they were; a later revision applied clears them
// (by the rule above when no revision is named).
// Should even that fail, the record stays in memory for the status and for
// the next change to build on, for as long as a writer of the file lives.
//
//   auto writer = StateWriter::create(ex, "office.toml", local_config);
//   options.on_acknowledged = writer->ack_observer();
//   options.on_refused = writer->refusal_observer();
//   ...
//   writer->applied(update);             // the instance runs it (its revision)
//   writer->failed(revision, "text");    // it could not
//
//   auto record = co_await StateWriter::record("office.toml");  // what the status shows
//
//   auto claim = StateWriter::claim("office.toml");  // a start, before it reads the file
//   ...
//   auto writer = StateWriter::create(ex, std::move(claim), local_config);
//
//   auto hold = co_await StateWriter::hold("office.toml");  // detach: no write lands...
//   hold.detach();                                          // ...nor will one again
//   hold.relink(new_link);  // saved with another link: none of the old one's

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/context/start_config.h"
#include "qel_core/managed_config/control_task.h"
#include "qel_web/subscription/state_file.h"

namespace qel_web::subscription {

// The stored configuration an instance runs when it runs `update`: the local
// configuration with the delivery laid over it as the core reads it (entries
// the reader skipped left out, values it dropped absent), the server list when
// one was delivered, and the delivered identity, name and address;
// `subscription` and the local-only keys kept.
qel_core::context::StartConfig managed_start_config(
    const qel_core::context::StartConfig& local,
    const qel_core::context::ManagedConfigUpdate& update);

class StateWriter : public std::enable_shared_from_this<StateWriter> {
 public:
  // What the writers of one file share: one queue of their changes in the
  // order asked, and the lock of its read-change-write.
  struct FileWrites;

  // A writer's place among the writers of its file, taken when its start
  // begins, before the configuration is read. A detach that ends after that
  // reaches the writer made from it, however late it is made: its start may
  // have read the configuration as it was before the detach rewrote it.
  class Claim {
   private:
    friend class StateWriter;
    Claim() = default;
    std::shared_ptr<FileWrites> file_;
    uint64_t id_ = 0;
  };
  static Claim claim(const std::string& file_name);

  // The writer of a claim (used once).
  static std::shared_ptr<StateWriter> create(boost::asio::any_io_executor ex, Claim claim,
                                             qel_core::context::StartConfig local);
  // A writer claimed now.
  static std::shared_ptr<StateWriter> create(boost::asio::any_io_executor ex, std::string file_name,
                                             qel_core::context::StartConfig local);

  qel_core::managed_config::AckObserver ack_observer();
  // The refusal becomes the last error, of no known revision.
  qel_core::managed_config::RefusalObserver refusal_observer();
  // The instance runs `update` (at start or at run time): its revision and the
  // configuration it amounts to become the applied and last good ones.
  void applied(const qel_core::context::ManagedConfigUpdate& update);
  void failed(uint64_t revision, std::string error);

  // Every writer of one file, held between their writes; the writes asked for
  // meanwhile wait, and land when the hold ends unless it detached them.
  // detach() and relink() may run on the blocking pool, in the call that
  // changes the files, while the hold is held.
  class Hold {
   public:
    // None of the file's writers made or claimed so far writes it again:
    // released ones with changes still queued, and those made while the hold
    // held the file (a start that read the configuration before the detach
    // rewrote it) included. A writer claimed later is a new start's.
    void detach();
    // The file was saved to follow `link` (none: no join link) instead of
    // the one its record was of, which went: the writers made or claimed so
    // far that follow another link never write it again, and what they
    // queued goes. One made from the file as saved, and every later one,
    // writes on.
    void relink(std::optional<std::string> link);

   private:
    friend class StateWriter;
    std::shared_ptr<FileWrites> file_;  // outlives the guard of its lock
    std::optional<base::async::Mutex::Guard> guard_;
  };
  static boost::asio::awaitable<Hold> hold(std::string file_name);

  // The record of the file as its writers mean it: the one kept in memory
  // when no write of it could land, else the file as read.
  static boost::asio::awaitable<SubscriptionStateFile> record(std::string file_name);

  StateWriter(boost::asio::any_io_executor ex, std::string file_name,
              qel_core::context::StartConfig local);

  // Any change of the record, written after those asked for before it of
  // any writer of the file.
  using Change = std::function<void(SubscriptionStateFile&)>;
  void update(Change change);

  // Test seam: called at each step where a drain of the file's queue can end
  // by an exception (its wait for the file's lock, the write of a batch);
  // what it throws is thrown there. Null removes it.
  enum class DrainStep { LockWait, Write };
  using DrainFault = void (*)(DrainStep);
  static void set_drain_fault_for_test(DrainFault fault);

 private:
  boost::asio::any_io_executor ex_;
  std::string file_name_;
  qel_core::context::StartConfig local_;
  // Shared with every writer of the same file (the previous run's, whose
  // changes may still wait, and the next run's): their changes join one
  // queue, so they land in the order asked and never interleave.
  std::shared_ptr<FileWrites> file_;
  // Marks this writer's changes in the shared queue; the writers of a file
  // are numbered in the order claimed, so a detach reaches them by number.
  uint64_t id_ = 0;
  // The join link of the configuration this writer's instance runs.
  std::optional<std::string> link_;
};

}  // namespace qel_web::subscription
