// Every command-line tool names itself and the project's version.
#include <gmock/gmock.h>

#include <regex>
#include <string>

#include "tests/support/Command.h"

namespace {

// Runs each tool's binary with --version and checks that it exits with status 0 and prints one
// line made of its own name and a three-part number.
class Version : public ::testing::TestWithParam<const char *> {};

TEST_P(Version, IsPrintedWithTheToolsName) {
  const std::string tool = GetParam();
  const test::CommandResult run =
      test::RunCommand(std::string(FERNCLIFF_BINARY_DIR) + "/bin/" + tool + " --version 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  // regex_match has to cover the whole output, so a stray warning on stderr, merged in by 2>&1,
  // fails too.
  EXPECT_TRUE(std::regex_match(run.output, std::regex(tool + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Tools, Version,
                         ::testing::Values("ferncliff-sim", "ferncliff-verify", "ferncliff-fv",
                                           "ferncliff-qemu", "ferncliff-secureboot"),
                         [](const auto &info) {
                           std::string name = info.param;
                           // Test names may not hold dashes: "ferncliff-sim" becomes "sim".
                           name.erase(0, name.find('-') + 1);
                           return name;
                         });

}  // namespace
