#include "qel_core/context/ip_ranges.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

namespace qel_core::context {

namespace {

std::optional<uint64_t> translate(std::span<const SubnetMapping> list, uint64_t addr,
                                  bool forward) {
  auto ip = base::Ipv4(uint32_t(addr));
  auto r = forward ? SubnetMapping::forward(list, ip) : SubnetMapping::reverse(list, ip);
  if (!r) return std::nullopt;
  return uint64_t(r->value());
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string option_text(std::optional<uint64_t> a) {
  if (!a) return "None";
  return fmt::format("Some({})", base::Ipv4(uint32_t(*a)));
}

}  // namespace

Ipv4Range range_of(const base::Ipv4Net& net) {
  return {net.network().value(), uint64_t(net.broadcast().value()) + 1};
}

std::vector<Ipv4Range> merge_ranges(std::vector<Ipv4Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Ipv4Range& a, const Ipv4Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Ipv4Range> out;
  for (const auto& r : ranges) {
    if (out.empty() || r.start > out.back().end) {
      out.push_back(r);
    } else {
      out.back().end = std::max(out.back().end, r.end);
    }
  }
  return out;
}

std::vector<base::Ipv4Net> range_to_cidrs(Ipv4Range range) {
  std::vector<base::Ipv4Net> out;
  uint64_t s = range.start;
  while (s < range.end) {
    unsigned align = s == 0 ? 32 : unsigned(std::countr_zero(s));
    unsigned fit = unsigned(std::bit_width(range.end - s)) - 1;  // largest k with 2^k <= size
    unsigned k = std::min({align, fit, 32u});
    out.emplace_back(base::Ipv4(uint32_t(s)), uint8_t(32 - k));
    s += uint64_t(1) << k;
  }
  return out;
}

std::vector<base::Ipv4Net> net_ranges(std::span<const base::Ipv4Net> output,
                                      std::span<const SubnetMapping> mappings) {
  std::vector<Ipv4Range> ranges;
  for (const auto& n : output) ranges.push_back(range_of(n));
  ranges = merge_ranges(std::move(ranges));

  std::vector<Ipv4Range> collected;
  std::vector<uint64_t> points;
  for (const auto& [s, e] : ranges) {
    points.assign({s, e});
    for (const auto& m : mappings) {
      auto [ms, me] = range_of(m.actual);
      if (e > ms && s < me) {
        points.push_back(std::max(s, ms));
        points.push_back(std::min(e, me));
      }
    }
    sort_unique(points);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      uint64_t p = points[i], q = points[i + 1];
      if (auto t = translate(mappings, p, false)) {
        collected.push_back({*t, *t + (q - p)});
      } else {
        collected.push_back({p, q});
      }
    }
  }

  std::vector<base::Ipv4Net> out;
  for (const auto& r : merge_ranges(std::move(collected))) {
    auto blocks = range_to_cidrs(r);
    out.insert(out.end(), blocks.begin(), blocks.end());
  }
  return out;
}

base::Result<void> check_subnet_mapping_bijection(std::span<const SubnetMapping> mappings,
                                                  bool forward) {
  auto source = [&](const SubnetMapping& m) { return forward ? m.mapped : m.actual; };
  auto target = [&](const SubnetMapping& m) { return forward ? m.actual : m.mapped; };

  std::vector<uint64_t> bounds;
  for (const auto& m : mappings) {
    auto r = range_of(source(m));
    bounds.push_back(r.start);
    bounds.push_back(r.end);
  }
  sort_unique(bounds);

  std::vector<uint64_t> points;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    uint64_t b0 = bounds[i], b1 = bounds[i + 1];
    auto y = translate(mappings, b0, forward);
    if (!y) continue;
    int64_t d = int64_t(*y) - int64_t(b0);
    int64_t image_end = int64_t(b1) + d;
    points.assign({b0, b1});
    for (const auto& m : mappings) {
      auto r = range_of(target(m));
      for (uint64_t v : {r.start, r.end}) {
        if (int64_t(*y) < int64_t(v) && int64_t(v) < image_end)
          points.push_back(uint64_t(int64_t(v) - d));
      }
    }
    sort_unique(points);
    for (size_t k = 0; k + 1 < points.size(); ++k) {
      uint64_t p = points[k];
      auto m = translate(mappings, p, forward);
      std::optional<uint64_t> r;
      if (m) r = translate(mappings, *m, !forward);
      if (!m || !r || *r != p) {
        return base::failf(base::ErrorKind::InvalidInput,
                           "subnet mappings are not a stable bijection near {} (maps to {}, round "
                           "trip {})",
                           base::Ipv4(uint32_t(p)), option_text(m), option_text(r));
      }
    }
  }
  return {};
}

}  // namespace qel_core::context
