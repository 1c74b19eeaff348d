#pragma once
// Every interval of the server connections, shortened by tests.

#include <chrono>

namespace qel_core::tunnel_core::server {

struct ConnectionTimings {
  std::chrono::milliseconds heartbeat{5000};
  std::chrono::milliseconds silence_limit{20000};
  std::chrono::milliseconds sync_period{10000};
  std::chrono::milliseconds retry{5000};             // failed registration
  std::chrono::milliseconds network_changed{60000};  // answer failed the network check
  std::chrono::milliseconds reconnect_pause{1000};   // after a data loop ended
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds response_timeout{10000};
  std::chrono::milliseconds register_retry{5000};  // the registration task
};

}  // namespace qel_core::tunnel_core::server
