// The debug library on the standard platform: which channels a message
// reaches for its level and the mask, the USB-serial gate and adapter
// search, assertion lines and the dead loop.
#include <Debug.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug/DebugConfig.h"
#include "debug/DebugLevelMask.h"
#include "kit/ServicesTables.h"
#include "sim/Format.h"
#include "sim/PlatformGuids.h"
#include "sim/PlatformProtocols.h"
#include "tests/support/SimTest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A device type different from sim::kUsbSerialDeviceTypeGuid, so a Serial I/O instance that
// carries it must not be taken for the adapter.
constexpr EFI_GUID kOtherDeviceType = {0x0C0FFEE0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Lowest address that the ordering test counts as message text in the trace window; MMIO writes
// below it are left out of that comparison.
constexpr uint64_t kTraceWindowText = 0x94C00008;

// A dispatch given both markers: the BASE_LIST is the one used.
void DispatchWithBaseList(UINTN level, const char *format, BASE_LIST base, ...) {
  // A real marker is started from the variadic arguments although base is passed too, so the two
  // sources can disagree and the output shows which one was read. VA_END must still close it.
  VA_LIST marker;
  VA_START(marker, base);
  DebugPrintDispatch(level, format, marker, base);
  VA_END(marker);
}

// Fixture that leaves each test with a constructed library and an empty trace. Tests then choose
// the mask with SetMask and, if they need the adapter channel, call ProvideUsbSerial before
// printing.
class DebugLibTest : public test::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The library keeps its state in globals, which outlive a single test, so the reset has to
    // come before the constructor fills them again.
    ResetDriverState();
    // The UARTs as the library's constructor leaves them.
    sim::RunResult result =
        m().Run([&] { return DebugLibConstructor(nullptr, m().SystemTable()); });
    ASSERT_EQ(result.status, EFI_SUCCESS);
    // Drops the constructor's own port writes. Tests that compare the exact list of accesses, such
    // as the dead-loop test, would otherwise see the UART setup first.
    m().Trace().Clear();
  }

  // A settled level mask, as the level-mask constructor leaves it.
  void SetMask(uint32_t mask) {
    mDebugLevelMask = mask;
    mDebugLevelSettled = TRUE;
  }

  // Everything the USB-serial channel needs: a console, the stored
  // boot-services table, the PCD protocol with the setting, and an adapter.
  void ProvideUsbSerial(bool setting = true, bool adapter = true) {
    // Without a console-out handle the library does not even read the gate, so this is a
    // precondition for the channel just as the adapter is.
    m().SetConsoleOutHandle(m().NewHandle());
    test::BindKit(m());
    // The pointer is kept so that a test can change the setting later and GateReads can count how
    // often it was read.
    pcd_ = &sim::AddPcdProtocol(m());
    pcd_->SetBool(sim::kUsbSerialTokenSpaceGuid, sim::kUsbSerialDebugEnableToken, setting);
    // With adapter false, adapter_ stays null; a test can then install other instances ahead of
    // the adapter or add the adapter between two messages.
    if (adapter) adapter_ = &sim::AddSerialIo(m(), &sim::kUsbSerialDeviceTypeGuid);
  }
  unsigned GateReads() const {
    return pcd_ ? pcd_->BoolReads(sim::kUsbSerialTokenSpaceGuid, sim::kUsbSerialDebugEnableToken)
                : 0;
  }

  // Passes exactly one string argument, so the format must consume one %a and nothing else. A halt
  // inside the library becomes a test failure here.
  void Print(UINTN level, const char *format, const char *argument) {
    sim::RunResult result = m().Run([&] { DebugPrint(level, format, argument); });
    EXPECT_FALSE(result.halted) << result.halt_reason;
  }

  std::string TraceText() { return sim::TraceWindowText(platform().trace_path->window); }
  std::string Com1() { return platform().com1->Text(); }
  std::string Com2() { return platform().com2->Text(); }

  // Index of the first and last recorded event that matches.
  template <class Match>
  std::pair<long, long> Span(Match match) {
    // Returns {-1, -1} when nothing matches. Matches at indexes 4, 7 and 9 give {4, 9}. Check
    // first for -1 before comparing order, because -1 is less than any real index and an absent
    // channel would seem to come early.
    const auto &events = m().Trace().Events();
    long first = -1, last = -1;
    for (size_t i = 0; i < events.size(); i++) {
      if (match(events[i])) {
        if (first < 0) first = (long)i;
        last = (long)i;
      }
    }
    return {first, last};
  }
  // Matches on the port alone. On a 16550 the same port is the low divisor byte while DLAB is set,
  // so UART setup writes would match as well if the trace were not cleared beforehand.
  static bool IsThrWrite(const sim::Event &e, uint16_t port) {
    return e.kind == sim::EventKind::IoWrite && e.address == port;
  }

  sim::PcdProtocol *pcd_ = nullptr;
  sim::SerialIoInstance *adapter_ = nullptr;
};

