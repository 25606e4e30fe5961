// Tests of the RAS reference-code data check: the four presence cases with
// their reports in order, and the HOB data lookup.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "silicon/DxeRasRcDataLib/DxeRasRcDataLib.h"
#include "sim/HobList.h"
#include "sim/SiliconRecords.h"
#include "tests/support/SimTest.h"

namespace {

// Runs the constructor with and without the policy and config HOBs and compares its status, its
// assertions and the debug text with a table row. Two further tests call GetRasRcHobData directly,
// once with a duplicate HOB and once with a null name. In each test the HOBs are added before
// BindKit, and the results are read back from the machine after the call.
constexpr const char *kPolicyAssertion = "Policy != ((void *) 0)";
constexpr const char *kConfigAssertion = "Config != ((void *) 0)";
constexpr const char *kPolicyMessage = "ERROR: RAS RC policy HOB does not exist!";
constexpr const char *kConfigMessage = "ERROR: RAS RC config HOB does not exist!";

size_t Occurrences(const std::string &text, const std::string &fragment) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    count++;
  }
  return count;
}

// Entry i of messages belongs to entry i of assertions. The test walks messages and reads
// assertions at the same index, so a row needs at least as many assertions as messages.
struct PresenceCase {
  const char *name;
  bool policy;
  bool config;
  EFI_STATUS status;
  std::vector<std::string> assertions;
  std::vector<std::string> messages;
};

// Names the case in test listings.
void PrintTo(const PresenceCase &c, std::ostream *os) { *os << c.name; }

class DxeRasRcDataLibPresence : public test::SimTest,
                                public testing::WithParamInterface<PresenceCase> {};

TEST_P(DxeRasRcDataLibPresence, EachMissingHobIsAssertedThenReported) {
  const PresenceCase &c = GetParam();
  sim::AddRasRcHobs(m(), c.policy, c.config);
  test::BindKit(m());

  sim::RunResult result = m().Run([&]() -> EFI_STATUS {
    return DxeRasRcDataLibConstructor(m().ImageHandle(), m().SystemTable());
  });
  ASSERT_FALSE(result.halted);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(test::AssertionExpressions(m()), c.assertions);

  const std::string text = test::DebugText(m());
  // Counting catches a message printed twice, which the ordered search further down would accept.
  EXPECT_EQ(Occurrences(text, kPolicyMessage), c.policy ? 0u : 1u);
  EXPECT_EQ(Occurrences(text, kConfigMessage), c.config ? 0u : 1u);
  // Each assertion comes before its message, policy before config, and no
  // message is followed by a line break of its own.
  size_t at = 0;
  // Each search starts where the previous match was found or ended. With both HOBs missing, the
  // config assertion must therefore turn up after the end of the policy message, or find gives
  // npos. With both present the loop does not run.
  for (size_t i = 0; i < c.messages.size(); i++) {
    size_t assertion = text.find(c.assertions[i], at);
    ASSERT_NE(assertion, std::string::npos) << c.assertions[i];
    size_t message = text.find(c.messages[i], assertion);
    ASSERT_NE(message, std::string::npos) << c.messages[i];
    at = message + c.messages[i].size();
    EXPECT_TRUE(at == text.size() || text[at] != '\n') << c.messages[i];
  }
}

const PresenceCase kPresenceCases[] = {
    {"BothPresent", true, true, EFI_SUCCESS, {}, {}},
    {"PolicyMissing", false, true, EFI_NOT_FOUND, {kPolicyAssertion}, {kPolicyMessage}},
    {"ConfigMissing", true, false, EFI_NOT_FOUND, {kConfigAssertion}, {kConfigMessage}},
    {"BothMissing",
     false,
     false,
     EFI_NOT_FOUND,
     {kPolicyAssertion, kConfigAssertion},
     {kPolicyMessage, kConfigMessage}},
};

INSTANTIATE_TEST_SUITE_P(Table, DxeRasRcDataLibPresence, testing::ValuesIn(kPresenceCases),
                         [](const auto &info) { return std::string(info.param.name); });

class DxeRasRcDataLibTest : public test::SimTest {};

TEST_F(DxeRasRcDataLibTest, LookupGivesTheDataOfTheFirstHobWithTheName) {
  sim::AddRasRcHobs(m(), true, false);
  // A second HOB under the same name, with data of its own at another address, so that returning a
  // later match would fail the comparison.
  m().Hobs().AddGuidHob(sim::kRasRcPolicyHobGuid, {9, 9, 9, 9});
  test::BindKit(m());

  EXPECT_EQ(GetRasRcHobData(&gRasRcPolicyHobGuid),
            m().Hobs().GuidHobData(sim::kRasRcPolicyHobGuid));
  EXPECT_EQ(GetRasRcHobData(&gRasRcConfigHobGuid), nullptr);
  EXPECT_TRUE(test::Assertions(m()).empty());
}

TEST_F(DxeRasRcDataLibTest, NullGuidIsAssertedAndGivesNullWithoutASearch) {
  // A search with a null name would read through it; the sanitizers would
  // stop the test.
  sim::AddRasRcHobs(m(), true, true);
  test::BindKit(m());

  // Starts as a non-null value that is never dereferenced, so the null seen afterwards must have
  // come from the call.
  void *data = reinterpret_cast<void *>(1);
  sim::RunResult result = m().Run([&] { data = GetRasRcHobData(nullptr); });
  ASSERT_FALSE(result.halted);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(test::AssertionExpressions(m()), std::vector<std::string>{"HobGuid != ((void *) 0)"});
}

}  // namespace
