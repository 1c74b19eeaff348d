#pragma once
// The service road: the process run by a service manager (`--service`).

#include "args.h"

namespace qel2 {

// Runs the start-up body until SIGTERM or SIGINT, reporting to the service
// manager; failures are logged, and the exit code is 0 unless the road could
// not be taken at all.
int run_service(const Args& args);

}  // namespace qel2
