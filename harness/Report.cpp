/*
 * Sends report lines by polling a 16550 UART and, while the switch is on, copies them to the
 * firmware's text console. Text passes from Report or Fatal through EmitV, which adds the prefix
 * and formats it, to Emit, which sends it byte by byte through PutByte. ReportInit has to run
 * first: it programs the port and stores the system table that AwaitHost needs for its delays.
 */
#include "harness/Report.h"

#include "harness/HarnessUefi.h"
#include "kit/IoLib.h"
#include "kit/PrintLib.h"

namespace harness {
namespace {

constinit EFI_SYSTEM_TABLE *mSystemTable = nullptr;
constinit bool mToConsole = true;

// 16550 registers of the report port.
constexpr UINT16 THR = 0, IER = 1, FCR = 2, LCR = 3, MCR = 4, LSR = 5;
// Shares offset 0 with THR: a read takes a received byte, a write sends one.
constexpr UINT16 RBR = 0;
constexpr UINT8 LCR_DLAB = 0x80, LSR_DR = 0x01, LSR_THRE = 0x20;

void PutByte(UINT8 Byte) {
  // QEMU's UART is always ready; the bound only keeps a missing port from
  // stopping the harness.
  for (UINTN Tries = 0; Tries < 100000 && !(IoRead8(kReportPort + LSR) & LSR_THRE); Tries++) {
  }
  IoWrite8(kReportPort + THR, Byte);
}

void Emit(CONST CHAR8 *Text) {
  for (CONST CHAR8 *p = Text; *p; p++) PutByte((UINT8)*p);
  PutByte('\n');
  if (mToConsole && mSystemTable && mSystemTable->ConOut) {
    CHAR16 Wide[300];
    UINTN n = 0;
    // Stopping at 296 leaves room in the 300 slots for CR, LF and the terminator.
    for (CONST CHAR8 *p = Text; *p && n < 296; p++) Wide[n++] = (CHAR16)*p;
    Wide[n++] = u'\r';
    Wide[n++] = u'\n';
    Wide[n] = 0;
    ((HARNESS_TEXT_OUTPUT *)mSystemTable->ConOut)->OutputString(mSystemTable->ConOut, Wide);
  }
}

void EmitV(CONST CHAR8 *Format, VA_LIST Args) {
  CHAR8 Line[256];
  UINTN n = AsciiSPrint(Line, sizeof(Line), "harness: ");
  AsciiVSPrint(Line + n, sizeof(Line) - n, Format, Args);
  Emit(Line);
}

}  // namespace

void ReportInit(EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  IoWrite8(kReportPort + IER, 0);
  IoWrite8(kReportPort + LCR, LCR_DLAB);
  IoWrite8(kReportPort + THR, 1);  // divisor 1: 115200 baud
  // With DLAB still set, this offset is the divisor's high byte; the next write clears DLAB and
  // selects 8 data bits, no parity, one stop bit.
  IoWrite8(kReportPort + IER, 0);
  IoWrite8(kReportPort + LCR, 0x03);
  IoWrite8(kReportPort + FCR, 0x07);
  IoWrite8(kReportPort + MCR, 0);
}

void ReportToConsole(bool On) { mToConsole = On; }

void Report(CONST CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  EmitV(Format, Args);
  VA_END(Args);
}

void ReportBytes(CONST CHAR8 *Key, CONST UINT8 *Bytes, UINTN Count) {
  static constexpr CHAR8 kDigits[] = "0123456789abcdef";
  for (UINTN Offset = 0; Offset < Count; Offset += 64) {
    // 64 bytes give 128 digits plus the terminator. A Count of 130 yields lines at offsets 0, 64
    // and 128, the last with four digits; a Count of 0 yields only the end line.
    CHAR8 Hex[129];
    UINTN n = 0;
    for (UINTN i = Offset; i < Count && i < Offset + 64; i++) {
      Hex[n++] = kDigits[Bytes[i] >> 4];
      Hex[n++] = kDigits[Bytes[i] & 0xF];
    }
    Hex[n] = 0;
    Report("%a %u %a", Key, (UINT32)Offset, Hex);
  }
  Report("%a end %u", Key, (UINT32)Count);
}

bool AwaitHost(CONST CHAR8 *What, UINTN Seconds) {
  while (IoRead8(kReportPort + LSR) & LSR_DR) IoRead8(kReportPort + RBR);  // stale input
  Report("await %a", What);
  CHAR8 Answer[4];
  UINTN Length = 0;
  for (UINTN Waited = 0; Waited < Seconds * 1000; Waited++) {
    while (IoRead8(kReportPort + LSR) & LSR_DR) {
      CHAR8 c = (CHAR8)IoRead8(kReportPort + RBR);
      if (c == '\n') {
        if (Length == 2 && Answer[0] == 'g' && Answer[1] == 'o') return true;
        Length = 0;
      } else if (Length < sizeof(Answer)) {
        // Length stops at 4, so a longer line such as "gopher" cannot match "go"; its newline then
        // clears the buffer for another answer.
        Answer[Length++] = c;
      }
    }
    mSystemTable->BootServices->Stall(1000);
  }
  return false;
}

void Fatal(CONST CHAR8 *Format, ...) {
  CHAR8 Line[200];
  VA_LIST Args;
  VA_START(Args, Format);
  AsciiVSPrint(Line, sizeof(Line), Format, Args);
  VA_END(Args);
  // The text goes in as an argument, so percent signs in it are not read as a format again.
  Report("fatal %a", Line);
  // Power the machine off so the run ends at once; the host has the line.
  if (mSystemTable)
    mSystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, nullptr);
  for (;;) {
  }
}

}  // namespace harness
