#pragma once
// Subnet mapping: a network the other nodes see (mapped) stands for a real
// network of the same size behind this node (actual).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

struct SubnetMapping {
  base::Ipv4Net mapped;  // as written (host bits kept)
  base::Ipv4Net actual;  // as written, same prefix length

  // "mapped_cidr,actual_cidr"; pieces are trimmed.
  static base::Result<SubnetMapping> parse(std::string_view text);
  std::string to_string() const;

  // Mapped side to actual side: the first mapping in list order whose mapped
  // network holds the address; the offset within the network is kept.
  static std::optional<base::Ipv4> forward(std::span<const SubnetMapping> list, base::Ipv4 addr);
  // Actual side to mapped side: the mapping with the longest prefix whose
  // actual network holds the address (the later one on a tie).
  static std::optional<base::Ipv4> reverse(std::span<const SubnetMapping> list, base::Ipv4 addr);

  bool operator==(const SubnetMapping&) const = default;
};

}  // namespace qel_core::context
