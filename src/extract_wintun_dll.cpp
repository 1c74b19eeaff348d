/*
 * Asks the platform layer whether this system needs the driver library and, when it does not, logs
 * that at debug level and writes nothing.
 */
#include "extract_wintun_dll.h"

#include "base/log.h"
#include "platform/service.h"

namespace qel2 {

void extract_wintun_dll() {
  static const auto log = base::log::get("qel2_web::extract_wintun_dll");
  if (!platform::service::needs_driver_library()) {
    SPDLOG_LOGGER_DEBUG(log, "wintun.dll is not needed on this system; nothing written");
    return;
  }
}

}  // namespace qel2
