// Contracts of the simulated machine that the driver relies on.
#include <Guids.h>

#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "kit/BaseLib.h"
#include "sim/Format.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;

// The three GUIDs differ only in their first field, so a lookup that compared just the later
// fields would mix them up.
constexpr EFI_GUID kProtocolA = {0xA0A0A0A0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kProtocolB = {0xB0B0B0B0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kGroup = {0xC0C0C0C0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class MachineTest : public test::SimTest {
 protected:
  EFI_BOOT_SERVICES *bs() { return m().BootServices(); }
};

// --- events, groups and TPL ---

struct Notification {
  // Shared by the notifications of one test, so the order of its entries is the order in which
  // they ran.
  std::vector<std::string> *log;
  std::string name;
  // Written by Record when the notification runs; a test that starts it at 0 can tell "did not
  // run" from a real TPL.
  EFI_TPL *seen_tpl;
};

// Context is the Notification given to CreateEventEx, so it has to live as long as its event may
// fire. The firmware signature carries no machine, which is why the current one is looked up to
// read the TPL.
VOID EFIAPI Record(EFI_EVENT Event, VOID *Context) {
  auto *n = static_cast<Notification *>(Context);
  n->log->push_back(n->name);
  *n->seen_tpl = sim::Machine::Current()->CurrentTpl();
}

// Groups are signalled at TPL_APPLICATION (4), so nothing holds the members back and all three
// have run when the call returns. They are created in the order 8, 16, 8 (callback, notify,
// callback), which neither creation order nor its reverse turns into the expected log.
TEST_F(MachineTest, SignallingAGroupRunsEveryOpenMemberAtItsTplHighestFirst) {
  std::vector<std::string> log;
  EFI_TPL tpl_a = 0, tpl_b = 0, tpl_c = 0;
  Notification a{&log, "callback-1", &tpl_a}, b{&log, "notify", &tpl_b},
      c{&log, "callback-2", &tpl_c};
  EFI_EVENT ea, eb, ec;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a, &kGroup, &ea),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &b, &kGroup, &eb),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &c, &kGroup, &ec),
            EFI_SUCCESS);
  m().SignalEventGroup(kGroup);
  // The TPL_NOTIFY member runs first although it was created second; the two at TPL_CALLBACK keep
  // their creation order.
  EXPECT_THAT(log, ElementsAre("notify", "callback-1", "callback-2"));
  EXPECT_EQ(tpl_a, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ(tpl_b, (EFI_TPL)TPL_NOTIFY);
  // Running the notifications must leave the caller's own TPL as it was.
  EXPECT_EQ(m().CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
}

TEST_F(MachineTest, ClosedEventNeverNotifies) {
  std::vector<std::string> log;
  EFI_TPL tpl = 0;
  Notification a{&log, "a", &tpl};
  EFI_EVENT event;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a, &kGroup, &event),
            EFI_SUCCESS);
  // Closed before the signal, so the group has no open member left when it is signalled.
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  m().SignalEventGroup(kGroup);
  EXPECT_TRUE(log.empty());
  // The handle is dead after the first close, and a second close must report that rather than
  // succeed quietly.
  EXPECT_EQ(bs()->CloseEvent(event), EFI_INVALID_PARAMETER);
}

TEST_F(MachineTest, NotificationWaitsWhileTplIsRaisedAndRunsOnRestore) {
  std::vector<std::string> log;
  EFI_TPL tpl = 0;
  Notification a{&log, "a", &tpl};
  EFI_EVENT event;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &a, &kGroup, &event),
            EFI_SUCCESS);
  // TPL_NOTIFY is above the event's TPL_CALLBACK, so a signal from here on can only leave the
  // notification pending.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ(m().CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  m().SignalEventGroup(kGroup);
  EXPECT_TRUE(log.empty());
  // Dropping from 16 to 4 passes the event's level 8, so the pending notification runs before
  // RestoreTPL returns.
  bs()->RestoreTPL(old);
  EXPECT_THAT(log, ElementsAre("a"));
  EXPECT_TRUE(m().FirmwareErrors().empty());
}

