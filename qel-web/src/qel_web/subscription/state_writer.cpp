#include "qel_web/subscription/state_writer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/spawn.h"
#include "base/log.h"

namespace qel_web::subscription {

namespace {

using qel_core::context::CoreConfig;
using qel_core::context::StartConfig;

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_web::subscription");
  return log;
}

template <class T>
std::vector<std::string> written(const std::vector<T>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.to_string());
  return out;
}

using Take = void (*)(StartConfig&, const CoreConfig&);

// What each managed key sets in the stored configuration, from the core's
// reading of the delivery.
const std::unordered_map<std::string_view, Take>& takes() {
  static const std::unordered_map<std::string_view, Take> table = {
      {"mtu", [](StartConfig& s, const CoreConfig& c) { s.mtu = c.mtu; }},
      {"tun_name", [](StartConfig& s, const CoreConfig& c) { s.tun_name = c.tun_name; }},
      {"peer_address",
       [](StartConfig& s, const CoreConfig& c) { s.peer_address = written(c.peer_address); }},
      {"turn", [](StartConfig& s, const CoreConfig& c) { s.turn = written(c.turn); }},
      {"punch_model",
       [](StartConfig& s, const CoreConfig& c) { s.punch_model = written(c.punch_model); }},
      {"compress", [](StartConfig& s, const CoreConfig& c) { s.compress = c.compress; }},
      {"rtx", [](StartConfig& s, const CoreConfig& c) { s.rtx = c.rtx; }},
      {"fec", [](StartConfig& s, const CoreConfig& c) { s.fec = c.fec; }},
      {"no_punch", [](StartConfig& s, const CoreConfig& c) { s.no_punch = c.no_punch; }},
      {"no_nat", [](StartConfig& s, const CoreConfig& c) { s.no_nat = c.no_nat; }},
      {"no_broadcast",
       [](StartConfig& s, const CoreConfig& c) { s.no_broadcast = c.no_broadcast; }},
      {"auto_sync_subnet",
       [](StartConfig& s, const CoreConfig& c) { s.auto_sync_subnet = c.auto_sync_subnet; }},
      // The stored configuration names the port-mapping flag "allow_mapping".
      {"allow_port_mapping",
       [](StartConfig& s, const CoreConfig& c) { s.allow_mapping = c.allow_mapping; }},
      {"allow_ikev2", [](StartConfig& s, const CoreConfig& c) { s.allow_ikev2 = c.allow_ikev2; }},
      {"allow_wireguard",
       [](StartConfig& s, const CoreConfig& c) { s.allow_wireguard = c.allow_wireguard; }},
      {"udp_stun", [](StartConfig& s, const CoreConfig& c) { s.udp_stun = c.udp_stun; }},
      {"tcp_stun", [](StartConfig& s, const CoreConfig& c) { s.tcp_stun = c.tcp_stun; }},
      {"input", [](StartConfig& s, const CoreConfig& c) { s.input = c.input; }},
      {"password", [](StartConfig& s, const CoreConfig& c) { s.password = c.password; }},
      {"cert_mode",
       [](StartConfig& s, const CoreConfig& c) {
         s.cert_mode =
             c.cert_mode_configured ? std::optional(c.cert_mode.to_string()) : std::nullopt;
       }},
      {"outbound_interface",
       [](StartConfig& s, const CoreConfig& c) { s.outbound_interface = c.outbound_interface; }},
      {"tunnel_addr", [](StartConfig& s, const CoreConfig& c) { s.tunnel_addr = c.tunnel_addr; }},
      {"tunnel_port", [](StartConfig& s, const CoreConfig& c) { s.tunnel_port = c.tunnel_port; }},
      {"device_mode", [](StartConfig& s, const CoreConfig& c) { s.device_mode = c.device_mode; }},
      {"port_mapping",
       [](StartConfig& s, const CoreConfig& c) { s.port_mapping = written(c.port_mapping); }},
      {"subnet_mapping",
       [](StartConfig& s, const CoreConfig& c) { s.subnet_mapping = c.subnet_mapping; }},
      {"output", [](StartConfig& s, const CoreConfig& c) { s.output = c.output; }},
  };
  return table;
}

// What the writers of each file name share: their changes queue in it, and
// a hold reaches them through it.
struct Writers {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<StateWriter::FileWrites>> by_file;

