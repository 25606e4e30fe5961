/*
 * Hashes a buffer into a PCR and logs one event describing it. Two helpers do the same job for
 * different TPM generations: each locates its protocol, builds an event in that protocol's own
 * layout, submits it and frees it. The public function tries them in order, newer first, and an
 * error from the first is dropped in favour of the second's result. Nothing is remembered between
 * calls, so each call repeats the lookup.
 */
#include "measurement/TpmMeasurement.h"

#include <Protocol/Tcg.h>
#include <Protocol/Tcg2.h>
#include <Uefi.h>

#include "kit/BaseMemoryLib.h"
#include "kit/MemoryAllocationLib.h"
#include "kit/ServicesTables.h"

// Each attempt owns its event buffer from allocation to return, so no path
// (lookup failure, protocol error) leaves pool behind.

STATIC EFI_STATUS Tcg2MeasureAndLog(UINT32 PcrIndex, UINT32 EventType, VOID *EventData,
                                    UINT32 EventDataLength, VOID *HashData, UINT64 HashDataLength) {
  EFI_TCG2_PROTOCOL *Tcg2;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiTcg2ProtocolGuid, NULL, (VOID **)&Tcg2);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // One byte more than Size: the event type carries a one-byte Event array.
  EFI_TCG2_EVENT *Event =
      (EFI_TCG2_EVENT *)AllocateZeroPool(sizeof(EFI_TCG2_EVENT) + EventDataLength);
  if (Event == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Size counts itself and the header as well as the data: 4 + 14 + 228 = 246 for a PMem event.
  Event->Size = OFFSET_OF(EFI_TCG2_EVENT, Event) + EventDataLength;
  Event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  Event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  Event->Header.PCRIndex = PcrIndex;
  Event->Header.EventType = EventType;
  CopyMem(Event->Event, EventData, EventDataLength);
  // Flags of 0 ask for both the extend and the log entry, and have the buffer hashed as plain
  // bytes instead of as a PE/COFF image.
  Status = Tcg2->HashLogExtendEvent(Tcg2, 0, (EFI_PHYSICAL_ADDRESS)(UINTN)HashData, HashDataLength,
                                    Event);
  FreePool(Event);
  return Status;
}

STATIC EFI_STATUS TcgMeasureAndLog(UINT32 PcrIndex, UINT32 EventType, VOID *EventData,
                                   UINT32 EventDataLength, VOID *HashData, UINT64 HashDataLength) {
  EFI_TCG_PROTOCOL *Tcg;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiTcgProtocolGuid, NULL, (VOID **)&Tcg);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TCG_PCR_EVENT *Event =
      (TCG_PCR_EVENT *)AllocateZeroPool(sizeof(TCG_PCR_EVENT_HDR) + EventDataLength);
  if (Event == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The digest stays zero: the protocol fills it.
  Event->PCRIndex = PcrIndex;
  Event->EventType = EventType;
  // Counts the data alone, 228 for a PMem event, unlike Size in the TPM 2.0 event.
  Event->EventSize = EventDataLength;
  CopyMem(Event->Event, EventData, EventDataLength);
  // The protocol takes both of these by address; their values are not used after the call.
  UINT32 EventNumber = 1;
  EFI_PHYSICAL_ADDRESS EventLogLastEntry = 0;
  // TPM 1.2 PCRs hold SHA-1 digests, hence the fixed algorithm.
  Status = Tcg->HashLogExtendEvent(Tcg, (EFI_PHYSICAL_ADDRESS)(UINTN)HashData, HashDataLength,
                                   TPM_ALG_SHA, Event, &EventNumber, &EventLogLastEntry);
  FreePool(Event);
  return Status;
}

EFI_STATUS MeasureAndLogToTpm(UINT32 PcrIndex, UINT32 EventType, VOID *EventData,
                              UINT32 EventDataLength, VOID *HashData, UINT64 HashDataLength) {
  EFI_STATUS Status =
      Tcg2MeasureAndLog(PcrIndex, EventType, EventData, EventDataLength, HashData, HashDataLength);
  // EFI_ERROR is false for warning codes too, so a warning ends the work here and the same data is
  // not submitted a second time.
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  return TcgMeasureAndLog(PcrIndex, EventType, EventData, EventDataLength, HashData,
                          HashDataLength);
}
