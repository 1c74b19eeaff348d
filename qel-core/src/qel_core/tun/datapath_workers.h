#pragma once
// How many device workers (and TUN queues) an instance runs.

#include <cstddef>

namespace qel_core::tun {

// QEL_DATAPATH_WORKERS when set to a number (benchmarks set it; 0 keeps
// the one coroutine read loop of old, for comparison); otherwise the cores
// this process may run on, at most kMaxDatapathWorkers.
std::size_t datapath_workers();

// The kernel spreads flows over TUN queues by hash; a client carries few
// flows, so beyond four queues the spread gains nothing while each queue
// costs a thread and its buffers.
inline constexpr std::size_t kMaxDatapathWorkers = 4;

// The queues a TUN device opens: QEL_DATAPATH_WORKERS when set (at least
// one), else one. Every queue must have a worker reading it, and only a
// handler with a batch stage gets workers (the coroutine loop reads queue 0
// alone), so more queues are opened only where asked for.
std::size_t tun_queues_wanted();

// Whether a TUN device asks the kernel for its offloads (segmentation and
// checksums): on unless QEL_TUN_OFFLOAD is "0", which tests and benchmarks
// use to run the plain path. Nothing on the wire depends on it.
bool tun_offload_wanted();

}  // namespace qel_core::tun
