/*
 * Sends each stream open to the node that serves the destination, through a QuicConnectionCache
 * that keeps one OnceCell per node so concurrent callers share one connect. The open template
 * takes its stream kind from the OpenBi or OpenUni policy, each of which supplies the value type
 * and the session call. After a stream-open failure, it drops that cell and tries once more on a
 * new connection.
 */
#include "qel_core/enhanced_tunnel/quic_over/quic_client.h"

#include "qel_core/context/subnet_lookup.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

// The name every node presents; identity is the certificate fingerprint.
constexpr std::string_view kServerName = "localhost";

struct OpenBi {
  using Value = std::pair<quic::SendStream, quic::RecvStream>;
  static boost::asio::awaitable<base::Result<Value>> open(quic::Session& s) {
    return s.open_bidi();
  }
};

struct OpenUni {
  using Value = quic::SendStream;
  static boost::asio::awaitable<base::Result<Value>> open(quic::Session& s) { return s.open_uni(); }
};

boost::asio::awaitable<base::Result<std::shared_ptr<quic::Session>>> connect_node(
    std::shared_ptr<quic::Driver> endpoint, base::Ipv4 node) {
  // Every node is dialed under the same server name, and an error gets "connect failed" as
  // context.
  auto made = co_await endpoint->connect(quic_address(node), kServerName);
  if (!made) co_return base::fail(std::move(made.error()).context("connect failed"));
  co_return std::move(*made);
}

}  // namespace

std::shared_ptr<ConnectionCell> QuicConnectionCache::cell(base::Ipv4 node) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer that is filled at once, so cell never returns null. The
  // map gains one entry per node asked for.
  auto& c = cells_[node.value()];
  if (!c) c = std::make_shared<ConnectionCell>();
  return c;
}

void QuicConnectionCache::remove_if_same(base::Ipv4 node,
                                         const std::shared_ptr<ConnectionCell>& cell) {
  std::lock_guard lock(mu_);
  auto it = cells_.find(node.value());
  // Comparing pointers leaves alone a cell that another caller has already replaced with a new
  // one.
  if (it != cells_.end() && it->second == cell) cells_.erase(it);
}

size_t QuicConnectionCache::size() const {
  std::lock_guard lock(mu_);
  return cells_.size();
}

QuicClient::QuicClient(std::shared_ptr<core::VirtualNetSlot> net,
                       std::shared_ptr<core::RouteList> routes,
                       std::shared_ptr<quic::Driver> endpoint)
    : net_(std::move(net)), routes_(std::move(routes)), endpoint_(std::move(endpoint)) {}

base::Result<base::Ipv4> QuicClient::node_for(base::Ipv4 destination) const {
  const auto net = net_ ? net_->get() : std::nullopt;
  if (!net) return base::fail(base::ErrorKind::Other, "no network found");
  const uint32_t mask = base::prefix_mask(net->prefix_len);
  if ((destination.value() & mask) == (net->ip.value() & mask)) return destination;
  if (routes_) {
    if (auto list = routes_->load()) {
      if (auto node = context::node_for_subnet(*list, destination)) return *node;
    }
  }
  return base::failf(base::ErrorKind::Other, "invalid route found:{}", destination);
}

boost::asio::awaitable<base::Result<std::shared_ptr<quic::Session>>> QuicClient::connection(
    base::Ipv4 node, const std::shared_ptr<ConnectionCell>& cell) {
  // The connect is a plain coroutine with its own parameters, named before
  // the co_await: g++ 12 mishandles a capturing coroutine lambda there.
  auto connect = [endpoint = endpoint_, node] { return connect_node(endpoint, node); };
  // The connect runs only while the cell is empty; other callers wait for it. A failure leaves the
  // cell empty for the next attempt.
  auto op = cell->get_or_try_init(std::move(connect));
  co_return co_await std::move(op);
}

template <class Open>
boost::asio::awaitable<base::Result<typename Open::Value>> QuicClient::open(
    base::Ipv4 destination) {
  auto node = node_for(destination);
  if (!node) co_return base::fail(std::move(node.error()));
  // A connect failure returns at once. When the stream open fails, the cell is removed, so attempt
  // 2 gets a new empty cell and a new connection; a second open failure returns its error.
  for (int attempt = 1;; ++attempt) {
    auto cell = cache_.cell(*node);
    auto session = co_await connection(*node, cell);
    if (!session) co_return base::fail(std::move(session.error()));
    auto stream = co_await Open::open(**session);
    if (stream) co_return std::move(*stream);
    cache_.remove_if_same(*node, cell);
    if (attempt == 2) co_return base::fail(std::move(stream.error()));
  }
}

boost::asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>>
QuicClient::open_bi(base::Ipv4 destination) {
  return open<OpenBi>(destination);
}

boost::asio::awaitable<base::Result<quic::SendStream>> QuicClient::open_uni(
    base::Ipv4 destination) {
  return open<OpenUni>(destination);
}

}  // namespace qel_core::enhanced_tunnel::quic_over