// --- channels per level and mask ---

struct ChannelCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and a valid
  // identifier part.
  const char *name;
  UINTN level;
  uint32_t mask;
  bool usb_serial;  // console, setting TRUE and an adapter
  // From here on the fields are expected results: whether the text arrives at the trace window, at
  // both UARTs and at the adapter. The fields above are the inputs.
  bool trace;
  bool uarts;
  bool usb;
};

class ChannelTest : public DebugLibTest, public ::testing::WithParamInterface<ChannelCase> {};

// The level alone decides the trace window, while the mask decides the UARTs and the adapter. Each
// channel is therefore compared with the full text or with an empty string, which also catches
// text in a channel that should stay quiet.
TEST_P(ChannelTest, MessageReachesTheChannelsItsLevelAndTheMaskSelect) {
  const ChannelCase &c = GetParam();
  SetMask(c.mask);
  if (c.usb_serial) ProvideUsbSerial();
  Print(c.level, "Socket %a ready\n", "0");

  const std::string text = "Socket 0 ready\n";
  EXPECT_EQ(TraceText(), c.trace ? text : "");
  EXPECT_EQ(Com1(), c.uarts ? text : "");
  EXPECT_EQ(Com2(), c.uarts ? text : "");
  // Cases without USB-serial have no adapter to look at, so the pointer is null there.
  if (adapter_ != nullptr) {
    // The adapter is sent the terminating NUL along with the text; the UARTs and the trace window
    // are not.
    EXPECT_EQ(adapter_->received, c.usb ? text + '\0' : "");
  }
  EXPECT_THAT(m().FirmwareErrors(), IsEmpty());
}

