// Facts about the machine from the system info protocol, whose interface
// is a plain data record published by another driver.
#pragma once

#include <Uefi.h>

inline constexpr EFI_GUID gSystemInfoProtocolGuid = {
    0x83E72B1E, 0x6842, 0x407C, {0x96, 0xC3, 0x6B, 0xDE, 0xE8, 0x25, 0x50, 0x34}};

// Offsets in the system info record.
inline constexpr UINTN SYSTEM_INFO_CPU_CSR_ACCESS_VAR = 18;
inline constexpr UINTN CPU_CSR_ACCESS_VAR_DDR_MAX_CH = 337;  // within CpuCsrAccessVar
inline constexpr UINT8 MAX_DDR_CHANNELS = 8;

// The system info record; null until the constructor located the protocol.
extern VOID *mSystemInfo;

// Locates the protocol. EFI_SUCCESS, or the lookup's error (after a status
// assertion).
EFI_STATUS EFIAPI SystemInfoLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID *GetSystemInfo(VOID);
// The CpuCsrAccessVar block: the record plus 18 bytes.
UINT8 *GetCpuCsrAccessVar(VOID);
// DDR channels per socket, read afresh from the record: 0 to 8 as published
// (0 after an assertion), 8 after an assertion for anything larger; 0 when
// no record was found.
UINT8 GetDdrMaxCh(VOID);
