// The memory-map copy: which allocator, what is copied, what happens when
// the map is missing.
#include <gmock/gmock.h>

#include <cstring>

#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "sim/SmmBase2.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;

// Builds a source map, lets the constructor copy it and checks the buffer that GetSystemMemoryMap
// returns, along with the pool it was taken from. A test first sets up SMM Base2, the HOBs and any
// faults, then calls Construct, which binds the kit and runs the constructor. The machine's call
// trace and its list of live pool blocks show which allocator was used and whether a buffer
// remains. Failures are covered for the map, the allocation, both together and the SMM table.
std::vector<uint8_t> PatternMap(size_t size = sim::kMemoryMapSize) {
  std::vector<uint8_t> map(size);
  // Neighbouring bytes differ, which exposes a copy that is off by one: the values run 7, 38, 69
  // and so on, and since 31 is odd they repeat only after 256 bytes.
  for (size_t i = 0; i < size; i++) map[i] = (uint8_t)(i * 31 + 7);
  return map;
}

class NvdimmCommonLibTest : public test::SimTest {
 protected:
  RETURN_STATUS Construct() {
    // Binding happens here and not in SetUp, so that a test can lay its HOBs first.
    test::BindKit(m());
    return NvdimmCommonLibConstructor();
  }
  // The SysHost part is only zeros, as these tests look at the map alone. The returned records
  // give access to the source map, which tests compare with the copy or change after it was made.
  sim::MemoryRecords &AddMap(std::vector<uint8_t> map, sim::MemoryRecordOptions options = {}) {
    return sim::AddMemoryRecords(m(), std::vector<uint8_t>(sim::kSysHostSize), std::move(map),
                                 options);
  }
};

enum class Smm {
  Absent,
  PresentOutside,
  // Outside SMM, from an SMM Base2 that hands its table out all the same:
  // the answer of InSmm decides, not whether a table came back.
  PresentOutsideOfferingItsTable,
  PresentInside,
};

// The allocator name is compared twice, with the last call in the trace and with the owner
// recorded for the pool block.
struct AllocatorCase {
  const char *name;
  Smm smm;
  const char *allocator;
  EFI_MEMORY_TYPE type;
};

class AllocatorTest : public NvdimmCommonLibTest,
                      public ::testing::WithParamInterface<AllocatorCase> {};

