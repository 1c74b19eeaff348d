#pragma once
// The plug-in seam of the instance start. `Core::start` builds the instance in
// a fixed order of named steps; at the steps that belong to another side it
// calls that side's plug-in, handing it the `StartState` (everything the start
// has made so far). A plug-in stores what it makes into its side of the
// CoreContext (server, peer) or into its own record (data path) and spawns its
// tasks into the groups of the StartState. An absent plug-in spawns nothing;
// the start logs one debug line and goes on.
//
// The plug-ins of this build are wired in one file above every side
// (qel_core/core_wiring.h, `wired_core_services`); tests pass their own record.
//
// Call order within one start (a failing call ends the start with its error):
//   server.init_side, peer.init_side            step 1  (handles of CoreContext)
//   server.create_records                       step 5  (records, tables, status)
//   peer.spawn_peer_tasks                       step 6  (after the endpoint is up)
//   data_path.make_send_context                 step 7
//   peer.spawn_gossip_tasks                     step 8
//   data_path.parity_sender                     step 9  (the FEC worker's target)
//   nat.spawn_nat_tasks                         step 10 (after the internal NAT)
//   enhanced_tunnel.boot                        step 12 (after the device channel, step 11)
//   data_path.make_inbound                      step 13 (sink, EnhancedInbound)
//   peer.spawn_tunnel_acceptor                  step 13
//   server.spawn_registration                   step 17 (always the last task)
// At the destruction of the CoreHandle: server.clear_tables, peer.clear_tables.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/snapshot.h"
#include "base/async/watch.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/registration_status.h"
#include "qel_core/core/runtime_settings.h"

namespace corvane::endpoint {
class EndpointService;
}
namespace qel_core {
class InstanceLog;
}
namespace qel_core::crypto {
class PacketCipher;
class SequenceCounter;
}  // namespace qel_core::crypto
namespace qel_core::fec {
class FecEncoder;
class ParitySender;
}  // namespace qel_core::fec
namespace qel_core::nat {
class InternalNat;
}
namespace qel_core::tunnel_core {
// The send context, the peer inbound context and the inbound sink (data path).
struct DataPath;
}  // namespace qel_core::tunnel_core
namespace qel_core::enhanced_tunnel {
class EnhancedInbound;
}
namespace qel_core::tun {
class DeviceDirect;
class InternalNatSink;
class OutboundHandler;
}  // namespace qel_core::tun
namespace qel_core::enhanced_tunnel::quic_over {
class QuicOverHandle;
}

namespace qel_core::core {

class TaskGroup;
class DeviceBackend;
struct CoreHandle;

// A packet on its way to the virtual device (the device channel's item).
using DevicePacket = base::TransmissionBuffer;
inline constexpr std::size_t kDeviceChannelCapacity = 1024;
// The device channel: what the network side hands to the device writer.
inline std::pair<base::async::Sender<DevicePacket>, base::async::Receiver<DevicePacket>>
make_device_channel() {
  return base::async::channel<DevicePacket>(kDeviceChannelCapacity);
}

// Something the instance opened: closed on its own strand. close() is called
// at most once and completes when every descriptor of the resource is closed.
class OwnedResource {
 public:
  virtual ~OwnedResource() = default;
  virtual boost::asio::awaitable<void> close() = 0;
};

// The local subnets this node serves (configuration key `output`), one
// object for every reader (inbound, the internal NAT); swapped as a whole.
using LocalSubnets = base::async::Snapshot<std::vector<base::Ipv4Net>>;

// The optional packet cipher and the counter that stamps packets without it.
struct CipherPair {
  std::shared_ptr<crypto::SequenceCounter> counter;    // shared, random start
  std::shared_ptr<const crypto::PacketCipher> cipher;  // null without a password
};

// Everything the start has made when a plug-in is called. Fields are filled
// in start order; a field not yet made at a step is null/empty there.
struct StartState {
  // Inputs.
  context::CoreConfig config;        // normalised by the checks
  std::shared_ptr<TaskGroup> group;  // the instance group
  std::shared_ptr<InstanceLog> log;

