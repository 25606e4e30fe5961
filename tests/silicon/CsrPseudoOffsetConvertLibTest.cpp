// Tests of the CSR access protocol lookup.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.h"
#include "sim/Format.h"
#include "sim/SiliconRecords.h"
#include "tests/support/SimTest.h"

namespace {

// Runs the library constructor on a simulated machine and checks what its protocol lookup leaves
// in mCsrAccess. SetUp binds the kit before a test body starts; the body then installs the
// protocol or injects a fault, and only after that calls Construct. Failed lookups come from a
// table whose status serves three times: as the injected fault, as the expected return value and
// as the name expected in the debug text.
class CsrPseudoOffsetConvertLibTest : public test::SimTest {
 protected:
  void SetUp() override {
    test::SimTest::SetUp();
    sim::NameSiliconGuids();
    test::BindKit(m());
  }

  EFI_STATUS Construct() {
    // The constructor runs inside Run so that a halt is seen in the result. A halt fails the test
    // but does not end it.
    sim::RunResult result = m().Run([&]() -> EFI_STATUS {
      return CsrPseudoOffsetConvertLibConstructor(m().ImageHandle(), m().SystemTable());
    });
    EXPECT_FALSE(result.halted);
    return result.status;
  }
};

TEST_F(CsrPseudoOffsetConvertLibTest, PresentProtocolIsKept) {
  sim::ForeignProtocol &csr = sim::InstallCsrAccessProtocol(m());
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mCsrAccess, csr.Interface());
  // Comparing the full list of calls also shows that one lookup is enough.
  EXPECT_EQ(m().Trace().Lines({sim::EventKind::Call}),
            std::vector<std::string>{"call LocateProtocol gCsrAccessProtocolGuid -> Success"});
  EXPECT_TRUE(test::Assertions(m()).empty());
}

struct FailedLookupCase {
  const char *name;
  bool installed;
  EFI_STATUS status;  // of the lookup
};

// Names the case in test listings.
void PrintTo(const FailedLookupCase &c, std::ostream *os) { *os << c.name; }

class CsrPseudoOffsetConvertLibFailedLookup : public CsrPseudoOffsetConvertLibTest,
                                              public testing::WithParamInterface<FailedLookupCase> {
};

TEST_P(CsrPseudoOffsetConvertLibFailedLookup, StatusIsAssertedAndReturnedAndNothingKept) {
  const FailedLookupCase &c = GetParam();
  // An absent protocol gives EFI_NOT_FOUND by itself; to get EFI_DEVICE_ERROR the protocol is
  // installed and its lookup refused.
  if (c.installed) {
    sim::InstallCsrAccessProtocol(m());
    m().Faults().FailAlways("LocateProtocol", c.status);
  }
  EXPECT_EQ(Construct(), c.status);
  EXPECT_EQ(mCsrAccess, nullptr);
  EXPECT_EQ(test::AssertionExpressions(m()),
            std::vector<std::string>{"!(((INTN)(RETURN_STATUS)(Status)) < 0)"});
  EXPECT_NE(test::DebugText(m()).find("\nASSERT_EFI_ERROR (Status = " + sim::StatusName(c.status) +
                                      ")\n"),
            std::string::npos);
}

const FailedLookupCase kFailedLookupCases[] = {
    {"ProtocolAbsent", false, EFI_NOT_FOUND},
    {"LookupRefused", true, EFI_DEVICE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Table, CsrPseudoOffsetConvertLibFailedLookup,
                         testing::ValuesIn(kFailedLookupCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
