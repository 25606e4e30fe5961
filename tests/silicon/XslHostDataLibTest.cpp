// Tests of the interconnect host-data publication: the lookup that makes
// the constructor a no-op, the record built from the three HOBs, and every
// way the publication can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "silicon/XslHostDataLib/XslHostDataLib.h"
#include "sim/Format.h"
#include "sim/SiliconRecords.h"
#include "tests/support/SimTest.h"

namespace {

// Runs the constructor on a simulated machine and follows the record from the HOBs through
// allocated pages to the installed protocol. A test prepares HOBs, another driver's protocol or
// faults first and then calls Construct, which binds the kit and runs the constructor.
// PublishingCalls reduces the trace to the relevant calls, so that their order and arguments can
// be compared as text. Each failure test also checks mXslHostData, the protocol database and the
// live pages, to show what is left behind.
constexpr uint64_t k4GiB = 1ull << 32;
constexpr const char *kStatusAssertion = "!(((INTN)(RETURN_STATUS)(Status)) < 0)";
constexpr const char *kMissingHobAssertion = "GuidHob != ((void *) 0)";
constexpr const char *kSourceFile = "silicon/XslHostDataLib/XslHostDataLib.cpp";

class XslHostDataLibTest : public test::SimTest {
 protected:
  void SetUp() override {
    test::SimTest::SetUp();
    // PublishingCalls recognises the protocol by its name in the trace text, so the names must be
    // known before the constructor runs.
    sim::NameSiliconGuids();
  }

  // Runs the constructor as the start-up sequence does, after the kit's
  // tables are bound (so HOBs must be laid before).
  EFI_STATUS Construct() {
    test::BindKit(m());
    sim::RunResult result = m().Run([&]() -> EFI_STATUS {
      return XslHostDataLibConstructor(m().ImageHandle(), m().SystemTable());
    });
    EXPECT_FALSE(result.halted) << result.halt_reason;
    return result.status;
  }

  // The calls that publishing makes: lookups and installations of the
  // protocol, and page traffic. Whatever the debug channels call while an
  // assertion is reported is left out.
  std::vector<std::string> PublishingCalls() const {
    std::vector<std::string> lines;
    for (const sim::Event *call : machine_->Trace().Calls()) {
      // Page calls carry no GUID in their detail and are therefore matched by their own name.
      if (call->detail.find("gXslHostDataProtocolGuid") != std::string::npos ||
          call->name == "AllocatePages" || call->name == "FreePages") {
        lines.push_back(call->Line());
      }
    }
    return lines;
  }

  // Looks in both places where the record could still be reached: the protocol database and the
  // library's own pointer.
  void ExpectNothingPublished() {
    EXPECT_EQ(m().FindProtocol(sim::kXslHostDataProtocolGuid), nullptr);
    EXPECT_EQ(mXslHostData, nullptr);
  }
};

TEST_F(XslHostDataLibTest, ProtocolOfAnotherDriverIsKeptAndNothingIsBuilt) {
  sim::ForeignProtocol &other = sim::InstallForeignXslHostData(m());
  // No HOB at all: had the constructor looked for one, it would assert.
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mXslHostData, other.Interface());
  EXPECT_EQ(PublishingCalls(),
            std::vector<std::string>{"call LocateProtocol gXslHostDataProtocolGuid -> Success"});
  // Together with the single lookup in the trace, this shows that no pages were taken for a record
  // that is not needed.
  EXPECT_TRUE(m().LivePages().empty());
  EXPECT_TRUE(test::Assertions(m()).empty());
  EXPECT_EQ(test::DebugText(m()), "");
}

