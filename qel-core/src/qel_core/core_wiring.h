#pragma once
// The plug-ins of this build joined into one record. The only file that sees
// every side at once, so it sits above all of them; callers that want the
// full node (the web layer, the test node) take their record from here, tests
// of one side pass their own.

#include "qel_core/core/core_services.h"

namespace qel_core {

namespace port_mapping {
struct MappingTimings;
}

core::CoreServices wired_core_services();
// The same with the port mappings' pauses and idle limit given (tests
// shorten them).
core::CoreServices wired_core_services(const port_mapping::MappingTimings& mapping_timings);

}  // namespace qel_core
