#pragma once
// How many device workers (and TUN queues) an instance runs.

#include <cstddef>

namespace qel_core::tun {

// QEL_DATAPATH_WORKERS when set to a number (benchmarks set it; 0 keeps
// the coroutine read loop on one queue, for comparison); otherwise the cores
// this process may run on, at most kMaxDatapathWorkers.
std::size_t datapath_workers();

// The kernel spreads flows over TUN queues by hash; a client carries few
// flows, so beyond four queues the spread gains nothing while each queue
// costs a thread and its buffers.
inline constexpr std::size_t kMaxDatapathWorkers = 4;

// The queues a TUN or TAP device opens: as many as there are device workers
// (QEL_DATAPATH_WORKERS when set, at least one). Every queue is read: by its
// worker where the handler has a batch stage, else by a coroutine loop of
// its own.
std::size_t tun_queues_wanted();

// Whether a TUN device asks the kernel for its offloads (segmentation and
// checksums): on unless QEL_TUN_OFFLOAD is "0", which tests and benchmarks
// use to run the plain path. Nothing on the wire depends on it.
bool tun_offload_wanted();

}  // namespace qel_core::tun
