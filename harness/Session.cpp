/*
 * Carries out the steps around the driver and puts their results in report lines. PrepareTracePath
 * yields the TracePath that ReportDriverOutput later takes back, to restore the path once the
 * captured text has been read. An absent protocol is only reported, while a missing root port, a
 * failed disconnect, occupied trace memory or a failed allocation ends the run through Fatal.
 */
#include "harness/HarnessUefi.h"
#include "harness/Session.h"

#include <Protocol/SmmBase2.h>
#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>

#include "harness/Platform.h"
#include "harness/Report.h"
#include "kit/BaseLib.h"
#include "kit/IoLib.h"
#include "kit/ServicesTables.h"

namespace harness {
namespace {

constexpr UINTN kTraceCapacity = 0x3FFFF0;

}  // namespace

void ReportSmmBase2(CONST CHAR8 *Key) {
  EFI_SMM_BASE2_PROTOCOL *Smm = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gHarnessSmmBase2ProtocolGuid, nullptr, (VOID **)&Smm))) {
    Report("vm %a absent", Key);
    return;
  }
  // Preset, like Smst below, so the line prints defined values even when a call fails without
  // writing its output.
  BOOLEAN InSmram = FALSE;
  EFI_STATUS InSmmStatus = Smm->InSmm(Smm, &InSmram);
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  EFI_STATUS SmstStatus = Smm->GetSmstLocation(Smm, &Smst);
  Report("vm %a present in-smm %u (%r) table %u (%r)", Key, (UINT32)InSmram, InSmmStatus,
         (UINT32)(Smst != nullptr), SmstStatus);
}

void ReportVirtualMachine() {
  Report("vm strict-fifo-byte 0x%02x", CfgRead8(0, 0, 0, 0xFC));
  // MSR 0x1B is the local APIC base register, whose bit 8 marks the bootstrap processor:
  // 0xFEE00900 gives 1.
  Report("vm boot-processor %u", (UINT32)((AsmReadMsr64(0x1B) >> 8) & 1));
  Report("vm superio 0x%02x 0x%02x", IoRead8(0x4E), IoRead8(0x4F));
  Report("vm uart 0x3f8 lsr 0x%02x 0x2f8 lsr 0x%02x", IoRead8(0x3F8 + 5), IoRead8(0x2F8 + 5));
  Report("vm config-window 0x%lx", ConfigWindowBase());
  ReportSmmBase2("smm-base2");
  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gHarnessTcg2ProtocolGuid, nullptr, (VOID **)&Tcg2))) {
    EFI_TCG2_BOOT_SERVICE_CAPABILITY Capability = {};
    // GetCapability reads Size as the room the caller offers, so it must be set before the call.
    Capability.Size = sizeof(Capability);
    EFI_STATUS Status = Tcg2->GetCapability(Tcg2, &Capability);
    Report("vm tcg2 present capability %r size %u banks 0x%x active 0x%x tpm %u", Status,
           Capability.Size, Capability.HashAlgorithmBitmap, Capability.ActivePcrBanks,
           Capability.TPMPresentFlag);
  } else {
    Report("vm tcg2 absent");
  }
  VOID *Tcg = nullptr;
  Report("vm tcg12 %a", EFI_ERROR(gBS->LocateProtocol(&gHarnessTcgProtocolGuid, nullptr, &Tcg))
                            ? "absent"
                            : "present");
}

TracePath PrepareTracePath(bool Disconnect) {
  TracePath Path = FindTracePath();
  Report("trace-path present %u endpoint %u buses %u %u id 0x%08x", (UINT32)Path.present,
         (UINT32)Path.endpoint, Path.bridge_bus, Path.endpoint_bus, Path.endpoint_id);
  if (!Path.root_port) Fatal("no root port at 0:14.0");
  if (Path.present) {
    if (Disconnect) {
      // Comes before the buses are taken away, so that no firmware driver is still bound to an
      // endpoint it can no longer reach.
      EFI_STATUS Status = DisconnectEndpoint(Path);
      Report("trace-endpoint disconnected: %r", Status);
      if (EFI_ERROR(Status))
        Fatal("the trace endpoint's firmware driver cannot be disconnected: %r", Status);
    }
    ClearTracePath(Path);
  }
  CHAR8 Why[160];
  if (!RangeIsFree(kTraceMemoryBase, kTraceMemorySize, Why, sizeof(Why))) {
    // Fatal does not return, so the path has to be put back first.
    RestoreTracePath(Path);
    Fatal("the trace memory 0x%lx is in use: %a", kTraceMemoryBase, Why);
  }
  return Path;
}

bool ResetTraceWindow() { return InitTraceWindow(); }

void ReportDriverOutput(const TracePath &Path, bool Window) {
  if (Window) {
    UINT8 *Text = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kTraceCapacity, (VOID **)&Text))) {
      Fatal("no memory for the trace window's text");
    }
    INT64 Position = ReadTraceWindow(Text, kTraceCapacity);
    Report("trace-window position %ld", Position);
    // A position past the buffer is clamped: 0x400000 appears in full on the position line, but
    // only 0x3FFFF0 bytes of text follow. Zero or a negative position prints no text.
    if (Position > 0)
      ReportBytes("trace-text", Text,
                  (UINTN)(Position < (INT64)kTraceCapacity ? Position : kTraceCapacity));
    gBS->FreePool(Text);
  }
  ReportAdapterText();
  RestoreTracePath(Path);
}

}  // namespace harness
