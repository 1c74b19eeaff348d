/*
 * Checks host facts read from the system: the parsing of a machine id file, the host name against
 * gethostname, and the path of the running test program.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/exe_path.h"
#include "platform/host_name.h"
#include "platform/machine_id.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(MachineId, TrimmedFileContent) {
  // The process id in the name keeps parallel runs from sharing one file.
  auto path = fs::temp_directory_path() / ("qel-machine-id-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << "  0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(*read_machine_id(path), "0123456789abcdef0123456789abcdef");
  // Rejected in turn: a 0xff byte, whitespace only, the word uninitialized, and finally a missing
  // file.
  std::ofstream(path, std::ios::binary) << "ab\xff";
  EXPECT_FALSE(read_machine_id(path));
  std::ofstream(path, std::ios::binary) << " \n";
  EXPECT_FALSE(read_machine_id(path));
  std::ofstream(path, std::ios::binary) << "uninitialized\n";
  EXPECT_FALSE(read_machine_id(path));
  fs::remove(path);
  EXPECT_FALSE(read_machine_id(path));
}

TEST(HostName, MatchesGethostname) {
  char buf[256] = {};
  // One byte is held back so the name stays zero-terminated even if truncated.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(host_name(), std::string(buf));
}

TEST(ExePath, IsThisTestProgram) {
  auto p = exe_path();
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_TRUE(p->is_absolute());
  EXPECT_EQ(p->filename(), "test_platform");
}

}  // namespace
}  // namespace platform
