// The harness's own report: one line per fact, "harness: <key> <value>",
// on a serial port nothing else writes (COM4, 0x2E8), which the host side
// reads as the run goes; the same lines go to the firmware's console.
#pragma once

#include <Uefi.h>

namespace harness {

inline constexpr UINT16 kReportPort = 0x2E8;

void ReportInit(EFI_SYSTEM_TABLE *SystemTable);
// Whether report lines also go to the firmware's console (COM1). Off while
// the driver runs, so its text stands in one piece on COM1 as well.
void ReportToConsole(bool On);
// One line; the format is the kit's print library's.
void Report(CONST CHAR8 *Format, ...);
// A line whose value is the bytes in hexadecimal, split over several lines
// of at most 64 bytes: "<key> <offset> <hex>", then "<key> end <count>".
void ReportBytes(CONST CHAR8 *Key, CONST UINT8 *Bytes, UINTN Count);
// Reports "await <what>" and waits, up to Seconds, for the host side to
// answer "go" on the same port; false when no answer came.
bool AwaitHost(CONST CHAR8 *What, UINTN Seconds);
// Reports the failure and stops the machine: the host side sees "fatal"
// and ends the run.
[[noreturn]] void Fatal(CONST CHAR8 *Format, ...);

}  // namespace harness
