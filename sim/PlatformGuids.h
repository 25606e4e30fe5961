// Identifiers as the platform's other parties know them: the firmware (the
// HOB list's configuration table, the End-of-DXE group, the variable
// store), the earlier boot phase (the names of the HOBs it leaves) and other
// drivers (the protocols they publish and the USB-serial setting of the
// platform's PCD database). Written from their published text and never
// taken from the driver's headers, so that a wrong driver constant finds
// nothing to match in the simulated platform.
#pragma once

#include <Base.h>

#include "sim/Format.h"

namespace sim {

// Firmware.
inline constexpr EFI_GUID kHobListGuid = ParseGuid("7739F24C-93D7-11D4-9A3A-0090273FC14D");
inline constexpr EFI_GUID kEndOfDxeEventGroupGuid =
    ParseGuid("02CE967A-DD7E-4FFC-9EE7-810CF0470880");
// Names the level HOB and is the vendor of the "EFIDebug" variable.
inline constexpr EFI_GUID kGenericVariableGuid = ParseGuid("59D1C24F-50F1-401A-B101-F33E0DAED443");

// Earlier boot phase.
inline constexpr EFI_GUID kStaticPointerTableHobGuid =
    ParseGuid("A6A8D25B-FAB2-411A-9877-FE9FE407C7BA");
inline constexpr EFI_GUID kSystemMemoryMapHobGuid =
    ParseGuid("F8870015-6994-4B98-95A2-BD56DA91C07F");

// Protocols of other drivers.
inline constexpr EFI_GUID kTcg2ProtocolGuid = ParseGuid("607F766C-7455-42BE-930B-E4D76DB2720F");
inline constexpr EFI_GUID kTcgProtocolGuid = ParseGuid("F541796D-A62E-4954-A775-9584F61B9CDD");
inline constexpr EFI_GUID kSmmBase2ProtocolGuid = ParseGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");
inline constexpr EFI_GUID kSystemInfoProtocolGuid =
    ParseGuid("83E72B1E-6842-407C-96C3-6BDEE8255034");
inline constexpr EFI_GUID kPcdProtocolGuid = ParseGuid("13A3F0F6-264A-3EF0-F2E0-DEC512342F34");
inline constexpr EFI_GUID kSerialIoProtocolGuid = ParseGuid("BB25CF6F-F1D4-11D2-9A0C-0090273FC1FD");
// What other drivers look the driver's debug-mask protocol up by.
inline constexpr EFI_GUID kDebugMaskProtocolGuid =
    ParseGuid("4C8A2451-C207-405B-9694-99EA13251341");

// The USB serial adapter: its Serial I/O instance's DeviceTypeGuid, and the
// platform setting that turns the channel on.
inline constexpr EFI_GUID kUsbSerialDeviceTypeGuid =
    ParseGuid("A8154B55-2021-4D40-AE81-2E23A02DCC46");
inline constexpr EFI_GUID kUsbSerialTokenSpaceGuid =
    ParseGuid("3DF141BA-47EB-45B3-98C2-3041AF59DA19");
inline constexpr UINTN kUsbSerialDebugEnableToken = 0x50000029;

}  // namespace sim
