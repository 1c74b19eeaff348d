#include "support/recording_core_services.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/async/notify.h"
#include "corvane/endpoint/service.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/task_group.h"
#include "qel_core/fec/fec_encoder.h"

namespace test_support {

namespace asio = boost::asio;
using namespace qel_core::core;

std::vector<std::string> CallLog::names() const {
  std::vector<std::string> out;
  // A line with no blank is kept whole, so "peer.init_side" stays as it is.
  for (const auto& l : lines()) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

namespace {

int bit(bool b) { return b ? 1 : 0; }

// The Notify is never signalled, so the sender stays alive, and the status channel open, until
// this coroutine is destroyed with its group.
asio::awaitable<void> hold_until_aborted(
    std::optional<base::async::WatchSender<RegistrationStatus>> sender) {
  base::async::Notify never;
  co_await never.wait();
  sender.reset();
}

class Server final : public ServerPlugin {
 public:
  Server(std::shared_ptr<CallLog> log, std::shared_ptr<RegistrationScript> script,
         std::shared_ptr<Delivery> delivery,
         std::shared_ptr<std::vector<std::vector<uint8_t>>> sent)
      : log_(std::move(log)),
        script_(std::move(script)),
        delivery_(std::move(delivery)),
        sent_(std::move(sent)) {}
  void init_side(CoreContext& ctx) override {
    log_->add(fmt::format("server.init_side config={}", bit(ctx.config != nullptr)));
  }
  base::Result<void> create_records(StartState& s) override {
    log_->add(fmt::format("server.create_records servers={} server_group={} endpoint={}",
                          s.server_settings.size(), bit(s.server_group != nullptr),
                          bit(s.endpoint != nullptr)));
    return {};
  }
  // Every kind except Drop ends by parking the sender in s.group. Drop returns early, destroying
  // the sender at once. KeepPending publishes nothing.
  void spawn_registration(StartState& s) override {
    log_->add(fmt::format("server.spawn_registration config={} registration={}",
                          bit(s.ctx.config->get().has_value()), bit(s.registration.has_value())));
    auto sender = std::move(s.registration);
    // A moved-from optional stays engaged, so the reset is what leaves s.registration empty for
    // later steps.
    s.registration.reset();
    switch (script_->kind) {
      case RegistrationScript::Kind::Register:
        // The virtual net is set before Registered is published, so anyone woken by the status
        // already sees it.
        s.ctx.virtual_net->set(script_->net);
        sender->send(RegistrationStatus::registered());
        break;
      case RegistrationScript::Kind::RegisterOnly:
        sender->send(RegistrationStatus::registered());
        break;
      case RegistrationScript::Kind::Fail:
        sender->send(RegistrationStatus::failed(script_->text));
        break;
      case RegistrationScript::Kind::Drop:
        return;
      case RegistrationScript::Kind::KeepPending:
        break;
    }
    s.group->spawn(hold_until_aborted(std::move(sender)));
  }
  void clear_tables(CoreContext&) override { log_->add("server.clear_tables"); }
  // Keeps a copy of each packet's bytes in sent and reports the delivery as it is at call time;
  // the timeout is ignored.
  asio::awaitable<Delivery> send_to_online_servers(const CoreContext&,
                                                   const base::TransmissionBuffer& packet,
                                                   std::chrono::milliseconds) override {
    const auto bytes = packet.as_slice();
    sent_->emplace_back(bytes.begin(), bytes.end());
    co_return *delivery_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<RegistrationScript> script_;
  std::shared_ptr<Delivery> delivery_;
  std::shared_ptr<std::vector<std::vector<uint8_t>>> sent_;
};

// Reports no virtual net and accepts every packet without sending it anywhere.
class NullParitySender final : public qel_core::fec::ParitySender {
 public:
  std::optional<qel_core::protocol::VirtualNetInfo> virtual_net() const override {
    return std::nullopt;
  }
  asio::awaitable<base::Result<void>> seal_fec_and_send(qel_core::protocol::NetPacket) override {
    co_return base::Result<void>{};
  }
};

class DataPath final : public DataPathPlugin {
 public:
  explicit DataPath(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Result<void> make_send_context(StartState& s) override {
    log_->add(fmt::format("data.make_send_context endpoint={}", bit(s.endpoint != nullptr)));
    return {};
  }
  // A new parity sender is made on each call.
  std::shared_ptr<qel_core::fec::ParitySender> parity_sender(StartState& s) override {
    log_->add(fmt::format("data.parity_sender fec={}", bit(s.fec != nullptr)));
    return std::make_shared<NullParitySender>();
  }
  base::Result<void> make_inbound(StartState& s) override {
    log_->add(fmt::format("data.make_inbound device_tx={} internal_nat={}",
                          bit(s.device_tx.has_value()), bit(s.internal_nat != nullptr)));
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class Peer final : public PeerPlugin {
 public:
  explicit Peer(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void init_side(CoreContext&) override { log_->add("peer.init_side"); }
  base::Result<void> spawn_peer_tasks(StartState& s) override {
    log_->add(fmt::format("peer.spawn_peer_tasks endpoint={} local_endpoints={}",
                          bit(s.endpoint != nullptr), s.ctx.local_endpoints->get().size()));
    return {};
  }
  void spawn_gossip_tasks(StartState& s) override {
    log_->add(fmt::format("peer.spawn_gossip_tasks data_fec={}", bit(s.fec != nullptr)));
  }
  void spawn_tunnel_acceptor(StartState& s) override {
    log_->add(fmt::format("peer.spawn_tunnel_acceptor incoming={}", bit(s.endpoint != nullptr)));
  }
  void clear_tables(CoreContext&) override { log_->add("peer.clear_tables"); }

 private:
  std::shared_ptr<CallLog> log_;
};

class Nat final : public NatPlugin {
 public:
  explicit Nat(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  base::Result<void> spawn_nat_tasks(StartState& s) override {
    log_->add(fmt::format("nat.spawn_nat_tasks internal_nat={} nat_group={} fec={}",
                          bit(s.internal_nat != nullptr), bit(s.nat_group != nullptr),
                          bit(s.fec != nullptr)));
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class Tunnel final : public EnhancedTunnelPlugin {
 public:
  Tunnel(std::shared_ptr<CallLog> log, std::shared_ptr<std::optional<std::string>> failure,
         std::shared_ptr<std::atomic<bool>> blocks)
      : log_(std::move(log)), failure_(std::move(failure)), blocks_(std::move(blocks)) {}
  // The call is logged first. A set failure is checked before boot_blocks, so when both are set
  // the boot fails. A blocking boot never resumes by itself and ends only when its coroutine is
  // destroyed.
  asio::awaitable<base::Result<void>> boot(StartState& s) override {
    log_->add(fmt::format("tunnel.boot device_tx={} internal_nat={}", bit(s.device_tx.has_value()),
                          bit(s.internal_nat != nullptr)));
    if (*failure_) co_return base::fail(base::ErrorKind::Other, **failure_);
    if (*blocks_) {
      base::async::Notify never;
      co_await never.wait();
    }
    co_return base::Result<void>{};
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<std::optional<std::string>> failure_;
  std::shared_ptr<std::atomic<bool>> blocks_;
};

}  // namespace

// All five plug-ins write into the same CallLog, which gives a single order across them.
RecordingServices::RecordingServices() {
  services_.server = std::make_shared<Server>(log, registration, delivery, sent);
  services_.data_path = std::make_shared<DataPath>(log);
  services_.peer = std::make_shared<Peer>(log);
  services_.nat = std::make_shared<Nat>(log);
  services_.enhanced_tunnel = std::make_shared<Tunnel>(log, boot_failure, boot_blocks);
}

// Works on a copy, so the stored record is unchanged. Without the device, s.device keeps the
// default value services_ was built with.
CoreServices RecordingServices::services(bool with_device) const {
  CoreServices s = services_;
  if (with_device) s.device = device;
  return s;
}

}  // namespace test_support