// The cases vary level and mask independently. With level DEBUG_ERROR and mask DEBUG_INFO the two
// share no bit, so UARTs and adapter stay silent, yet the trace window still gets the text.
// DEBUG_VERBOSE with its own bit in the mask gives the reverse.
INSTANTIATE_TEST_SUITE_P(
    Levels, ChannelTest,
    ::testing::Values(ChannelCase{"InfoWithZeroMaskReachesTheTraceWindowOnly", DEBUG_INFO, 0, true,
                                  true, false, false},
                      ChannelCase{"WarnWithZeroMaskReachesTheTraceWindowOnly", DEBUG_WARN, 0, true,
                                  true, false, false},
                      ChannelCase{"ErrorWithZeroMaskReachesTheTraceWindowOnly", DEBUG_ERROR, 0,
                                  true, true, false, false},
                      ChannelCase{"VerboseInTheMaskReachesUartsAndUsbButNotTheTraceWindow",
                                  DEBUG_VERBOSE, DEBUG_VERBOSE, true, false, true, true},
                      ChannelCase{"VerboseInTheMaskWithoutUsbSerialReachesTheUartsOnly",
                                  DEBUG_VERBOSE, DEBUG_VERBOSE, false, false, true, false},
                      ChannelCase{"ErrorWithEverythingOnReachesEveryChannel", DEBUG_ERROR,
                                  DEBUG_ERROR, true, true, true, true},
                      ChannelCase{"ErrorOutsideTheMaskIsStillMirrored", DEBUG_ERROR, DEBUG_INFO,
                                  true, true, false, false},
                      ChannelCase{"VerboseOutsideTheMaskGoesNowhere", DEBUG_VERBOSE, DEBUG_ERROR,
                                  true, false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugLibTest, EveryChannelGetsTheSameTextInTheOrderTraceWindowUartsUsbSerial) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  // Cleared after the setup so that the spans below cover events of this one message.
  m().Trace().Clear();
  Print(DEBUG_ERROR, "Measured %a\n", "DIMM 3");

  auto trace = Span([](const sim::Event &e) {
    return e.kind == sim::EventKind::MmioWrite && e.address >= kTraceWindowText;
  });
  auto com1 = Span([](const sim::Event &e) { return IsThrWrite(e, 0x3F8); });
  auto com2 = Span([](const sim::Event &e) { return IsThrWrite(e, 0x2F8); });
  auto usb = Span([](const sim::Event &e) {
    return e.kind == sim::EventKind::Call && e.name == "SerialIo.Write";
  });
  // Span reports -1 for a channel without events, which would let the order checks below pass, so
  // presence is established first.
  ASSERT_GE(trace.first, 0);
  ASSERT_GE(com1.first, 0);
  ASSERT_GE(usb.first, 0);
  // Comparing the last event of one channel with the first of the next shows that they do not
  // interleave. COM1 and COM2 are not compared with each other, so their mutual order is left
  // open.
  EXPECT_LT(trace.second, com1.first) << "the trace window comes first";
  EXPECT_LT(com1.second, usb.first);
  EXPECT_LT(com2.second, usb.first) << "the adapter comes after both UARTs";
  // Equal first and last indexes mean a single matching event.
  EXPECT_EQ(usb.first, usb.second) << "one Write for the whole message";

  const std::string text = "Measured DIMM 3\n";
  EXPECT_EQ(TraceText(), text);
  EXPECT_EQ(Com1(), text);
  EXPECT_EQ(Com2(), text);
  EXPECT_EQ(adapter_->received, text + '\0');
  // The text has 16 characters, so the one write is 17 bytes with the NUL.
  EXPECT_THAT(adapter_->write_sizes, ElementsAre(text.size() + 1));
}

TEST_F(DebugLibTest, MessageOutsideTheMaskWithoutMirrorBitTouchesNothing) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  m().Trace().Clear();
  Print(DEBUG_VERBOSE, "%a", "quiet");
  // An empty trace means more than silent channels: the message is dropped before the gate is read
  // or an adapter is searched for.
  EXPECT_THAT(m().Trace().Events(), IsEmpty());
}

TEST_F(DebugLibTest, TextLongerThan255CharactersIsCutInEveryChannel) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  // 300 characters is beyond the limit: 255 are kept and 45 are lost.
  const std::string long_text(300, 'x');
  Print(DEBUG_ERROR, "%a", long_text.c_str());

  const std::string cut(255, 'x');
  EXPECT_EQ(platform().trace_path->window.Position(), 255u) << "the formatter's count";
  EXPECT_EQ(TraceText(), cut);
  EXPECT_EQ(Com1(), cut);
  EXPECT_EQ(Com2(), cut);
  EXPECT_EQ(adapter_->received, cut + '\0');
  // The adapter's single write is 255 characters plus the NUL, 256 bytes.
  EXPECT_THAT(adapter_->write_sizes, ElementsAre(256u));
}

TEST_F(DebugLibTest, MessageFromABaseListIsFormattedFromIt) {
  SetMask(DEBUG_INFO);
  // A BASE_LIST is read as consecutive UINTN slots, so the string pointer is cast to fill one. %d
  // takes the 7 and %a the pointer to "DIMM"; the 99 and "ignored" given as variadic arguments
  // must not appear.
  UINTN arguments[] = {7, (UINTN)(uintptr_t) "DIMM"};
  m().Run([&] { DispatchWithBaseList(DEBUG_INFO, "%d %a\n", arguments, 99, "ignored"); });
  EXPECT_EQ(TraceText(), "7 DIMM\n");
  EXPECT_EQ(Com1(), "7 DIMM\n");
}