TEST_P(AllocatorTest, CopyComesFromTheMatchingPool) {
  const AllocatorCase &c = GetParam();
  if (c.smm != Smm::Absent) {
    // The second argument says whether the machine is in SMM. The flag is set only for the case
    // that offers its table from outside; the other two get false.
    sim::AddSmmBase2(m(), c.smm == Smm::PresentInside).smst_outside_smm =
        c.smm == Smm::PresentOutsideOfferingItsTable;
  }
  auto &records = AddMap(PatternMap());
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // InSmm is asked first, then GetSmstLocation, each once, before the
  // buffer is taken.
  std::vector<std::string> calls;
  for (const sim::Event *call : m().Trace().Calls()) calls.push_back(call->name);
  // With no SMM Base2 to ask, the lookup is followed directly by the allocation.
  if (c.smm == Smm::Absent) {
    EXPECT_THAT(calls, ElementsAre("LocateProtocol", c.allocator));
  } else {
    EXPECT_THAT(calls, ElementsAre("LocateProtocol", "SmmBase2.InSmm", "SmmBase2.GetSmstLocation",
                                   c.allocator));
  }
  void *copy = GetSystemMemoryMap();
  ASSERT_NE(copy, nullptr);
  // The block is fetched with at(), which throws for an unknown key, so membership is checked
  // first.
  ASSERT_EQ(m().LivePool().count(copy), 1u);
  const sim::PoolBlock &block = m().LivePool().at(copy);
  EXPECT_EQ(block.allocator, c.allocator);
  EXPECT_EQ(block.type, c.type);
  EXPECT_EQ(block.size, sim::kMemoryMapSize);
  EXPECT_EQ(std::memcmp(copy, records.MemoryMap(), sim::kMemoryMapSize), 0);
  EXPECT_TRUE(test::Assertions(m()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatorTest,
    ::testing::Values(
        AllocatorCase{"NoSmmBase2", Smm::Absent, "AllocatePool", EfiBootServicesData},
        AllocatorCase{"OutsideSmm", Smm::PresentOutside, "AllocatePool", EfiBootServicesData},
        AllocatorCase{"OutsideSmmWithATableOffered", Smm::PresentOutsideOfferingItsTable,
                      "AllocatePool", EfiBootServicesData},
        AllocatorCase{"InsideSmm", Smm::PresentInside, "SmmAllocatePool", EfiRuntimeServicesData}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NvdimmCommonLibTest, CopyIsASnapshotOfExactly36740Bytes) {
  // A longer source: only the first 36740 bytes count.
  auto &records = AddMap(PatternMap(sim::kMemoryMapSize + 100));
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  auto *copy = static_cast<uint8_t *>(GetSystemMemoryMap());
  // The expected bytes are saved before the source is changed, since afterwards the source can no
  // longer serve as the reference.
  std::vector<uint8_t> before(records.MemoryMap(), records.MemoryMap() + sim::kMemoryMapSize);
  // Flipping all bits changes the byte whatever it held. Here 108 * 31 + 7 is 3355, which is
  // stored as 0x1B and becomes 0xE4.
  records.MemoryMap()[108] ^= 0xFF;
  EXPECT_EQ(std::memcmp(copy, before.data(), before.size()), 0) << "later changes are not seen";
  // The block must have 36740 bytes, not the 36840 of the source.
  EXPECT_EQ(m().LivePool().at(copy).size, sim::kMemoryMapSize);
}

TEST_F(NvdimmCommonLibTest, FirstOfTwoMapHobsIsUsed) {
  auto first = PatternMap(), second = std::vector<uint8_t>(sim::kMemoryMapSize, 0x11);
  uint64_t a = (uint64_t)(uintptr_t)first.data(), b = (uint64_t)(uintptr_t)second.data();
  // A HOB carries the 8-byte address of a map, not the map itself. Both vectors must therefore
  // stay alive and keep their storage until the constructor has read through the address.
  std::vector<uint8_t> da(8), db(8);
  std::memcpy(da.data(), &a, 8);
  std::memcpy(db.data(), &b, 8);
  m().Hobs()
      .AddGuidHob(sim::kSystemMemoryMapHobGuid, da)
      .AddGuidHob(sim::kSystemMemoryMapHobGuid, db);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(GetSystemMemoryMap(), first.data(), first.size()), 0);
}

struct MissingCase {
  const char *name;
  sim::MemoryRecordOptions options;
  Smm smm;
};

class MissingMapTest : public NvdimmCommonLibTest,
                       public ::testing::WithParamInterface<MissingCase> {};

// No map: the assertion, EFI_NOT_FOUND, and no buffer left behind that could
// be measured as if it held one.
TEST_P(MissingMapTest, ReturnsNotFoundAndKeepsNoBuffer) {
  // In SMM the buffer would come from SmmAllocatePool, so that case checks that the other pool is
  // left empty as well.
  if (GetParam().smm != Smm::Absent) sim::AddSmmBase2(m(), GetParam().smm == Smm::PresentInside);
  AddMap(PatternMap(), GetParam().options);
  EXPECT_EQ(Construct(), EFI_NOT_FOUND);
  EXPECT_EQ(GetSystemMemoryMap(), nullptr);
  EXPECT_TRUE(m().LivePool().empty());
  EXPECT_TRUE(m().FirmwareErrors().empty());
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre("TempSystemMemoryMap != ((void *) 0)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingMapTest,
    ::testing::Values(
        MissingCase{"NoHob", {.memory_map_hob = false}, Smm::Absent},
        MissingCase{"ZeroAddress", {.memory_map_address_zero = true}, Smm::Absent},
        MissingCase{"ZeroAddressInSmm", {.memory_map_address_zero = true}, Smm::PresentInside}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NvdimmCommonLibTest, RefusedAllocationReturnsItsStatusAndCopiesNothing) {
  AddMap(PatternMap());
  // No SMM Base2 was added, so AllocatePool is the allocator in use, and its first call is the one
  // for the copy.
  m().Faults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(GetSystemMemoryMap(), nullptr);
  EXPECT_THAT(test::AssertionExpressions(m()),
              ElementsAre("!(((INTN)(RETURN_STATUS)(Status)) < 0)"));
  EXPECT_NE(test::DebugText(m()).find("\nASSERT_EFI_ERROR (Status = Out of Resources)\n"),
            std::string::npos);
}

// Both failures happen in one run. The refused allocation alone would give EFI_OUT_OF_RESOURCES,
// but the missing map decides the status. Two assertions show that the constructor goes on to look
// for the map after the allocation failed.
TEST_F(NvdimmCommonLibTest, RefusedAllocationAndMissingMapGiveNotFound) {
  AddMap(PatternMap(), {.memory_map_hob = false});
  m().Faults().FailNth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_NOT_FOUND);
  EXPECT_EQ(test::Assertions(m()).size(), 2u);
}

// In SMM with no SMM table there is no allocator: no buffer, an error.
TEST_F(NvdimmCommonLibTest, InSmmWithoutSmmTableObtainsNoBuffer) {
  sim::AddSmmBase2(m(), /*in_smm=*/true, /*provide_smst=*/false);
  AddMap(PatternMap());
  // Any error status will do here; the test does not fix which one.
  EXPECT_TRUE(EFI_ERROR(Construct()));
  EXPECT_EQ(GetSystemMemoryMap(), nullptr);
  EXPECT_TRUE(m().LivePool().empty());
  // The boot services pool must not be used as a substitute while in SMM.
  EXPECT_EQ(m().Trace().CountCalls("AllocatePool"), 0u);
}

}  // namespace
