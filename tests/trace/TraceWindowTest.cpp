// Tests of the trace window writer: the path programming and its undo as
// ordered access traces, the window's position rules, and the boot
// processor check.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <initializer_list>
#include <string>
#include <vector>

#include "debug/trace/TraceWindowInternal.h"
#include "sim/Format.h"
#include "sim/TracePath.h"
#include "tests/support/SimTest.h"

namespace {

using Lines = std::vector<std::string>;

// Joins the parts in order into one list. The tests compare it with the whole trace, so an extra,
// missing or reordered access fails them.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Bit 8 of the APIC base is set in 0xfee00900, which lets the writer go on.
const Lines kBootProcessorRead = {"msr-r 0x1b 64 0xfee00900"};
// A bus number register of 0 on the root port, device 0xe, tells the writer that nobody has set up
// the path and that it must open and later close it.
const Lines kNoBusNumbersRead = {"cfg-r 0x0 0xe 0x0 0x18 32 0x0"};

// The order runs from the root port down, because a function can be reached only after the bridges
// above it have bus numbers: 0x20100 opens buses 1 to 2, then 0x20201 opens bus 2. On each
// function the address registers are set before decoding is turned on with 0x3 at offset 4. The
// window 0x94f09400 spans 0x94000000 to 0x94ffffff.
const Lines kOpenWrites = {
    "cfg-w 0x0 0xe 0x0 0x18 32 0x20100",    "cfg-w 0x0 0xe 0x0 0x1c 16 0xf0",
    "cfg-w 0x0 0xe 0x0 0x20 32 0x94f09400", "cfg-w 0x0 0xe 0x0 0x24 32 0x94f09400",
    "cfg-w 0x0 0xe 0x0 0x4 16 0x3",         "cfg-w 0x1 0x0 0x0 0x18 32 0x20201",
    "cfg-w 0x1 0x0 0x0 0x20 32 0x94f09400", "cfg-w 0x1 0x0 0x0 0x24 32 0x94f09400",
    "cfg-w 0x1 0x0 0x0 0x4 16 0x3",         "cfg-w 0x2 0x0 0x0 0x10 32 0x94000000",
    "cfg-w 0x2 0x0 0x0 0x14 32 0xffffffff", "cfg-w 0x2 0x0 0x0 0x18 32 0xffffffff",
    "cfg-w 0x2 0x0 0x0 0x4 32 0x3",
};

// The reverse direction: endpoint, bridge, root port. The root port's bus numbers go last, since
// clearing them earlier would keep the remaining writes from reaching buses 1 and 2. Every
// register written on opening is set to 0 here, 13 writes each way.
const Lines kCloseWrites = {
    "cfg-w 0x2 0x0 0x0 0x4 32 0x0",  "cfg-w 0x2 0x0 0x0 0x10 32 0x0",
    "cfg-w 0x2 0x0 0x0 0x14 32 0x0", "cfg-w 0x2 0x0 0x0 0x18 32 0x0",
    "cfg-w 0x1 0x0 0x0 0x18 32 0x0", "cfg-w 0x1 0x0 0x0 0x4 16 0x0",
    "cfg-w 0x1 0x0 0x0 0x20 32 0x0", "cfg-w 0x1 0x0 0x0 0x24 32 0x0",
    "cfg-w 0x0 0xe 0x0 0x4 16 0x0",  "cfg-w 0x0 0xe 0x0 0x1c 16 0x0",
    "cfg-w 0x0 0xe 0x0 0x20 32 0x0", "cfg-w 0x0 0xe 0x0 0x24 32 0x0",
    "cfg-w 0x0 0xe 0x0 0x18 32 0x0",
};

const Lines kEndpointAnswers = {"cfg-r 0x2 0x0 0x0 0x0 32 0x7e571f0c"};
// All ones in the id dword, which is what a configuration read gives when no function answers.
const Lines kEndpointMissing = {"cfg-r 0x2 0x0 0x0 0x0 32 0xffffffff"};
const Lines kHeaderPresent = {"mmio-r 0x94c00000 32 0x54524143"};

// The position register is the dword at window offset 4; the header is at 0 and the text starts at
// 8.
Lines PositionRead(uint32_t position) { return {"mmio-r 0x94c00004 32 " + sim::Hex(position)}; }
Lines PositionWrite(uint32_t position) { return {"mmio-w 0x94c00004 32 " + sim::Hex(position)}; }

// The byte stores of `text` from `position` on, scrambled.
Lines TextWrites(uint32_t position, const std::string &text) {
  Lines lines;
  for (char c : text) {
    // The address advances by one per character. The cast to an unsigned byte keeps characters
    // above 0x7F from being sign-extended into a longer hex number. 'H' is 0x48, and 0x48 ^ 0x5A
    // gives the 0x12 seen in the traces.
    lines.push_back("mmio-w " + sim::Hex(0x94C00008 + position++) + " 8 " +
                    sim::Hex((uint8_t)c ^ TRACE_SCRAMBLE_BYTE));
  }
  return lines;
}

// Sets up one simulated path per test, runs the writer on it, and compares what the machine
// recorded. Path() has to come before ExpectPathClosed(), which reads the registers through the
// pointer stored there.
class TraceWindowTest : public test::SimTest {
 protected:
  // The errors are checked before the base class tears down, so a firmware error fails any test of
  // this fixture even when its body does not ask for it.
  void TearDown() override {
    EXPECT_TRUE(m().FirmwareErrors().empty());
    test::SimTest::TearDown();
  }