TEST_F(DebugLibTest, NullFormatIsAssertedAndSendsNothingElse) {
  // Every level bit is on and the adapter is ready, so the mask cannot be the reason that nothing
  // is sent.
  SetMask(0xFFFFFFFF);
  ProvideUsbSerial();
  m().Run([&] { DebugPrint(DEBUG_ERROR, nullptr); });
  // The comparison is with the literal text of the expression, in which NULL appears already
  // expanded.
  EXPECT_THAT(test::AssertionExpressions(m()), ElementsAre("Format != ((void *) 0)"));
  EXPECT_EQ(TraceText(), "");
  EXPECT_EQ(adapter_->received, "");
  EXPECT_EQ(m().Breakpoints(), 1u);
}

// --- the USB-serial gate and adapter search ---

TEST_F(DebugLibTest, GateFalseAtItsFirstReadIsNeverReadAgain) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial(/*setting=*/false);
  Print(DEBUG_ERROR, "%a\n", "one");
  // The setting turns TRUE after the first message has read it as FALSE; the later messages must
  // keep using the remembered value.
  pcd_->SetBool(sim::kUsbSerialTokenSpaceGuid, sim::kUsbSerialDebugEnableToken, true);
  Print(DEBUG_ERROR, "%a\n", "two");
  Print(DEBUG_ERROR, "%a\n", "three");
  EXPECT_EQ(GateReads(), 1u);
  EXPECT_TRUE(mUsbSerialGateRead);
  EXPECT_FALSE(mUsbSerialEnabled);
  EXPECT_EQ(adapter_->received, "");
  EXPECT_EQ(m().Trace().CountCalls("LocateHandleBuffer"), 0u) << "no search while off";
  EXPECT_EQ(Com1(), "one\ntwo\nthree\n");
}

TEST_F(DebugLibTest, GateTrueIsReadOnceForTheWholeBoot) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  Print(DEBUG_ERROR, "%a\n", "one");
  Print(DEBUG_ERROR, "%a\n", "two");
  EXPECT_EQ(GateReads(), 1u);
  // The length is explicit because the expected bytes contain NULs, at which a plain C string
  // would end. Two messages of four characters plus NUL make 10 bytes.
  EXPECT_EQ(adapter_->received, std::string("one\n\0two\n\0", 10));
  auto reads = m().Trace().Calls("Pcd.GetBool");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]->detail, sim::GuidText(sim::kUsbSerialTokenSpaceGuid) + " 0x50000029 TRUE");
}

TEST_F(DebugLibTest, WithoutConsoleOutHandleTheGateIsNotReadAndNoAdapterIsSought) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  // Takes back the handle that ProvideUsbSerial set. Everything else for the channel is in place,
  // so the missing console is what holds it back.
  m().SetConsoleOutHandle(nullptr);
  Print(DEBUG_ERROR, "%a\n", "early");
  EXPECT_EQ(GateReads(), 0u);
  // The gate is left unmarked rather than recorded as off, so a message sent once the console
  // exists can still read it.
  EXPECT_FALSE(mUsbSerialGateRead);
  EXPECT_EQ(m().Trace().CountCalls("LocateProtocol"), 0u);
  EXPECT_EQ(m().Trace().CountCalls("LocateHandleBuffer"), 0u);
  EXPECT_EQ(Com1(), "early\n");
}

// Before the kit's boot-services table is stored (constructors 1 and 3),
// the gate cannot be read; it stays unread and is read once the table
// exists.
TEST_F(DebugLibTest, BeforeTheBootServicesTableIsStoredTheGateStaysUnread) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  // Undoes the table that BindKit stored, while the PCD protocol and the adapter remain installed.
  gBS = nullptr;
  Print(DEBUG_ERROR, "%a\n", "before");
  EXPECT_FALSE(mUsbSerialGateRead);
  EXPECT_EQ(GateReads(), 0u);
  EXPECT_EQ(adapter_->received, "");

  test::BindKit(m());
  Print(DEBUG_ERROR, "%a\n", "after");
  EXPECT_EQ(GateReads(), 1u);
  // The earlier message is not sent again: the 7 bytes are "after", the newline and the NUL.
  EXPECT_EQ(adapter_->received, std::string("after\n\0", 7));
}

