// The recorder's bound: polls fold into "repeat" lines, the kept trace
// stops at its limit, and the counts stay exact either way.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "sim/Recorder.h"

namespace {

using ::testing::ElementsAreArray;

// A read or write of one port: "r1" reads port 1, "w2" writes port 2.
sim::Event Access(const std::string &code) {
  // Any first letter but 'r' makes a write. The value is left at zero, which is why the expected
  // lines end in 0x0.
  sim::Event event{code[0] == 'r' ? sim::EventKind::IoRead : sim::EventKind::IoWrite};
  event.address = (uint64_t)std::stoul(code.substr(1));
  event.bits = 8;
  return event;
}

struct FoldCase {
  const char *name;
  std::vector<std::string> events;
  // The expected Lines() after all rounds, not after one.
  std::vector<std::string> kept;
  // The events are given this many times over; long runs are repeated
  // here rather than built into the table, which every test process of
  // this program would construct at start-up.
  size_t rounds = 1;
};

class RecorderFoldTest : public ::testing::TestWithParam<FoldCase> {};

// Folding shortens the lines only: Count, Total and KeptEvents must all still equal the number of
// events added, folded ones included.
TEST_P(RecorderFoldTest, KeepsTheTraceShortAndTheCountsExact) {
  sim::Recorder recorder;
  const size_t rounds = GetParam().rounds;
  for (size_t round = 0; round < rounds; round++) {
    for (const std::string &code : GetParam().events) recorder.Add(Access(code));
  }
  EXPECT_THAT(recorder.Lines(), ElementsAreArray(GetParam().kept));
  uint64_t reads = 0;
  // The comparison adds 1 for a read and 0 for a write, giving the reads of one round.
  for (const std::string &code : GetParam().events) reads += code[0] == 'r';
  EXPECT_EQ(recorder.Count(sim::EventKind::IoRead), reads * rounds);
  EXPECT_EQ(recorder.Total(), GetParam().events.size() * rounds);
  EXPECT_EQ(recorder.KeptEvents(), GetParam().events.size() * rounds);
  EXPECT_FALSE(recorder.Truncated());
}

// Repeats a whole block: {"r1", "r2"} twice gives r1, r2, r1, r2.
std::vector<std::string> Times(std::vector<std::string> block, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// Takes its first list by value, so it can append to it and leave the caller's alone.
std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A block of reads is written out three times; "repeat L N" then stands for N more rounds of the
// last L lines. A million polls give 1000000 - 3 = 999997, and ten rounds of two ports give
// "repeat 2 7". If a round breaks off, as after five full ones, the fold closes at 2 and the lone
// r1 is written out after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderFoldTest,
    ::testing::Values(
        FoldCase{"ThreeEqualReadsStayAsTheyAre", Times({"r1"}, 3), Times({"io-r 0x1 8 0x0"}, 3)},
        FoldCase{"AFourthIsFolded", Times({"r1"}, 4),
                 Then(Times({"io-r 0x1 8 0x0"}, 3), {"repeat 1 1"})},
        FoldCase{"AMillionPollsTakeFourLines",
                 {"r1"},
                 Then(Times({"io-r 0x1 8 0x0"}, 3), {"repeat 1 999997"}),
                 1000000},
        FoldCase{
            "TwoPortsPolledInTurnFoldAsABlock", Then(Times({"r1", "r2"}, 10), {"w1"}),
            Then(Times({"io-r 0x1 8 0x0", "io-r 0x2 8 0x0"}, 3), {"repeat 2 7", "io-w 0x1 8 0x0"})},
        FoldCase{"ABrokenBlockKeepsWhatWasSeenOfIt", Then(Times({"r1", "r2"}, 5), {"r1", "w3"}),
                 Then(Times({"io-r 0x1 8 0x0", "io-r 0x2 8 0x0"}, 3),
                      {"repeat 2 2", "io-r 0x1 8 0x0", "io-w 0x3 8 0x0"})},
        FoldCase{"WritesAreNeverFolded", Times({"w1"}, 6), Times({"io-w 0x1 8 0x0"}, 6)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecorderLimitTest, StopsKeepingAtTheLimitButCountsOn) {
  sim::Recorder recorder;
  // Set before the first Add, so that it covers the whole trace.
  recorder.limit = 10;
  // Writes do not fold, so each event needs a line of its own: 10 are kept and the other 15 only
  // counted.
  for (unsigned i = 0; i < 25; i++) recorder.Add(Access(i % 2 ? "w1" : "w2"));
  EXPECT_EQ(recorder.Size(), 10u);
  EXPECT_TRUE(recorder.Truncated());
  EXPECT_EQ(recorder.KeptEvents(), 10u);
  EXPECT_EQ(recorder.Count(sim::EventKind::IoWrite), 25u);
  // Clear resets the counts and the truncated mark along with the lines.
  recorder.Clear();
  EXPECT_FALSE(recorder.Truncated());
  EXPECT_EQ(recorder.Total(), 0u);
}

TEST(RecorderLimitTest, ObserverSeesEveryEventFoldedOrNot) {
  sim::Recorder recorder;
  // At most two lines are kept of 100 reads, so a full count shows that the observer does not
  // depend on what is stored.
  recorder.limit = 2;
  unsigned seen = 0;
  // Holds a reference to the local counter, so events may be added only while that is alive.
  recorder.observer = [&seen](const sim::Event &) { seen++; };
  for (unsigned i = 0; i < 100; i++) recorder.Add(Access("r1"));
  EXPECT_EQ(seen, 100u);
}

}  // namespace
