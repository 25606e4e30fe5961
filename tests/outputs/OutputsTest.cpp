// The shared output set on every kind of target a user's path may name:
// what gets written, what is refused and when, and what is left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tools/outputs/Outputs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 200ms;  // the named pipes' wait in these cases

enum class Outcome {
  kWritten,
  kArgument,  // refused by Add as a mistake in the options
  kRefused,   // refused by Add: the place cannot be written
  kFailed,    // WriteAll failed
};

struct TargetCase {
  const char *name;
  // Lays what the folder holds before the output is added.
  std::function<void(const fs::path &)> lay;
  const char *path;  // relative to the folder, except an empty one
  Outcome outcome;
  const char *message;  // a regular expression the error must match
  // What the folder holds afterwards (the bytes written are "new").
  std::function<void(const fs::path &)> check = nullptr;
  // A program that reads the named pipe "pipe" while the set is written.
  bool reader = false;
};

void PrintTo(const TargetCase &c, std::ostream *out) { *out << c.name; }

void Link(const fs::path &dir, const char *name, const char *target) {
  fs::create_symlink(target, dir / name);
}

void Pipe(const fs::path &dir) { ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0); }

mode_t Mode(const fs::path &path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

const TargetCase kTargetCases[] = {
    {"NewFile", [](const fs::path &) {}, "out.json", Outcome::kWritten, "",
     [](const fs::path &dir) {
       EXPECT_EQ(test::Read(dir / "out.json"), "new");
       const mode_t mask = umask(0);
       umask(mask);
       EXPECT_EQ(Mode(dir / "out.json"), 0666 & ~mask);
     }},
    {"ExistingFileKeepsItsMode",
     [](const fs::path &dir) {
       std::ofstream(dir / "out.json") << "old";
       fs::permissions(dir / "out.json", fs::perms(0640));
     },
     "out.json", Outcome::kWritten, "",
     [](const fs::path &dir) {
       EXPECT_EQ(test::Read(dir / "out.json"), "new");
       EXPECT_EQ(Mode(dir / "out.json"), 0640u);
     }},
    {"LinkWritesItsTargetAndStays",
     [](const fs::path &dir) {
       std::ofstream(dir / "real.json") << "old";
       Link(dir, "link.json", "real.json");
     },
     "link.json", Outcome::kWritten, "",
     [](const fs::path &dir) {
       EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
       EXPECT_EQ(test::Read(dir / "real.json"), "new");
     }},
    {"DanglingLinkWritesTheFileItNames",
     [](const fs::path &dir) { Link(dir, "link.json", "real.json"); }, "link.json",
     Outcome::kWritten, "",
     [](const fs::path &dir) {
       EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
       EXPECT_EQ(test::Read(dir / "real.json"), "new");
     }},
    {"ChainOfLinksEndingDangling",
     [](const fs::path &dir) {
       Link(dir, "a", "b");
       Link(dir, "b", "c");
     },
     "a", Outcome::kWritten, "",
     [](const fs::path &dir) {
       EXPECT_TRUE(fs::is_symlink(dir / "a"));
       EXPECT_TRUE(fs::is_symlink(dir / "b"));
       EXPECT_EQ(test::Read(dir / "c"), "new");
     }},
    // A relative target counts from the link's real folder, not from the
    // name the user gave it.
    {"RelativeLinkInALinkedFolder",
     [](const fs::path &dir) {
       fs::create_directories(dir / "real" / "deep");
       Link(dir, "short", "real/deep");
       fs::create_symlink("../out.json", dir / "real" / "deep" / "link.json");
     },
     "short/link.json", Outcome::kWritten, "",
     [](const fs::path &dir) { EXPECT_EQ(test::Read(dir / "real" / "out.json"), "new"); }},
    {"LoopOfLinks",
     [](const fs::path &dir) {
       Link(dir, "a", "b");
       Link(dir, "b", "a");
     },
     "a", Outcome::kRefused, "--json .*/a: cannot be written: too many levels of symbolic links"},
    {"DanglingLinkIntoAMissingFolder",
     [](const fs::path &dir) { Link(dir, "link.json", "missing/real.json"); }, "link.json",
     Outcome::kRefused,
     "--json .*/link.json: cannot be written: .*/missing: No such file or directory",
     [](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "missing")); }},
    {"Folder", [](const fs::path &dir) { fs::create_directories(dir / "d"); }, "d",
     Outcome::kRefused, "--json .*/d: is a folder, not a file"},
    {"TrailingSlash", [](const fs::path &) {}, "out/", Outcome::kRefused,
     "names a folder, not a file"},
    {"EmptyName", [](const fs::path &) {}, "", Outcome::kArgument,
     "^--json: the file name is empty$"},
    {"SamePlaceAsAnotherOutputThroughALink",
     [](const fs::path &dir) { Link(dir, "link.json", "first.json"); }, "link.json",
     Outcome::kArgument, "the same place as --first"},
    {"NamedPipeWithAReader", Pipe, "pipe", Outcome::kWritten, "",
     [](const fs::path &dir) { EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo); },
     true},
    {"NamedPipeNobodyReads", Pipe, "pipe", Outcome::kFailed,
     "--json .*/pipe: no program opened the named pipe for reading within 200 ms",
     [](const fs::path &dir) { EXPECT_FALSE(fs::exists(dir / "first.json")); }},
};

class OutputTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OutputTarget, IsWrittenOrRefusedAsItsKindAsks) {
  const TargetCase &c = GetParam();
  test::TempFolder folder("ferncliff-outputs-");
  const fs::path &dir = folder.path();
  c.lay(dir);
  const std::string path = *c.path ? (dir / c.path).string() : std::string();

  std::string pipe_bytes;
  std::thread reader;
  if (c.reader) {
    reader = std::thread([&] { pipe_bytes = test::Read(dir / "pipe"); });
  }
  // Every case has a regular file before it, so that a failure shows it
  // leaves none of the set behind.
  ferncliff::OutputSet set(kWait);
  set.Add("--first", (dir / "first.json").string());
  std::string error;
  Outcome outcome = Outcome::kWritten;
  try {
    set.Add("--json", path);
    try {
      set.WriteAll({"first", "new"});
    } catch (const ferncliff::OutputError &failed) {
      outcome = Outcome::kFailed;
      error = failed.what();
    }
  } catch (const ferncliff::OutputArgumentError &refused) {
    outcome = Outcome::kArgument;
    error = refused.what();
  } catch (const ferncliff::OutputError &refused) {
    outcome = Outcome::kRefused;
    error = refused.what();
  }
  if (reader.joinable()) reader.join();

  EXPECT_EQ(outcome, c.outcome) << error;
  EXPECT_TRUE(std::regex_search(error, std::regex(*c.message ? c.message : "^$"))) << error;
  if (c.reader) EXPECT_EQ(pipe_bytes, "new");
  if (c.check) c.check(dir);
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << entry.path() << " left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputTarget, ::testing::ValuesIn(kTargetCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OutputTarget, NamedPipeWhoseReaderTakesNothingFailsAfterTheWait) {
  test::TempFolder folder("ferncliff-outputs-");
  const fs::path pipe = folder.path() / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Open for reading and never read: more than a pipe holds cannot go.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ferncliff::OutputSet set(kWait);
  set.Add("--json", pipe.string());
  try {
    set.WriteAll({std::string(1 << 20, 'x')});
    ADD_FAILURE() << "written";
  } catch (const ferncliff::OutputError &error) {
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr("write failed: the program reading the named pipe took "
                                     "nothing for 200 ms"));
  }
  close(reader);
}

TEST(OutputTarget, CharacterDeviceIsWrittenThroughAndStaysADevice) {
  test::TempFolder folder("ferncliff-outputs-");
  const fs::path null = folder.path() / "null";
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a character device here (not root)";
  }
  ferncliff::OutputSet set(kWait);
  set.Add("--json", null.string());
  set.WriteAll({"new"});
  EXPECT_EQ(fs::status(null).type(), fs::file_type::character);
}

}  // namespace