  // The entry of a new writer of the file, and the writer's id in `id`.
  std::shared_ptr<StateWriter::FileWrites> add(const std::string& file_name, uint64_t& id);
  // The file's entry, made when nothing keeps one: a writer made while a
  // hold of the file holds it joins the entry the hold has.
  std::shared_ptr<StateWriter::FileWrites> of(const std::string& file_name) {
    std::lock_guard lock(mu);
    return entry(file_name);
  }
  // The file's entry when one is kept; none is made.
  std::shared_ptr<StateWriter::FileWrites> find(const std::string& file_name) {
    std::lock_guard lock(mu);
    auto it = by_file.find(file_name);
    return it == by_file.end() ? nullptr : it->second;
  }

 private:
  std::shared_ptr<StateWriter::FileWrites> entry(const std::string& file_name);
};

Writers& writers() {
  static Writers w;
  return w;
}

}  // namespace

struct StateWriter::FileWrites {
  explicit FileWrites(std::string name) : file_name(std::move(name)) {}

  const std::string file_name;
  // Held for each read-change-write of the file, and by a hold.
  base::async::Mutex lock;
  std::mutex mu;  // guards the rest
  struct Queued {
    uint64_t writer;                  // the id of the writer asked
    std::optional<std::string> link;  // the join link that writer follows
    Change change;
  };
  // Every writer's changes in the order asked; one drain at a time takes them.
  std::vector<Queued> queued;
  bool draining = false;
  uint64_t writers_made = 0;  // the id of the newest writer (or claim)
  // Writers up to this id were detached: what they are asked is dropped.
  uint64_t detached_through = 0;
  // The file was saved with another join link (or none): writers up to this
  // id that follow another one than `relinked_to` are dropped too.
  uint64_t relinked_through = 0;
  std::optional<std::string> relinked_to;
  // The record as it should read when no write of it could land; the next
  // batch builds on it instead of the file, and the status shows it.
  std::optional<SubscriptionStateFile> unwritten;

  // Under `mu`: what a writer of that id and link is asked is dropped.
  bool drops(uint64_t writer, const std::optional<std::string>& link) const {
    return writer <= detached_through || (writer <= relinked_through && link != relinked_to);
  }
  // The queue, the record kept in memory and what the changes remember go
  // with a record that is gone. Under `lock` (a hold), and `mu`.
  void forget_record() {
    std::erase_if(queued, [&](const Queued& q) { return drops(q.writer, q.link); });
    unwritten.reset();
    since_error.reset();
  }

  // The record's error of no revision (a message refused for its size, a
  // record not written) as the changes last saw it, and the first revision
  // acknowledged after it: only a revision acknowledged after it clears it.
  // Touched by the changes alone, which run one batch at a time under
  // `lock`.
  struct SinceError {
    std::string error;
    std::optional<uint64_t> first_acknowledged;
  };
  std::optional<SinceError> since_error;
};

namespace {

using FileWrites = StateWriter::FileWrites;
using DrainStep = StateWriter::DrainStep;

std::atomic<StateWriter::DrainFault> g_drain_fault{nullptr};

// The context of a record that could not be written, in the log and as the
// record's last error.
constexpr std::string_view kRecordNotWritten = "写入订阅状态文件失败";

void may_fail_at(DrainStep step) {
  if (auto fault = g_drain_fault.load()) fault(step);
}

std::shared_ptr<FileWrites> Writers::entry(const std::string& file_name) {
  // A file's entry goes once no writer, claim, drain nor hold keeps it.
  std::erase_if(by_file, [](const auto& item) { return item.second.use_count() == 1; });
  auto& file = by_file[file_name];
  if (!file) file = std::make_shared<FileWrites>(file_name);
  return file;
}

std::shared_ptr<FileWrites> Writers::add(const std::string& file_name, uint64_t& id) {
  std::lock_guard lock(mu);
  auto file = entry(file_name);
  std::lock_guard guard(file->mu);
  id = ++file->writers_made;
  return file;
}

// Set while the file's drain runs; cleared however it ends, or no drain would
// start again and the changes of every writer of the file would pile up
// unwritten. It travels in the drain's frame from before the drain is
// spawned, so a drain that never runs (its executor gone first) clears it as
// well. The normal end clears it itself, in the same section that found the
// queue empty, so that a change queued just after starts the next drain.
class DrainMark {
 public:
  explicit DrainMark(std::shared_ptr<FileWrites> file) : file_(std::move(file)) {}
  DrainMark(DrainMark&& o) noexcept
      : file_(std::move(o.file_)), armed_(std::exchange(o.armed_, false)) {}
  DrainMark(const DrainMark&) = delete;
  DrainMark& operator=(const DrainMark&) = delete;
  DrainMark& operator=(DrainMark&&) = delete;
  ~DrainMark() {
    if (!file_ || !armed_) return;
    std::lock_guard lock(file_->mu);
    file_->draining = false;
  }