// RaiseTPL returns the old TPL and has no status to fail with, so misuse shows up in
// FirmwareErrors. Going 4 to 16 is legal and 16 to 8 is not, hence exactly one entry.
TEST_F(MachineTest, RaisingTplDownwardsIsAFirmwareError) {
  bs()->RaiseTPL(TPL_NOTIFY);
  bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(m().FirmwareErrors().size(), 1u);
}

TEST_F(MachineTest, CreateEventRejectsBadArguments) {
  EFI_EVENT event;
  // A notify-signal event needs a function to call.
  EXPECT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  // TPL_APPLICATION is too low for a notification; it has to be above the level ordinary code runs
  // at.
  EXPECT_EQ(
      bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, &kGroup, &event),
      EFI_INVALID_PARAMETER);
  // With nowhere to store the event, the caller could never close it.
  EXPECT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr, &kGroup, nullptr),
            EFI_INVALID_PARAMETER);
}

// --- protocol database ---

TEST_F(MachineTest, InstallingAnInterfaceAlreadyOnTheHandleFails) {
  int a = 0, b = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr) << "a null handle variable creates a handle";
  EXPECT_NE(handle, m().ImageHandle());
  // The handle is no longer null, so this targets the existing one, where the same GUID is refused
  // even with a different interface pointer.
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &b),
            EFI_INVALID_PARAMETER);
  void *found = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kProtocolA, &found), EFI_SUCCESS);
  // The refused install must not replace the first interface with &b.
  EXPECT_EQ(found, &a);
}

TEST_F(MachineTest, UninstallingAnInterfaceNotThereFails) {
  int a = 0, other = 0;
  EFI_HANDLE handle = m().ImageHandle();
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kProtocolA, EFI_NATIVE_INTERFACE, &a),
            EFI_SUCCESS);
  // An uninstall must match both the GUID and the interface pointer. This call has the wrong GUID
  // and the next the wrong pointer; neither may remove anything, which the successful third call
  // confirms.
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kProtocolB, &a), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kProtocolA, &other), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kProtocolA, &a), EFI_SUCCESS);
  // Starts non-null so that the last check proves the failed lookup cleared it.
  void *found = &other;
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

TEST_F(MachineTest, MultipleInterfacesInstallAllOrNothing) {
  int a = 0, b = 0;
  EFI_HANDLE handle = m().ImageHandle();
  // Puts kProtocolB on the handle beforehand, so that the second pair below collides after the
  // first has gone in.
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kProtocolB, EFI_NATIVE_INTERFACE, &b),
            EFI_SUCCESS);
  // Pairs are installed in argument order up to the closing nullptr. kProtocolA succeeds,
  // kProtocolB fails, and kProtocolA has to come off again before the error is returned.
  EXPECT_EQ(
      bs()->InstallMultipleProtocolInterfaces(&handle, &kProtocolA, &a, &kProtocolB, &b, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_FALSE(m().HasProtocol(handle, kProtocolA)) << "the first pair was taken back";
  // The older kProtocolB must have survived the rollback, or there would be nothing here to
  // uninstall.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kProtocolB, &b, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(m().HasProtocol(handle, kProtocolB));
}

TEST_F(MachineTest, LocateHandleBufferListsHandlesInOrderInTrackedPool) {
  int a1 = 0, a2 = 0;
  EFI_HANDLE first = m().InstallProtocol(kProtocolA, &a1);
  EFI_HANDLE second = m().InstallProtocol(kProtocolA, &a2);
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kProtocolA, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  // The one live block is the handle array itself: the caller owns it and must free it, while
  // installing the protocols took no tracked pool.
  EXPECT_EQ(m().LivePool().size(), 1u);
  EXPECT_EQ(bs()->FreePool(handles), EFI_SUCCESS);
  EXPECT_TRUE(m().LivePool().empty());
  // No handle carries kProtocolB, and that is reported as an error instead of a count of 0.
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kProtocolB, nullptr, &count, &handles),
            EFI_NOT_FOUND);
}

