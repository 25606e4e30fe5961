// The End-of-DXE walk: one measurement per PMem DIMM, socket-major.
#include <Debug.h>
#include <Protocol/Tcg2.h>

#include "kit/BaseMemoryLib.h"
#include "measurement/MeasurementDriver.h"
#include "measurement/PmemInventory.h"
#include "measurement/PmemSecurityEvent.h"
#include "measurement/TpmMeasurement.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"

// InitializeEvent asks for SHA-384, so the events carry code 2; 0 marks an algorithm without a
// mapping.
UINT32 MapTpmHashAlgorithm(UINT16 Algorithm) {
  switch (Algorithm) {
    case TPM_ALG_SHA256:
      return SPDM_HASH_ALGO_SHA_256;
    case TPM_ALG_SHA384:
      return SPDM_HASH_ALGO_SHA_384;
    default:
      return 0;
  }
}

// The fields every event shares. The bytes no field is assigned to are
// zero, so no stack contents reach the TPM log, and the device-path node
// carries its own length, as a well-formed node must.
static VOID InitializeEvent(PMEM_DEVICE_SECURITY_EVENT *Event) {
  // Must come first, since it would wipe any field set before it.
  ZeroMem(Event, sizeof(*Event));
  CopyMem(Event->Signature, PMEM_EVENT_SIGNATURE, sizeof(Event->Signature));
  Event->Version = 0;
  // Covers the whole 228-byte structure, and the walk passes it on as the size of the event data.
  Event->Length = sizeof(PMEM_DEVICE_SECURITY_EVENT);
  Event->SpdmHashAlgo = MapTpmHashAlgorithm(TPM_ALG_SHA384);
  Event->DeviceType = PMEM_EVENT_DEVICE_TYPE;
  Event->DevicePathLength = PMEM_EVENT_DEVICE_PATH_LENGTH;
  Event->DevicePathType = HARDWARE_DEVICE_PATH;
  Event->DevicePathSubType = HW_VENDOR_DP;
  // The node length is stored low byte first: 20 becomes 0x14, then 0x00.
  Event->DevicePathNodeLength[0] = (UINT8)PMEM_EVENT_DEVICE_PATH_LENGTH;
  Event->DevicePathNodeLength[1] = (UINT8)(PMEM_EVENT_DEVICE_PATH_LENGTH >> 8);
  CopyMem(&Event->VendorGuid, &PMEM_EVENT_VENDOR_GUID, sizeof(EFI_GUID));
}

// One Event serves the whole walk. InitializeEvent sets the shared fields once, and each DIMM
// overwrites the measurement, the three identities and the three indices, so nothing of the
// previous DIMM remains. A new field that differs per DIMM has to be set inside the inner loop
// too.
VOID MeasurePmemFirmware(VOID) {
  CONST UINT8 *SysHost = (CONST UINT8 *)(UINTN)GetSysHostPointer();
  // The record offsets are laid out for at most MAX_CHANNEL (8) channels per socket, and the walk
  // relies on this count keeping to that.
  UINT8 MaxChannel = GetDdrMaxCh();
  CONST UINT8 *MemoryMap = (CONST UINT8 *)mSystemMemoryMapCopy;
  UINT8 HashData[PMEM_MEASUREMENT_SIZE];
  PMEM_DEVICE_SECURITY_EVENT Event;

  DEBUG((DEBUG_INFO, "Pmem MeasureFw\n"));
  // The entry point found both; should either vanish since, measure nothing.
  if (SysHost == NULL || MemoryMap == NULL) {
    return;
  }
  InitializeEvent(&Event);

  for (UINT8 Socket = 0; Socket < MAX_SOCKET; Socket++) {
    if (MemMapSocketPresent(MemoryMap, Socket) == 0) {
      continue;
    }
    for (UINT8 Channel = 0; Channel < MaxChannel; Channel++) {
      // For socket 1, channel 2 the enabled byte lies at 12135 + 6413 + 2 * 332 = 19212, and the
      // channel's DIMM entries are addressed from that same byte.
      if (MemMapChannelEnabled(MemoryMap, Socket, Channel) == 0) {
        continue;
      }
      for (UINT8 Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        // Both presence bytes must be non-zero. For DIMM 1 of socket 1, channel 2 they lie at
        // 19212 + 157 + 20 = 19389 and at 19388.
        if (*MemMapDimmField(MemoryMap, Socket, Channel, Dimm, DIMM_ENTRY_PRESENT_B) == 0 ||
            *MemMapDimmField(MemoryMap, Socket, Channel, Dimm, DIMM_ENTRY_PRESENT_A) == 0) {
          continue;
        }
        // The same 96 bytes serve twice: as the data the TPM digest is taken over and as the
        // event's Measurement field, so a log reader can recompute the digest from the event.
        CopyMem(HashData, SysHostMeasurement(SysHost, Socket, Channel, Dimm), sizeof(HashData));
        CopyMem(Event.Measurement, HashData, sizeof(HashData));
        Event.Socket = Socket;
        Event.Channel = Channel;
        Event.Dimm = Dimm;
        CopyMem(Event.IdentityA,
                MemMapDimmField(MemoryMap, Socket, Channel, Dimm, DIMM_ENTRY_IDENTITY_A),
                IDENTITY_A_SIZE);
        CopyMem(Event.IdentityB,
                MemMapDimmField(MemoryMap, Socket, Channel, Dimm, DIMM_ENTRY_IDENTITY_B),
                IDENTITY_B_SIZE);
        CopyMem(Event.IdentityC,
                MemMapDimmField(MemoryMap, Socket, Channel, Dimm, DIMM_ENTRY_IDENTITY_C),
                IDENTITY_C_SIZE);
        // Only HashData determines the digest; the socket, channel and identity fields are logged
        // but not hashed by this call.
        EFI_STATUS Status = MeasureAndLogToTpm(PMEM_MEASUREMENT_PCR, EV_EFI_SPDM_FIRMWARE_BLOB,
                                               &Event, Event.Length, HashData, sizeof(HashData));
        if (EFI_ERROR(Status)) {
          DEBUG((DEBUG_ERROR, "Pmem MeasureFw error - %r\n", Status));
          // The channel's other DIMM is skipped; the walk goes on.
          break;
        }
      }
    }
  }
}
