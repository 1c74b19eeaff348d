#include "netstack/reassembler.h"

#include <algorithm>
#include <cstring>

namespace netstack {

namespace {
// Book-keeping charged per fragment and per datagram on top of the bytes.
constexpr size_t kFragmentOverhead = sizeof(void*) * 8;
constexpr size_t kEntryOverhead = 256;
}  // namespace

Reassembler::Reassembler(Limits limits, StackStats& stats) : limits_(limits), stats_(stats) {}

void Reassembler::remove(Map::iterator it) {
  memory_ -= it->second.charged;
  by_age_.erase(it->second.seq);
  entries_.erase(it);
}

std::optional<Datagram> Reassembler::add(const Ipv4Header& h, base::TransmissionBuffer buf,
                                         size_t payload_offset, time_point now) {
  expire(now);
  StackStats::bump(stats_.rx_fragments);
  const size_t off = h.fragment_offset;
  const size_t len = h.payload_len();
  const size_t end = off + len;
  // Every fragment but the last carries a multiple of 8 bytes.
  if (h.more_fragments && (len == 0 || len % 8 != 0)) {
    StackStats::bump(stats_.frag_bad);
    return std::nullopt;
  }
  const Key key{h.src.value(), h.dst.value(), h.id, h.proto};
  auto it = entries_.find(key);
  if (h.header_len + end > kMaxIpv4PacketLen) {
    StackStats::bump(stats_.frag_too_big);
    if (it != entries_.end()) remove(it);
    return std::nullopt;
  }
  if (it == entries_.end()) {
    Entry e;
    e.deadline = now + limits_.timeout;
    e.seq = next_seq_++;
    e.charged = kEntryOverhead;
    memory_ += kEntryOverhead;
    by_age_.emplace(e.seq, key);
    it = entries_.emplace(key, std::move(e)).first;
  }
  Entry& e = it->second;

  // The last fragment fixes the length; nothing may lie beyond it.
  bool bad = false;
  if (!h.more_fragments) {
    if (e.total && *e.total != end) bad = true;
    if (!e.fragments.empty() && e.fragments.back().offset + e.fragments.back().length > end) {
      bad = true;
    }
  } else if (e.total && end > *e.total) {
    bad = true;
  }
  if (bad) {
    StackStats::bump(stats_.frag_bad);
    remove(it);
    return std::nullopt;
  }

  // Place by offset; any intersection with a fragment that is not an exact
  // repeat drops the datagram.
  auto pos = std::lower_bound(e.fragments.begin(), e.fragments.end(), off,
                              [](const Fragment& f, size_t o) { return f.offset < o; });
  auto intersects = [&](const Fragment& f) { return off < f.offset + f.length && f.offset < end; };
  auto same = [&](const Fragment& f) { return f.offset == off && f.length == len; };
  bool duplicate = false;
  bool overlap = false;
  if (pos != e.fragments.end() && intersects(*pos)) (same(*pos) ? duplicate : overlap) = true;
  if (pos != e.fragments.begin() && intersects(*std::prev(pos))) overlap = true;
  if (!duplicate && !overlap && len == 0 && pos != e.fragments.end() && pos->offset == off) {
    // An empty last fragment at the start of a present fragment adds nothing new.
    duplicate = pos->length == 0;
  }
  if (overlap) {
    StackStats::bump(stats_.frag_overlaps);
    remove(it);
    return std::nullopt;
  }
  if (duplicate) {
    StackStats::bump(stats_.frag_duplicates);
    return std::nullopt;
  }

  // Stay under the memory bound: drop the oldest other datagrams first.
  const size_t charge = buf.capacity() + kFragmentOverhead;
  while (memory_ + charge > limits_.memory && !by_age_.empty()) {
    auto oldest = entries_.find(by_age_.begin()->second);
    if (oldest == it) {
      if (by_age_.size() == 1) break;
      oldest = entries_.find(std::next(by_age_.begin())->second);
    }
    StackStats::bump(stats_.frag_evicted);
    remove(oldest);
  }
  if (memory_ + charge > limits_.memory) {
    StackStats::bump(stats_.frag_evicted);
    remove(it);
    return std::nullopt;
  }

  e.fragments.insert(pos, Fragment{off, len, std::move(buf), payload_offset});
  e.charged += charge;
  memory_ += charge;
  e.received += len;
  if (!h.more_fragments) e.total = end;
  if (!e.total || e.received != *e.total) return std::nullopt;

  // No overlaps and every byte counted once: the payload is complete.
  Datagram d = assemble(key, e);
  remove(it);
  StackStats::bump(stats_.rx_reassembled);
  return d;
}

Datagram Reassembler::assemble(const Key& key, Entry& e) {
  Datagram d;
  d.src = base::Ipv4(key.src);
  d.dst = base::Ipv4(key.dst);
  d.proto = key.proto;
  // Every byte is written: the fragments cover the payload without gaps.
  d.buf = base::TransmissionBuffer::for_overwrite(*e.total, 0, *e.total);
  uint8_t* out = d.buf.as_mut_slice().data();
  for (auto& f : e.fragments) {
    if (f.length) std::memcpy(out + f.offset, f.buf.as_slice().data() + f.data_offset, f.length);
  }
  return d;
}

size_t Reassembler::expire(time_point now) {
  size_t n = 0;
  while (!by_age_.empty()) {
    auto it = entries_.find(by_age_.begin()->second);
    if (it->second.deadline > now) break;
    remove(it);
    ++n;
  }
  if (n) StackStats::bump(stats_.frag_timeouts, n);
  return n;
}

std::optional<Reassembler::time_point> Reassembler::next_deadline() const {
  if (by_age_.empty()) return std::nullopt;
  return entries_.find(by_age_.begin()->second)->second.deadline;
}

}  // namespace netstack
