// Reporting forms used at every call site: DEBUG, ASSERT, ASSERT_EFI_ERROR
// and ASSERT_RETURN_ERROR, and the debug library functions behind them.
//
// Usage: DEBUG ((DEBUG_INFO, "format %a\n", Argument));
//        ASSERT (Pointer != NULL);
// A source may define DEBUG_FILE before including this header to name itself
// differently in assertion lines (the module glue names itself "AutoGen").
#pragma once

#include <Base.h>

#define DEBUG_INIT 0x00000001u
#define DEBUG_WARN 0x00000002u
#define DEBUG_LOAD 0x00000004u
#define DEBUG_FS 0x00000008u
#define DEBUG_POOL 0x00000010u
#define DEBUG_PAGE 0x00000020u
#define DEBUG_INFO 0x00000040u
#define DEBUG_DISPATCH 0x00000080u
#define DEBUG_VARIABLE 0x00000100u
#define DEBUG_BM 0x00000400u
#define DEBUG_BLKIO 0x00001000u
#define DEBUG_NET 0x00004000u
#define DEBUG_UNDI 0x00010000u
#define DEBUG_LOADFILE 0x00020000u
#define DEBUG_EVENT 0x00080000u
#define DEBUG_GCD 0x00100000u
#define DEBUG_CACHE 0x00200000u
#define DEBUG_VERBOSE 0x00400000u
#define DEBUG_ERROR 0x80000000u

// Formats the message and sends it to the debug channels that ErrorLevel
// and the module's level mask select.
VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...);
VOID DebugVPrint(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST Marker);
VOID DebugPrintDispatch(UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST VaListMarker,
                        BASE_LIST BaseListMarker);
// Reports a failed check; returns when the breakpoint it raises is resumed.
VOID DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description);
BOOLEAN DebugAssertEnabled(VOID);
BOOLEAN DebugPrintEnabled(VOID);
BOOLEAN DebugPrintLevelEnabled(UINTN ErrorLevel);
// Stops the boot: signals the platform and never returns.
[[noreturn]] VOID CpuDeadLoop(VOID);

#ifndef DEBUG_FILE
#define DEBUG_FILE __FILE__
#endif

#define DEBUG_PRINT_AT_LEVEL_(Level, ...) \
  do {                                    \
    if (DebugPrintLevelEnabled(Level)) {  \
      DebugPrint((Level), __VA_ARGS__);   \
    }                                     \
  } while (FALSE)

#define DEBUG(Expression)               \
  do {                                  \
    if (DebugPrintEnabled()) {          \
      DEBUG_PRINT_AT_LEVEL_ Expression; \
    }                                   \
  } while (FALSE)

#define ASSERT(Expression)                              \
  do {                                                  \
    if (DebugAssertEnabled()) {                         \
      if (!(Expression)) {                              \
        DebugAssert(DEBUG_FILE, __LINE__, #Expression); \
      }                                                 \
    }                                                   \
  } while (FALSE)

// ASSERT (Pointer != NULL), reported with the firmware's text of a null
// pointer: "Pointer != ((void *) 0)".
#define ASSERT_NOT_NULL(Pointer)                                        \
  do {                                                                  \
    if (DebugAssertEnabled()) {                                         \
      if ((Pointer) == NULL) {                                          \
        DebugAssert(DEBUG_FILE, __LINE__, #Pointer " != ((void *) 0)"); \
      }                                                                 \
    }                                                                   \
  } while (FALSE)

#define ASSERT_STATUS_FORM_(StatusValue, Message)                                    \
  do {                                                                               \
    if (DebugAssertEnabled()) {                                                      \
      if (RETURN_ERROR(StatusValue)) {                                               \
        DEBUG((DEBUG_ERROR, Message, (RETURN_STATUS)(StatusValue)));                 \
        DebugAssert(DEBUG_FILE, __LINE__, "!(((INTN)(RETURN_STATUS)(Status)) < 0)"); \
      }                                                                              \
    }                                                                                \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter) \
  ASSERT_STATUS_FORM_(StatusParameter, "\nASSERT_EFI_ERROR (Status = %r)\n")
#define ASSERT_RETURN_ERROR(StatusParameter) \
  ASSERT_STATUS_FORM_(StatusParameter, "\nASSERT_RETURN_ERROR (Status = %r)\n")
