// The plug-ins of this build, wired in one place: each side that is built
// adds its line here.
#include "qel_core/core/core_services.h"

namespace qel_core::core {

CoreServices wired_core_services() {
  CoreServices s;
  return s;
}

}  // namespace qel_core::core
