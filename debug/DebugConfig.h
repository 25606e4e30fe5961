// Build-time settings of the debug library.
#pragma once

#include <Base.h>

// Assertions on (0x01), printing on (0x02), an assertion raises a
// breakpoint (0x10); the dead-loop bit (0x20) is clear.
inline constexpr UINT8 PcdDebugPropertyMask = 0x1F;
inline constexpr UINT8 DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED = 0x01;
inline constexpr UINT8 DEBUG_PROPERTY_DEBUG_PRINT_ENABLED = 0x02;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED = 0x10;
inline constexpr UINT8 DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED = 0x20;

inline constexpr UINT32 PcdFixedDebugPrintErrorLevel = 0xFFFFFFFF;

// Printed as the first field of every assertion line.
inline constexpr CONST CHAR8 *gEfiCallerBaseName = "FerncliffMeasurement";

// Formatted text is cut to 255 characters and its NUL.
inline constexpr UINTN MAX_DEBUG_MESSAGE_LENGTH = 256;

// Port signals of a failed check and of the dead loop.
inline constexpr UINT16 POST_CODE_PORT = 0xCB0;
inline constexpr UINT8 POST_CODE_ASSERT = 0xD2;
inline constexpr UINT16 DEAD_LOOP_SIGNAL_PORT = 0xE8;
inline constexpr UINT32 DEAD_LOOP_SIGNAL = 0x4C6F6F70;  // "pooL" in memory order
inline constexpr UINT16 DELAY_PORT = 0x84;
inline constexpr UINT32 DEAD_LOOP_DELAY_READS = 200000;
