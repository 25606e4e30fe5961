// The SysHost address through the static pointer table HOB.
#include <Pi/Hob.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "kit/HobLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;

class SysHostPointerLibTest : public test::SimTest {
 protected:
  RETURN_STATUS Construct() {
    test::BindKit(m());
    return SysHostPointerLibConstructor();
  }
};

TEST_F(SysHostPointerLibTest, TableFromTheHobGivesSlotSeven) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mStaticPointerTable, records.pointer_table);
  EXPECT_EQ(GetSysHostPointer(), (UINT64)(uintptr_t)records.SysHost());
  EXPECT_TRUE(test::Assertions(m()).empty());
}

// Behind a HOB of odd length the table is misaligned; slot 7 still reads whole.
TEST_F(SysHostPointerLibTest, MisalignedTableGivesSlotSeven) {
  m().Hobs().AddRaw(test::OddLengthHob());
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  ASSERT_NE((uintptr_t)records.pointer_table % 8, 0u);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetSysHostPointer(), (UINT64)(uintptr_t)records.SysHost());
  EXPECT_TRUE(test::Assertions(m()).empty());
}

TEST_F(SysHostPointerLibTest, SecondConstructorCallDoesNotSearchAgain) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  UINT64 *first = mStaticPointerTable;
  // With the HOB list gone, a search would find nothing.
  mHobList = nullptr;
  EXPECT_EQ(SysHostPointerLibConstructor(), EFI_SUCCESS);
  EXPECT_EQ(mStaticPointerTable, first);
  EXPECT_EQ(GetSysHostPointer(), (UINT64)(uintptr_t)records.SysHost());
}

TEST_F(SysHostPointerLibTest, FirstOfTwoTablesIsUsed) {
  std::vector<uint8_t> first(64, 0), second(64, 0);
  uint64_t a = 0x1111000, b = 0x2222000;
  std::memcpy(first.data() + 56, &a, 8);
  std::memcpy(second.data() + 56, &b, 8);
  m().Hobs()
      .AddGuidHob(sim::kStaticPointerTableHobGuid, first)
      .AddGuidHob(sim::kStaticPointerTableHobGuid, second);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(GetSysHostPointer(), a);
}

TEST_F(SysHostPointerLibTest, MissingHobAssertsAndGivesNull) {
  EXPECT_EQ(Construct(), EFI_NOT_FOUND);
  EXPECT_EQ(mStaticPointerTable, nullptr);
  EXPECT_EQ(GetSysHostPointer(), 0u);
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre("HobPtr != ((void *) 0)"));
}

TEST_F(SysHostPointerLibTest, SlotSevenIsReadAfreshAndOtherSlotsDoNotMatter) {
  auto &records = sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  records.pointer_table[7] = 0xABC000;
  EXPECT_EQ(GetSysHostPointer(), 0xABC000u);
  for (int slot : {0, 1, 6, 8, 15}) records.pointer_table[slot] = 0xDEAD0000 + slot;
  EXPECT_EQ(GetSysHostPointer(), 0xABC000u);
  records.pointer_table[7] = 0;
  EXPECT_EQ(GetSysHostPointer(), 0u) << "a null slot is returned unchanged";
}

struct CorruptCase {
  const char *name;
  std::function<void(uint8_t *hob)> corrupt;
  const char *assertion;
};

class CorruptTableTest : public SysHostPointerLibTest,
                         public ::testing::WithParamInterface<CorruptCase> {};

// A corrupt table stops the boot: assertion, then the dead loop.
TEST_P(CorruptTableTest, StopsTheBoot) {
  sim::AddMemoryRecords(m(), sim::MemoryDescription{});
  test::BindKit(m());
  uint8_t *data = m().Hobs().GuidHobData(sim::kStaticPointerTableHobGuid);
  mStaticPointerTable = reinterpret_cast<UINT64 *>(data);
  GetParam().corrupt(data - 24);
  sim::RunResult result = m().Run([] { ValidateStaticPointerTable(); });
  EXPECT_TRUE(result.halted);
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre(GetParam().assertion));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptTableTest,
    ::testing::Values(
        CorruptCase{"GuidChanged", [](uint8_t *hob) { hob[8] ^= 0x01; }, "DoesGuidMatch"},
        CorruptCase{"GuidLastByteChanged", [](uint8_t *hob) { hob[23] ^= 0x80; }, "DoesGuidMatch"},
        CorruptCase{"TableNull", [](uint8_t *) { mStaticPointerTable = nullptr; },
                    "mStaticPointerTable != ((void *) 0)"},
        CorruptCase{"HobStartNull",
                    [](uint8_t *) { mStaticPointerTable = reinterpret_cast<UINT64 *>(24); },
                    "StaticPointerTableHob != ((void *) 0)"}),
    [](const auto &info) { return std::string(info.param.name); });

