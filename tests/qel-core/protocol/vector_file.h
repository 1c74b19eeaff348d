/*
 * Parses the golden codec vector files into VectorCase records. Each bracketed line starts a case,
 * and the key = value lines after it fill that case's field map. Accessors report a missing key or
 * bad hex as a test failure and then return an empty or fallback value, so the test carries on.
 */
#pragma once
// Reader of the golden vector files in tests/data/codec:
//
//   # comment
//   [case name]
//   field = hex or decimal text
//
// Test-only; a malformed file fails the test that reads it.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/bytes.h"

namespace qel_test {

struct VectorCase {
  std::string name;
  std::map<std::string, std::string> fields;

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  // A missing key returns a reference to a static empty string, which stays valid after the call.
  const std::string& text(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) {
      ADD_FAILURE() << "vector " << name << " lacks " << key;
      static const std::string empty;
      return empty;
    }
    return it->second;
  }
  std::vector<uint8_t> bytes(const std::string& key) const {
    auto b = test_support::from_hex(text(key));
    if (!b) ADD_FAILURE() << "vector " << name << ": " << key << " is not hex";
    return b.value_or(std::vector<uint8_t>{});
  }
  // std::stoull throws on text that is not a number, including the empty string returned for a
  // missing key.
  uint64_t number(const std::string& key) const { return std::stoull(text(key)); }
};

inline std::vector<VectorCase> read_vectors(const std::string& file) {
  const std::string path = std::string(QEL_TEST_DATA_DIR) + "/codec/" + file;
  std::ifstream in(path);
  std::vector<VectorCase> cases;
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return cases;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Empty lines were already skipped, so front and back are safe to read here.
    if (line.front() == '[' && line.back() == ']') {
      cases.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    // The line is split at the first " = ", so a value may itself contain " = ".
    const auto eq = line.find(" = ");
    if (eq == std::string::npos || cases.empty()) {
      ADD_FAILURE() << path << ": bad line: " << line;
      continue;
    }
    // A repeated key in one case overwrites the earlier value.
    cases.back().fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (cases.empty()) ADD_FAILURE() << path << " holds no vectors";
  return cases;
}

}  // namespace qel_test
