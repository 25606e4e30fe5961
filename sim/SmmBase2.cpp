/*
 * Builds a fake SMM Base2 protocol with the SMM system table behind it, and answers the calls made
 * through either. AddSmmBase2 fills in the function pointers and installs the protocol; after
 * that, control arrives through those pointers, and each function reaches the machine through
 * Machine::Current. Each one first lets BeginCall impose an injected status, and records the
 * outcome before it returns. The mode flags stay in the SmmBase2 object and are read on each
 * query, so a change made after installation takes effect at the next call.
 */
#include "sim/SmmBase2.h"

#include <string>

#include "sim/Format.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"

namespace sim {
namespace {

Machine &M() { return *Machine::Current(); }
// Works because protocol is the first member of SmmBase2, so both have the same address; moving it
// would break this cast.
SmmBase2 &Self(EFI_SMM_BASE2_PROTOCOL *This) { return *reinterpret_cast<SmmBase2 *>(This); }

EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  EFI_STATUS status;
  if (M().BeginCall("SmmBase2.InSmm", &status)) {
    M().RecordCall("SmmBase2.InSmm", "(injected)", status);
    return status;
  }
  if (InSmram == nullptr) {
    M().RecordCall("SmmBase2.InSmm", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *InSmram = Self(This).in_smm ? TRUE : FALSE;
  M().RecordCall("SmmBase2.InSmm", Self(This).in_smm ? "true" : "false", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  EFI_STATUS status;
  if (M().BeginCall("SmmBase2.GetSmstLocation", &status)) {
    M().RecordCall("SmmBase2.GetSmstLocation", "(injected)", status);
    return status;
  }
  if (Smst == nullptr) {
    M().RecordCall("SmmBase2.GetSmstLocation", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // A table needs provide_smst plus one of the other two flags: with in_smm and smst_outside_smm
  // both false, the caller gets null and EFI_UNSUPPORTED.
  SmmBase2 &self = Self(This);
  *Smst = self.provide_smst && (self.in_smm || self.smst_outside_smm) ? &self.smst : nullptr;
  EFI_STATUS result = *Smst ? EFI_SUCCESS : EFI_UNSUPPORTED;
  M().RecordCall("SmmBase2.GetSmstLocation", *Smst ? "table" : "none", result);
  return result;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  std::string detail = "type=" + std::to_string(type) + " size=" + std::to_string(size);
  EFI_STATUS status;
  if (M().BeginCall("SmmAllocatePool", &status)) {
    M().RecordCall("SmmAllocatePool", detail + " (injected)", status);
    return status;
  }
  if (buffer == nullptr) {
    M().RecordCall("SmmAllocatePool", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *buffer = M().SimAllocatePool("SmmAllocatePool", type, size);
  if (*buffer == nullptr) {
    M().RecordCall("SmmAllocatePool", detail, EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  M().RecordCall("SmmAllocatePool", detail + " -> " + Hex((uintptr_t)*buffer), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFreePool(VOID *buffer) {
  EFI_STATUS status;
  if (M().BeginCall("SmmFreePool", &status)) {
    M().RecordCall("SmmFreePool", "(injected)", status);
    return status;
  }
  status = M().SimFreePool("SmmFreePool", buffer);
  M().RecordCall("SmmFreePool", Hex((uintptr_t)buffer), status);
  return status;
}

}  // namespace

SmmBase2 &AddSmmBase2(Machine &machine, bool in_smm, bool provide_smst) {
  SmmBase2 &smm = machine.Make<SmmBase2>();
  smm.protocol.InSmm = InSmm;
  smm.protocol.GetSmstLocation = GetSmstLocation;
  smm.smst.Hdr.Signature = EFI_SMM_SYSTEM_TABLE2_SIGNATURE;
  smm.smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smm.smst.SmmAllocatePool = SmmAllocatePool;
  smm.smst.SmmFreePool = SmmFreePool;
  smm.in_smm = in_smm;
  smm.provide_smst = provide_smst;
  // Comes after the tables and flags are filled, so whoever finds the protocol sees it complete.
  smm.handle = machine.InstallProtocol(kSmmBase2ProtocolGuid, &smm.protocol);
  return smm;
}

}  // namespace sim