  sim::TracePath &Path(sim::TracePathOptions options = {}) {
    path_ = &sim::AddTracePath(m(), options);
    return *path_;
  }

  // The length is passed on its own, so the text needs no terminator and may be empty.
  void Write(const std::string &text) {
    m().Run([&] { TraceWindowWrite(text.data(), text.size()); });
  }

  // The trace covers the whole test: accesses of several Write() calls add up.
  Lines Accesses() const { return machine_->Trace().Accesses(); }

  // Every register the path programming touches is back at 0.
  void ExpectPathClosed() {
    // Raw() reads the stored registers without a configuration cycle. It therefore works on a
    // closed path and adds nothing to the trace. The 32-bit reads at 0x04 and 0x1C take in the
    // upper halves of those dwords too.
    for (uint16_t offset : {0x04, 0x18, 0x1C, 0x20, 0x24}) {
      EXPECT_EQ(path_->root_port.Raw(offset, 32), 0u) << "root port " << sim::Hex(offset);
    }
    // 0x1C is left out because the path programming does not write it on the bridge.
    for (uint16_t offset : {0x04, 0x18, 0x20, 0x24}) {
      EXPECT_EQ(path_->bridge.Raw(offset, 32), 0u) << "bridge " << sim::Hex(offset);
    }
    if (path_->endpoint != nullptr) {
      for (uint16_t offset : {0x04, 0x10, 0x14, 0x18}) {
        EXPECT_EQ(path_->endpoint->Raw(offset, 32), 0u) << "endpoint " << sim::Hex(offset);
      }
    }
    EXPECT_EQ(path_->WindowBase(), 0u);
  }