TEST_F(XslHostDataLibTest, RecordIsTheThreeHobsBackToBackInRuntimeCodePagesBelow4GiB) {
  const sim::InterconnectHobData data = sim::AddInterconnectHobs(m(), 0x5EED);
  ASSERT_EQ(Construct(), EFI_SUCCESS);

  // Must hold before begin() is dereferenced below.
  ASSERT_EQ(m().LivePages().size(), 1u);
  const auto &[base, block] = *m().LivePages().begin();
  EXPECT_EQ(block.type, EfiRuntimeServicesCode);
  // The record takes 10469 bytes. Two pages of 4096 hold only 8192, so three are needed.
  EXPECT_EQ(block.pages, 3u);
  // The end is one past the last byte, so it may equal 4 GiB: the allocation limit 0xffffffff is
  // the highest address that may be used.
  EXPECT_LE(base + 3 * EFI_PAGE_SIZE, k4GiB);

  const uint8_t *record = (const uint8_t *)(uintptr_t)base;
  // Each part starts where the one before it ends. The parts are 589, 9178 and 702 bytes long, so
  // they begin at 0, 589 and 9767, and the record ends at 10469.
  const size_t offsets[] = {0, 589, 9767};
  for (size_t part = 0; part < 3; part++) {
    const std::vector<uint8_t> &bytes = *data.parts[part];
    EXPECT_EQ(std::vector<uint8_t>(record + offsets[part], record + offsets[part] + bytes.size()),
              bytes)
        << "part " << part + 1;
  }
  // Nothing is written behind the record: the rest of the pages keeps the
  // one value fresh pages hold.
  const uint8_t *end = record + 3 * EFI_PAGE_SIZE;
  // The last byte of the third page lies far behind the record and serves as the reference, so the
  // test need not know the fill value. The loop covers the 1819 bytes from 10469 to 12287.
  for (const uint8_t *byte = record + 10469; byte < end; byte++) {
    ASSERT_EQ(*byte, end[-1]) << "offset " << byte - record;
  }

  EXPECT_EQ(mXslHostData, (void *)record);
  EXPECT_EQ(m().FindProtocol(sim::kXslHostDataProtocolGuid), (void *)record);
  // The protocol goes on a handle of its own: the installation passes handle 0x0, and the image
  // handle must not carry it.
  EXPECT_FALSE(m().HasProtocol(m().ImageHandle(), sim::kXslHostDataProtocolGuid));
  // In UEFI terms, type=1 is AllocateMaxAddress and memory=5 is EfiRuntimeServicesCode. The base
  // differs from run to run and is filled in from the live block. A second lookup follows a
  // successful installation.
  EXPECT_EQ(PublishingCalls(),
            (std::vector<std::string>{
                "call LocateProtocol gXslHostDataProtocolGuid -> Not Found",
                "call AllocatePages type=1 memory=5 pages=3 address=0xffffffff -> " +
                    sim::Hex(base) + " -> Success",
                "call InstallProtocolInterface gXslHostDataProtocolGuid handle=0x0 "
                "-> Success",
                "call LocateProtocol gXslHostDataProtocolGuid -> Success",
            }));
  EXPECT_TRUE(test::Assertions(m()).empty());
  EXPECT_TRUE(m().FirmwareErrors().empty());
}

// The status of FreePages is also the status expected from the constructor.
struct RefusedInstallCase {
  const char *name;
  EFI_STATUS free_status;  // what FreePages answers
  size_t status_assertions;
  size_t pages_left;  // a refused FreePages keeps them
};

// Names the case in test listings.
void PrintTo(const RefusedInstallCase &c, std::ostream *os) { *os << c.name; }

class XslHostDataLibRefusedInstall : public XslHostDataLibTest,
                                     public testing::WithParamInterface<RefusedInstallCase> {};