  FileWrites& file() const { return *file_; }
  // Under the file's mutex: the drain ends here.
  void clear() {
    file_->draining = false;
    armed_ = false;
  }

 private:
  std::shared_ptr<FileWrites> file_;  // kept for as long as the drain runs
  bool armed_ = true;
};

// What the record of `before` changed into `after` leaves when `after`
// cannot be written for `error`: its revisions and that error, with the
// delivered and last good texts of `before` (they make a record too large
// for the store), so that the record still says what runs and that what
// came with it was not kept. The failed revision is the one whose texts are
// left out (the delivery acknowledged, the configuration applied; the
// acknowledgement may land after the application or before), else the
// newest the record would have named first, else the one it named.
SubscriptionStateFile unrecorded(const SubscriptionStateFile& before, SubscriptionStateFile after,
                                 const base::Error& error) {
  std::optional<uint64_t> left_out;
  if (after.remote_toml != before.remote_toml) left_out = after.target_revision;
  if (after.last_good_toml != before.last_good_toml ||
      after.last_good_config != before.last_good_config) {
    left_out = std::max(left_out.value_or(0), after.applied_revision);
  }
  const auto newest = [](const SubscriptionStateFile& s) {
    return std::max({s.target_revision, s.acknowledged_revision, s.applied_revision});
  };
  if (!left_out && newest(after) > newest(before)) left_out = newest(after);
  if (left_out) after.failed_revision = left_out;
  after.last_error = base::Error(error).context(std::string(kRecordNotWritten)).full();
  after.remote_toml = before.remote_toml;
  after.last_good_toml = before.last_good_toml;
  after.last_good_config = before.last_good_config;
  after.last_good_content_sha256 = before.last_good_content_sha256;
  return after;
}

// The record was written without the texts of its failed revision.
bool left_out_texts(const SubscriptionStateFile& s) {
  return s.last_error && s.last_error->starts_with(fmt::format("{}: ", kRecordNotWritten));
}

void clear_error(FileWrites& file, SubscriptionStateFile& s) {
  s.failed_revision.reset();
  s.last_error.reset();
  file.since_error.reset();
}

// The record names an error of no revision, and `revision` was acknowledged
// after it (it is the first so acknowledged, or newer).
bool acknowledged_since_error(const FileWrites& file, const SubscriptionStateFile& s,
                              uint64_t revision) {
  const auto& since = file.since_error;
  return since && since->error == *s.last_error && since->first_acknowledged &&
         revision >= *since->first_acknowledged;
}

// `revision` was acknowledged: after the record's error of no revision, if
// it names one. An error the changes did not see come (read from the file
// as an earlier process left it, or the record that could not be written)
// came before. Applied already, the revision clears it now: it may have
// been applied before its acknowledgement landed.
void acknowledged_after_error(FileWrites& file, SubscriptionStateFile& s, uint64_t revision) {
  if (!s.last_error || s.failed_revision) return;
  auto& since = file.since_error;
  if (!since || since->error != *s.last_error) since = FileWrites::SinceError{*s.last_error, {}};
  if (!since->first_acknowledged || revision < *since->first_acknowledged)
    since->first_acknowledged = revision;
  if (s.applied_revision == revision) clear_error(file, s);
}

void keep_unwritten(FileWrites& file, std::optional<SubscriptionStateFile> record) {
  std::lock_guard lock(file.mu);
  file.unwritten = std::move(record);
}

// One read-change-write of the file. A change that throws is dropped alone
// and logged: the others of the batch, other writers' too, still land. Each
// works on a copy of the record, so one that throws halfway leaves nothing of
// itself behind. Nothing is written when no change was left, nor when the
// changes left the file's record as it was.
boost::asio::awaitable<void> write_batch(FileWrites& file,
                                         std::vector<StateWriter::Change> changes) {
  std::optional<SubscriptionStateFile> kept;
  {
    std::lock_guard lock(file.mu);
    kept = file.unwritten;
  }
  SubscriptionStateFile before;
  if (kept) {
    before = std::move(*kept);
  } else {
    auto read = read_subscription_state(file.file_name);
    before = co_await std::move(read);
  }
  auto state = before;
  bool changed = false;
  for (auto& change : changes) {
    auto next = state;
    try {
      change(next);
    } catch (...) {
      SPDLOG_LOGGER_WARN(logger(), "丢弃订阅状态文件的一项修改 {}: {}", file.file_name,
                         base::exception_text(std::current_exception()));
      continue;
    }
    state = std::move(next);
    changed = true;
  }
  if (!changed || (!kept && state == before)) co_return;
  may_fail_at(DrainStep::Write);
  auto write = write_subscription_state(file.file_name, state);
  auto written = co_await std::move(write);
  if (written) {
    keep_unwritten(file, std::nullopt);
    co_return;
  }
  SPDLOG_LOGGER_WARN(logger(), "写入订阅状态文件失败 {}: {}", file.file_name,
                     written.error().full());
  auto instead = unrecorded(before, std::move(state), written.error());
  auto again = write_subscription_state(file.file_name, instead);
  if (auto ok = co_await std::move(again); !ok) {
    SPDLOG_LOGGER_WARN(logger(), "订阅状态文件的版本与错误也未能写入 {}: {}", file.file_name,
                       ok.error().full());
    keep_unwritten(file, std::move(instead));
    co_return;
  }
  keep_unwritten(file, std::nullopt);
}

boost::asio::awaitable<void> drain(DrainMark mark);

// A drain that an exception ended passes its mark on: to a new drain at once
// when changes wait, so that none waits for an update() that may never come.
// A new one, not another round of the old: what ended that (a cancellation)
// would end its next wait too.
void hand_over(DrainMark mark, const boost::asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mark.file().mu);
    if (mark.file().queued.empty()) {
      mark.clear();
      return;
    }
  }
  base::async::spawn_logged(ex, drain(std::move(mark)), logger(), "订阅状态文件写入");
}

