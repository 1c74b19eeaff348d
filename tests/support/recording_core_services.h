#pragma once
// Plug-ins for the instance start that record when they are called and what
// the start had made by then, with a registration stand-in whose outcome the
// test chooses.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel_core/core/core_services.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "support/recording_device.h"

namespace test_support {

class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The call names only (each line up to its first blank).
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the registration stand-in does when the start spawns it.
struct RegistrationScript {
  enum class Kind {
    Register,      // fills virtual_net with `net`, publishes Registered
    RegisterOnly,  // publishes Registered without a record
    Fail,          // publishes Failed(text)
    Drop,          // drops the sender at once
    KeepPending,   // holds the sender in a task until the group goes
  };
  Kind kind = Kind::Register;
  qel_core::protocol::VirtualNetInfo net =
      qel_core::protocol::VirtualNetInfo::make(*base::Ipv4::parse("10.26.0.5"), 24);
  std::string text;
};

// Every plug-in of the start, recording into one CallLog.
struct RecordingServices {
  RecordingServices();

  // The record the start is given (all plug-ins present; `device` optional).
  qel_core::core::CoreServices services(bool with_device = true) const;

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RegistrationScript> registration = std::make_shared<RegistrationScript>();
  // What send_to_online_servers reports, and the packets it was given.
  std::shared_ptr<qel_core::core::ServerPlugin::Delivery> delivery =
      std::make_shared<qel_core::core::ServerPlugin::Delivery>();
  std::shared_ptr<std::vector<std::vector<uint8_t>>> sent =
      std::make_shared<std::vector<std::vector<uint8_t>>>();
  // The boot fails with this text when set.
  std::shared_ptr<std::optional<std::string>> boot_failure =
      std::make_shared<std::optional<std::string>>();
  // The boot waits until it is cancelled (after logging its call) when set.
  std::shared_ptr<std::atomic<bool>> boot_blocks = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingDeviceBackend> device = std::make_shared<RecordingDeviceBackend>();

 private:
  qel_core::core::CoreServices services_;
};

}  // namespace test_support