// Without a PCD protocol the read reports its failure through DEBUG and
// ASSERT, which come back into the dispatch; the gate is already marked,
// so nothing reads it again.
TEST_F(DebugLibTest, MissingPcdProtocolIsReportedOnceWithoutRecursion) {
  SetMask(DEBUG_ERROR);
  // Set up by hand, because ProvideUsbSerial would also install the PCD protocol that has to be
  // missing here.
  m().SetConsoleOutHandle(m().NewHandle());
  test::BindKit(m());
  adapter_ = &sim::AddSerialIo(m(), &sim::kUsbSerialDeviceTypeGuid);
  Print(DEBUG_ERROR, "%a\n", "first");
  Print(DEBUG_ERROR, "%a\n", "second");

  // One lookup for two messages: neither the nested report nor the second message tries again.
  EXPECT_EQ(m().Trace().CountCalls("LocateProtocol"), 1u);
  EXPECT_TRUE(mUsbSerialGateRead);
  EXPECT_FALSE(mUsbSerialEnabled);
  // A single recorded assertion shows that the failure did not report itself repeatedly. The text
  // is the status check after macro expansion.
  EXPECT_THAT(test::AssertionExpressions(m()),
              ElementsAre("!(((INTN)(RETURN_STATUS)(Status)) < 0)"));
  // Searched for within the output rather than compared as a whole, because the report is produced
  // while the first message is still being dispatched.
  EXPECT_NE(Com1().find("\nASSERT_EFI_ERROR (Status = Not Found)\n"), std::string::npos);
  EXPECT_NE(Com1().find("first\n"), std::string::npos);
  EXPECT_NE(Com1().find("second\n"), std::string::npos);
  EXPECT_EQ(adapter_->received, "");
}

TEST_F(DebugLibTest, FirstOfTwoAdaptersInHandleOrderReceivesTheText) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial();
  // Installed after the adapter from ProvideUsbSerial, so it comes later in handle order. The
  // search stops at the first match and this one gets nothing.
  sim::SerialIoInstance &second = sim::AddSerialIo(m(), &sim::kUsbSerialDeviceTypeGuid);
  Print(DEBUG_ERROR, "%a\n", "hello");
  EXPECT_EQ(adapter_->received, std::string("hello\n\0", 7));
  EXPECT_EQ(second.received, "");
}

struct PassedOverCase {
  const char *name;
  bool null_type;
  // Decides whether the instance has a DeviceTypeGuid field at all; not used when null_interface
  // is set.
  UINT32 revision;
  bool null_interface = false;  // a Serial I/O handle whose interface is null
};

class PassedOverTest : public DebugLibTest, public ::testing::WithParamInterface<PassedOverCase> {};

// An instance before the adapter that is not one is passed over, and the
// adapter behind it still receives the text.
TEST_P(PassedOverTest, InstanceThatIsNotTheAdapterIsPassedOver) {
  const PassedOverCase &c = GetParam();
  SetMask(DEBUG_ERROR);
  // The adapter is held back so that the instance to be passed over can be installed ahead of it.
  ProvideUsbSerial(true, /*adapter=*/false);
  // Stays null in the null-interface case, where there is no instance whose received text could be
  // checked.
  sim::SerialIoInstance *first = nullptr;
  if (c.null_interface) {
    m().InstallProtocol(sim::kSerialIoProtocolGuid, nullptr);
  } else {
    first =
        &sim::AddSerialIo(m(), c.null_type ? nullptr : &sim::kUsbSerialDeviceTypeGuid, c.revision);
    // The type is changed only where the revision includes the field. The revision 1.0 instance
    // keeps the adapter's own GUID, so the revision is the only thing that can rule it out.
    if (!c.null_type && c.revision >= EFI_SERIAL_IO_PROTOCOL_REVISION1p1) {
      first->device_type = kOtherDeviceType;
    }
  }
  adapter_ = &sim::AddSerialIo(m(), &sim::kUsbSerialDeviceTypeGuid);
  Print(DEBUG_ERROR, "%a\n", "hello");
  if (first != nullptr) EXPECT_EQ(first->received, "");
  EXPECT_EQ(adapter_->received, std::string("hello\n\0", 7));
}