TEST_P(XslHostDataLibRefusedInstall, PagesGoBackAndTheReleaseStatusIsReturned) {
  const RefusedInstallCase &c = GetParam();
  sim::AddInterconnectHobs(m(), 11);
  m().Faults().FailAlways("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  // In the success row no fault is set, so FreePages really releases the pages.
  if (c.free_status != EFI_SUCCESS) m().Faults().FailAlways("FreePages", c.free_status);

  // The status of the refused installation is not passed on: with the pages released,
  // EFI_OUT_OF_RESOURCES from the installation ends as EFI_SUCCESS. Success alone therefore does
  // not tell that the protocol is there, which is why ExpectNothingPublished follows.
  EXPECT_EQ(Construct(), c.free_status);

  const auto allocations = m().Trace().Calls("AllocatePages");
  ASSERT_EQ(allocations.size(), 1u);
  // The detail of the allocation ends with the address it gave, so the text after the last space
  // is the base. It is taken from the trace because a released block is no longer among the live
  // pages.
  const std::string base = allocations[0]->detail.substr(allocations[0]->detail.rfind(' ') + 1);
  // The trace marks a call that failed through an injected fault, so the expected line needs the
  // mark only when FreePages is refused.
  const std::string freed = c.free_status == EFI_SUCCESS ? "" : " (injected)";
  // The pages given back are the ones allocated, and there is no second
  // lookup.
  EXPECT_EQ(
      PublishingCalls(),
      (std::vector<std::string>{
          "call LocateProtocol gXslHostDataProtocolGuid -> Not Found",
          "call AllocatePages type=1 memory=5 pages=3 address=0xffffffff -> " + base +
              " -> Success",
          "call InstallProtocolInterface gXslHostDataProtocolGuid handle=0x0 (injected) -> "
          "Out of Resources",
          "call FreePages " + base + " pages=3" + freed + " -> " + sim::StatusName(c.free_status),
      }));
  EXPECT_EQ(m().LivePages().size(), c.pages_left);
  ExpectNothingPublished();
  // Builds a list of that many equal strings, and an empty one for 0. The refused installation
  // itself raises no assertion; only a refused release does.
  EXPECT_EQ(test::AssertionExpressions(m()),
            std::vector<std::string>(c.status_assertions, kStatusAssertion));
  if (c.status_assertions != 0) {
    EXPECT_NE(test::DebugText(m()).find(
                  "\nASSERT_EFI_ERROR (Status = " + sim::StatusName(c.free_status) + ")\n"),
              std::string::npos);
  }
}

const RefusedInstallCase kRefusedInstallCases[] = {
    {"PagesReleased", EFI_SUCCESS, 0, 0},
    {"ReleaseRefusedToo", EFI_DEVICE_ERROR, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, XslHostDataLibRefusedInstall,
                         testing::ValuesIn(kRefusedInstallCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(XslHostDataLibTest, RefusedPagesAreReportedAndNothingIsInstalled) {
  // All three HOBs are present, so the allocation is the only step that can fail.
  sim::AddInterconnectHobs(m(), 5);
  m().Faults().FailAlways("AllocatePages", EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(test::AssertionExpressions(m()), std::vector<std::string>{kStatusAssertion});
  EXPECT_NE(test::DebugText(m()).find("\nASSERT_EFI_ERROR (Status = Out of Resources)\n"),
            std::string::npos);
  // The list ends with the refused allocation: there is nothing to install and nothing to give
  // back.
  EXPECT_EQ(PublishingCalls(),
            (std::vector<std::string>{
                "call LocateProtocol gXslHostDataProtocolGuid -> Not Found",
                "call AllocatePages type=1 memory=5 pages=3 address=0xffffffff (injected) -> Out "
                "of Resources",
            }));
  EXPECT_TRUE(m().LivePages().empty());
  ExpectNothingPublished();
}

struct MissingHobCase {
  const char *name;
  std::vector<size_t> omitted;  // parts left out, 0-based
};

// Names the case in test listings.
void PrintTo(const MissingHobCase &c, std::ostream *os) { *os << c.name; }

class XslHostDataLibMissingHob : public XslHostDataLibTest,
                                 public testing::WithParamInterface<MissingHobCase> {};

TEST_P(XslHostDataLibMissingHob, EachGapIsReportedAndNothingIsPublishedOrAllocated) {
  // Starts from complete data and drops parts before the HOBs are laid, so the remaining parts are
  // still found.
  sim::InterconnectHobData data = sim::InterconnectHobData::FromSeed(9);
  for (size_t part : GetParam().omitted) data.Omit(part);
  sim::AddInterconnectHobs(m(), data);

  EXPECT_EQ(Construct(), EFI_NOT_FOUND);
  const std::vector<test::Assertion> assertions = test::Assertions(m());
  // One assertion for each missing part means that the constructor looks for all three HOBs and
  // does not stop at the first gap. AllThree expects three assertions but still a single
  // EFI_NOT_FOUND.
  ASSERT_EQ(assertions.size(), GetParam().omitted.size());
  for (const test::Assertion &assertion : assertions) {
    EXPECT_EQ(assertion.expression, kMissingHobAssertion);
    // The file name shows that the assertion was raised in the library itself.
    EXPECT_EQ(assertion.file, kSourceFile);
  }
  // The HOBs are checked before pages are requested, so a gap leaves nothing to release.
  EXPECT_EQ(PublishingCalls(),
            std::vector<std::string>{"call LocateProtocol gXslHostDataProtocolGuid -> Not Found"});
  EXPECT_TRUE(m().LivePages().empty());
  ExpectNothingPublished();
}

const MissingHobCase kMissingHobCases[] = {
    {"Part1", {0}},
    {"Part2", {1}},
    {"Part3", {2}},
    {"AllThree", {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Table, XslHostDataLibMissingHob, testing::ValuesIn(kMissingHobCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
