#pragma once
// Join links for the tests that only parse one or save it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/bytes.h"

namespace qel_web_test {

// Names tcp://127.0.0.1:443; nothing connects to it.
inline constexpr std::string_view kJoinLink =
    "qel2://join/2/"
    "eyJ2IjoyLCJzZXJ2ZXIiOiJ0Y3A6Ly8xMjcuMC4wLjE6NDQzIiwiY2VydF9tb2RlIjoic3RhbmRhcmQiLCJqb2luX2lk"
    "Ijoiam9pbiIsImNyZWRlbnRpYWxfa2V5IjoiQndjSEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIQndjSEJ3"
    "YyJ9";

// A join link naming a plain TLS-over-TCP server at 127.0.0.1:port; links
// of two join ids differ.
inline std::string join_link_to(uint16_t port, std::string_view join_id = "join") {
  const auto json =
      nlohmann::json{{"v", 2},
                     {"server", "tcp://127.0.0.1:" + std::to_string(port)},
                     {"cert_mode", "standard"},
                     {"join_id", join_id},
                     {"credential_key", "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc"}}
          .dump();
  return "qel2://join/2/" + test_support::base64url_encode(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

}  // namespace qel_web_test
