#pragma once
// A join link for the tests that only parse one.

#include <string_view>

namespace qel_web_test {

// Names tcp://127.0.0.1:443; nothing connects to it.
inline constexpr std::string_view kJoinLink =
    "qel2://join/2/"
    "eyJ2IjoyLCJzZXJ2ZXIiOiJ0Y3A6Ly8xMjcuMC4wLjE6NDQzIiwiY2VydF9tb2RlIjoic3RhbmRhcmQiLCJqb2luX2lk"
    "Ijoiam9pbiIsImNyZWRlbnRpYWxfa2V5IjoiQndjSEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIQndjSEJ3"
    "YyJ9";

}  // namespace qel_web_test