  sim::TracePath *path_ = nullptr;
};

// The endpoint's registers are written before anyone knows whether it exists; the id read that
// follows decides. On all ones the writer undoes everything, including the writes to the absent
// function, and leaves the window address alone.
TEST_F(TraceWindowTest, AbsentEndpointIsProgrammedThenUndoneWithoutMemoryAccess) {
  sim::TracePathOptions options;
  options.endpoint_present = false;
  Path(options);
  Write("lost\n");
  EXPECT_EQ(Accesses(), Concat({kBootProcessorRead, kNoBusNumbersRead, kOpenWrites,
                                kEndpointMissing, kCloseWrites}));
  ExpectPathClosed();
}

// The full sequence for one text. The position is written once, after the last byte, so it does
// not cover bytes that are not stored yet.
TEST_F(TraceWindowTest, UnnumberedPathIsOpenedForTheTextAndClosedAgain) {
  sim::TracePath &path = Path();
  Write("Hi\n");
  EXPECT_EQ(
      Accesses(),
      Concat({kBootProcessorRead,
              kNoBusNumbersRead,
              kOpenWrites,
              kEndpointAnswers,
              kHeaderPresent,
              PositionRead(0),
              {"mmio-w 0x94c00008 8 0x12", "mmio-w 0x94c00009 8 0x33", "mmio-w 0x94c0000a 8 0x50"},
              PositionWrite(3),
              kCloseWrites}));
  EXPECT_EQ(sim::TraceWindowText(path.window), "Hi\n");
  EXPECT_EQ(path.window.Header(), sim::TraceWindowMemory::kDefaultHeader);
  ExpectPathClosed();
}

// Nonzero bus numbers mean that the path belongs to another agent. The writer then skips the
// programming, the id read and the undo, and goes straight to the header. Two bytes from 0x20 on
// move the position to 0x22.
TEST_F(TraceWindowTest, NumberedPathIsUsedAsFoundWithoutConfigurationWrites) {
  sim::TracePathOptions options;
  options.bus_numbers_given = true;
  options.position = 0x20;
  sim::TracePath &path = Path(options);
  Write("ok");
  EXPECT_EQ(Accesses(), Concat({kBootProcessorRead,
                                {"cfg-r 0x0 0xe 0x0 0x18 32 0x20100"},
                                kHeaderPresent,
                                PositionRead(0x20),
                                TextWrites(0x20, "ok"),
                                PositionWrite(0x22)}));
  EXPECT_EQ(path.window.Position(), 0x22u);
  EXPECT_EQ(path.WindowBase(), TRACE_WINDOW_BASE) << "the path stays as the other agent left it";
}

// The endpoint answers but the header reads all ones. The writer stops before it reads the
// position, so the 7 stays, and it still closes the path it opened.
TEST_F(TraceWindowTest, AbsentWindowLeavesPositionAloneAndClosesThePath) {
  sim::TracePathOptions options;
  options.header = sim::TraceWindowMemory::kAbsentHeader;
  options.position = 7;
  sim::TracePath &path = Path(options);
  Write("text");
  EXPECT_EQ(Accesses(), Concat({kBootProcessorRead,
                                kNoBusNumbersRead,
                                kOpenWrites,
                                kEndpointAnswers,
                                {"mmio-r 0x94c00000 32 0xffffffff"},
                                kCloseWrites}));
  EXPECT_EQ(path.window.Position(), 7u);
  ExpectPathClosed();
}

// Bit 8 is clear in 0xfee00800. The check comes first, so not even the root port's bus numbers are
// read.
TEST_F(TraceWindowTest, ApplicationProcessorTouchesNothing) {
  sim::TracePathOptions options;
  options.boot_processor = false;
  sim::TracePath &path = Path(options);
  Write("from an AP\n");
  EXPECT_EQ(Accesses(), Lines{"msr-r 0x1b 64 0xfee00800"});
  EXPECT_EQ(path.window.Position(), 0u);
}

TEST_F(TraceWindowTest, ConsecutiveWritesDecodeAsOneLogEachOpeningThePathAnew) {
  sim::TracePath &path = Path();
  Write("first ");
  Write("second\n");
  Write("third");
  EXPECT_EQ(sim::TraceWindowText(path.window), "first second\nthird");
  EXPECT_EQ(path.window.TextByte(0), (uint8_t)('f' ^ 0x5A)) << "stored scrambled";
  size_t configuration_writes = 0;
  for (const std::string &line : Accesses()) {
    // rfind with start 0 matches only at the beginning of the line, and the comparison adds 1 or
    // 0.
    configuration_writes += line.rfind("cfg-w", 0) == 0;
  }
  // Each of the three writes costs 13 writes to open and 13 to close, 78 in all.
  EXPECT_EQ(configuration_writes, 3u * 26);
  ExpectPathClosed();
}

TEST_F(TraceWindowTest, OpenReportsWhetherTheEndpointAnswers) {
  sim::TracePath &path = Path();
  EFI_STATUS status = OpenTracePath(TRACE_ROOT_BUS, TRACE_SECONDARY_BUS, TRACE_ENDPOINT_MEMORY_BASE,
                                    TRACE_BRIDGE_MEMORY_WINDOW);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(path.WindowBase(), 0x94C00000u);
  CloseTracePath(TRACE_ROOT_BUS, TRACE_SECONDARY_BUS);
  ExpectPathClosed();

  // Takes the endpoint off the bridge's bus. The pointer is cleared with it, because
  // ExpectPathClosed() reads the endpoint's registers whenever it is not null.
  path.bridge.Bus().Remove(0, 0);
  path.endpoint = nullptr;
  status = OpenTracePath(TRACE_ROOT_BUS, TRACE_SECONDARY_BUS, TRACE_ENDPOINT_MEMORY_BASE,
                         TRACE_BRIDGE_MEMORY_WINDOW);
  // On failure OpenTracePath() has already undone its own programming; the caller must not need
  // CloseTracePath() to get the registers back to 0.
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ExpectPathClosed();
}

// Position rules, each on a path this call opens and closes.
struct PositionCase {
  const char *name;
  uint32_t position;
  std::string text;
  uint32_t stored;  // bytes of text that reach the window
  uint32_t final_position;
};

void PrintTo(const PositionCase &c, std::ostream *os) { *os << c.name; }

class WindowPosition : public TraceWindowTest, public testing::WithParamInterface<PositionCase> {};

// The final position is the starting one, limited to 0x3FFFF0, plus the stored bytes. It is
// written back even when no byte fits or the text is empty.
TEST_P(WindowPosition, StoresWhatFitsAndRewritesThePosition) {
  const PositionCase &c = GetParam();
  sim::TracePathOptions options;
  options.position = c.position;
  sim::TracePath &path = Path(options);
  Write(c.text);
  EXPECT_EQ(Accesses(), Concat({kBootProcessorRead, kNoBusNumbersRead, kOpenWrites,
                                kEndpointAnswers, kHeaderPresent, PositionRead(c.position),
                                TextWrites(c.position, c.text.substr(0, c.stored)),
                                PositionWrite(c.final_position), kCloseWrites}));
  EXPECT_EQ(path.window.Position(), c.final_position);
  // Does not run when nothing is stored, so a starting position past the text area is never used
  // as an index.
  for (uint32_t i = 0; i < c.stored; i++) {
    ASSERT_EQ(path.window.TextByte(c.position + i), (uint8_t)(c.text[i] ^ TRACE_SCRAMBLE_BYTE))
        << "text byte " << i;
  }
}

// Cycles through the 90 printable characters from '!' to 'z', so a byte that is lost or stored
// twice shifts the ones after it and shows in the comparison.
std::string Message255() {
  std::string text;
  for (int i = 0; i < 255; i++) text.push_back((char)('!' + i % 90));
  return text;
}

// The text area ends at 0x3FFFF0. From 0x3FFFED three bytes fit exactly; from 0x3FFFEF one of five
// does and the rest is dropped. 0x100 plus 255 bytes gives 0x1FF.
const PositionCase kPositionCases[] = {
    {"EmptyWindowTakesTheWholeText", 0, "abc", 3, 3},
    {"TextEndingAtTheLimitIsStoredWhole", 0x3FFFED, "abc", 3, 0x3FFFF0},
    {"LastFreeByteTakesOneOfFive", 0x3FFFEF, "hello", 1, 0x3FFFF0},
    {"FullWindowTakesNoByte", 0x3FFFF0, "abc", 0, 0x3FFFF0},
    {"PositionBeyondTheLimitIsClampedToFull", 0x00500000, "abc", 0, 0x3FFFF0},
    {"EmptyTextRewritesThePositionUnchanged", 0x1234, "", 0, 0x1234},
    {"LongestMessageFillsTwoHundredFiftyFiveBytes", 0x100, Message255(), 255, 0x1FF},
};

INSTANTIATE_TEST_SUITE_P(Rules, WindowPosition, testing::ValuesIn(kPositionCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
