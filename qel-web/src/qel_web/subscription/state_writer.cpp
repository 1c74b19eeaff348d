#include "qel_web/subscription/state_writer.h"

#include <algorithm>
#include <unordered_map>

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

// The lock and the live writers of each file name: the writers share the
// lock, and a hold reaches them through it.
struct Writers {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<StateWriter::FileWrites>> by_file;

  std::shared_ptr<StateWriter::FileWrites> add(const std::string& file_name,
                                               const std::shared_ptr<StateWriter>& writer);
  std::shared_ptr<StateWriter::FileWrites> of(const std::string& file_name) {
    std::lock_guard lock(mu);
    auto it = by_file.find(file_name);
    return it == by_file.end() ? nullptr : it->second;
  }
};

Writers& writers() {
  static Writers w;
  return w;
}

// Set while a drain runs; cleared however it ends, or the writer would never
// start another and its changes would pile up unwritten. The normal end
// clears it itself, in the same section that found the queue empty, so that
// a change queued just after starts the next drain.
class DrainMark {
 public:
  DrainMark(std::mutex& mu, bool& draining) : mu_(mu), draining_(draining) {}
  DrainMark(const DrainMark&) = delete;
  DrainMark& operator=(const DrainMark&) = delete;
  ~DrainMark() {
    if (!armed_) return;
    std::lock_guard lock(mu_);
    draining_ = false;
  }
  // Under the lock: the drain ends here.
  void clear() {
    draining_ = false;
    armed_ = false;
  }

 private:
  std::mutex& mu_;
  bool& draining_;
  bool armed_ = true;
};

}  // namespace

struct StateWriter::FileWrites {
  // Held for each read-change-write of the file, and by a hold.
  base::async::Mutex lock;
  std::mutex mu;  // guards `writers`
  std::vector<std::weak_ptr<StateWriter>> writers;

  std::vector<std::shared_ptr<StateWriter>> live() {
    std::vector<std::shared_ptr<StateWriter>> out;
    std::lock_guard guard(mu);
    for (const auto& w : writers) {
      if (auto writer = w.lock()) out.push_back(std::move(writer));
    }
    return out;
  }
};

namespace {

std::shared_ptr<StateWriter::FileWrites> Writers::add(const std::string& file_name,
                                                      const std::shared_ptr<StateWriter>& writer) {
  std::lock_guard lock(mu);
  // A file's entry goes once no writer (nor a hold) keeps it.
  std::erase_if(by_file, [](const auto& item) { return item.second.use_count() == 1; });
  auto& file = by_file[file_name];
  if (!file) file = std::make_shared<StateWriter::FileWrites>();
  std::lock_guard guard(file->mu);
  std::erase_if(file->writers, [](const auto& w) { return w.expired(); });
  file->writers.push_back(writer);
  return file;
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
    : ex_(std::move(ex)), file_name_(std::move(file_name)), local_(std::move(local)) {}

std::shared_ptr<StateWriter> StateWriter::create(boost::asio::any_io_executor ex,
                                                 std::string file_name, StartConfig local) {
  auto writer = std::make_shared<StateWriter>(std::move(ex), file_name, std::move(local));
  writer->file_ = writers().add(file_name, writer);
  return writer;
}

void StateWriter::update(Change change) {
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    queued_.push_back(std::move(change));
    if (draining_) return;
    draining_ = true;
  }
  // One drain at a time takes the queue in order: two coroutines spawned on a
  // multi-thread executor could otherwise take the lock in either order.
  base::async::spawn_logged(ex_, drain(shared_from_this()), logger(), "订阅状态文件写入");
}

boost::asio::awaitable<void> StateWriter::drain(std::shared_ptr<StateWriter> self) {
  DrainMark mark(self->mu_, self->draining_);
  for (;;) {
    auto guard = co_await self->file_->lock.lock();
    std::vector<Change> changes;
    {
      std::lock_guard lock(self->mu_);
      changes.swap(self->queued_);
      if (changes.empty() || self->detached_) {
        self->queued_.clear();
        mark.clear();
        co_return;
      }
    }
    auto op = self->write(std::move(changes));
    co_await std::move(op);
  }
}

boost::asio::awaitable<void> StateWriter::write(std::vector<Change> changes) {
  try {
    auto state = co_await read_subscription_state(file_name_);
    for (auto& change : changes) change(state);
    auto written = co_await write_subscription_state(file_name_, std::move(state));
    if (!written) {
      SPDLOG_LOGGER_WARN(logger(), "写入订阅状态文件失败 {}: {}", file_name_,
                         written.error().full());
    }
  } catch (const std::exception& e) {
    // These changes are lost; the next ones read the file afresh.
    SPDLOG_LOGGER_WARN(logger(), "写入订阅状态文件失败 {}: {}", file_name_, e.what());
  }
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
    self->update([revision, toml = ack.toml](SubscriptionStateFile& s) {
      s.remote_toml = toml;
      s.target_revision = revision;
      s.acknowledged_revision = revision;
    });
  };
}

void StateWriter::applied(const qel_core::context::ManagedConfigUpdate& u) {
  const auto revision = u.revision;
  update([revision, config = managed_start_config(local_, u)](SubscriptionStateFile& s) {
    s.applied_revision = revision;
    if (s.acknowledged_revision < revision) s.acknowledged_revision = revision;
    s.last_good_toml = config.serialize();
    s.last_good_config = config;
    if (s.failed_revision && *s.failed_revision <= revision) {
      s.failed_revision.reset();
      s.last_error.reset();
    }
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
  if (!h.file_) co_return h;
  h.guard_.emplace(co_await h.file_->lock.lock());
  // Read under the lock: a writer made while the hold waited is held too.
  h.writers_ = h.file_->live();
  co_return h;
}

void StateWriter::Hold::detach() {
  for (const auto& writer : writers_) {
    std::lock_guard lock(writer->mu_);
    writer->detached_ = true;
    writer->queued_.clear();
  }
}

}  // namespace qel_web::subscription
