// Routing and layers: every route of a router is wrapped by its layers,
// whatever the order in which routes and layers were added.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_web/http/router.h"

namespace {

namespace http = qel_web::http;

http::Service answer(std::string body) {
  return [body = std::move(body)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, body);
  };
}

// A layer that appends its name to the response body.
http::Layer mark(std::string name) {
  return [name = std::move(name)](http::Service inner) -> http::Service {
    return [name, inner = std::move(inner)](
               http::Request& req) -> boost::asio::awaitable<http::Response> {
      auto r = co_await inner(req);
      r.body += "+" + name;
      co_return r;
    };
  };
}

http::Response call(const http::Service& s, std::string method, std::string target) {
  boost::asio::io_context ctx;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto fut = boost::asio::co_spawn(
      ctx, [&]() { return s(req); }, boost::asio::use_future);
  ctx.run();
  return fut.get();
}

TEST(Router, LayersWrapRoutesAddedBeforeAndAfterThem) {
  http::Router r;
  r.get("/before", answer("before"));
  r.layer(mark("A"));
  r.get("/after", answer("after"));
  r.post("/before", answer("posted"));
  r.layer(mark("B"));
  r.get("/last", answer("last"));
  auto s = std::move(r).into_service();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/before", 200, "before+A+B"},
      {"GET", "/after", 200, "after+A+B"},
      {"POST", "/before", 200, "posted+A+B"},
      {"GET", "/last?x=1", 200, "last+A+B"},
      {"HEAD", "/last", 200, "last+A+B"},
      // The 405 answer of a path is wrapped too, whenever the path came.
      {"PUT", "/before", 405, "+A+B"},
      {"PUT", "/last", 405, "+A+B"},
      // The fallback is no route: no layers.
      {"GET", "/nowhere", 404, "404 Not Found"},
  };
  for (const auto& c : cases) {
    auto res = call(s, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  auto allow = call(s, "DELETE", "/before");
  ASSERT_NE(allow.header("allow"), nullptr);
  EXPECT_EQ(*allow.header("allow"), "GET,HEAD,POST");
}

TEST(Router, MergedRoutesKeepTheirOwnLayersAndGainTheTargets) {
  http::Router api;
  api.get("/api/a", answer("a"));
  api.layer(mark("auth"));
  api.get("/api/b", answer("b"));  // after the layer: still wrapped
  api.get("/shared", answer("api-shared"));

  http::Router app;
  app.get("/free", answer("free"));
  app.get("/shared", answer("app-shared"));
  app.merge(std::move(api));
  app.layer(mark("log"));
  app.fallback(answer("fallback"));
  auto s = std::move(app).into_service();

  const std::pair<const char*, const char*> cases[] = {
      {"/api/a", "a+auth+log"},      {"/api/b", "b+auth+log"},
      {"/free", "free+log"},          // the merged router's layer stays with its routes
      {"/shared", "app-shared+log"},  // this router's method wins
      {"/other", "fallback"},
  };
  for (const auto& [target, body] : cases) {
    auto res = call(s, "GET", target);
    EXPECT_EQ(res.body, body) << target;
  }
  auto na = call(s, "POST", "/api/b");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "+auth+log");
}

}  // namespace
