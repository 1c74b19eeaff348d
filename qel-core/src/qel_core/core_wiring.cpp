// Each side that is built adds its line here.
#include "qel_core/core_wiring.h"

#include "qel_core/enhanced_tunnel/data_path.h"
#include "qel_core/enhanced_tunnel/quic_over/plugin.h"
#include "qel_core/port_mapping/start_port_mappings.h"
#include "qel_core/tun/device_backend_linux.h"
#include "qel_core/tunnel_core/nat_plugin.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/server/plugin.h"

namespace qel_core {

core::CoreServices wired_core_services() {
  // Uses a default-constructed MappingTimings, so the port mappings run with their normal pauses
  // and idle limit.
  return wired_core_services(port_mapping::MappingTimings{});
}

core::CoreServices wired_core_services(const port_mapping::MappingTimings& mapping_timings) {
  core::CoreServices s;
  s.server = tunnel_core::server::make_server_plugin();
  s.data_path = enhanced_tunnel::make_data_path_plugin();
  s.peer = tunnel_core::p2p::make_peer_plugin();
  s.nat = tunnel_core::make_nat_plugin();
  // The callback given here starts the configured port mappings over the stream opener it is
  // handed. It spawns them into the instance's task group with the captured timings and passes a
  // failure to bind back as its own error.
  s.enhanced_tunnel = enhanced_tunnel::quic_over::make_enhanced_tunnel_plugin(
      nullptr, {},
      [mapping_timings](
          core::StartState& st,
          std::shared_ptr<enhanced_tunnel::quic_over::StreamOpener> opener) -> base::Result<void> {
        auto bound = port_mapping::start_port_mappings(
            st, st.config.port_mapping, std::move(opener), st.group, mapping_timings);
        if (!bound) return base::fail(std::move(bound.error()));
        return {};
      });
  // The device backend in this record is always the Linux one.
  s.device = std::make_shared<tun::LinuxDeviceBackend>();
  return s;
}

}  // namespace qel_core