// A HOB list of one static pointer table HOB, alone on a page, whose name
// changes once a given number of loads has read it. The page is kept
// inaccessible: each fault on it is let through by opening the page for
// that one instruction (the trap flag steps it) and counted when it reads
// the name. So a test can tell what reads the name after the lookup.
class ChangingNameHob {
 public:
  ChangingNameHob() {
    page_size_ = (size_t)sysconf(_SC_PAGESIZE);
    void *page =
        mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
    page_ = static_cast<uint8_t *>(page);
    const EFI_HOB_GENERIC_HEADER header = {EFI_HOB_TYPE_GUID_EXTENSION, 24 + 64, 0};
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(page_, &header, sizeof(header));
    std::memcpy(page_ + 8, &sim::kStaticPointerTableHobGuid, sizeof(EFI_GUID));
    std::memcpy(page_ + 24 + 64, &end, sizeof(end));
  }
  ~ChangingNameHob() {
    Disarm();
    munmap(page_, page_size_);
  }
  uint8_t *Start() const { return page_; }

  // Counts the loads of the name from now on; after `change_after` of them
  // (none: 0) its first bit flips.
  void Arm(unsigned change_after) {
    loads_ = 0;
    change_after_ = change_after;
    active_ = this;
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = OnFault;
    sigaction(SIGSEGV, &action, &old_segv_);
    action.sa_sigaction = OnStep;
    sigaction(SIGTRAP, &action, &old_trap_);
    mprotect(page_, page_size_, PROT_NONE);
  }
  void Disarm() {
    if (active_ != this) return;
    mprotect(page_, page_size_, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &old_segv_, nullptr);
    sigaction(SIGTRAP, &old_trap_, nullptr);
    active_ = nullptr;
  }
  unsigned Loads() const { return loads_; }

 private:
  static constexpr greg_t kTrapFlag = 0x100;

  static void OnFault(int, siginfo_t *info, void *context) {
    ChangingNameHob *self = active_;
    uint8_t *address = static_cast<uint8_t *>(info->si_addr);
    if (self == nullptr || address < self->page_ || address >= self->page_ + self->page_size_) {
      signal(SIGSEGV, SIG_DFL);  // not ours: fault again, and for real
      return;
    }
    if (address >= self->page_ + 8 && address < self->page_ + 24) self->loads_++;
    mprotect(self->page_, self->page_size_, PROT_READ | PROT_WRITE);
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void OnStep(int, siginfo_t *, void *context) {
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    ChangingNameHob *self = active_;
    if (self == nullptr) return;
    if (self->change_after_ != 0 && self->loads_ >= self->change_after_) {
      self->page_[8] ^= 0x01;  // and the page stays open
      self->change_after_ = 0;
      return;
    }
    mprotect(self->page_, self->page_size_, PROT_NONE);
  }

  static inline ChangingNameHob *active_ = nullptr;
  uint8_t *page_ = nullptr;
  size_t page_size_ = 0;
  std::atomic<unsigned> loads_ = 0;
  std::atomic<unsigned> change_after_ = 0;
  struct sigaction old_segv_ = {}, old_trap_ = {};
};

// The constructor validates the table it found: a name that changes once
// the lookup has read it stops the boot there.
TEST_F(SysHostPointerLibTest, CorruptGuidInTheHobListStopsTheConstructor) {
  ChangingNameHob hob;
  test::BindKit(m());
  mHobList = hob.Start();

  hob.Arm(0);
  void *found = nullptr;
  m().Run([&] { found = GetFirstGuidHob(&sim::kStaticPointerTableHobGuid); });
  hob.Disarm();
  const unsigned lookup_loads = hob.Loads();
  ASSERT_EQ(found, hob.Start());
  ASSERT_GT(lookup_loads, 0u);

  hob.Arm(lookup_loads);
  sim::RunResult result = m().Run([] { return SysHostPointerLibConstructor(); });
  hob.Disarm();
  EXPECT_TRUE(result.halted);
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre("DoesGuidMatch"));
}

}  // namespace
