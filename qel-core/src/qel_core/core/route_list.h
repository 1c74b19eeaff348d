#pragma once
// Routes to other nodes' subnets.
//
// RouteState holds the configured input routes, the routes learned from the
// servers and those advertised by peers, merges them into one combined list
// and publishes it on its route watch whenever it changed. route_watch_task
// relays the combined list to the web layer. RouteList is the sorted list the
// forwarding code reads without a lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/snapshot.h"
#include "base/async/watch.h"
#include "qel_core/context/input_route.h"

namespace qel_core::core {

using Routes = std::vector<context::InputRoute>;

// The combined list: server then peer routes, without those overlapping a
// configured input route, sorted by (net, target_ip) with one route per net
// (the lowest target_ip); then input routes followed by these, stably sorted
// by prefix length, longest first.
Routes merge_routes(const Routes& input, const Routes& server, const Routes& peer);

// Sorted by prefix length (longest first), then address, then target_ip;
// exact duplicates removed.
Routes sort_route_list(Routes routes);

class RouteState {
 public:
  RouteState();

  // Each replaces one list, recomputes the combined list and publishes it on
  // the route watch if it differs from what the watch holds.
  void set_input_routes(Routes routes);
  void set_server_routes(Routes routes);
  void set_peer_routes(Routes routes);

  Routes combined() const;
  // The learned lists as stored: the servers' routes, then the peers'.
  Routes learned() const;
  // A receiver of the route watch (it has seen the current list).
  base::async::WatchReceiver<Routes> subscribe() const { return watch_.subscribe(); }
  uint64_t watch_version() const { return watch_.version(); }

 private:
  enum class Which { Input, Server, Peer };
  void replace(Which which, Routes routes);

  mutable std::mutex mu_;  // over the four lists, never held while publishing
  Routes input_, server_, peer_, combined_;
  // Keeps publications in the order of the replacements, so the watch always
  // ends with the newest combined list.
  std::mutex publish_mu_;
  base::async::WatchSender<Routes> watch_;
};

// Relays the route watch (`source`) to the web layer's route source
// (`destination`) while anybody reads the destination: each change is
// published there only when it differs from what it holds. Ends when the
// destination has no receiver left or the source's sender is gone.
boost::asio::awaitable<void> route_watch_task(base::async::WatchReceiver<Routes> source,
                                              base::async::WatchSender<Routes> destination);
// The same with a destination the caller keeps (the web layer's route source
// outlives each instance start).
boost::asio::awaitable<void> route_watch_task(
    base::async::WatchReceiver<Routes> source,
    std::shared_ptr<base::async::WatchSender<Routes>> destination);

class RouteList {
 public:
  std::shared_ptr<const Routes> load() const { return list_.load(); }
  // Sorts and de-duplicates `routes` (sort_route_list) and publishes them.
  void store(Routes routes);

 private:
  base::async::Snapshot<Routes> list_;
};

}  // namespace qel_core::core
