/*
 * Collects handlers per path and method, queues middleware layers, and applies them through
 * wrapped_paths at merge and into_service. into_service freezes the routes into a shared table.
 * The returned service looks each request up by exact path, then by method. HEAD is served by GET,
 * and other methods are answered 405 with an allow header.
 */
#include "qel_web/http/router.h"

#include <memory>
#include <unordered_map>

namespace qel_web::http {
namespace {

Service method_not_allowed(std::string allow) {
  return [allow = std::move(allow)](Request&) -> boost::asio::awaitable<Response> {
    Response r;
    r.status = 405;
    r.set_header("allow", allow);
    co_return r;
  };
}

std::string allow_list(const std::map<std::string, Service, std::less<>>& by_method) {
  std::string allow;
  for (const auto& [m, _] : by_method) {
    if (!allow.empty()) allow += ",";
    allow += m;
    // The map yields methods in name order, and HEAD follows GET unless it is routed itself: GET
    // and POST give "GET,HEAD,POST".
    if (m == "GET" && !by_method.contains("HEAD")) allow += ",HEAD";
  }
  return allow;
}

}  // namespace

Response not_found() { return Response::text(404, "404 Not Found"); }

Router& Router::route(std::string method, std::string path, Service handler) {
  // A second route for the same path and method replaces the first.
  paths_[std::move(path)].by_method[std::move(method)] = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

std::map<std::string, Router::PathRoutes, std::less<>> Router::wrapped_paths() && {
  auto paths = std::move(paths_);
  paths_.clear();
  for (auto& [_, p] : paths) {
    for (auto& [__, h] : p.by_method)
      for (const auto& l : layers_) h = l(std::move(h));
    p.not_allowed_layers.insert(p.not_allowed_layers.end(), layers_.begin(), layers_.end());
  }
  // Cleared so that a later call does not wrap these handlers again.
  layers_.clear();
  return paths;
}

Router& Router::merge(Router other) {
  auto fallback = std::move(other.fallback_);
  for (auto& [path, p] : std::move(other).wrapped_paths()) {
    auto& mine = paths_[path];
    if (mine.by_method.empty()) {
      mine = std::move(p);
      continue;
    }
    // When this router already serves the path, its handler wins for a shared method, and the
    // merged path's not_allowed_layers are dropped.
    for (auto& [m, h] : p.by_method) mine.by_method.try_emplace(m, std::move(h));
  }
  // The other router's fallback is used only when this one has none.
  if (!fallback_) fallback_ = std::move(fallback);
  return *this;
}

Router& Router::fallback(Service handler) {
  fallback_ = std::move(handler);
  return *this;
}

Service Router::into_service() && {
  struct Route {
    std::map<std::string, Service, std::less<>> by_method;
    Service not_allowed;
  };
  struct Table {
    std::unordered_map<std::string, Route> paths;
    Service fallback;
  };
  auto table = std::make_shared<Table>();
  table->fallback = std::move(fallback_);
  for (auto& [path, p] : std::move(*this).wrapped_paths()) {
    Route r;
    r.not_allowed = method_not_allowed(allow_list(p.by_method));
    // The source router's layers come first and this router's last, so this router's wrap
    // outermost, as on the handlers.
    for (const auto& l : p.not_allowed_layers) r.not_allowed = l(std::move(r.not_allowed));
    r.by_method = std::move(p.by_method);
    table->paths.emplace(path, std::move(r));
  }
  return [table](Request& req) -> boost::asio::awaitable<Response> {
    // Matched exactly and undecoded: "/api/version/" does not reach "/api/version".
    auto it = table->paths.find(std::string(req.path()));
    if (it == table->paths.end()) {
      if (table->fallback) co_return co_await table->fallback(req);
      co_return not_found();
    }
    const auto& by_method = it->second.by_method;
    auto h = by_method.find(req.method);
    // HEAD falls back to GET only when no HEAD handler was routed.
    if (h == by_method.end() && req.method == "HEAD") h = by_method.find("GET");
    if (h != by_method.end()) co_return co_await h->second(req);
    co_return co_await it->second.not_allowed(req);
  };
}

}  // namespace qel_web::http
