#pragma once
// The HTTP/1.1 server: accepts connections on a bound listener and answers
// each request with a Service. The HTTP library lives only in server.cpp.

#include <chrono>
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
};

class Server {
 public:
  using Timings = ServerTimings;

  // Binds a listener; the error is the operating system's, without context.
  static base::Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor ex,
                                                    const boost::asio::ip::tcp::endpoint& addr,
                                                    Service service, Timings timings = {});
  virtual ~Server() = default;

  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // Serves until stop(); then stops accepting, closes idle connections, lets
  // requests in progress finish, and returns once every connection is gone.
  virtual boost::asio::awaitable<base::Result<void>> run() = 0;
  // Thread-safe; may come before run().
  virtual void stop() = 0;
};

}  // namespace qel_web::http
