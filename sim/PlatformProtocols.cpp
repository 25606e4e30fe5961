/*
 * Simulates the PCD and Serial I/O protocols that other drivers would publish. Each Add function
 * fills a function table inside an object made through the machine and installs it; calls through
 * the table then land in the static callbacks here, which find their object again, act on it and
 * record the call with the current machine. PCD callbacks find it through a map from table address
 * to instance, Serial I/O callbacks by casting This. GetBool and Write also let the machine inject
 * a failure first.
 */
#include "sim/PlatformProtocols.h"

#include <cstring>
#include <type_traits>

#include "sim/Format.h"
#include "sim/Machine.h"
#include "sim/PlatformGuids.h"

namespace sim {
namespace {

// Self casts a protocol pointer to the whole instance, which is valid only for a standard-layout
// type whose first member is the protocol.
static_assert(std::is_standard_layout_v<SerialIoInstance>);

// The protocol functions receive no machine argument, so one must be current whenever a callback
// runs.
Machine &M() { return *Machine::Current(); }

std::string TokenText(const EFI_GUID *guid, UINTN number) {
  return GuidName(guid) + " " + Hex(number);
}

// --- PCD ---

// PCD functions take no This: the instance behind the first installed
// table answers, found through its table.
std::map<const EFI_PCD_PROTOCOL *, PcdProtocol *> &PcdInstances() {
  static std::map<const EFI_PCD_PROTOCOL *, PcdProtocol *> instances;
  return instances;
}

// Returns null when the installed table has no registered PcdProtocol behind it, or when no table
// is found.
PcdProtocol *CurrentPcd() {
  auto *table = static_cast<EFI_PCD_PROTOCOL *>(M().FindProtocol(kPcdProtocolGuid));
  auto it = PcdInstances().find(table);
  return it == PcdInstances().end() ? nullptr : it->second;
}

BOOLEAN EFIAPI PcdGetBool(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  std::string detail = TokenText(Guid, TokenNumber);
  EFI_STATUS status;
  // GetBool has no way to return a status, so an injected failure shows only in the record and the
  // caller sees FALSE. It returns before bool_reads is touched, so BoolReads does not count it.
  if (M().BeginCall("Pcd.GetBool", &status)) {
    M().RecordCall("Pcd.GetBool", detail + " (injected)", status);
    return FALSE;
  }
  PcdProtocol *pcd = CurrentPcd();
  bool value = false;
  if (pcd == nullptr) {
    M().FirmwareError("Pcd.GetBool through a table that is not installed");
  } else if (Guid != nullptr) {
    // Stored before the lookup, so reads of tokens nobody has set are counted too. Those answer
    // FALSE and are marked unknown in the record.
    pcd->bool_reads.push_back({*Guid, TokenNumber});
    auto it = pcd->booleans.find({GuidText(*Guid), TokenNumber});
    if (it != pcd->booleans.end()) {
      value = it->second;
    } else {
      detail += " unknown";
    }
  }
  M().RecordCall("Pcd.GetBool", detail + (value ? " TRUE" : " FALSE"), EFI_SUCCESS);
  return value ? TRUE : FALSE;
}

// The other getters: recorded, and 0 for every token.
template <class T>
T EFIAPI PcdGetOther(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  // These signatures carry no status either: the caller just gets zero, or null from GetPtr, and
  // EFI_UNSUPPORTED appears only in the record.
  M().RecordCall("Pcd.Get", TokenText(Guid, TokenNumber) + " unsupported", EFI_UNSUPPORTED);
  return T{};
}

VOID EFIAPI PcdSetSku(UINTN SkuId) { M().RecordCall("Pcd.SetSku", Hex(SkuId), EFI_UNSUPPORTED); }

// --- Serial I/O ---

SerialIoInstance &Self(EFI_SERIAL_IO_PROTOCOL *This) {
  return *reinterpret_cast<SerialIoInstance *>(This);
}

// The detail text is built before the arguments are checked, hence its own null tests. Injection
// also comes before the check, so an injected status wins even over bad arguments. A null Buffer
// is accepted when *BufferSize is 0. A successful write takes all the bytes and leaves *BufferSize
// as it was.
EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  std::string detail = "handle=" + (This ? Hex((uintptr_t)Self(This).handle) : std::string("?")) +
                       " size=" + (BufferSize ? std::to_string(*BufferSize) : std::string("null"));
  EFI_STATUS status;
  if (M().BeginCall("SerialIo.Write", &status)) {
    M().RecordCall("SerialIo.Write", detail + " (injected)", status);
    return status;
  }
  if (This == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    M().RecordCall("SerialIo.Write", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  SerialIoInstance &self = Self(This);
  self.received.append(static_cast<const char *>(Buffer), *BufferSize);
  self.write_sizes.push_back(*BufferSize);
  M().RecordCall("SerialIo.Write", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialRead(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  // Nothing is delivered, so the caller's count is cleared to keep it from treating its buffer as
  // filled.
  if (BufferSize != nullptr) *BufferSize = 0;
  M().RecordCall("SerialIo.Read", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SerialReset(EFI_SERIAL_IO_PROTOCOL *This) {
  M().RecordCall("SerialIo.Reset", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SerialSetAttributes(EFI_SERIAL_IO_PROTOCOL *This, UINT64, UINT32, UINT32,
                                      EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) {
  M().RecordCall("SerialIo.SetAttributes", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SerialSetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32) {
  M().RecordCall("SerialIo.SetControl", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SerialGetControl(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *) {
  M().RecordCall("SerialIo.GetControl", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

}  // namespace

// The address of the member table is the map key, so the object has to stay where it was
// constructed until the destructor removes the entry.
PcdProtocol::PcdProtocol() { PcdInstances()[&protocol] = this; }
PcdProtocol::~PcdProtocol() { PcdInstances().erase(&protocol); }

// Setting a token again overwrites the value GetBool returns, while bool_settings keeps both
// settings in order.
void PcdProtocol::SetBool(const EFI_GUID &token_space, UINTN number, bool value) {
  booleans[{GuidText(token_space), number}] = value;
  bool_settings.push_back({token_space, number, value});
}

unsigned PcdProtocol::BoolReads(const EFI_GUID &token_space, UINTN number) const {
  unsigned count = 0;
  for (const Token &read : bool_reads) {
    if (read.token_space == token_space && read.number == number) count++;
  }
  return count;
}

PcdProtocol &AddPcdProtocol(Machine &machine) {
  PcdProtocol &pcd = machine.Make<PcdProtocol>();
  pcd.protocol.SetSku = PcdSetSku;
  pcd.protocol.Get8 = PcdGetOther<UINT8>;
  pcd.protocol.Get16 = PcdGetOther<UINT16>;
  pcd.protocol.Get32 = PcdGetOther<UINT32>;
  pcd.protocol.Get64 = PcdGetOther<UINT64>;
  pcd.protocol.GetPtr = PcdGetOther<VOID *>;
  pcd.protocol.GetBool = PcdGetBool;
  pcd.protocol.GetSize = PcdGetOther<UINTN>;
  // Installed last, so that whoever finds the protocol sees the function pointers already filled
  // in.
  pcd.handle = machine.InstallProtocol(kPcdProtocolGuid, &pcd.protocol);
  return pcd;
}

SerialIoInstance &AddSerialIo(Machine &machine, const EFI_GUID *device_type, UINT32 revision) {
  SerialIoInstance &serial = machine.Make<SerialIoInstance>();
  serial.protocol.Revision = revision;
  serial.protocol.Reset = SerialReset;
  serial.protocol.SetAttributes = SerialSetAttributes;
  serial.protocol.SetControl = SerialSetControl;
  serial.protocol.GetControl = SerialGetControl;
  serial.protocol.Write = SerialWrite;
  serial.protocol.Read = SerialRead;
  serial.mode.BaudRate = 115200;
  serial.mode.DataBits = 8;
  serial.mode.Parity = NoParity;
  serial.mode.StopBits = OneStopBit;
  serial.protocol.Mode = &serial.mode;
  // The GUID is copied into the instance, so DeviceTypeGuid does not depend on how long the
  // caller's GUID lives.
  if (device_type != nullptr) {
    serial.device_type = *device_type;
    serial.protocol.DeviceTypeGuid = &serial.device_type;
  }
  serial.handle = machine.InstallProtocol(kSerialIoProtocolGuid, &serial.protocol);
  return serial;
}

}  // namespace sim
