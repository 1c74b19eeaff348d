/*
 * Combines configured, server and peer routes into one list and passes it on. merge_routes drops
 * learned routes that overlap a configured one and keeps one route per net. RouteState recomputes
 * the list on each replacement and publishes it. route_watch_task relays the result, and RouteList
 * stores a sorted copy for lock-free reads.
 */
#include "qel_core/core/route_list.h"

#include <algorithm>
#include <tuple>

namespace qel_core::core {

namespace {

bool overlaps(const context::InputRoute& configured, const context::InputRoute& learned) {
  const auto c = configured.net.trunc();
  const auto l = learned.net.trunc();
  return c.contains(l.addr()) || l.contains(c.addr());
}

}  // namespace

Routes merge_routes(const Routes& input, const Routes& server, const Routes& peer) {
  Routes learned;
  learned.reserve(server.size() + peer.size());
  for (const auto* list : {&server, &peer}) {
    for (const auto& r : *list) {
      if (std::none_of(input.begin(), input.end(),
                       [&](const auto& in) { return overlaps(in, r); })) {
        learned.push_back(r);
      }
    }
  }
  if (learned.size() >= 2) {
    std::stable_sort(learned.begin(), learned.end(), [](const auto& a, const auto& b) {
      return std::tie(a.net, a.target_ip) < std::tie(b.net, b.target_ip);
    });
    // After the sort, routes with the same net sit next to each other and the first has the lowest
    // target_ip; unique keeps that one.
    learned.erase(std::unique(learned.begin(), learned.end(),
                              [](const auto& a, const auto& b) { return a.net == b.net; }),
                  learned.end());
  }
  Routes combined = input;
  combined.insert(combined.end(), learned.begin(), learned.end());
  // The sort is stable, so among equal prefix lengths the input routes stay ahead of the learned
  // ones and keep their order.
  std::stable_sort(combined.begin(), combined.end(), [](const auto& a, const auto& b) {
    return a.net.prefix_len() > b.net.prefix_len();
  });
  return combined;
}

Routes sort_route_list(Routes routes) {
  if (routes.size() >= 2) {
    std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
      if (a.net.prefix_len() != b.net.prefix_len()) return a.net.prefix_len() > b.net.prefix_len();
      return std::tie(a.net, a.target_ip) < std::tie(b.net, b.target_ip);
    });
  }
  // operator== compares whole routes, so only exact duplicates that the sort left adjacent are
  // removed. Equal nets with different target_ip values stay.
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  return routes;
}

RouteState::RouteState() : watch_(base::async::watch<Routes>({}).first) {}

void RouteState::set_input_routes(Routes routes) { replace(Which::Input, std::move(routes)); }
void RouteState::set_server_routes(Routes routes) { replace(Which::Server, std::move(routes)); }
void RouteState::set_peer_routes(Routes routes) { replace(Which::Peer, std::move(routes)); }

void RouteState::replace(Which which, Routes routes) {
  // Held across the send so that two replacements publish in the order they computed. mu_ is
  // released before the send, so combined() readers are not blocked by it.
  std::lock_guard order(publish_mu_);
  Routes copy;
  {
    std::lock_guard g(mu_);
    (which == Which::Input ? input_ : which == Which::Server ? server_ : peer_) = std::move(routes);
    combined_ = merge_routes(input_, server_, peer_);
    copy = combined_;
  }
  watch_.send_if_changed(std::move(copy));
}

Routes RouteState::combined() const {
  std::lock_guard g(mu_);
  return combined_;
}

Routes RouteState::learned() const {
  std::lock_guard g(mu_);
  Routes out = server_;
  out.insert(out.end(), peer_.begin(), peer_.end());
  return out;
}

boost::asio::awaitable<void> route_watch_task(base::async::WatchReceiver<Routes> source,
                                              base::async::WatchSender<Routes> destination) {
  auto shared = std::make_shared<base::async::WatchSender<Routes>>(std::move(destination));
  auto op = route_watch_task(std::move(source), std::move(shared));
  co_await std::move(op);
}

boost::asio::awaitable<void> route_watch_task(
    base::async::WatchReceiver<Routes> source,
    std::shared_ptr<base::async::WatchSender<Routes>> destination) {
  for (;;) {
    Routes current = source.borrow_and_update();
    // Checked on every round, so the task ends after the last reader goes even while the source
    // keeps changing.
    if (destination->receiver_count() == 0) co_return;
    destination->send_if_changed(std::move(current));
    // changed() yields false once the source's sender is gone.
    if (!co_await source.changed()) co_return;
  }
}

void RouteList::store(Routes routes) {
  list_.store(std::make_shared<const Routes>(sort_route_list(std::move(routes))));
}

}  // namespace qel_core::core