// Writes what the file's writers queued, in the order asked, until nothing
// is. Each batch is taken under the file's lock: a hold between two batches
// sees no change taken and not yet written, so a detach drops all that waits.
// A step that throws (the lock's wait cancelled, the write) costs its batch
// only, and is logged.
boost::asio::awaitable<void> drain(DrainMark mark) {
  auto& file = mark.file();
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::exception_ptr failure;
    try {
      may_fail_at(DrainStep::LockWait);
      auto guard = co_await file.lock.lock();
      std::vector<StateWriter::Change> changes;
      {
        std::lock_guard lock(file.mu);
        if (file.queued.empty()) {
          mark.clear();
          co_return;
        }
        changes.reserve(file.queued.size());
        for (auto& queued : file.queued) changes.push_back(std::move(queued.change));
        file.queued.clear();
      }
      auto op = write_batch(file, std::move(changes));
      co_await std::move(op);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      SPDLOG_LOGGER_WARN(logger(), "写入订阅状态文件失败 {}: {}", file.file_name,
                         base::exception_text(failure));
      hand_over(std::move(mark), ex);
      co_return;
    }
  }
}

}  // namespace

StartConfig managed_start_config(const StartConfig& local,
                                 const qel_core::context::ManagedConfigUpdate& update) {
  StartConfig out = local;
  const auto& managed = update.config;
  for (std::string_view key : qel_core::context::managed_key_names()) {
    if (!update.managed_keys.contains(std::string(key))) continue;
    if (auto it = takes().find(key); it != takes().end()) it->second(out, managed);
  }
  if (!managed.server.empty()) out.server = written(managed.server);
  out.network_code = managed.network_code;
  out.device_id = managed.device_id;
  out.device_name = managed.device_name;
  out.ip = managed.ip;
  return out;
}

StateWriter::StateWriter(boost::asio::any_io_executor ex, std::string file_name, StartConfig local)
    : ex_(std::move(ex)),
      file_name_(std::move(file_name)),
      local_(std::move(local)),
      link_(local_.subscription) {}

StateWriter::Claim StateWriter::claim(const std::string& file_name) {
  Claim claim;
  claim.file_ = writers().add(file_name, claim.id_);
  return claim;
}

std::shared_ptr<StateWriter> StateWriter::create(boost::asio::any_io_executor ex, Claim claim,
                                                 StartConfig local) {
  auto writer =
      std::make_shared<StateWriter>(std::move(ex), claim.file_->file_name, std::move(local));
  writer->file_ = std::move(claim.file_);
  writer->id_ = claim.id_;
  return writer;
}

std::shared_ptr<StateWriter> StateWriter::create(boost::asio::any_io_executor ex,
                                                 std::string file_name, StartConfig local) {
  return create(std::move(ex), claim(file_name), std::move(local));
}

