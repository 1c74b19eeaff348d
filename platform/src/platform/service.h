#pragma once
// Running as a service of the operating system's service manager. On Linux
// that is systemd (or anything speaking its notify protocol): the service is
// stopped by SIGTERM or SIGINT, and reports its state to $NOTIFY_SOCKET.

#include <string_view>
#include <vector>

namespace platform::service {

// The signals that end a run, as a console program and as a service.
std::vector<int> stop_signals();

// "READY=1": start-up is done and the service answers. Nothing happens when
// the process was not started with a notify socket.
void notify_ready();

// "STOPPING=1": the service is shutting down.
void notify_stopping();

// Whether this system needs the virtual-device driver library written beside
// the executable before devices can be made (Windows does; Linux has the
// driver in the kernel).
bool needs_driver_library();

}  // namespace platform::service