// --- memory ---

TEST_F(MachineTest, PoolIsTrackedAndDoubleFreeIsDetected) {
  void *buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 100, &buffer), EFI_SUCCESS);
  ASSERT_EQ(m().LivePool().count(buffer), 1u);
  EXPECT_EQ(m().LivePool().at(buffer).size, 100u);
  EXPECT_EQ(m().LivePool().at(buffer).type, EfiBootServicesData);
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  // The first free removed the block from the live pool, so the same address is now as unknown as
  // that of a local variable.
  EXPECT_EQ(bs()->FreePool(buffer), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  // One entry for the double free and one for the stack address; the good free adds none.
  EXPECT_EQ(m().FirmwareErrors().size(), 2u);
}

// The parameter is the highest address that the last byte of the allocation may have.
class MaxAddressTest : public test::SimTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(MaxAddressTest, PagesLieBelowTheMaximumAddress) {
  // In and out: the limit goes in and the base of the pages comes back.
  EFI_PHYSICAL_ADDRESS address = GetParam();
  ASSERT_EQ(
      m().BootServices()->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, 3, &address),
      EFI_SUCCESS);
  // The limit is inclusive and applies to the last byte, not the base. Three pages are 0x3000
  // bytes, so under 0xFFFFFFFF the highest base that fits is 0xFFFFD000.
  EXPECT_LE(address + 3 * EFI_PAGE_SIZE - 1, GetParam());
  EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(m().LivePages().at(address).type, EfiRuntimeServicesCode);
  // The memory is real: it can be written end to end.
  std::memset(reinterpret_cast<void *>(address), 0x5A, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(m().BootServices()->FreePages(address, 3), EFI_SUCCESS);
  EXPECT_TRUE(m().LivePages().empty());
}

// The last byte below 4 GiB and the last byte below 2 GiB.
INSTANTIATE_TEST_SUITE_P(Limits, MaxAddressTest, ::testing::Values(0xFFFFFFFFull, 0x7FFFFFFFull));

TEST_F(MachineTest, PagesBelowAnUnreachableAddressAreNotFound) {
  // Only the page at 0 ends at or below this limit, since a page at 0x1000 would reach 0x1FFF.
  EFI_PHYSICAL_ADDRESS address = 0x1000;
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address),
            EFI_NOT_FOUND);
}

TEST_F(MachineTest, FreeingPagesNotAllocatedFails) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &address), EFI_SUCCESS);
  // The count must match the allocation: one page of two is not freed in part, and the range stays
  // whole for the next call.
  EXPECT_EQ(bs()->FreePages(address, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(address, 2), EFI_SUCCESS);
}

// --- fault injection ---

TEST_F(MachineTest, NthCallFailsWithTheChosenStatusAndOthersSucceed) {
  // Ordinals start at 1 and count calls of that name, so the fault hits the second AllocatePool
  // and is spent afterwards.
  m().Faults().FailNth("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &c), EFI_SUCCESS);
  EXPECT_EQ(m().LivePool().size(), 2u);
  auto calls = m().Trace().Calls("AllocatePool");
  // A call made to fail is still traced, with the status its caller got.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]->status, EFI_OUT_OF_RESOURCES);
  bs()->FreePool(a);
  bs()->FreePool(c);
}

TEST_F(MachineTest, AlwaysFailingProtocolLookup) {
  int a = 0;
  // Installed so that the lookup would succeed by itself; the error can then come only from the
  // fault.
  m().InstallProtocol(kProtocolA, &a);
  m().Faults().FailAlways("LocateProtocol", EFI_DEVICE_ERROR);
  void *found = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolA, nullptr, &found), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs()->LocateProtocol(&kProtocolA, nullptr, &found), EFI_DEVICE_ERROR);
}

