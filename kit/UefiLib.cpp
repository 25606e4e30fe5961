/*
 * Searches the firmware's configuration table from the first entry on and hands back the pointer
 * stored beside the first matching GUID; the table itself isn't copied.
 */
#include "kit/UefiLib.h"

#include "kit/BaseMemoryLib.h"
#include "kit/ServicesTables.h"

EFI_STATUS EfiGetSystemConfigurationTable(CONST EFI_GUID *TableGuid, VOID **Table) {
  if (Table == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
