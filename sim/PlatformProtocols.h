// Protocols other platform drivers publish and the debug library uses: the
// PI PCD protocol with its dynamic BOOLEAN settings, and Serial I/O
// instances (a USB serial adapter among them) that capture what they are
// sent. Each stand-in records its calls, takes injected faults and lives as
// long as the machine.
#pragma once

#include <Protocol/Pcd.h>
#include <Protocol/SerialIo.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Machine;

// PI PCD protocol. Its functions take no This: the instance behind them
// is the one installed first. GetBool answers the settings a test gives and
// FALSE for any other token; every read is kept, in order.
struct PcdProtocol {
  PcdProtocol();
  ~PcdProtocol();
  PcdProtocol(const PcdProtocol &) = delete;
  PcdProtocol &operator=(const PcdProtocol &) = delete;

  EFI_PCD_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;

  struct Token {
    EFI_GUID token_space;
    UINTN number;
  };
  std::vector<Token> bool_reads;

  void SetBool(const EFI_GUID &token_space, UINTN number, bool value);
  // Reads of one setting.
  unsigned BoolReads(const EFI_GUID &token_space, UINTN number) const;

  std::map<std::pair<std::string, UINTN>, bool> booleans;  // by GuidText
  // The same settings with their token spaces as GUIDs, in the order set.
  struct BoolSetting {
    EFI_GUID token_space;
    UINTN number;
    bool value;
  };
  std::vector<BoolSetting> bool_settings;
};

// Installs a PCD protocol on a handle of its own ("Pcd.GetBool" and so on
// in the trace and for fault injection; an injected fault reads FALSE).
PcdProtocol &AddPcdProtocol(Machine &machine);

// One Serial I/O instance. Write captures the bytes it is given (NUL bytes
// included) and reports the whole size written; the other functions answer
// EFI_UNSUPPORTED. DeviceTypeGuid points at device_type, or is null.
struct SerialIoInstance {
  EFI_SERIAL_IO_PROTOCOL protocol{};  // first: the driver's This points here
  SERIAL_IO_MODE mode{};
  EFI_GUID device_type{};
  EFI_HANDLE handle = nullptr;

  std::string received;             // every byte written, in order
  std::vector<size_t> write_sizes;  // the size of each Write call
};

// Installs a Serial I/O instance on a new handle of its own. A null
// device_type leaves DeviceTypeGuid null. A revision below 1.1 describes an
// instance that ends before DeviceTypeGuid; the field is still filled, as
// the memory behind a real one holds something, and must not be trusted.
SerialIoInstance &AddSerialIo(Machine &machine, const EFI_GUID *device_type,
                              UINT32 revision = EFI_SERIAL_IO_PROTOCOL_REVISION1p1);

}  // namespace sim
