#pragma once
// The opening side of the enhanced tunnel: finds the node that serves a
// destination address, keeps at most one QUIC connection per node in a cache
// shared by every caller, connects when there is none, and opens the stream.
//
// One connect per node at a time: concurrent callers for a node without a
// connection wait for the one that connects and share its connection; when
// it fails, the next waiter makes its own attempt. A cached connection whose
// stream open fails is dropped from the cache (only if it is still the same
// entry) and the open is tried once more on a fresh one. Connections are
// used only once the handshake is confirmed, so both certificates passed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/once_cell.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "quic/driver.h"

namespace qel_core::enhanced_tunnel::quic_over {

using ConnectionCell = base::async::OnceCell<std::shared_ptr<quic::Session>>;

class QuicConnectionCache {
 public:
  // The node's cell, a new empty one when there is none.
  std::shared_ptr<ConnectionCell> cell(base::Ipv4 node);
  // Removes the node's entry if it is still `cell`.
  void remove_if_same(base::Ipv4 node, const std::shared_ptr<ConnectionCell>& cell);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<ConnectionCell>> cells_;
};

class QuicClient final : public StreamOpener {
 public:
  QuicClient(std::shared_ptr<core::VirtualNetSlot> net, std::shared_ptr<core::RouteList> routes,
             std::shared_ptr<quic::Driver> endpoint);

  boost::asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_bi(
      base::Ipv4 destination) override;
  boost::asio::awaitable<base::Result<quic::SendStream>> open_uni(base::Ipv4 destination) override;

  // The node that serves `destination`: itself inside the own network, else
  // the node that advertises a subnet holding it.
  base::Result<base::Ipv4> node_for(base::Ipv4 destination) const;

  const QuicConnectionCache& cache() const { return cache_; }
  const std::shared_ptr<quic::Driver>& endpoint() const { return endpoint_; }

 private:
  boost::asio::awaitable<base::Result<std::shared_ptr<quic::Session>>> connection(
      base::Ipv4 node, const std::shared_ptr<ConnectionCell>& cell);
  template <class Open>
  boost::asio::awaitable<base::Result<typename Open::Value>> open(base::Ipv4 destination);

  std::shared_ptr<core::VirtualNetSlot> net_;
  std::shared_ptr<core::RouteList> routes_;
  std::shared_ptr<quic::Driver> endpoint_;
  QuicConnectionCache cache_;
};

}  // namespace qel_core::enhanced_tunnel::quic_over
