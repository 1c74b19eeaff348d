/*
 * Three loggers, each created once on its first call through a function-local static; boot_log
 * uses the same name as boot.cpp's private logger.
 */
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"

namespace qel_core::enhanced_tunnel::quic_over {

const base::log::Logger& server_log() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::quic_over::quic_server");
  return log;
}

const base::log::Logger& client_log() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::quic_over::quic_client");
  return log;
}

const base::log::Logger& boot_log() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::quic_over::boot");
  return log;
}

}  // namespace qel_core::enhanced_tunnel::quic_over
