/*
 * Swaps the device offered to direct writers; the exclusive lock waits until every shared-lock
 * batch hold ends.
 */
#include "qel_core/tun/device_direct.h"

namespace qel_core::tun {

void DeviceDirect::attach(std::shared_ptr<platform::tun::TunDevice> tun) {
  std::unique_lock lock(mu_);
  tun_ = std::move(tun);
}

void DeviceDirect::detach(const platform::tun::TunDevice* tun) {
  // Outlives the lock, so the detached device is released only after mu_ is unlocked.
  std::shared_ptr<platform::tun::TunDevice> gone;
  {
    std::unique_lock lock(mu_);
    if (tun_.get() != tun) return;
    gone = std::move(tun_);
  }
}

}  // namespace qel_core::tun
