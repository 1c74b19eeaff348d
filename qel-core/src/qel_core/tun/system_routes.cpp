#include "qel_core/tun/system_routes.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"

namespace qel_core::tun {

namespace {

const base::log::Logger& routes_log() {
  static const auto l = base::log::get("qel_core::system_subnet_routes");
  return l;
}

bool contains(const std::vector<context::InputRoute>& v, const context::InputRoute& r) {
  return std::find(v.begin(), v.end(), r) != v.end();
}

}  // namespace

platform::netlink::Ipv4Route SystemRoutes::system_route(const context::InputRoute& r) const {
  return {r.net.trunc(), r.target_ip, if_index_};
}

std::string SystemRoutes::text(const context::InputRoute& r) const {
  return fmt::format("{} via {} dev {}", r.net.trunc().to_string(), r.target_ip.to_string(),
                     if_index_);
}

void SystemRoutes::reconcile(const core::Routes& wanted) {
  std::lock_guard lock(mu_);
  // Deletions first, in recorded order. A route that is already gone (the
  // kernel took it with an address, or someone deleted it) counts as deleted.
  std::vector<context::InputRoute> keep;
  for (size_t i = 0; i < recorded_.size(); ++i) {
    const context::InputRoute& r = recorded_[i];
    if (contains(wanted, r) || contains(keep, r)) {
      if (!contains(keep, r)) keep.push_back(r);
      continue;
    }
    bool done_before = false;
    for (size_t j = 0; j < i; ++j) done_before |= recorded_[j] == r;
    if (done_before) continue;
    auto d = nl_.delete_route(system_route(r));
    if (d || d.error().is_os(ESRCH)) {
      SPDLOG_LOGGER_INFO(routes_log(), "delete route [{}] successful", text(r));
    } else {
      SPDLOG_LOGGER_WARN(routes_log(), "delete route [{}] error: {}", text(r), d.error());
      keep.push_back(r);
    }
  }
  recorded_ = std::move(keep);
  const bool readd = std::exchange(readd_, false);
  for (const context::InputRoute& r : wanted) {
    const bool recorded = contains(recorded_, r);
    if (recorded && !readd) continue;
    auto a = nl_.add_route(system_route(r));
    // An equal route that is there already is ours only when we added it
    // (an address change may have spared it); another program's route is
    // never recorded, so it is never deleted here.
    if (a || (recorded && a.error().is_os(EEXIST))) {
      if (!recorded) {
        recorded_.push_back(r);
        SPDLOG_LOGGER_INFO(routes_log(), "add route [{}] successful", text(r));
      }
    } else {
      SPDLOG_LOGGER_WARN(routes_log(), "add route [{}] error: {}", text(r), a.error());
      if (recorded) {
        // It is gone and could not be put back: no longer ours to delete,
        // and the next reconcile adds it again.
        recorded_.erase(std::remove(recorded_.begin(), recorded_.end(), r), recorded_.end());
      }
    }
  }
}

void SystemRoutes::cleanup() {
  std::lock_guard lock(mu_);
  auto routes = std::exchange(recorded_, {});
  for (const context::InputRoute& r : routes) {
    auto d = nl_.delete_route(system_route(r));
    if (!d && !d.error().is_os(ESRCH)) {
      SPDLOG_LOGGER_WARN(routes_log(), "cleanup route [{}] error: {}", text(r), d.error());
    }
  }
}

void SystemRoutes::address_changed() {
  std::lock_guard lock(mu_);
  readd_ = true;
}

std::vector<context::InputRoute> SystemRoutes::recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

}  // namespace qel_core::tun