  // Step 1.
  CoreContext ctx;
  // Step 4.
  std::optional<uint32_t> outbound_index;
  std::optional<std::string> outbound_name;
  uint16_t mtu = 0;
  // Step 5.
  CipherPair cipher;
  SharedList<base::Ipv4Net> output_sorted;
  std::shared_ptr<LocalSubnets> local_subnets;  // holds output_sorted
  SharedList<context::SubnetMapping> mappings_sorted;
  SharedList<base::Ipv4Net> net_ranges;
  std::shared_ptr<RuntimeSettingsHandle> settings;
  std::shared_ptr<SharedLocalIdentity> identity;
  std::shared_ptr<const InstanceToken> instance_token;
  std::shared_ptr<base::log::FailureEpisodes> lookup_failures =
      std::make_shared<base::log::FailureEpisodes>();
  // One per configured server, in order (build_connect_config with the
  // handles above); the server plug-in makes its records from them.
  std::vector<context::ServerSettings> server_settings;
  std::optional<std::string> event_script;  // trimmed, absent when blank
  std::shared_ptr<TaskGroup> server_group;
  // Step 6: the peer endpoint (sockets, listeners, pool, new-tunnel queue),
  // owned by the start's resource list and later by the CoreHandle.
  corvane::endpoint::EndpointService* endpoint = nullptr;
  // Step 7 (data path).
  std::shared_ptr<tunnel_core::DataPath> data;
  // Step 9.
  std::shared_ptr<fec::FecEncoder> fec;
  // Step 10.
  std::shared_ptr<TaskGroup> nat_group;
  std::shared_ptr<nat::InternalNat> internal_nat;
  // The internal NAT as the inbound path hands it packets (the NAT plug-in
  // sets it; without it inbound NAT packets are dropped).
  std::shared_ptr<tun::InternalNatSink> nat_sink;
  // Step 11: in tun and tap mode the sending end of the device channel (the
  // receiving end waits in the CoreHandle for the device start).
  std::optional<base::async::Sender<DevicePacket>> device_tx;
  // Step 13 (tun mode): where the device's write loop offers the device to
  // the receive threads, which the inbound sink writes through.
  std::shared_ptr<tun::DeviceDirect> device_direct;
  // Steps 12/13.
  std::shared_ptr<enhanced_tunnel::quic_over::QuicOverHandle> quic_over;
  std::shared_ptr<enhanced_tunnel::EnhancedInbound> main_inbound;
  std::shared_ptr<enhanced_tunnel::EnhancedInbound> device_inbound;
  // The device read loop's handler (data path, step 13).
  std::shared_ptr<tun::OutboundHandler> device_outbound;
  // Step 16: the registration task publishes its outcome here.
  std::optional<base::async::WatchSender<RegistrationStatus>> registration;

  // Hands something a plug-in opened to the instance: from then on it is
  // closed with the instance (CoreHandle::shutdown, or a failed start), in
  // reverse order of handing over, after what was opened later.
  void own(std::unique_ptr<OwnedResource> resource) {
    if (owner) owner(std::move(resource));
  }
  // Set by the start; a state without one (a test's) drops what it is given.
  std::function<void(std::unique_ptr<OwnedResource>)> owner;
};

// What a server-list change did: (server id, text form) of each server
// whose connection was stopped, and of each that got a new one.
struct ServerListMoves {
  std::vector<std::pair<uint32_t, std::string>> stopped;
  std::vector<std::pair<uint32_t, std::string>> started;
};

// Server connections: records, status table, registration, fast re-registration.
class ServerPlugin {
 public:
  virtual ~ServerPlugin() = default;
  // Step 1: makes the server side of the context (empty tables).
  virtual void init_side(CoreContext& ctx) = 0;
  // Step 5: the records of every server (StartState::server_settings), the
  // relay and server state tables, the status table rebuilt. The server
  // group exists already.
  virtual base::Result<void> create_records(StartState& s) = 0;
  // Step 17: spawns the registration task into the instance group; it takes
  // StartState::registration.
  virtual void spawn_registration(StartState& s) = 0;
  // The CoreHandle went: empties the server status table.
  virtual void clear_tables(CoreContext& ctx) = 0;
  // Moves the running instance to the servers of `running` (its `server`
  // list): connections of servers no longer listed are stopped, new ones
  // started, kept ones left alone. None without a server side.
  virtual boost::asio::awaitable<std::optional<ServerListMoves>> change_servers(
      const CoreContext& ctx, const context::CoreConfig& running) {
    (void)ctx;
    (void)running;
    co_return std::nullopt;
  }

