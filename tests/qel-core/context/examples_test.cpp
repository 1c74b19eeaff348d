// The example configurations under examples/ (named in the README) load and
// pass every check a start makes before the core runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel_core/context/core_config.h"
#include "qel_core/context/start_config.h"
#include "qel_core/core/config_checks.h"

namespace {

namespace fs = std::filesystem;
using qel_core::context::DeviceMode;
using qel_core::context::StartConfig;

// The examples directory is found two levels above the test data directory given by the build.
const fs::path kExamples = fs::path(QEL_TEST_DATA_DIR) / ".." / ".." / "examples";

// Binary mode passes the file text to the parser byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The expected server count, device mode, and whether a fixed ip is set for one example file.
struct Expect {
  std::string file;
  std::size_t servers;
  DeviceMode mode;
  bool fixed_ip;
};

// The .toml files on disk must match the table exactly, so adding an example without a row, or
// listing one that is gone, fails the test. Each file then goes through the typed parse, validate,
// the unknown-key scan of the raw tree, conversion, and check_core_config.
TEST(Examples, EachLoadsAndPassesTheStartChecks) {
  const Expect expected[] = {
      {"one-server-tls.toml", 1, DeviceMode::Tun, false},
      {"two-servers-subnet.toml", 2, DeviceMode::Tun, true},
      {"no-device.toml", 1, DeviceMode::No, false},
  };
  std::vector<std::string> present;
  for (const auto& e : fs::directory_iterator(kExamples))
    if (e.path().extension() == ".toml") present.push_back(e.path().filename().string());
  std::sort(present.begin(), present.end());
  std::vector<std::string> listed;
  for (const auto& e : expected) listed.push_back(e.file);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(present, listed) << "every example is checked here";

  for (const auto& e : expected) {
    SCOPED_TRACE(e.file);
    const auto text = slurp(kExamples / e.file);
    auto config = StartConfig::from_toml_str(text);
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_TRUE(config->validate()) << config->validate().error().full();
    EXPECT_EQ(config->server.size(), e.servers);
    EXPECT_EQ(config->device_mode, e.mode);
    EXPECT_EQ(config->ip.has_value(), e.fixed_ip);
    EXPECT_TRUE(config->cert_mode.has_value()) << "examples check the server certificate";
    EXPECT_TRUE(config->password.has_value());

    auto doc = qel_core::context::parse_toml_tree(text);
    ASSERT_TRUE(doc);
    // Any key name that unknown_keys does not recognise makes this comparison fail and shows up in
    // its output.
    EXPECT_EQ(qel_core::context::unknown_keys(*doc), std::vector<std::string>{});

    auto core = qel_core::context::into_core_config(*config);
    ASSERT_TRUE(core) << core.error().full();
    auto checked = qel_core::core::check_core_config(*core);
    EXPECT_TRUE(checked) << checked.error().full();
  }
}

}  // namespace
