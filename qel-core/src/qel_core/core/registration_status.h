#pragma once
// The value of an instance's registration watch: the registration task owns
// the sending side and publishes its outcome; the device start waits on a
// receiver. A sender dropped without an outcome closes the watch.

#include <string>

namespace qel_core::core {

struct RegistrationStatus {
  enum class Kind { Pending, Registered, Failed };
  Kind kind = Kind::Pending;
  std::string text;  // the failure's text (Failed only)

  static RegistrationStatus pending() { return {}; }
  static RegistrationStatus registered() { return {Kind::Registered, {}}; }
  static RegistrationStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const RegistrationStatus&) const = default;
};

}  // namespace qel_core::core
