/*
 * Reports readiness and shutdown to the service manager through sd_notify and names the signals
 * that stop the service.
 */
#include "platform/service.h"

#include <csignal>
#include <cstring>

#include <systemd/sd-daemon.h>

#include "base/log.h"

namespace platform::service {
namespace {

void notify(const char* state) {
  static const auto log = base::log::get("platform::service");
  // Negative results carry a negated errno and are only logged; NOTIFY_SOCKET stays set for later
  // notifications.
  int rc = sd_notify(0, state);
  if (rc < 0)
    SPDLOG_LOGGER_WARN(log, "service manager notification {} failed: {}", state,
                       std::strerror(-rc));
}

}  // namespace

std::vector<int> stop_signals() { return {SIGTERM, SIGINT}; }

void notify_ready() { notify("READY=1"); }

void notify_stopping() { notify("STOPPING=1"); }

bool needs_driver_library() { return false; }

}  // namespace platform::service
