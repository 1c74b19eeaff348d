#pragma once
// IPv4 address ranges over the configuration's networks: the networks this
// node announces (its exit networks seen through the subnet mappings) and the
// check that the mappings translate every region back to itself.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/context/subnet_mapping.h"

namespace qel_core::context {

// Half-open [start, end); 64 bits so that the end of the address space fits.
struct Ipv4Range {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Ipv4Range&) const = default;
};

// The range of a network, host bits cleared.
Ipv4Range range_of(const base::Ipv4Net& net);

// Sorted, disjoint and non-touching: overlapping and adjacent ranges merge.
std::vector<Ipv4Range> merge_ranges(std::vector<Ipv4Range> ranges);

// The fewest aligned CIDR blocks covering the range, in ascending order.
std::vector<base::Ipv4Net> range_to_cidrs(Ipv4Range range);

// The `output` networks with every part inside a mapping's actual network
// replaced by the matching part of its mapped network, merged and cut into
// aligned blocks.
std::vector<base::Ipv4Net> net_ranges(std::span<const base::Ipv4Net> output,
                                      std::span<const context::SubnetMapping> mappings);

// Proves that translating (forward: mapped to actual; reverse: actual to
// mapped) and translating back returns every boundary point of the source
// side. Fails with "subnet mappings are not a stable bijection near {} (maps
// to {}, round trip {})".
base::Result<void> check_subnet_mapping_bijection(std::span<const context::SubnetMapping> mappings,
                                                  bool forward);

}  // namespace qel_core::context
