#pragma once
// The guards that hand one start of an instance from task to task. Each is
// move-only and armed until dropped; its drop applies its rule to the record
// of its generation (a record of another generation is left alone). An
// aborted task unwinds its frame, so its guard always runs.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "qel_web/instances/instance_registry.h"

namespace qel_web {

namespace detail {

template <void (InstanceRegistry::*Release)(const std::string&, uint64_t)>
class RecordGuard {
 public:
  RecordGuard(std::shared_ptr<InstanceRegistry> registry, std::string file_name,
              uint64_t generation)
      : registry_(std::move(registry)), file_name_(std::move(file_name)), generation_(generation) {}
  RecordGuard(RecordGuard&& o) noexcept
      : registry_(std::move(o.registry_)),
        file_name_(std::move(o.file_name_)),
        generation_(o.generation_),
        armed_(std::exchange(o.armed_, false)) {}
  RecordGuard& operator=(RecordGuard&&) = delete;
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  ~RecordGuard() { release(); }

  uint64_t generation() const { return generation_; }

  // Applies the rule now (once).
  void release() {
    if (std::exchange(armed_, false)) ((*registry_).*Release)(file_name_, generation_);
  }

 private:
  std::shared_ptr<InstanceRegistry> registry_;
  std::string file_name_;
  uint64_t generation_;
  bool armed_ = true;
};

}  // namespace detail

// A start that ends before running returns its starting record to stopped
// with the instance log line "启动中断".
using StartGuard = detail::RecordGuard<&InstanceRegistry::release_start>;
// The end of a run: run slot emptied, record stopped and, when nothing holds
// on to it, removed.
using RunGuard = detail::RecordGuard<&InstanceRegistry::release_run>;

}  // namespace qel_web
