#pragma once
// The virtual addresses the p2p tests give their own node and its peers.

#include "base/ipv4.h"

namespace p2p_test {

inline constexpr base::Ipv4 kOwn(10, 0, 0, 1);
inline constexpr base::Ipv4 kPeer(10, 0, 0, 2);
inline constexpr base::Ipv4 kOther(10, 0, 0, 3);

}  // namespace p2p_test
