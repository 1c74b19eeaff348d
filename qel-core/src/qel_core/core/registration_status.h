#pragma once
// The value of an instance's registration watch: the registration task owns
// the sending side and publishes its outcome; the device start waits on a
// receiver. A sender dropped without an outcome closes the watch.

#include <string>

namespace qel_core::core {

struct RegistrationStatus {
  enum class Kind { Pending, Registered, Failed };
  Kind kind = Kind::Pending;
  // Failed: the failure. Pending: the last failed attempt (empty before the
  // first), so that a start that gives up can say what kept it waiting.
  std::string text;

  static RegistrationStatus pending() { return {}; }
  static RegistrationStatus retrying(std::string last_failure) {
    return {Kind::Pending, std::move(last_failure)};
  }
  static RegistrationStatus registered() { return {Kind::Registered, {}}; }
  static RegistrationStatus failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  bool operator==(const RegistrationStatus&) const = default;
};

}  // namespace qel_core::core
