// Pool allocation through the stored boot-services table (gBS).
#pragma once

#include <Base.h>

// Boot-services data pool of AllocationSize bytes, or null when refused.
VOID *AllocatePool(UINTN AllocationSize);
// As AllocatePool, cleared to zero.
VOID *AllocateZeroPool(UINTN AllocationSize);
// Returns a pool buffer; a refusal is reported by ASSERT_EFI_ERROR.
VOID FreePool(VOID *Buffer);
