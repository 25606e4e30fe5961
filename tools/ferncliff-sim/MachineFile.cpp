#include "tools/ferncliff-sim/MachineFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "eventlog/EventLog.h"
#include "eventlog/Text.h"
#include "sim/Format.h"
#include "sim/SiliconRecords.h"

namespace ferncliff {
namespace {

using json = nlohmann::json;

// Being noreturn, it may stand where a value is still missing: callers need no return or fallback
// after it.
[[noreturn]] void Fail(const std::string &key, const std::string &what) {
  throw MachineFileError("\"" + key + "\": " + what);
}

std::string Join(const std::string &parent, const std::string &key) {
  // A top-level key has no parent and gets no leading dot.
  return parent.empty() ? key : parent + "." + key;
}

// Refuses keys that the object may not have: a misspelt key must not be
// silently ignored.
void OnlyKeys(const json &object, const std::string &where,
              std::initializer_list<const char *> keys) {
  if (!object.is_object()) Fail(where.empty() ? "(top level)" : where, "must be an object");
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (const auto &[key, value] : object.items()) {
    if (!allowed.count(key)) {
      throw MachineFileError(eventlog::Quoted(Join(where, key)) + ": unknown key");
    }
  }
}

// An unsigned number given as a JSON integer or as a "0x..." string.
uint64_t Unsigned(const json &value, const std::string &key, uint64_t max) {
  uint64_t result = 0;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // as well. This test therefore has to come first; what reaches the next branch is negative.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    Fail(key, "must not be negative");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // At least one digit after the prefix and at most 16 (18 characters in all), so the value fits
    // 64 bits and std::stoull cannot throw. A decimal string such as "31" is refused.
    if (text.size() < 3 || (text.rfind("0x", 0) != 0 && text.rfind("0X", 0) != 0) ||
        text.size() > 18 || !std::all_of(text.begin() + 2, text.end(), [](char c) {
          return std::isxdigit((unsigned char)c);
        })) {
      Fail(key, "must be a number or a hexadecimal string such as \"0x1f\", not \"" + text + "\"");
    }
    result = std::stoull(text.substr(2), nullptr, 16);
  } else if (value.is_number_float()) {
    // Beyond 64 bits JSON integers arrive as floating point.
    double number = value.get<double>();
    // Whole numbers written with a fraction or exponent, such as 2.0 or 1e2, are accepted; 2.5 is
    // not.
    if (number != std::floor(number)) Fail(key, "must be a whole number");
    if (number < 0) Fail(key, "must not be negative");
    if (number > (double)max) {
      Fail(key, "out of range: at most " + std::to_string(max) + " (got " + value.dump() + ")");
    }
    result = (uint64_t)number;
  } else {
    Fail(key, "must be a number");
  }
  // The range check for integers and hexadecimal strings: "0x100" with a maximum of 255 arrives
  // here as 256 and is refused. Callers rely on it when they cast the result to a narrower type.
  if (result > max) {
    Fail(key, "must be at most " + std::to_string(max) + " (got " + std::to_string(result) + ")");
  }
  return result;
}

bool Boolean(const json &value, const std::string &key) {
  if (!value.is_boolean()) Fail(key, "must be true or false");
  return value.get<bool>();
}

std::string String(const json &value, const std::string &key) {
  if (!value.is_string()) Fail(key, "must be a string");
  return value.get<std::string>();
}

// Bytes of an opaque field: "0x" followed by exactly 2*size hex digits, or
// ASCII text of at most `size` characters, padded with zero bytes.
template <size_t N>
void Field(const json &value, const std::string &key, std::array<uint8_t, N> &out) {
  std::string text = String(value, key);
  // Clearing first gives short text its zero padding and removes whatever the array held before,
  // such as the pattern Dimm() starts from.
  out.fill(0);
  // Just the lowercase prefix marks hexadecimal here, while Unsigned also takes "0X". For a 4-byte
  // field, "0x01020304" gives 01 02 03 04 and "AB" gives 41 42 00 00. Text that itself begins with
  // "0x" has to be written as hexadecimal.
  if (text.rfind("0x", 0) == 0) {
    std::string hex = text.substr(2);
    if (hex.size() != 2 * N || !std::all_of(hex.begin(), hex.end(), [](char c) {
          return std::isxdigit((unsigned char)c);
        })) {
      Fail(key, "hexadecimal value must have exactly " + std::to_string(2 * N) + " digits");
    }
    for (size_t i = 0; i < N; i++) out[i] = (uint8_t)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
  } else {
    if (text.size() > N) Fail(key, "text longer than " + std::to_string(N) + " bytes");
    std::copy(text.begin(), text.end(), out.begin());
  }
}

EFI_STATUS Status(const json &value, const std::string &key) {
  // Takes a number or a "0x" string; status names such as EFI_NOT_FOUND are not understood here,
  // unlike in fault arguments.
  EFI_STATUS status = (EFI_STATUS)Unsigned(value, key, UINT64_MAX);
  // A failing call must fail: success and warnings have the top bit clear.
  if (!EFI_ERROR(status)) {
    Fail(key, "must be an error status (top bit set, e.g. \"0x8000000000000007\"), not " +
                  sim::StatusName(status));
  }
  return status;
}

// Takes the current settings by value and returns them with the given keys changed, so omitted
// keys keep the caller's defaults. The banks key is known only when with_banks is set, and is an
// unknown key otherwise.
TpmConfig Tpm(const json &object, const std::string &key, TpmConfig config, bool with_banks) {
  if (with_banks) {
    OnlyKeys(object, key, {"present", "banks", "fail_status"});
  } else {
    OnlyKeys(object, key, {"present", "fail_status"});
  }
  if (object.contains("present")) config.present = Boolean(object["present"], key + ".present");
  // An explicit null means the same as leaving the key out, which lets the null that TpmJson
  // writes be read back.
  if (object.contains("fail_status") && !object["fail_status"].is_null()) {
    config.fail_status = Status(object["fail_status"], key + ".fail_status");
  }
  if (with_banks && object.contains("banks")) {
    const json &banks = object["banks"];
    if (!banks.is_array() || banks.empty()) Fail(key + ".banks", "must be a non-empty array");
    // The given list replaces the default banks instead of adding to them. Its order is kept.
    config.banks.clear();
    for (size_t i = 0; i < banks.size(); i++) {
      std::string name = String(banks[i], key + ".banks[" + std::to_string(i) + "]");
      const eventlog::HashAlgorithm *alg = eventlog::FindAlgorithm(name);
      // The names are checked as well as the lookup result, so an algorithm that FindAlgorithm
      // knows outside these four is still refused.
      if (alg == nullptr ||
          (name != "sha1" && name != "sha256" && name != "sha384" && name != "sha512")) {
        Fail(key + ".banks[" + std::to_string(i) + "]",
             "unknown bank \"" + name + "\" (sha1, sha256, sha384 or sha512)");
      }
      // Compared by algorithm id, the form in which the banks are stored.
      if (std::find(config.banks.begin(), config.banks.end(), alg->id) != config.banks.end()) {
        Fail(key + ".banks[" + std::to_string(i) + "]", "bank \"" + name + "\" listed twice");
      }
      config.banks.push_back(alg->id);
    }
  }
  return config;
}

void Dimm(const json &object, const std::string &key, sim::DimmDescription &dimm, unsigned s,
          unsigned c, unsigned d) {
  OnlyKeys(object, key, {"enable", "identity_a", "identity_b", "identity_c", "measurement"});
  // Starts from a pattern derived from the position, so fields left out still have content. An
  // empty object therefore describes a DIMM, whereas null in the array describes an empty slot.
  dimm = sim::MemoryDescription::PatternDimm(s, c, d);
  if (object.contains("enable")) {
    const json &enable = object["enable"];
    // The size is checked before the two elements are read below, and each must fit in a byte.
    if (!enable.is_array() || enable.size() != 2) {
      Fail(key + ".enable", "must be an array of the two entry bytes [byte 19, byte 20]");
    }
    dimm.present_a = (uint8_t)Unsigned(enable[0], key + ".enable[0]", 255);
    dimm.present_b = (uint8_t)Unsigned(enable[1], key + ".enable[1]", 255);
  }
  if (object.contains("identity_a"))
    Field(object["identity_a"], key + ".identity_a", dimm.identity_a);
  if (object.contains("identity_b"))
    Field(object["identity_b"], key + ".identity_b", dimm.identity_b);
  if (object.contains("identity_c"))
    Field(object["identity_c"], key + ".identity_c", dimm.identity_c);
  if (object.contains("measurement")) {
    Field(object["measurement"], key + ".measurement", dimm.measurement);
  }
}

// Walks sockets, channels and DIMMs by array position, building the key path along the way for
// messages. Omitted keys keep the defaults of the description. Each array's length is checked
// before its elements are used as indices.
void Memory(const json &object, sim::MemoryDescription &memory) {
  const std::string key = "memory";
  OnlyKeys(object, key, {"integrity_mode", "pmem_present", "sockets"});
  if (object.contains("integrity_mode")) {
    memory.integrity_mode =
        (uint32_t)Unsigned(object["integrity_mode"], key + ".integrity_mode", UINT32_MAX);
  }
  if (object.contains("pmem_present")) {
    memory.pmem_present = (uint8_t)Unsigned(object["pmem_present"], key + ".pmem_present", 255);
  }
  if (!object.contains("sockets")) return;
  const json &sockets = object["sockets"];
  if (!sockets.is_array() || sockets.size() > 4)
    Fail(key + ".sockets", "must be an array of at most 4 sockets");
  for (unsigned s = 0; s < sockets.size(); s++) {
    const std::string skey = key + ".sockets[" + std::to_string(s) + "]";
    // A null socket leaves its optional empty but still takes up its index, so the sockets after
    // it keep their numbers.
    if (sockets[s].is_null()) continue;
    OnlyKeys(sockets[s], skey, {"present", "channels"});
    // From here on the socket exists, even if the object is empty; its fields then hold the
    // defaults.
    sim::SocketDescription &socket = memory.sockets[s].emplace();
    if (sockets[s].contains("present"))
      socket.present = (uint8_t)Unsigned(sockets[s]["present"], skey + ".present", 255);
    if (!sockets[s].contains("channels")) continue;
    const json &channels = sockets[s]["channels"];
    if (!channels.is_array() || channels.size() > 8)
      Fail(skey + ".channels", "must be an array of at most 8 channels");
    // The list gets exactly the length of the array, so a shorter array describes fewer channels.
    // Without the key the default channels stay.
    socket.channels.resize(channels.size());
    for (unsigned c = 0; c < channels.size(); c++) {
      const std::string ckey = skey + ".channels[" + std::to_string(c) + "]";
      if (channels[c].is_null()) {
        // Unlike a socket or DIMM, a null channel stays in the list and is marked disabled.
        socket.channels[c].enabled = 0;
        continue;
      }
      OnlyKeys(channels[c], ckey, {"enabled", "dimms"});
      sim::ChannelDescription &channel = socket.channels[c];
      if (channels[c].contains("enabled"))
        channel.enabled = (uint8_t)Unsigned(channels[c]["enabled"], ckey + ".enabled", 255);
      if (!channels[c].contains("dimms")) continue;
      const json &dimms = channels[c]["dimms"];
      if (!dimms.is_array() || dimms.size() > 2)
        Fail(ckey + ".dimms", "must be an array of at most 2 DIMMs");
      for (unsigned d = 0; d < dimms.size(); d++) {
        if (dimms[d].is_null()) continue;
        Dimm(dimms[d], ckey + ".dimms[" + std::to_string(d) + "]", channel.dimms[d].emplace(), s, c,
             d);
      }
    }
  }
}

std::vector<uint8_t> RawFile(const json &value, const std::string &key, const std::string &base,
                             size_t min_size, std::string &path_out) {
  std::string path = String(value, key);
  // A relative path is taken from the folder of the machine file; joining with an absolute path
  // drops the base. The joined path goes back to the caller, which stores it for MachineJson.
  std::filesystem::path full = std::filesystem::path(base) / path;
  path_out = full.string();
  std::string bytes;
  try {
    bytes = ReadInputFile(full.string());
  } catch (const MachineFileError &error) {
    // Reports the read error again under the key that named the file, so the message shows where
    // in the machine file the path stands.
    Fail(key, error.what());
  }
  // Sets a lower bound only. Longer files are returned whole, and callers that need an exact size
  // cut them afterwards.
  if (bytes.size() < min_size) {
    Fail(key, full.string() + ": " + std::to_string(bytes.size()) + " bytes, at least " +
                  std::to_string(min_size) + " needed");
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Where the parser is in the document, for messages: "cmos.0x6F",
// "memory.sockets[0]". Each open object remembers its keys, so a key given
// twice is refused instead of the last one silently winning.
class DocumentPath {
 public:
  // Follows the parser with a stack of open containers: a start event pushes a frame, a key event
  // names the current member, and the end of a value moves its container on. Returning true tells
  // the parser to keep the value; false would discard it.
  bool Event(int depth, json::parse_event_t event, const json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back({true, "", 0, {}});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back({false, "", 0, {}});
        break;
      case json::parse_event_t::key: {
        Frame &frame = frames_.back();
        frame.key = parsed.get<std::string>();
        frame.has_key = true;
        // The key is stored in the frame before this test, so Text() already includes it in the
        // message. Keys are compared as spelt and per object, so the same key may appear in
        // different objects.
        if (!frame.keys.insert(frame.key).second) Fail(Text(), "given twice");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Pop first, then Done(): the container just closed is itself a value of the one around
        // it, and that is the frame to move on.
        frames_.pop_back();
        Done();
        break;
      case json::parse_event_t::value:
        Done();
        break;
    }
    (void)depth;
    return true;
  }

  // "key.sub[2]" of the value being read; "(top level)" outside any.
  std::string Text() const {
    std::string text;
    for (const Frame &frame : frames_) {
      if (frame.object && frame.has_key) {
        // Only the first name goes without a dot, and indices are attached directly. Frames at key
        // "memory", key "sockets" and index 1 give "memory.sockets[1]".
        text += (text.empty() ? "" : ".") + frame.key;
      } else if (!frame.object) {
        text += "[" + std::to_string(frame.index) + "]";
      }
    }
    return text.empty() ? "(top level)" : text;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
    size_t index;  // in an array: the element being read
    std::set<std::string> keys;
    // Cleared between members, so that an error there is reported for the enclosing object and not
    // for the member already finished.
    bool has_key = false;
  };
  // A value ends: in an object the next key comes, in an array the next
  // element.
  void Done() {
    // The document's outermost value has ended and there is no container left to move on.
    if (frames_.empty()) return;
    if (frames_.back().object) {
      frames_.back().has_key = false;
    } else {
      frames_.back().index++;
    }
  }
  std::vector<Frame> frames_;
};

json ParseDocument(const std::string &text) {
  // Declared outside the try block so that the handler below can still ask where parsing stopped.
  DocumentPath path;
  try {
    return json::parse(text, [&path](int depth, json::parse_event_t event, json &parsed) {
      return path.Event(depth, event, parsed);
    });
  } catch (const json::out_of_range &error) {
    // This handler has to precede the one for json::exception, its base class, or a number that is
    // too large would be reported as invalid JSON.
    std::string what = error.what();
    // Takes the quoted number out of the library's message: one that quotes '1e999' adds "
    // (1e999)". Without a pair of quotes open is not below close, and the detail is left out.
    size_t open = what.find('\''), close = what.rfind('\'');
    Fail(path.Text(),
         "number out of range" +
             (open < close ? " (" + what.substr(open + 1, close - open - 1) + ")" : std::string()));
  } catch (const json::exception &error) {
    throw MachineFileError(std::string("not valid JSON: ") + error.what());
  }
}

}  // namespace

MachineConfig ParseMachine(const std::string &text, const std::string &name,
                           const std::string &base) {
  json root = ParseDocument(text);
  OnlyKeys(root, "",
           {"description", "syshost", "memory_map", "memory", "ddr_max_ch", "tpm", "level_hob",
            "cmos", "superio", "uart", "strict_fifo", "trace", "boot_processor", "hobs",
            "protocols", "console", "usb_serial"});
  MachineConfig config;
  config.name = name;
  if (root.contains("description")) config.description = String(root["description"], "description");

  if (!root.contains("memory") && !(root.contains("syshost") && root.contains("memory_map"))) {
    Fail("memory", "missing: give \"memory\", or both \"syshost\" and \"memory_map\"");
  }
  if (root.contains("memory")) Memory(root["memory"], config.memory);
  config.syshost = sim::BuildSysHost(config.memory);
  config.memory_map = sim::BuildMemoryMap(config.memory);
  if (root.contains("syshost")) {
    std::string path;
    config.syshost = RawFile(root["syshost"], "syshost", base, sim::kSysHostSize, path);
    config.syshost_file = path;
  }
  if (root.contains("memory_map")) {
    std::string path;
    config.memory_map = RawFile(root["memory_map"], "memory_map", base, sim::kMemoryMapSize, path);
    config.memory_map.resize(sim::kMemoryMapSize);
    config.memory_map_file = path;
  }

  if (root.contains("ddr_max_ch"))
    config.ddr_max_ch = (uint8_t)Unsigned(root["ddr_max_ch"], "ddr_max_ch", 255);

  if (root.contains("tpm")) {
    const json &tpm = root["tpm"];
    OnlyKeys(tpm, "tpm", {"tcg2", "tcg12"});
    if (tpm.contains("tcg2")) config.tcg2 = Tpm(tpm["tcg2"], "tpm.tcg2", config.tcg2, true);
    if (tpm.contains("tcg12")) config.tcg12 = Tpm(tpm["tcg12"], "tpm.tcg12", config.tcg12, false);
  }

  if (root.contains("level_hob") && !root["level_hob"].is_null()) {
    config.level_hob = (uint32_t)Unsigned(root["level_hob"], "level_hob", UINT32_MAX);
  }
  if (root.contains("cmos")) {
    const json &cmos = root["cmos"];
    if (!cmos.is_object()) Fail("cmos", "must be an object from index (\"0x6F\") to byte value");
    for (const auto &[index_text, value] : cmos.items()) {
      const std::string key = "cmos." + index_text;
      uint64_t index = Unsigned(json(index_text), key, 0x7F);
      if (config.cmos.count((uint8_t)index)) Fail(key, "the same index given twice");
      config.cmos[(uint8_t)index] = (uint8_t)Unsigned(value, key, 255);
    }
  }

  if (root.contains("superio")) {
    const json &superio = root["superio"];
    OnlyKeys(superio, "superio", {"present", "active"});
    if (superio.contains("present"))
      config.superio_present = Boolean(superio["present"], "superio.present");
    if (superio.contains("active")) {
      OnlyKeys(superio["active"], "superio.active", {"2", "3"});
      if (superio["active"].contains("2"))
        config.superio_active_2 =
            (uint8_t)Unsigned(superio["active"]["2"], "superio.active.2", 255);
      if (superio["active"].contains("3"))
        config.superio_active_3 =
            (uint8_t)Unsigned(superio["active"]["3"], "superio.active.3", 255);
    }
  }
  if (root.contains("uart")) {
    const json &uart = root["uart"];
    if (!uart.is_object()) Fail("uart", "must be an object");
    std::set<std::string> ports;
    for (const auto &[port, value] : uart.items()) {
      std::string lower = port;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      const std::string key = "uart." + port;
      if (lower != "0x3f8" && lower != "0x2f8")
        throw MachineFileError(eventlog::Quoted(key) + ": unknown key");
      if (!ports.insert(lower).second) Fail(key, "the same port given twice");
      std::string state = String(value, key);
      UartState parsed;
      if (state == "ok")
        parsed = UartState::kOk;
      else if (state == "absent")
        parsed = UartState::kAbsent;
      else if (state == "stuck")
        parsed = UartState::kStuck;
      else
        Fail(key, "must be \"ok\", \"absent\" or \"stuck\", not \"" + state + "\"");
      (lower == "0x3f8" ? config.uart_primary : config.uart_secondary) = parsed;
    }
  }
  if (root.contains("strict_fifo"))
    config.strict_fifo = Boolean(root["strict_fifo"], "strict_fifo");
  if (root.contains("trace")) {
    const json &trace = root["trace"];
    OnlyKeys(trace, "trace", {"endpoint", "root_port_bus_numbers"});
    if (trace.contains("endpoint"))
      config.trace_endpoint = Boolean(trace["endpoint"], "trace.endpoint");
    if (trace.contains("root_port_bus_numbers")) {
      config.root_port_bus_numbers = (uint32_t)Unsigned(trace["root_port_bus_numbers"],
                                                        "trace.root_port_bus_numbers", UINT32_MAX);
      uint32_t value = config.root_port_bus_numbers;
      uint8_t secondary = (uint8_t)(value >> 8), subordinate = (uint8_t)(value >> 16);
      if (value != 0 && (secondary == 0 || subordinate < secondary + 1 || secondary == 0xFF)) {
        Fail("trace.root_port_bus_numbers",
             "a non-zero value must give a secondary bus above 0 and a subordinate bus at least "
             "one above it");
      }
    }
  }
  if (root.contains("boot_processor"))
    config.boot_processor = Boolean(root["boot_processor"], "boot_processor");

  if (root.contains("hobs")) {
    const json &hobs = root["hobs"];
    OnlyKeys(hobs, "hobs",
             {"hob_list", "static_pointer_table", "memory_map", "memory_map_address_zero",
              "syshost_address_zero", "interconnect", "ras_policy", "ras_config"});
    if (hobs.contains("hob_list")) config.hob_list = Boolean(hobs["hob_list"], "hobs.hob_list");
    if (hobs.contains("static_pointer_table"))
      config.static_pointer_table_hob =
          Boolean(hobs["static_pointer_table"], "hobs.static_pointer_table");
    if (hobs.contains("memory_map"))
      config.memory_map_hob = Boolean(hobs["memory_map"], "hobs.memory_map");
    if (hobs.contains("memory_map_address_zero"))
      config.memory_map_address_zero =
          Boolean(hobs["memory_map_address_zero"], "hobs.memory_map_address_zero");
    if (hobs.contains("syshost_address_zero"))
      config.syshost_address_zero =
          Boolean(hobs["syshost_address_zero"], "hobs.syshost_address_zero");
    if (hobs.contains("interconnect")) {
      const json &parts = hobs["interconnect"];
      if (parts.is_boolean()) {
        for (bool &part : config.interconnect_hobs) part = parts.get<bool>();
      } else if (parts.is_array() && parts.size() == 3) {
        for (size_t i = 0; i < 3; i++) {
          const std::string key = "hobs.interconnect[" + std::to_string(i) + "]";
          if (parts[i].is_string()) {
            std::string path;
            const size_t size = sim::kXslHostDataPartSizes[i];
            config.interconnect_data[i] = RawFile(parts[i], key, base, size, path);
            config.interconnect_data[i].resize(size);
            config.interconnect_files[i] = path;
          } else {
            config.interconnect_hobs[i] = Boolean(parts[i], key);
          }
        }
      } else {
        Fail("hobs.interconnect",
             "must be true, false or an array of three booleans or raw data files");
      }
    }
    if (hobs.contains("ras_policy"))
      config.ras_policy_hob = Boolean(hobs["ras_policy"], "hobs.ras_policy");
    if (hobs.contains("ras_config"))
      config.ras_config_hob = Boolean(hobs["ras_config"], "hobs.ras_config");
  }
  if (root.contains("protocols")) {
    const json &protocols = root["protocols"];
    OnlyKeys(protocols, "protocols",
             {"system_info", "csr_access", "interconnect_host_data", "smm_base2", "pcd"});
    if (protocols.contains("system_info"))
      config.system_info = Boolean(protocols["system_info"], "protocols.system_info");
    if (protocols.contains("csr_access"))
      config.csr_access = Boolean(protocols["csr_access"], "protocols.csr_access");
    if (protocols.contains("interconnect_host_data"))
      config.interconnect_installed =
          Boolean(protocols["interconnect_host_data"], "protocols.interconnect_host_data");
    if (protocols.contains("pcd")) config.pcd = Boolean(protocols["pcd"], "protocols.pcd");
    if (protocols.contains("smm_base2") && !protocols["smm_base2"].is_null()) {
      const json &smm = protocols["smm_base2"];
      OnlyKeys(smm, "protocols.smm_base2", {"in_smm", "smst"});
      SmmConfig parsed;
      if (smm.contains("in_smm"))
        parsed.in_smm = Boolean(smm["in_smm"], "protocols.smm_base2.in_smm");
      if (smm.contains("smst")) parsed.smst = Boolean(smm["smst"], "protocols.smm_base2.smst");
      config.smm = parsed;
    }
  }
  if (root.contains("console")) config.console = Boolean(root["console"], "console");
  if (root.contains("usb_serial")) {
    const json &usb = root["usb_serial"];
    OnlyKeys(usb, "usb_serial", {"enable", "adapters"});
    if (usb.contains("enable"))
      config.usb_serial_enable = Boolean(usb["enable"], "usb_serial.enable");
    if (usb.contains("adapters"))
      config.usb_serial_adapters = (unsigned)Unsigned(usb["adapters"], "usb_serial.adapters", 8);
  }
  return config;
}

std::string ReadInputFile(const std::string &path) {
  // Only a regular file: a FIFO would block and a device may never end.
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file is accepted. The type is checked
  // before opening because opening a FIFO could already block.
  if (stat(path.c_str(), &info) != 0) {
    throw MachineFileError(path + ": cannot be read: " + std::strerror(errno));
  }
  if (S_ISDIR(info.st_mode)) throw MachineFileError(path + ": is a folder, not a file");
  if (!S_ISREG(info.st_mode)) throw MachineFileError(path + ": not a regular file");
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if ((uint64_t)info.st_size > kMaxInputFileSize) {
    throw MachineFileError(path + ": " + std::to_string(info.st_size) + " bytes, more than the " +
                           std::to_string(kMaxInputFileSize) +
                           " a machine file or record may have");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw MachineFileError(path + ": cannot be read: " + std::strerror(errno));
  std::string bytes;
  bytes.resize((size_t)info.st_size);
  file.read(bytes.data(), (std::streamsize)bytes.size());
  // The size came from stat, and the file may have shrunk since: the text is cut to what was read.
  // Bytes appended in the meantime are not read. A short read is no error here; a raw record that
  // ends up too short is refused by RawFile.
  bytes.resize((size_t)file.gcount());
  if (file.bad()) throw MachineFileError(path + ": read failed: " + std::strerror(errno));
  return bytes;
}

MachineConfig LoadMachineFile(const std::string &path) {
  std::string text;
  std::string name, base;
  if (path == "-") {
    // Standard input may be a pipe: read it up to the same limit.
    std::vector<char> buffer(64 * 1024);
    // The last, partial block sets the stream's fail state, so the count is tested too or the tail
    // would be lost. For 70000 bytes the reads give 65536, then 4464 with the stream failed, then
    // 0, which ends the loop.
    while (std::cin.read(buffer.data(), (std::streamsize)buffer.size()) || std::cin.gcount() > 0) {
      text.append(buffer.data(), (size_t)std::cin.gcount());
      // Tested after each block, so the text exceeds the limit by no more than one block before
      // the input is refused.
      if (text.size() > kMaxInputFileSize) {
        throw MachineFileError("standard input: more than " + std::to_string(kMaxInputFileSize) +
                               " bytes");
      }
    }
    name = "stdin";
    // With no file to start from, relative raw file paths are resolved from the current directory.
    base = ".";
  } else {
    text = ReadInputFile(path);
    std::filesystem::path p(path);
    // "boards/a.json" gives name "a" and base "boards". A bare file name gives an empty base, and
    // joining with that leaves a raw path as it is.
    name = p.stem().string();
    base = p.parent_path().string();
  }
  // Only parse errors get the source's name put in front. ReadInputFile is called outside this
  // block because its messages already begin with the path.
  try {
    return ParseMachine(text, name, base);
  } catch (const MachineFileError &error) {
    throw MachineFileError((path == "-" ? "standard input" : path) + ": " + error.what());
  }
}

namespace {

template <size_t N>
std::string HexField(const std::array<uint8_t, N> &bytes) {
  // Writes the hexadecimal form that Field accepts, even if the bytes were given as text.
  return "0x" + eventlog::HexBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string HexNumber(uint64_t value) { return sim::Hex(value); }

json TpmJson(const TpmConfig &tpm, bool with_banks) {
  json out = {{"present", tpm.present}};
  // Left out for TCG 1.2, where Tpm would refuse the key when reading it back.
  if (with_banks) {
    json banks = json::array();
    for (uint16_t alg : tpm.banks) banks.push_back(eventlog::BankName(alg));
    out["banks"] = banks;
  }
  out["fail_status"] = tpm.fail_status ? json(HexNumber(*tpm.fail_status)) : json(nullptr);
  return out;
}

const char *UartName(UartState state) {
  switch (state) {
    case UartState::kOk:
      return "ok";
    case UartState::kAbsent:
      return "absent";
    case UartState::kStuck:
      return "stuck";
  }
  // Reached only by a value outside the enumerators.
  return "ok";
}

}  // namespace

// Writes the settings in full, including those left at their defaults, so the output does not
// depend on what the defaults are. The config's name is not part of it.
json MachineJson(const MachineConfig &config) {
  json out;
  out["description"] = config.description;
  if (config.syshost_file) {
    // An absolute path keeps the output usable from another folder, since a relative one would be
    // taken from wherever the new machine file lies. lexically_normal then removes "." and ".."
    // from the text without looking at the disk.
    out["syshost"] = std::filesystem::absolute(*config.syshost_file).lexically_normal().string();
  }
  if (config.memory_map_file) {
    out["memory_map"] =
        std::filesystem::absolute(*config.memory_map_file).lexically_normal().string();
  }
  // Written even when raw files are named above. On reading back, those files again take
  // precedence over the images built from this section.
  const sim::MemoryDescription &memory = config.memory;
  json sockets = json::array();
  for (const auto &socket : memory.sockets) {
    if (!socket) {
      // Null holds the place, so the sockets after a missing one keep their index. Missing DIMMs
      // are handled the same way below.
      sockets.push_back(nullptr);
      continue;
    }
    json channels = json::array();
    for (const sim::ChannelDescription &channel : socket->channels) {
      json dimms = json::array();
      for (const auto &dimm : channel.dimms) {
        if (!dimm) {
          dimms.push_back(nullptr);
          continue;
        }
        // The library makes a braced list an object only if each element is a pair that starts
        // with a string. The two enable bytes therefore become an array, as Dimm() expects, and
        // the outer list becomes an object.
        dimms.push_back({{"enable", {dimm->present_a, dimm->present_b}},
                         {"identity_a", HexField(dimm->identity_a)},
                         {"identity_b", HexField(dimm->identity_b)},
                         {"identity_c", HexField(dimm->identity_c)},
                         {"measurement", HexField(dimm->measurement)}});
      }
      channels.push_back({{"enabled", channel.enabled}, {"dimms", dimms}});
    }
    sockets.push_back({{"present", socket->present}, {"channels", channels}});
  }
  out["memory"] = {{"integrity_mode", memory.integrity_mode},
                   {"pmem_present", memory.pmem_present},
                   {"sockets", sockets}};
  out["ddr_max_ch"] = config.ddr_max_ch;
  out["tpm"] = {{"tcg2", TpmJson(config.tcg2, true)}, {"tcg12", TpmJson(config.tcg12, false)}};
  out["level_hob"] = config.level_hob ? json(HexNumber(*config.level_hob)) : json(nullptr);
  // Starts as an explicit object, because a default json value is null and ParseMachine would
  // refuse that for an empty set. Indices are written in hexadecimal, the one form accepted for
  // them.
  json cmos = json::object();
  for (const auto &[index, value] : config.cmos) cmos[HexNumber(index)] = HexNumber(value);
  out["cmos"] = cmos;
  out["superio"] = {{"present", config.superio_present},
                    {"active", {{"2", config.superio_active_2}, {"3", config.superio_active_3}}}};
  out["uart"] = {{"0x3f8", UartName(config.uart_primary)},
                 {"0x2f8", UartName(config.uart_secondary)}};
  out["strict_fifo"] = config.strict_fifo;
  out["trace"] = {{"endpoint", config.trace_endpoint},
                  {"root_port_bus_numbers", HexNumber(config.root_port_bus_numbers)}};
  out["boot_processor"] = config.boot_processor;
  json interconnect = json::array();
  for (size_t part = 0; part < 3; part++) {
    // A part loaded from a file is written as its path, and the others as booleans; the reader
    // accepts this mixture element by element.
    if (config.interconnect_files[part]) {
      interconnect.push_back(
          std::filesystem::absolute(*config.interconnect_files[part]).lexically_normal().string());
    } else {
      interconnect.push_back(config.interconnect_hobs[part]);
    }
  }
  out["hobs"] = {{"hob_list", config.hob_list},
                 {"static_pointer_table", config.static_pointer_table_hob},
                 {"memory_map", config.memory_map_hob},
                 {"memory_map_address_zero", config.memory_map_address_zero},
                 {"syshost_address_zero", config.syshost_address_zero},
                 {"interconnect", interconnect},
                 {"ras_policy", config.ras_policy_hob},
                 {"ras_config", config.ras_config_hob}};
  // An absent smm_base2 is written as null, not as an empty object, which would be read back as a
  // protocol that is present.
  out["protocols"] = {
      {"system_info", config.system_info},
      {"csr_access", config.csr_access},
      {"interconnect_host_data", config.interconnect_installed},
      {"smm_base2", config.smm ? json({{"in_smm", config.smm->in_smm}, {"smst", config.smm->smst}})
                               : json(nullptr)},
      {"pcd", config.pcd}};
  out["console"] = config.console;
  out["usb_serial"] = {{"enable", config.usb_serial_enable},
                       {"adapters", config.usb_serial_adapters}};
  return out;
}

}  // namespace ferncliff
