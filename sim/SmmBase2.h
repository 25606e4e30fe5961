// SMM Base2 protocol stand-in: answers InSmm as configured and hands out an
// SMM system table whose pool allocator is tracked like boot-services pool.
// Outside SMM it gives no table, unless told to behave like an
// implementation that hands the table out whatever the caller's mode.
#pragma once

#include <Protocol/SmmBase2.h>

namespace sim {

class Machine;

struct SmmBase2 {
  EFI_SMM_BASE2_PROTOCOL protocol;  // first: the driver's This points here
  EFI_SMM_SYSTEM_TABLE2 smst;
  bool in_smm = false;
  bool provide_smst = true;  // false: GetSmstLocation gives no table
  bool smst_outside_smm = false;
  EFI_HANDLE handle = nullptr;
};

SmmBase2 &AddSmmBase2(Machine &machine, bool in_smm, bool provide_smst = true);

}  // namespace sim
