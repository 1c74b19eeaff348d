#pragma once
// Routing by exact path and method, route-wide layers, merge and a fallback
// for every path no route names.
//
//   http::Router api;
//   api.get("/api/version", handle_version);
//   api.post("/api/start", with_json<FileReq>(handle_start));

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_web/http/message.h"

namespace qel_web::http {

// One request in, one response out. Handlers, middleware and whole routers
// all have this shape.
using Service = std::function<boost::asio::awaitable<Response>(Request&)>;
// Wraps a service in another (middleware).
using Layer = std::function<Service(Service)>;

class Router {
 public:
  // A GET route answers HEAD too (the server leaves the body out).
  Router& get(std::string path, Service handler) {
    return route("GET", std::move(path), std::move(handler));
  }
  Router& post(std::string path, Service handler) {
    return route("POST", std::move(path), std::move(handler));
  }
  Router& put(std::string path, Service handler) {
    return route("PUT", std::move(path), std::move(handler));
  }
  Router& del(std::string path, Service handler) {
    return route("DELETE", std::move(path), std::move(handler));
  }
  Router& route(std::string method, std::string path, Service handler);

  // Wraps every route of this router, those added later included: each
  // method handler and each path's answer for a method it does not serve
  // (405). A later layer wraps the earlier ones.
  Router& layer(Layer layer);
  // Takes over the routes of `other`, each wrapped in the layers of `other`
  // (and, like every route here, in this router's). A path in both keeps this
  // router's methods and gains the others.
  Router& merge(Router other);
  // Answers every request whose path names no route.
  Router& fallback(Service handler);

  // The router as one service.
  Service into_service() &&;

 private:
  struct PathRoutes {
    std::map<std::string, Service, std::less<>> by_method;
    // Layers the 405 answer gets beyond this router's: those of the router
    // the path came from by merge.
    std::vector<Layer> not_allowed_layers;
  };
  // Applies this router's layers; the router is empty afterwards.
  std::map<std::string, PathRoutes, std::less<>> wrapped_paths() &&;

  std::map<std::string, PathRoutes, std::less<>> paths_;
  std::vector<Layer> layers_;  // applied at into_service() and merge()
  Service fallback_;
};

// 404 "404 Not Found" in plain text.
Response not_found();

}  // namespace qel_web::http