// --- buses ---

TEST_F(MachineTest, UnclaimedReadsReturnAllOnes) {
  EXPECT_EQ(m().IoRead(0x1234, 8), 0xFFu);
  EXPECT_EQ(m().IoRead(0x1234, 16), 0xFFFFu);
  EXPECT_EQ(m().IoRead(0x1234, 32), 0xFFFFFFFFu);
  // Configuration space is mapped from 0x80000000 with 1 MiB per bus, so its 256 buses end just
  // below this address and the read is plain memory access.
  EXPECT_EQ(m().MmioRead(0x90000000, 32), 0xFFFFFFFFu);
  // Configuration space of a function nobody models.
  EXPECT_EQ(m().MmioRead(0x80000000 + (3u << 20), 32), 0xFFFFFFFFu);
  // The fields are kind, address, width in bits and value. A configuration access has bus, device,
  // function and offset in place of the address, so 3 << 20 is logged as bus 3.
  EXPECT_THAT(
      m().Trace().Accesses(),
      ElementsAre("io-r 0x1234 8 0xff", "io-r 0x1234 16 0xffff", "io-r 0x1234 32 0xffffffff",
                  "mmio-r 0x90000000 32 0xffffffff", "cfg-r 0x3 0x0 0x0 0x0 32 0xffffffff"));
}

TEST_F(MachineTest, ConfigurationCyclesReachFunctionsBehindABridgeOnlyWithBusNumbers) {
  auto &bridge = m().Pci().Add<sim::PciBridge>(0x0E, 0, 0x8086, 0x1234);
  bridge.Bus().Add<sim::PciFunction>(0, 0, 0xABCD, 0x0001);
  // Bus 1, device 0, function 0: the bus number starts at bit 20, the device at bit 15 and the
  // function at bit 12.
  const uint64_t endpoint = 0x80000000 + (1u << 20);
  EXPECT_EQ(m().MmioRead(endpoint, 32), 0xFFFFFFFFu);
  // From the low byte up: primary bus 0, secondary bus 1, subordinate bus 1. Until this is written
  // the bridge claims no bus, so the same read of bus 1 finds nothing.
  m().MmioWrite(0x80000000 + (0x0Eu << 15) + sim::PCI_BRIDGE_BUS_NUMBERS, 32, 0x00010100);
  // The vendor ID fills the low half of the first dword and the device ID the high half.
  EXPECT_EQ(m().MmioRead(endpoint, 32), 0x0001ABCDu);
}

// Configuration space is the same whichever mechanism reaches it, and the
// trace names the function either way.
TEST_F(MachineTest, LegacyConfigurationPortsReachTheSameFunctions) {
  m().Pci().Add<sim::PciFunction>(3, 2, 0x1234, 0x5678);
  // Enable bit, device 3, function 2 and offset 4 give 0x80001A04, as the trace below shows.
  const uint32_t address = 0x80000000u | (3u << 11) | (2u << 8) | 0x04;
  m().IoWrite(0xCF8, 32, address);
  // 0xCF8 selects a dword and the data port's distance from 0xCFC selects the bytes in it: 4 + 2 =
  // 6.
  m().IoWrite(0xCFE, 16, 0xBEEF);  // offset 0x06
  m().IoWrite(0xCF8, 32, address & ~0x4u);
  EXPECT_EQ(m().IoRead(0xCFC, 32), 0x56781234u);
  EXPECT_EQ(m().MmioRead(0x80000000 + (3u << 15) + (2u << 12) + 0x06, 16), 0xBEEFu);
  // Without the enable bit the data port is an ordinary, unclaimed port.
  m().IoWrite(0xCF8, 32, 0);
  EXPECT_EQ(m().IoRead(0xCFC, 32), 0xFFFFFFFFu);
  // Data port accesses with the enable bit set are logged as configuration cycles, while writes to
  // 0xCF8 itself stay port writes. Only the last read, with the bit clear, appears as port 0xCFC.
  EXPECT_THAT(m().Trace().Accesses(),
              ElementsAre("io-w 0xcf8 32 0x80001a04", "cfg-w 0x0 0x3 0x2 0x6 16 0xbeef",
                          "io-w 0xcf8 32 0x80001a00", "cfg-r 0x0 0x3 0x2 0x0 32 0x56781234",
                          "cfg-r 0x0 0x3 0x2 0x6 16 0xbeef", "io-w 0xcf8 32 0x0",
                          "io-r 0xcfc 32 0xffffffff"));
}

