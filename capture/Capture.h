// What FerncliffCapture reads on the platform it runs on: every record,
// protocol and byte the measurement driver reads, each either captured or
// known to be missing, and why. The capture only reads: it follows no
// address it has not checked against the bounds of the HOB list or the
// firmware's memory map, and it calls no service that changes the
// platform (it measures nothing and programs no device).
#pragma once

#include <Uefi.h>

#include "capture/Text.h"

namespace capture {

// CMOS bytes the driver reads: the baud select, then the level mask's
// four bytes, low byte first.
inline constexpr UINT8 kCmosIndexes[] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};
inline constexpr UINTN kCmosCount = sizeof(kCmosIndexes);
inline constexpr UINTN kInterconnectParts = 3;

// How far the capture got with a record reached through an address.
enum RecordState : UINT8 {
  RecordNoHob,        // the HOB that leads to it is not in the list
  RecordAddressZero,  // the HOB holds a zero address
  RecordUnreadable,   // the address is not memory the firmware maps
  RecordCaptured,     // Bytes holds a copy
};

struct Record {
  RecordState State = RecordNoHob;
  UINT64 Address = 0;
  UINT8 *Bytes = nullptr;  // pool copy
  UINTN Size = 0;          // what the driver reads, or the size the platform states
};

struct Tpm {
  bool Protocol = false;    // the protocol is installed
  bool TpmPresent = false;  // it reports a usable TPM
  bool Capability = false;  // it answered the capability query
  UINT32 ActiveBanks = 0;   // TCG2: EFI_TCG2_BOOT_HASH_ALG_* bits
};

struct Platform {
  bool MemoryMapKnown = false;  // GetMemoryMap answered; without it no address is followed
  bool HobList = false;         // the configuration table lists one
  UINTN HobCount = 0;

  bool StaticPointerTableHob = false;
  Record SysHost;
  bool MemoryMapHob = false;
  Record MemoryMap;

  bool LevelHob = false;
  UINT32 LevelMask = 0;

  bool InterconnectHob[kInterconnectParts] = {};
  UINT8 *InterconnectData[kInterconnectParts] = {};  // pool copy, the part's size
  bool RasPolicyHob = false, RasConfigHob = false;

  bool SystemInfo = false;
  UINT8 DdrMaxCh = 0;
  bool CsrAccess = false;
  bool SmmBase2 = false, InSmm = false, Smst = false;
  Tpm Tcg2, Tcg12;

  UINT8 Cmos[kCmosCount] = {};
  bool BootProcessor = false;
  bool Console = false;  // the system table names a console output handle
};

// Receives each line the capture reports, without its line break.
typedef void (*CAPTURE_SAY)(VOID *Context, CONST CHAR8 *Line);

// Reads the platform through SystemTable (boot services, configuration
// table) and the CMOS ports and the APIC base MSR. Every finding, missing
// records included, is reported through Say. EFI_SUCCESS, or
// EFI_OUT_OF_RESOURCES when no pool was left for a copy (what was read so
// far stays in Out).
EFI_STATUS CapturePlatform(EFI_SYSTEM_TABLE *SystemTable, Platform *Out, CAPTURE_SAY Say,
                           VOID *Context);
// Gives the copies back.
void FreePlatform(EFI_BOOT_SERVICES *BootServices, Platform *Capture);

// The files the capture writes in its folder: the machine file, the raw
// records it names, and the report.
inline constexpr CONST CHAR8 *kMachineFile = "machine.json";
inline constexpr CONST CHAR8 *kSysHostFile = "syshost.bin";
inline constexpr CONST CHAR8 *kMemoryMapFile = "memory-map.bin";
inline constexpr CONST CHAR8 *kInterconnectFiles[kInterconnectParts] = {
    "interconnect-1.bin", "interconnect-2.bin", "interconnect-3.bin"};
inline constexpr CONST CHAR8 *kReportFile = "capture.txt";

// A file the capture writes beside machine.json.
struct OutputFile {
  CONST CHAR8 *Name;
  CONST UINT8 *Data;
  UINTN Size;
};
inline constexpr UINTN kMaxOutputFiles = 2 + kInterconnectParts;

// The raw record files the machine file names; the count.
UINTN RecordFiles(const Platform &Capture, OutputFile (&Files)[kMaxOutputFiles]);
// The machine file (docs/machine-files.md) of the captured platform.
void WriteMachineFile(const Platform &Capture, TextBuffer *Json);

}  // namespace capture
