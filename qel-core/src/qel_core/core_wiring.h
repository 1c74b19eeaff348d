#pragma once
// The plug-ins of this build joined into one record. The only file that sees
// every side at once, so it sits above all of them; callers that want the
// full node (the web layer, the test node) take their record from here, tests
// of one side pass their own.

#include "qel_core/core/core_services.h"

namespace qel_core {

core::CoreServices wired_core_services();

}  // namespace qel_core
