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

  // Wraps every route added so far: each method handler and each path's
  // answer for a method it does not serve (405).
  Router& layer(const Layer& layer);
  // Takes over the routes of `other` (a path in both keeps this router's
  // methods and gains the others).
  Router& merge(Router other);
  // Answers every request whose path names no route.
  Router& fallback(Service handler);

  // The router as one service.
  Service into_service() &&;

 private:
  struct PathRoutes {
    std::map<std::string, Service, std::less<>> by_method;
    Service not_allowed;  // set when the path gets its first route
  };
  std::map<std::string, PathRoutes, std::less<>> paths_;
  Service fallback_;
};

// 404 "404 Not Found" in plain text.
Response not_found();

}  // namespace qel_web::http
