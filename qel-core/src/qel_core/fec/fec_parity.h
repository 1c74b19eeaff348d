#pragma once
// The parity packets of a closed group: its shards zero-padded to the
// longest, coded by the group's Reed-Solomon code straight into the payload
// fields of the parity packets.

#include <cstddef>

#include <boost/container/static_vector.hpp>

#include "base/error.h"
#include "qel_core/fec/fec_grouper.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::fec {

// Parity count of a group of `n` data packets: max(1, ceil(0.2 n)).
size_t parity_count(size_t n);

// A group of up to 10 packets has at most 2 parity packets.
inline constexpr size_t kMaxParityPackets = 2;
using ParityPackets = boost::container::static_vector<protocol::NetPacket, kMaxParityPackets>;

// The parity FEC packets of a closed group (TTL 15, from the group's source to
// its destination), each with `tag_reserve` spare bytes. Pads the batch's
// shards in place. Nothing for an empty batch or one whose shards are all
// empty.
base::Result<ParityPackets> build_parity_packets(FecBatch& batch, size_t tag_reserve);

}  // namespace qel_core::fec
