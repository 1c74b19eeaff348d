#pragma once
// The HTTP/1.1 server: accepts connections on a bound listener and answers
// each request with a Service. The HTTP library lives only in server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "qel_web/http/router.h"

namespace qel_web::http {

struct ServerTimings {
  // From waiting for a request (also on an idle kept-alive connection)
  // until its header and body are in; a slower or idle client is closed.
  std::chrono::milliseconds request_read{30000};
  // Writing one response.
  std::chrono::milliseconds response_write{30000};
  // After a response that ends the connection: how long unread request
  // bytes are drained so that the client sees the whole answer.
  std::chrono::milliseconds linger{2000};
  // After stop(): how long requests in progress (from the first byte of
  // their head: a head or a body still arriving, a handler at work, an
  // answer being written) may go on. A service manager gives the whole stop
  // a bound, and a client must not be able to hold the process beyond it.
  std::chrono::milliseconds stop_grace{2500};
  // Once the grace is over: how long the ended requests' tasks get to unwind
  // before run() returns without them (a handler inside a call that cannot
  // be cancelled, such as a name look-up, is left to the end of the process).
  // With stop_grace, the 3 s of the stop's bound that the server takes (the
  // blocking pool's bound follows, base/async/blocking.h).
  std::chrono::milliseconds stop_unwind{500};
};

// Bounds of what one client may make the server hold. They follow from the
// process's own resources, not from the user.
struct ServerLimits {
  // Open connections. At the cap a new connection takes the place of the
  // oldest one that has not sent a complete request head yet (counted,
  // logged once per episode); when there is none it is closed at once (and
  // counted), so descriptor exhaustion cannot take the listener down. The
  // default leaves most of a raised descriptor limit to the rest of the
  // process while being far beyond what a browser or a script opens.
  std::size_t max_connections = 512;
  // A request's header, request line included (431 past it).
  std::size_t header_bytes = 16 * 1024;
  // What the read buffer may hold beyond a header: chunk-size lines, chunk
  // extensions and trailers must fit in it (400 past it).
  std::size_t framing_bytes = 4 * 1024;
};

class Server {
 public:
  using Timings = ServerTimings;
  using Limits = ServerLimits;

  // Binds a listener; the error is the operating system's, without context.
  static base::Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor ex,
                                                    const boost::asio::ip::tcp::endpoint& addr,
                                                    Service service, Timings timings = {},
                                                    Limits limits = {});
  virtual ~Server() = default;

  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Serves until stop(); then stops accepting and closes the connections
  // that wait for a request (no byte of one in). Requests in progress get
  // Timings::stop_grace to finish, and each connection ends after its
  // answer; after the grace their handlers are cancelled (Asio terminal
  // cancellation: a blocking call sees its stop token, a connect or a wait
  // ends) and their connections closed. Returns once every connection is
  // gone, or stop_unwind after that cut.
  virtual boost::asio::awaitable<base::Result<void>> run() = 0;
  // Thread-safe, idempotent; may come before run().
  virtual void stop() = 0;
  // A second stop request: stop(), the grace ends at once, and run()
  // returns once the connections are cut, without waiting for their
  // handlers to unwind. Thread-safe.
  virtual void stop_now() = 0;
  // Connections closed at once because max_connections were open.
  virtual std::uint64_t refused_connections() const = 0;
  // Connections without a complete request head closed to make room for a
  // new one at the cap.
  virtual std::uint64_t evicted_connections() const = 0;
};

}  // namespace qel_web::http