INSTANTIATE_TEST_SUITE_P(
    Instances, PassedOverTest,
    ::testing::Values(
        PassedOverCase{"NullDeviceTypeGuid", true, EFI_SERIAL_IO_PROTOCOL_REVISION1p1},
        PassedOverCase{"OtherDeviceTypeGuid", false, EFI_SERIAL_IO_PROTOCOL_REVISION1p1},
        // Revision 1.0 ends before DeviceTypeGuid: what lies there is not
        // trusted, even when it happens to look like the adapter's GUID.
        PassedOverCase{"RevisionWithoutDeviceTypeGuid", false, EFI_SERIAL_IO_PROTOCOL_REVISION},
        PassedOverCase{"NullInterface", false, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct SearchCase {
  const char *name;
  bool adapter;         // a matching instance exists
  bool other_instance;  // a non-matching instance exists
};

class SearchTest : public DebugLibTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, HandleBufferIsReleasedAfterEverySearch) {
  const SearchCase &c = GetParam();
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial(true, c.adapter);
  if (c.other_instance) sim::AddSerialIo(m(), &kOtherDeviceType);
  // Counted after the setup, so allocations made by the setup do not disturb the balance check at
  // the end.
  size_t pool_before = m().LivePool().size();
  Print(DEBUG_ERROR, "%a\n", "one");
  Print(DEBUG_ERROR, "%a\n", "two");

  auto located = m().Trace().Calls("LocateHandleBuffer");
  auto freed = m().Trace().Calls("FreePool");
  // The result of a search is not cached, so two messages give two searches, each with its own
  // buffer to release.
  ASSERT_EQ(located.size(), 2u) << "the search runs again for every message";
  if (!c.adapter && !c.other_instance) {
    EXPECT_TRUE(freed.empty()) << "nothing was handed out";
  } else {
    ASSERT_EQ(freed.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      // Pairs the calls by position: the pointer freed after each search must be the buffer that
      // the same search handed out, not just some pool block.
      EXPECT_NE(located[i]->detail.find("buffer=" + freed[i]->detail), std::string::npos);
      EXPECT_EQ(freed[i]->status, EFI_SUCCESS);
    }
  }
  EXPECT_EQ(m().LivePool().size(), pool_before);
  EXPECT_THAT(m().FirmwareErrors(), IsEmpty());
}

// The cases cover the ways a search can end: on a match, after passing over every handle, and with
// no handles and so no buffer.
INSTANTIATE_TEST_SUITE_P(Searches, SearchTest,
                         ::testing::Values(SearchCase{"AdapterFound", true, false},
                                           SearchCase{"NoMatchingInstance", false, true},
                                           SearchCase{"NoSerialIoAtAll", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugLibTest, AdapterConnectedLaterIsUsedFromTheNextMessageOn) {
  SetMask(DEBUG_ERROR);
  ProvideUsbSerial(true, /*adapter=*/false);
  Print(DEBUG_ERROR, "%a\n", "before");
  // The gate was already read as TRUE during the first message, so the repeated search is enough
  // to find the new adapter.
  adapter_ = &sim::AddSerialIo(m(), &sim::kUsbSerialDeviceTypeGuid);
  Print(DEBUG_ERROR, "%a\n", "after");
  EXPECT_EQ(adapter_->received, std::string("after\n\0", 7));
}

TEST_F(DebugLibTest, FindUsbSerialIoWithoutSystemTableFindsNothing) {
  ProvideUsbSerial();
  mDebugSystemTable = nullptr;
  // Starts as a non-null pointer so that the null seen below must come from the function and not
  // from the initial value.
  EFI_SERIAL_IO_PROTOCOL *found = &adapter_->protocol;
  m().Run([&] { found = FindUsbSerialIo(); });
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(m().Trace().CountCalls("LocateHandleBuffer"), 0u);
}

// --- assertions and the dead loop ---

TEST_F(DebugLibTest, AssertionLineReachesBothUartsWithAZeroMaskThenSignalsAndBreaks) {
  // No level is selected, which shows that assertion lines go to the UARTs without regard to the
  // mask.
  SetMask(0);
  ProvideUsbSerial();
  m().Trace().Clear();
  sim::RunResult result =
      m().Run([&] { DebugAssert("silicon/SysHostPointerLib.cpp", 57, "Table != NULL"); });
  EXPECT_FALSE(result.halted);

  const std::string line =
      "ASSERT [FerncliffMeasurement] silicon/SysHostPointerLib.cpp(57): Table != NULL\n";
  EXPECT_EQ(Com1(), line);
  EXPECT_EQ(Com2(), line);
  EXPECT_EQ(TraceText(), "") << "the assertion line is not mirrored";
  EXPECT_EQ(adapter_->received, "");
  EXPECT_EQ(m().Breakpoints(), 1u);

  // The line, then the port signal, then the breakpoint; nothing after.
  std::vector<std::string> lines = m().Trace().Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "io-w 0xcb0 8 0xd2");
  EXPECT_EQ(lines.back(), "call CpuBreakpoint");
  auto com2 = Span([](const sim::Event &e) { return IsThrWrite(e, 0x2F8); });
  // The signal is the second-to-last entry, so the last COM2 byte must have a lower index: the
  // whole line is out before the signal is raised.
  EXPECT_LT(com2.second, (long)lines.size() - 2);
}

TEST_F(DebugLibTest, FailedAssertMacroReportsTheExpressionAndCarriesOn) {
  SetMask(0);
  bool carried_on = false;
  m().Run([&] {
    int *pointer = nullptr;
    // The macro records the expression as written, so the expected text below keeps NULL
    // unexpanded.
    ASSERT(pointer != NULL);
    carried_on = true;
  });
  EXPECT_TRUE(carried_on) << "the breakpoint returns and so does the check";
  ASSERT_EQ(test::Assertions(m()).size(), 1u);
  EXPECT_EQ(test::Assertions(m())[0].expression, "pointer != NULL");
}

TEST_F(DebugLibTest, DeadLoopReadsTheDelayPortThenSignalsAndNeverReturns) {
  // The loop itself does not return; the simulated machine ends the run and reports it as halted.
  sim::RunResult result = m().Run([] { CpuDeadLoop(); });
  EXPECT_TRUE(result.halted);

  // The delay reads are kept folded; their count stays exact.
  EXPECT_EQ(m().Trace().Count(sim::EventKind::IoRead), 200000u);
  // The first three reads are listed and the repeat entry stands for 199997 more of the same,
  // which together make the 200000 counted above. The port 0xcb0 write matches the one an
  // assertion sends, and here a 32-bit write to 0xe8 follows it.
  EXPECT_THAT(m().Trace().Accesses(),
              ElementsAre("io-r 0x84 8 0xff", "io-r 0x84 8 0xff", "io-r 0x84 8 0xff",
                          "repeat 1 199997", "io-w 0xcb0 8 0xd2", "io-w 0xe8 32 0x4c6f6f70"));
}

// --- constructor and enable tests ---

TEST_F(DebugLibTest, ConstructorKeepsTheSystemTableAndProgramsBothUarts) {
  // Clears what SetUp's constructor run stored, so the checks below see the effect of this call.
  ResetDriverState();
  sim::RunResult result = m().Run([&] { return DebugLibConstructor(nullptr, m().SystemTable()); });
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(mDebugSystemTable, m().SystemTable());
  for (sim::Uart16550 *uart : {platform().com1, platform().com2}) {
    // On a 16550 this means 8 data bits, no parity and one stop bit, with DLAB clear. If DLAB were
    // left set, message bytes would go into the divisor instead of being sent.
    EXPECT_EQ(uart->LineControl(), 0x03);
    EXPECT_EQ(uart->Divisor(), 1u);
    EXPECT_TRUE(uart->FifoEnabled());
  }
  EXPECT_EQ(m().Trace().CountCalls(""), 0u) << "no firmware service is used";
}

TEST_F(DebugLibTest, EnableTestsFollowTheBuildSettings) {
  EXPECT_TRUE(DebugAssertEnabled());
  EXPECT_TRUE(DebugPrintEnabled());
  // Level 0 has no bit set, so there is nothing for the enabled levels to match.
  EXPECT_FALSE(DebugPrintLevelEnabled(0));
  // The casts give the list one element type, which a braced list in a range-for needs.
  for (UINTN level : {(UINTN)DEBUG_ERROR, (UINTN)DEBUG_INFO, (UINTN)DEBUG_VERBOSE, (UINTN)1}) {
    EXPECT_TRUE(DebugPrintLevelEnabled(level)) << level;
  }
}

}  // namespace