TEST_F(MachineTest, DeadLoopEndsTheRunInsteadOfHanging) {
  sim::RunResult result = m().Run([] {
    // Volatile, so the compiler must test it each time round and cannot drop the loop. Nothing
    // changes it, so Run returns only if the machine ends the loop.
    volatile int spin = 0;
    while (spin == 0) CpuPause();
  });
  EXPECT_TRUE(result.halted);
}

TEST_F(MachineTest, RunReturnsTheStatusOfCodeThatReturns) {
  sim::RunResult result = m().Run([]() -> EFI_STATUS { return EFI_NOT_FOUND; });
  EXPECT_FALSE(result.halted);
  EXPECT_EQ(result.status, EFI_NOT_FOUND);
}

}  // namespace

namespace {

// --- memory that repeats from boot to boot ---

struct Addresses {
  // These outlive the machine they came from, so they are for comparing and must not be
  // dereferenced.
  void *pool;
  EFI_HANDLE handle;
  EFI_PHYSICAL_ADDRESS pages;
  uintptr_t stack;
};

// Takes one of each kind of address on a machine of its own. That machine is gone on return, so
// the next call starts from the same state.
Addresses TakeSome() {
  sim::Machine machine;
  Addresses taken{};
  sim::RunResult result = machine.Run([&] {
    int local = 0;
    // Kept as a number, because the variable is gone once the run ends.
    taken.stack = (uintptr_t)&local;
    EFI_BOOT_SERVICES *bs = machine.BootServices();
    EFI_STATUS status = bs->AllocatePool(EfiBootServicesData, 100, &taken.pool);
    if (!EFI_ERROR(status))
      status = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &taken.pages);
    taken.handle = machine.NewHandle();
    return status;
  });
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(result.status, EFI_SUCCESS);
  return taken;
}

TEST(MachineMemoryTest, TheSameCallsGiveTheSameAddressesOnTheMachinesOwnStack) {
  Addresses first = TakeSome(), second = TakeSome();
  EXPECT_EQ(first.pool, second.pool);
  EXPECT_EQ(first.handle, second.handle);
  EXPECT_EQ(first.pages, second.pages);
  EXPECT_EQ(first.stack, second.stack);
  // The driver runs below 4 GiB, where the machine's memory is.
  EXPECT_LT(first.stack, 1ull << 32);
  EXPECT_LT((uintptr_t)first.pool, 1ull << 32);
}

TEST(MachineMemoryTest, AnExceptionInARunReachesTheCaller) {
  sim::Machine machine;
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW(machine.Run([]() -> EFI_STATUS { throw std::runtime_error("model fault"); }),
               std::runtime_error);
  // The machine still runs code afterwards.
  EXPECT_EQ(machine.Run([] { return EFI_SUCCESS; }).status, EFI_SUCCESS);
}

TEST(MachineMemoryTest, AnExhaustedPoolAnswersOutOfResources) {
  sim::Machine machine;
  void *buffer = nullptr;
  // 1 TiB, far more than fits below 4 GiB.
  EXPECT_EQ(machine.BootServices()->AllocatePool(EfiBootServicesData, 1ull << 40, &buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(machine.LivePool().empty());
}

}  // namespace
