// PCI configuration-header registers by their standard names.
#pragma once

#include <Base.h>

// Type 0 and type 1 headers.
inline constexpr UINTN PCI_VENDOR_ID = 0x00;  // vendor and device identifiers
inline constexpr UINTN PCI_COMMAND = 0x04;
inline constexpr UINT16 PCI_COMMAND_IO_SPACE = 0x0001;
inline constexpr UINT16 PCI_COMMAND_MEMORY_SPACE = 0x0002;
inline constexpr UINTN PCI_BAR0 = 0x10;
inline constexpr UINTN PCI_BAR1 = 0x14;
inline constexpr UINTN PCI_BAR2 = 0x18;
inline constexpr UINTN PCI_BAR_COUNT = 6;  // type 0
inline constexpr UINT32 PCI_BAR_IO_SPACE = 0x1;
inline constexpr UINT32 PCI_BAR_MEMORY_TYPE = 0x6;
inline constexpr UINT32 PCI_BAR_MEMORY_TYPE_64 = 0x4;
inline constexpr UINT32 PCI_BAR_IO_MASK = 0xFFFFFFF8;
inline constexpr UINT32 PCI_BAR_MEMORY_MASK = 0xFFFFFFF0;

// Type 1 (PCI-to-PCI bridge) header.
inline constexpr UINTN PCI_BRIDGE_BUS_NUMBERS = 0x18;    // primary, secondary, subordinate, latency
inline constexpr UINTN PCI_BRIDGE_IO_BASE_LIMIT = 0x1C;  // base, limit: bits 7:4 = address 15:12
inline constexpr UINTN PCI_BRIDGE_MEMORY_BASE_LIMIT = 0x20;  // bits 15:4 = address 31:20
inline constexpr UINTN PCI_BRIDGE_PREFETCHABLE_BASE_LIMIT = 0x24;

// Power-management control/status register.
inline constexpr UINT16 PCI_PM_CONTROL_POWER_STATE = 0x0003;  // 00 = D0
inline constexpr UINT16 PCI_PM_CONTROL_PME_STATUS = 0x8000;   // write 1 to clear
