// System-table helpers.
#pragma once

#include <Uefi.h>

// Looks TableGuid up in gST's configuration table. EFI_SUCCESS with *Table
// set, EFI_NOT_FOUND with *Table null, or EFI_INVALID_PARAMETER for a null
// Table argument.
EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table);