void StateWriter::update(Change change) {
  {
    std::lock_guard lock(file_->mu);
    if (file_->drops(id_, link_)) return;
    file_->queued.push_back({id_, link_, std::move(change)});
    if (file_->draining) return;
    file_->draining = true;
  }
  // One drain per file takes the queue in order: two drains on a
  // multi-thread executor could take the lock in either order.
  base::async::spawn_logged(ex_, drain(DrainMark(file_)), logger(), "订阅状态文件写入");
}

qel_core::managed_config::AckObserver StateWriter::ack_observer() {
  // The observer keeps the writer: acknowledgements go on for as long as the
  // control task runs, long after the start that made the writer returned.
  return [self = shared_from_this()](const qel_core::managed_config::Acknowledged& ack) {
    const auto revision = ack.revision;
    if (ack.refused) {
      // The delivered text stays that of the last delivery that reads: the
      // status view compares the local file against it.
      self->update([revision, error = ack.refused->full()](SubscriptionStateFile& s) {
        s.target_revision = revision;
        s.acknowledged_revision = revision;
        s.failed_revision = revision;
        s.last_error = error;
      });
      return;
    }
    self->update([file = self->file_, revision, toml = ack.toml](SubscriptionStateFile& s) {
      s.remote_toml = toml;
      s.target_revision = revision;
      s.acknowledged_revision = revision;
      acknowledged_after_error(*file, s, revision);
    });
  };
}

qel_core::managed_config::RefusalObserver StateWriter::refusal_observer() {
  return [self = shared_from_this()](const base::Error& refused) {
    self->update([file = self->file_, error = refused.full()](SubscriptionStateFile& s) {
      s.failed_revision.reset();
      s.last_error = error;
      // Told again, it is a new refusal: what was acknowledged before it
      // clears it no more.
      file->since_error = FileWrites::SinceError{error, std::nullopt};
    });
  };
}

void StateWriter::applied(const qel_core::context::ManagedConfigUpdate& u) {
  const auto revision = u.revision;
  update(
      [file = file_, revision, config = managed_start_config(local_, u)](SubscriptionStateFile& s) {
        s.applied_revision = revision;
        if (s.acknowledged_revision < revision) s.acknowledged_revision = revision;
        s.last_good_toml = config.serialize();
        s.last_good_config = config;
        // An error of no known revision goes once a revision acknowledged after
        // it runs: the revision may have been on its way when the refusal came.
        // A record of this revision left without its delivered text stays so:
        // the acknowledgement may have come first.
        const bool cleared = s.last_error && !s.failed_revision
                                 ? acknowledged_since_error(*file, s, revision)
                                 : !s.failed_revision || *s.failed_revision < revision ||
                                       (*s.failed_revision == revision && !left_out_texts(s));
        if (cleared) clear_error(*file, s);
      });
}

void StateWriter::failed(uint64_t revision, std::string error) {
  update([revision, error = std::move(error)](SubscriptionStateFile& s) {
    s.failed_revision = revision;
    s.last_error = error;
  });
}

boost::asio::awaitable<StateWriter::Hold> StateWriter::hold(std::string file_name) {
  Hold h;
  h.file_ = writers().of(file_name);
  h.guard_.emplace(co_await h.file_->lock.lock());
  co_return h;
}

void StateWriter::Hold::detach() {
  if (!file_) return;
  std::lock_guard lock(file_->mu);
  // Up to the newest writer now, not the newest when the hold took the lock:
  // a start may have read the configuration before the detach rewrote it and
  // made its writer since. What waits in the queue is theirs: it goes too.
  file_->detached_through = file_->writers_made;
  file_->forget_record();
}

void StateWriter::Hold::relink(std::optional<std::string> link) {
  if (!file_) return;
  std::lock_guard lock(file_->mu);
  // As detach, up to the newest writer now; one of them that read the file
  // as saved follows its new link and goes on. Only the last save counts:
  // a writer of its link is the file's, whatever an earlier save said.
  file_->relinked_through = file_->writers_made;
  file_->relinked_to = std::move(link);
  file_->forget_record();
}

boost::asio::awaitable<SubscriptionStateFile> StateWriter::record(std::string file_name) {
  std::optional<SubscriptionStateFile> kept;
  if (auto file = writers().find(file_name)) {
    std::lock_guard lock(file->mu);
    kept = file->unwritten;
  }
  if (kept) co_return std::move(*kept);
  auto read = read_subscription_state(std::move(file_name));
  co_return co_await std::move(read);
}

void StateWriter::set_drain_fault_for_test(DrainFault fault) { g_drain_fault.store(fault); }

}  // namespace qel_web::subscription