  struct Delivery {
    std::size_t connected = 0;  // servers online
    std::size_t reached = 0;    // of those, whose queue took the packet
  };
  // Puts a copy of `packet` (with the deadline now + `deadline`) into the
  // send queue of every online server, in index order, waiting for room;
  // logs its own warnings for missing or closed queues.
  virtual boost::asio::awaitable<Delivery> send_to_online_servers(
      const CoreContext& ctx, const base::TransmissionBuffer& packet,
      std::chrono::milliseconds deadline) = 0;
};

// The forwarding data path.
class DataPathPlugin {
 public:
  virtual ~DataPathPlugin() = default;
  // Step 7: network-code hash, peer-to-peer and send contexts (StartState::data).
  virtual base::Result<void> make_send_context(StartState& s) = 0;
  // Step 9: where the FEC worker sends its parity packets; it lives as long
  // as the returned pointer.
  virtual std::shared_ptr<fec::ParitySender> parity_sender(StartState& s) = 0;
  // Steps 11 and 13: the inbound sink (the device channel in tun/tap mode,
  // the internal NAT in mode no), the main and device-side EnhancedInbound
  // and the device read loop's outbound handler.
  virtual base::Result<void> make_inbound(StartState& s) = 0;
};

// Peer-to-peer tasks.
class PeerPlugin {
 public:
  virtual ~PeerPlugin() = default;
  virtual void init_side(CoreContext& ctx) = 0;
  // Step 6, after the endpoint is up: punch context, P2pSender, tasks 3-9.
  virtual base::Result<void> spawn_peer_tasks(StartState& s) = 0;
  // Step 8: node announcement and gossip punch.
  virtual void spawn_gossip_tasks(StartState& s) = 0;
  // Step 13: the tunnel acceptor (takes the endpoint's new-tunnel queue).
  virtual void spawn_tunnel_acceptor(StartState& s) = 0;
  // The CoreHandle went: route table, peer maps, path counters emptied.
  virtual void clear_tables(CoreContext& ctx) = 0;
};

// The tasks of the internal NAT (ICMP, TCP accept, UDP, UDP expiry, stack
// receive), spawned into StartState::nat_group.
class NatPlugin {
 public:
  virtual ~NatPlugin() = default;
  virtual base::Result<void> spawn_nat_tasks(StartState& s) = 0;
};

// The enhanced tunnel's boot (its own tasks and the port mappings).
class EnhancedTunnelPlugin {
 public:
  virtual ~EnhancedTunnelPlugin() = default;
  // Step 12: fills StartState::quic_over; its failure fails the start.
  virtual boost::asio::awaitable<base::Result<void>> boot(StartState& s) = 0;
  // Step 13, once the inbound path exists: what of the tunnel writes into
  // the device or reads from it.
  virtual void attach_device(StartState&) {}
};

struct CoreServices {
  std::shared_ptr<ServerPlugin> server;
  std::shared_ptr<DataPathPlugin> data_path;
  std::shared_ptr<PeerPlugin> peer;
  std::shared_ptr<NatPlugin> nat;
  std::shared_ptr<EnhancedTunnelPlugin> enhanced_tunnel;
  std::shared_ptr<DeviceBackend> device;
};

}  // namespace qel_core::core
