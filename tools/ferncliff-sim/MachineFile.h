// Machine files: a JSON description of the server the driver boots on in
// the simulator. Every key, its default and its effect is documented in
// docs/machine-files.md.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/MemoryRecords.h"

namespace ferncliff {

// A machine file that cannot be used; what() names the key or file and
// what is wrong with it.
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class UartState { kOk, kAbsent, kStuck };

struct TpmConfig {
  bool present = true;
  std::vector<uint16_t> banks;  // TCG2 only: algorithm identifiers
  std::optional<EFI_STATUS> fail_status;
};

struct SmmConfig {
  bool in_smm = false;
  bool smst = true;
};

struct MachineConfig {
  std::string name;  // the file's base name, or "default"
  std::string description;

  // Records of the memory initialisation code.
  sim::MemoryDescription memory;
  std::vector<uint8_t> syshost;     // built or read; at least 66417 bytes
  std::vector<uint8_t> memory_map;  // built or read; at least 36740 bytes
  std::optional<std::string> syshost_file, memory_map_file;

  uint8_t ddr_max_ch = 8;
  TpmConfig tcg2{true, {0x000B, 0x000C}, std::nullopt};
  TpmConfig tcg12{true, {}, std::nullopt};

  std::optional<uint32_t> level_hob;
  std::map<uint8_t, uint8_t> cmos;

  bool superio_present = true;
  uint8_t superio_active_2 = 0, superio_active_3 = 0;
  UartState uart_primary = UartState::kOk, uart_secondary = UartState::kOk;
  bool strict_fifo = false;

  bool trace_endpoint = true;
  uint32_t root_port_bus_numbers = 0;
  bool boot_processor = true;

  // HOBs and protocols of the platform.
  bool hob_list = true;
  bool static_pointer_table_hob = true;
  bool memory_map_hob = true;
  bool memory_map_address_zero = false;
  bool syshost_address_zero = false;
  bool interconnect_hobs[3] = {true, true, true};
  // A part's data read from a raw file (its first bytes, the part's size);
  // empty: bytes derived for the part.
  std::vector<uint8_t> interconnect_data[3];
  std::optional<std::string> interconnect_files[3];
  bool ras_policy_hob = true, ras_config_hob = true;
  bool system_info = true;
  bool csr_access = true;
  bool interconnect_installed = false;
  std::optional<SmmConfig> smm;
  bool console = false;
  bool pcd = true;
  bool usb_serial_enable = false;
  unsigned usb_serial_adapters = 0;
};

// Machine files and the raw records they name are at most this long.
inline constexpr size_t kMaxInputFileSize = 16u << 20;

// Reads and checks a machine file ("-": standard input); paths inside it
// are relative to it. Throws MachineFileError naming the file and the key.
MachineConfig LoadMachineFile(const std::string &path);
// The bytes of a regular file of at most kMaxInputFileSize bytes; throws
// MachineFileError naming the file otherwise (a folder, a FIFO, a device).
std::string ReadInputFile(const std::string &path);
// The machine with every default filled in, as a machine file that loads
// to the same machine (raw record paths made absolute).
nlohmann::json MachineJson(const MachineConfig &config);
// The same from JSON text; `base` is the folder relative paths start at.
MachineConfig ParseMachine(const std::string &text, const std::string &name,
                           const std::string &base);

}  // namespace ferncliff
