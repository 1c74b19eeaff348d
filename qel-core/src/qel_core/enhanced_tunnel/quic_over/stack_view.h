#pragma once
// The tunnel's stack as the outbound diversion sees it: its TCP table
// (both questions are answered by the one table of connections), whether it
// is closed, and its packet input.

#include <memory>

#include "qel_core/enhanced_tunnel/quic_over/outbound.h"

namespace netstack {
class Stack;
}

namespace qel_core::enhanced_tunnel::quic_over {

std::shared_ptr<IpStackView> make_stack_view(std::shared_ptr<netstack::Stack> stack);

}  // namespace qel_core::enhanced_tunnel::quic_over
