#pragma once
// The receive hook of the endpoint pool: the owner of the pool installs a
// sink, and each main UDP socket's receive thread offers it every batch it
// reads, on that thread, before anything goes to a tunnel's queue; a TCP
// connection's read task offers it the frames of each read likewise, on the
// executor thread it runs on. What the sink takes it handles to completion
// there (no queue, no other thread); what it leaves goes to the tunnel as
// before, in arrival order.
//
// The library knows nothing of what the datagrams carry: the sink decides by
// the route key and the bytes. It runs on several threads at once (one per
// main socket, and the executor's), must not block, and must not call back
// into the pool's close or `set_datagram_sink`.

#include <span>

#include "corvane/endpoint/route_key.h"
#include "corvane/endpoint/tunnel.h"

namespace corvane::endpoint {

struct ReceivedDatagram {
  RouteKey key;     // the tunnel's: protocol, local address, the sender
  Payload payload;  // head and tail room as for every received datagram
  bool taken = false;
};

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One batch of one socket, in arrival order. For each item it handles, the
  // sink moves the payload out and sets `taken`.
  virtual void on_batch(std::span<ReceivedDatagram> batch) = 0;
};

}  // namespace corvane::endpoint
