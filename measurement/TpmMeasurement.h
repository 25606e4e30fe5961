// TPM measure-and-log: one PCR extend and one event-log entry, through the
// TPM 2.0 protocol or, when that attempt fails for any reason, through the
// TPM 1.2 protocol.
#pragma once

#include <Base.h>

// Extends PCR PcrIndex with the digest of HashDataLength bytes at HashData
// and logs an event of EventType carrying the EventDataLength bytes at
// EventData. Returns the TPM 2.0 HashLogExtendEvent status when it is not an
// error; otherwise the TPM 1.2 attempt's result: its HashLogExtendEvent
// status, EFI_OUT_OF_RESOURCES when no event buffer could be allocated, or
// the lookup's status (EFI_NOT_FOUND when neither protocol is installed).
EFI_STATUS MeasureAndLogToTpm(UINT32 PcrIndex, UINT32 EventType, VOID *EventData,
                              UINT32 EventDataLength, VOID *HashData, UINT64 HashDataLength);
