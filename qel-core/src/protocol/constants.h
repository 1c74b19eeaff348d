#pragma once
// Fixed values of the protocol that every node (and the test server) must
// share: labels mixed into key derivations, markers and tags. Changing any of
// them breaks interoperability with nodes that use the old value.

#include <string_view>

namespace qel_core::protocol {

}  // namespace qel_core::protocol
