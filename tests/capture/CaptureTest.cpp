// The capture application's reading, run on the simulated machine after a
// boot: the machine file it writes boots to the same outcome as the machine
// it read; a platform lacking records gives a machine file that says so;
// damaged HOBs and addresses that lead outside mapped memory are reported
// and never followed (the sanitizer build would catch a stray read).
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <Guids.h>
#include <Pi/Hob.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "capture/Capture.h"
#include "capture/Folder.h"
#include "silicon/NvdimmCommonLib/NvdimmCommonLib.h"
#include "silicon/SysHostPointerLib/SysHostPointerLib.h"
#include "silicon/SystemInfoLib/SystemInfoLib.h"
#include "sim/HobList.h"
#include "sim/MemoryRecords.h"
#include "sim/PageBytes.h"
#include "sim/SiliconRecords.h"
#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/ferncliff-sim/Outcome.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

const fs::path kExamples = fs::path(FERNCLIFF_SOURCE_DIR) / "examples";

// A small machine every gap below is cut from: one PMem DIMM (text on,
// unless the gap gives a level of its own).
constexpr const char *kBase = R"({
  "memory": {"sockets": [{"channels": [{"dimms": [{"identity_c": "PMEM-CAPTURED"}, null]}]}]})";

using test::Read;

void Write(const fs::path &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char *>(data), (std::streamsize)size);
}

void Collect(VOID *context, CONST CHAR8 *line) {
  *static_cast<std::string *>(context) += std::string(line) + "\n";
}

struct Capture {
  EFI_STATUS status = EFI_SUCCESS;
  std::string report;  // what it said, one line each
  json machine;        // machine.json
  std::vector<std::string> files;
};

class CaptureTest : public ::testing::Test {
 protected:
  void TearDown() override { session_.reset(); }

  // Boots the machine, lets `damage` change the platform after the boot,
  // then captures it into out_; keeps the boot's outcome in original_.
  Capture BootAndCapture(const ferncliff::MachineConfig &config,
                         const std::function<void(sim::Machine &)> &damage = nullptr) {
    session_ = std::make_unique<ferncliff::BootSession>(config);
    session_->Run();
    original_ = ferncliff::OutcomeOf(*session_);
    sim::Machine &m = session_->machine();
    if (damage) damage(m);
    size_t pool_before = m.LivePool().size();

    Capture result;
    capture::Platform platform;
    sim::RunResult run = m.Run([&] {
      return capture::CapturePlatform(m.SystemTable(), &platform, Collect, &result.report);
    });
    EXPECT_FALSE(run.halted) << run.halt_reason;
    result.status = run.status;
    capture::TextBuffer text;
    EXPECT_EQ(capture::OpenText(m.BootServices(), 16 * 1024, &text), EFI_SUCCESS);
    capture::WriteMachineFile(platform, &text);
    EXPECT_FALSE(text.Overflow);
    Write(out_ / "machine.json", text.Data, text.Length);
    result.machine = json::parse(std::string(text.Data, text.Length));
    capture::OutputFile files[capture::kMaxOutputFiles];
    size_t count = capture::RecordFiles(platform, files);
    for (size_t i = 0; i < count; i++) {
      Write(out_ / files[i].Name, files[i].Data, files[i].Size);
      result.files.push_back(files[i].Name);
    }
    capture::CloseText(m.BootServices(), &text);
    capture::FreePlatform(m.BootServices(), &platform);
    EXPECT_THAT(m.FirmwareErrors(), ::testing::IsEmpty());
    EXPECT_EQ(m.LivePool().size(), pool_before) << "every copy and map is given back";
    session_.reset();  // one simulated machine at a time
    return result;
  }

  // Boots the captured machine file.
  ferncliff::BootOutcome Replay() {
    ferncliff::BootSession replay(ferncliff::LoadMachineFile((out_ / "machine.json").string()));
    replay.Run();
    return ferncliff::OutcomeOf(replay);
  }

  static ferncliff::MachineConfig Machine(const std::string &extra) {
    std::string level =
        extra.find("\"level_hob\"") == std::string::npos ? R"(, "level_hob": "0x80000040")" : "";
    return ferncliff::ParseMachine(std::string(kBase) + level + extra + "\n}", "gap",
                                   kExamples.string());
  }

  test::TempFolder folder_{"ferncliff-capture-"};
  const fs::path out_ = folder_.path();
  std::unique_ptr<ferncliff::BootSession> session_;
  ferncliff::BootOutcome original_;
};

// --- round trip of the shipped machines ---

// The keys a machine file sets of the hardware and settings a capture does
// not read (the Super I/O, the UARTs' state, the strict-FIFO byte, the trace
// device, the USB serial setting and adapters, the PCD protocol, a
// host-data protocol of another driver, TPM failures, a HOB list hidden
// while the driver starts), spelt as TakeWhatACaptureCannotSee names them.
std::vector<std::string> Uncapturable(const json &machine) {
  std::vector<std::string> keys;
  for (const char *pointer :
       {"/superio", "/uart", "/strict_fifo", "/trace/endpoint", "/trace/root_port_bus_numbers",
        "/usb_serial", "/protocols/pcd", "/protocols/interconnect_host_data",
        "/tpm/tcg2/fail_status", "/tpm/tcg12/fail_status", "/hobs/hob_list"}) {
    if (!machine.contains(json::json_pointer(pointer))) continue;
    std::string key = std::string(pointer).substr(1);
    std::replace(key.begin(), key.end(), '/', '.');
    keys.push_back(key);
  }
  return keys;
}

class ShippedMachine : public CaptureTest, public ::testing::WithParamInterface<std::string> {};

// The captured machine file, given what a capture cannot see from the
// machine file, boots to the same outcome; what is taken is exactly what
// the machine file sets of it.
TEST_P(ShippedMachine, CapturedMachineFileBootsToTheSameOutcome) {
  fs::path file = kExamples / GetParam();
  ferncliff::MachineConfig config = ferncliff::LoadMachineFile(file.string());
  Capture captured = BootAndCapture(config);
  EXPECT_EQ(captured.status, EFI_SUCCESS);
  ferncliff::MachineConfig replayed = ferncliff::LoadMachineFile((out_ / "machine.json").string());
  EXPECT_EQ(ferncliff::TakeWhatACaptureCannotSee(config, &replayed),
            Uncapturable(json::parse(Read(file))));
  ferncliff::BootSession replay(replayed);
  replay.Run();
  EXPECT_EQ(ferncliff::FirstDifference(original_, ferncliff::OutcomeOf(replay)), "")
      << captured.report;
  EXPECT_FALSE(original_.com1.empty() && original_.events.empty())
      << "the machine shows nothing to compare";
}

std::vector<std::string> ShippedMachines() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(kExamples)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Without what it cannot see, a capture of a machine that sets some of it
// boots to another outcome: the USB serial text is missing, the refused
// measurements are made.
TEST_F(CaptureTest, WhatACaptureCannotSeeChangesTheReplay) {
  for (const char *name : {"usb-serial.json", "tcg2-failing.json", "uart-stuck.json"}) {
    SCOPED_TRACE(name);
    BootAndCapture(ferncliff::LoadMachineFile((kExamples / name).string()));
    EXPECT_NE(ferncliff::FirstDifference(original_, Replay()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ShippedMachine, ::testing::ValuesIn(ShippedMachines()),
                         [](const auto &info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           for (char &c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST_F(CaptureTest, RecordsComeBackByteForByteInTheFilesTheMachineFileNames) {
  ferncliff::MachineConfig config =
      ferncliff::LoadMachineFile((kExamples / "default.json").string());
  Capture captured = BootAndCapture(config);
  EXPECT_EQ(captured.machine["syshost"], "syshost.bin");
  EXPECT_EQ(captured.machine["memory_map"], "memory-map.bin");
  EXPECT_FALSE(captured.machine.contains("memory"));
  EXPECT_EQ(Read(out_ / "syshost.bin"), std::string(config.syshost.begin(), config.syshost.end()));
  EXPECT_EQ(Read(out_ / "memory-map.bin"),
            std::string(config.memory_map.begin(), config.memory_map.end()));
  EXPECT_EQ(captured.machine["hobs"]["interconnect"],
            json::parse(R"(["interconnect-1.bin", "interconnect-2.bin", "interconnect-3.bin"])"));
  for (size_t part = 0; part < 3; part++) {
    EXPECT_EQ(fs::file_size(out_ / ("interconnect-" + std::to_string(part + 1) + ".bin")),
              sim::kXslHostDataPartSizes[part]);
  }
  EXPECT_EQ(captured.machine["ddr_max_ch"], 6);
  EXPECT_EQ(captured.machine["tpm"], json::parse(R"({"tcg2": {"present": true,
              "banks": ["sha256", "sha384"]}, "tcg12": {"present": true}})"));
  EXPECT_EQ(captured.machine["level_hob"], "0x80000040");
  EXPECT_THAT(captured.report, HasSubstr("SysHost: at 0x"));
  EXPECT_THAT(captured.report, HasSubstr("66417 bytes (as many bytes as the driver reads)"));
}

// --- platforms lacking a record ---

struct Gap {
  const char *name;
  const char *machine;                              // keys added to kBase
  std::vector<std::pair<const char *, json>> says;  // JSON pointer -> value in machine.json
  const char *reported;
};

void PrintTo(const Gap &gap, std::ostream *out) { *out << gap.name; }

class MissingRecord : public CaptureTest, public ::testing::WithParamInterface<Gap> {};

TEST_P(MissingRecord, MachineFileSaysSoAndBootsAsTheOriginal) {
  const Gap &gap = GetParam();
  Capture captured = BootAndCapture(Machine(gap.machine));
  EXPECT_EQ(captured.status, EFI_SUCCESS);
  for (const auto &[pointer, value] : gap.says) {
    EXPECT_EQ(captured.machine.value(json::json_pointer(pointer), json("(absent)")), value)
        << pointer << " in\n"
        << captured.machine.dump(2);
  }
  EXPECT_THAT(captured.report, HasSubstr(gap.reported));
  EXPECT_EQ(ferncliff::FirstDifference(original_, Replay()), "") << captured.report;
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, MissingRecord,
    ::testing::Values(
        Gap{"NoStaticPointerTable",
            R"(, "hobs": {"static_pointer_table": false})",
            {{"/hobs/static_pointer_table", false},
             {"/syshost", "(absent)"},
             {"/memory", json::object()},
             {"/memory_map", "memory-map.bin"}},
            "static pointer table HOB: missing"},
        Gap{"SysHostAddressZero",
            R"(, "hobs": {"syshost_address_zero": true})",
            {{"/hobs/static_pointer_table", true},
             {"/hobs/syshost_address_zero", true},
             {"/syshost", "(absent)"}},
            "SysHost: the HOB holds address 0"},
        Gap{"NoMemoryMapHob",
            R"(, "hobs": {"memory_map": false})",
            {{"/hobs/memory_map", false}, {"/memory_map", "(absent)"}, {"/syshost", "syshost.bin"}},
            "memory-map HOB: missing"},
        Gap{"MemoryMapAddressZero",
            R"(, "hobs": {"memory_map_address_zero": true})",
            {{"/hobs/memory_map", true},
             {"/hobs/memory_map_address_zero", true},
             {"/memory_map", "(absent)"}},
            "system memory map: the HOB holds address 0"},
        Gap{"InterconnectAndRasParts",
            R"(, "hobs": {"interconnect": [true, false, true], "ras_config": false})",
            {{"/hobs/interconnect",
              json::parse(R"(["interconnect-1.bin", false, "interconnect-3.bin"])")},
             {"/hobs/ras_policy", true},
             {"/hobs/ras_config", false}},
            "interconnect HOB part 2: missing"},
        Gap{"ShippedMissingHobs",
            R"(, "hobs": {"static_pointer_table": false, "interconnect": false,
             "ras_policy": false, "ras_config": false})",
            {{"/hobs/static_pointer_table", false},
             {"/hobs/interconnect", json::parse("[false, false, false]")},
             {"/hobs/ras_policy", false}},
            "RAS RC policy HOB: missing"},
        Gap{"NoLevelHobCmosDecides",
            R"(, "level_hob": null, "cmos": {"0x7A": "0x47", "0x7D": "0x80"})",
            {{"/level_hob", nullptr}, {"/cmos/0x7A", "0x47"}, {"/cmos/0x7D", "0x80"}},
            "debug level HOB: none"},
        Gap{"NoSystemInfo",
            R"(, "protocols": {"system_info": false})",
            {{"/protocols/system_info", false}, {"/ddr_max_ch", "(absent)"}},
            "system info protocol: missing"},
        Gap{"ChannelCountAboveEight",
            R"(, "ddr_max_ch": 9)",
            {{"/ddr_max_ch", 9}},
            "DdrMaxCh 9 (the driver asserts and visits 8 channels)"},
        Gap{"NoCsrAccess",
            R"(, "protocols": {"csr_access": false})",
            {{"/protocols/csr_access", false}},
            "CSR access protocol: missing"},
        // Outside SMM the protocol gives no SMM system table.
        Gap{"SmmBase2",
            R"(, "protocols": {"smm_base2": {"in_smm": false, "smst": true}})",
            {{"/protocols/smm_base2", json::parse(R"({"in_smm": false, "smst": false})")}},
            "SMM Base2 protocol: in SMM no, SMM system table not given"},
        Gap{"NoTpm",
            R"(, "tpm": {"tcg2": {"present": false}, "tcg12": {"present": false}})",
            {{"/tpm/tcg2", json::parse(R"({"present": false})")},
             {"/tpm/tcg12", json::parse(R"({"present": false})")}},
            "TCG2 protocol: none"},
        Gap{"OtherBanks",
            R"(, "tpm": {"tcg2": {"banks": ["sha1", "sha512"]}})",
            {{"/tpm/tcg2/banks", json::parse(R"(["sha1", "sha512"])")}},
            "active PCR banks sha1 sha512"},
        Gap{"ApplicationProcessor",
            R"(, "boot_processor": false)",
            {{"/boot_processor", false}},
            "processor: an application processor"}),
    [](const auto &info) { return std::string(info.param.name); });

// A HOB list the configuration table does not list: the capture reads no
// HOB and says the list is missing; booted, that machine has none either.
TEST_F(CaptureTest, UnlistedHobListIsWrittenAsNoHobList) {
  Capture captured = BootAndCapture(Machine(R"(, "hobs": {"hob_list": false})"));
  EXPECT_EQ(captured.machine["hobs"]["hob_list"], false);
  EXPECT_EQ(captured.machine["hobs"]["static_pointer_table"], false);
  EXPECT_EQ(captured.machine["level_hob"], nullptr);
  EXPECT_THAT(captured.report, HasSubstr("HOB list: the configuration table lists none"));
  EXPECT_EQ(ferncliff::FirstDifference(original_, Replay()), "");
}

// --- damaged platforms: reported, never followed ---

uint8_t *StaticPointerTable(sim::Machine &m) {
  return m.Hobs().GuidHobData(gStaticPointerTableHobGuid);
}

void SetWord(uint8_t *at, uint64_t value) { std::memcpy(at, &value, sizeof(value)); }

// An address no memory of the simulated firmware lies at, so reading it
// would fault (the first pages of the host process are never mapped).
constexpr uint64_t kUnmapped = 0x3000;

TEST_F(CaptureTest, SysHostAddressOutsideMappedMemoryIsNotFollowed) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    SetWord(StaticPointerTable(m) + 8 * STATIC_POINTER_SLOT_SYSHOST, kUnmapped);
  });
  EXPECT_EQ(captured.machine["hobs"]["static_pointer_table"], true);
  EXPECT_EQ(captured.machine["hobs"]["syshost_address_zero"], true);
  EXPECT_FALSE(captured.machine.contains("syshost"));
  EXPECT_THAT(captured.report,
              HasSubstr("SysHost: at 0x3000, which is not memory the firmware maps as readable; "
                        "not read, written as unreadable"));
}

// A SysHost record in memory of a given type and attributes: read when the
// map lists it as system memory, or as reserved or persistent memory that
// can be cached write-back (RAM); otherwise written as unreadable, with its
// address, and not read (a reserved range may be device registers).
struct RangeCase {
  const char *name;
  EFI_MEMORY_TYPE type;
  uint64_t attributes;
  bool read;
};

void PrintTo(const RangeCase &c, std::ostream *out) { *out << c.name; }

class RecordRange : public CaptureTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RecordRange, IsReadOnlyWhereTheMapListsReadableMemory) {
  const RangeCase &c = GetParam();
  sim::PageBytes moved;
  uint64_t address = 0;
  Capture captured = BootAndCapture(Machine(""), [&](sim::Machine &m) {
    uint64_t syshost;
    std::memcpy(&syshost, StaticPointerTable(m) + 8 * STATIC_POINTER_SLOT_SYSHOST, 8);
    const uint8_t *from = (const uint8_t *)(uintptr_t)syshost;
    moved.assign(from, from + 66417);  // the bytes the driver reads
    m.AddFirmwareMemory(moved.data(), moved.size(), c.type, c.attributes);
    address = (uint64_t)(uintptr_t)moved.data();
    SetWord(StaticPointerTable(m) + 8 * STATIC_POINTER_SLOT_SYSHOST, address);
  });
  std::ostringstream at;
  at << "SysHost: at 0x" << std::hex << address;
  if (c.read) {
    EXPECT_THAT(captured.report, HasSubstr(at.str() + ", 66417 bytes"));
    EXPECT_EQ(captured.machine["syshost"], "syshost.bin");
    EXPECT_EQ(ferncliff::FirstDifference(original_, Replay()), "");
  } else {
    EXPECT_THAT(captured.report,
                HasSubstr(at.str() + ", which is not memory the firmware maps as readable"));
    EXPECT_FALSE(captured.machine.contains("syshost"));
    EXPECT_EQ(captured.machine["hobs"]["syshost_address_zero"], true);
    std::ostringstream described;
    described << "SysHost at 0x" << std::hex << address;
    EXPECT_THAT(captured.machine["description"].get<std::string>(), HasSubstr(described.str()));
  }
}

constexpr uint64_t kRam = sim::Machine::kRamAttributes;

INSTANTIATE_TEST_SUITE_P(
    Ranges, RecordRange,
    ::testing::Values(
        RangeCase{"ReservedWriteBack", EfiReservedMemoryType, kRam, true},
        RangeCase{"ReservedUncachedOnly", EfiReservedMemoryType, EFI_MEMORY_UC, false},
        RangeCase{"ReservedWithoutAttributes", EfiReservedMemoryType, 0, false},
        RangeCase{"PersistentWriteBack", EfiPersistentMemory, EFI_MEMORY_WB, true},
        RangeCase{"PersistentUncachedOnly", EfiPersistentMemory, EFI_MEMORY_UC, false},
        RangeCase{"MemoryMappedIo", EfiMemoryMappedIO, kRam, false},
        RangeCase{"UnusableMemory", EfiUnusableMemory, kRam, false},
        RangeCase{"BootServicesDataUncached", EfiBootServicesData, EFI_MEMORY_UC, true},
        RangeCase{"AcpiNvs", EfiACPIMemoryNVS, kRam, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CaptureTest, MemoryMapAddressOutsideMappedMemoryIsNotFollowed) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    SetWord(m.Hobs().GuidHobData(gSystemMemoryMapHobGuid), kUnmapped);
  });
  EXPECT_EQ(captured.machine["hobs"]["memory_map_address_zero"], true);
  EXPECT_FALSE(captured.machine.contains("memory_map"));
  EXPECT_THAT(captured.report, HasSubstr("system memory map: at 0x3000, which is not memory"));
}

// The memory map lies inside a HOB: the platform states its size as the
// rest of that HOB, and the capture takes all of it.
TEST_F(CaptureTest, RecordInsideAHobIsTakenToTheHobsEnd) {
  std::vector<uint8_t> hob_data(40000);
  for (size_t i = 0; i < hob_data.size(); i++) hob_data[i] = (uint8_t)(i * 7);
  Capture captured = BootAndCapture(Machine(""), [&hob_data](sim::Machine &m) {
    m.Hobs().AddGuidHob(EFI_GUID{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, hob_data);
    m.Hobs().Publish();
    const EFI_GUID name{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    SetWord(m.Hobs().GuidHobData(gSystemMemoryMapHobGuid),
            (uint64_t)(uintptr_t)m.Hobs().GuidHobData(name));
  });
  EXPECT_THAT(captured.report, HasSubstr("system memory map: at 0x"));
  EXPECT_THAT(captured.report, HasSubstr("40000 bytes (the rest of the HOB that holds it)"));
  EXPECT_EQ(Read(out_ / "memory-map.bin"), std::string(hob_data.begin(), hob_data.end()));
}

// An allocation HOB that states fewer bytes than the driver reads: said,
// and the driver's bytes are taken.
TEST_F(CaptureTest, AllocationHobStatingFewerBytesThanTheDriverReads) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    uint64_t syshost;
    std::memcpy(&syshost, StaticPointerTable(m) + 8 * STATIC_POINTER_SLOT_SYSHOST, 8);
    EFI_HOB_MEMORY_ALLOCATION_HEADER allocation{};
    allocation.MemoryBaseAddress = syshost;
    allocation.MemoryLength = 4096;
    std::vector<uint8_t> body(sizeof(allocation));
    std::memcpy(body.data(), &allocation, sizeof(allocation));
    m.Hobs().AddHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, body);
  });
  EXPECT_THAT(captured.report,
              HasSubstr("SysHost: the platform states only 4096 bytes (the memory "
                        "allocation HOB that begins there); the driver reads 66417"));
  EXPECT_EQ(fs::file_size(out_ / "syshost.bin"), 66417u);
}

// A memory allocation HOB that begins at the record states its whole size:
// the capture takes all of it.
TEST_F(CaptureTest, WholeRecordWhereAnAllocationHobStatesItsSize) {
  std::vector<uint8_t> larger =
      sim::ReadRecordFile((kExamples / "records/syshost.bin").string(), 0);
  larger.resize(80000, 0x5A);
  Write(out_ / "large-syshost.bin", larger.data(), larger.size());
  ferncliff::MachineConfig config = ferncliff::ParseMachine(
      R"({"syshost": "large-syshost.bin", "memory": {}})", "large", out_.string());
  Capture captured = BootAndCapture(config, [](sim::Machine &m) {
    uint64_t syshost;
    std::memcpy(&syshost, StaticPointerTable(m) + 8 * STATIC_POINTER_SLOT_SYSHOST, 8);
    EFI_HOB_MEMORY_ALLOCATION_HEADER allocation{};
    allocation.MemoryBaseAddress = syshost;
    allocation.MemoryLength = 80000;
    allocation.MemoryType = EfiBootServicesData;
    std::vector<uint8_t> body(sizeof(allocation));
    std::memcpy(body.data(), &allocation, sizeof(allocation));
    m.Hobs().AddHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, body);
  });
  EXPECT_THAT(captured.report,
              HasSubstr("80000 bytes (the memory allocation HOB that begins there)"));
  EXPECT_EQ(Read(out_ / "syshost.bin"), std::string(larger.begin(), larger.end()));
}

// A static pointer table of one slot, last in the list: slot 7 would lie
// past the end of the list.
TEST_F(CaptureTest, ShortStaticPointerTableAtTheEndOfTheList) {
  Capture captured =
      BootAndCapture(Machine(R"(, "hobs": {"static_pointer_table": false})"), [](sim::Machine &m) {
        m.Hobs().AddGuidHob(gStaticPointerTableHobGuid, std::vector<uint8_t>(8, 0x11));
      });
  EXPECT_EQ(captured.machine["hobs"]["static_pointer_table"], true);
  EXPECT_EQ(captured.machine["hobs"]["syshost_address_zero"], true);
  EXPECT_THAT(captured.report, HasSubstr("1 slots, and slot 7 lies past the end of the HOB list"));
}

// A HOB whose length is below its header ends the walk, as it ends the
// driver's: what follows it is not seen.
TEST_F(CaptureTest, MalformedHobEndsTheWalk) {
  Capture captured =
      BootAndCapture(Machine(R"(, "hobs": {"static_pointer_table": false})"), [](sim::Machine &m) {
        m.Hobs().AddRaw({0x04, 0x00, 0x04, 0x00, 0, 0, 0, 0});
        std::vector<uint8_t> table(64, 0);
        m.Hobs().AddGuidHob(gStaticPointerTableHobGuid, table);
      });
  EXPECT_THAT(captured.report, HasSubstr("HOB list: malformed at offset"));
  EXPECT_EQ(captured.machine["hobs"]["static_pointer_table"], false);
}

// A hand-off table whose end of list is wrong: the list is read to its own
// end HOB instead, and everything is still found.
TEST_F(CaptureTest, WrongEndOfListInTheHandOffTable) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    m.Hobs().Publish();
    SetWord(m.Hobs().Start() + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), kUnmapped);
  });
  EXPECT_THAT(captured.report,
              HasSubstr("the hand-off table's end of list, 0x3000, is no end HOB"));
  EXPECT_EQ(captured.machine["syshost"], "syshost.bin");
  EXPECT_EQ(ferncliff::FirstDifference(original_, Replay()), "");
}

TEST_F(CaptureTest, SystemInfoRecordOutsideMappedMemoryIsNotRead) {
  Capture captured = BootAndCapture(
      Machine(R"(, "protocols": {"system_info": false})"),
      [](sim::Machine &m) { m.InstallProtocol(gSystemInfoProtocolGuid, (void *)kUnmapped); });
  EXPECT_EQ(captured.machine["protocols"]["system_info"], false);
  EXPECT_THAT(captured.report,
              HasSubstr("system info protocol: its record at 0x3000 is not memory"));
}

// Without the firmware's memory map no address can be checked, so none is
// followed: the records are written as missing.
TEST_F(CaptureTest, NoMemoryMapNoAddressFollowed) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    m.Faults().FailAlways("GetMemoryMap", EFI_DEVICE_ERROR);
  });
  EXPECT_THAT(captured.report, HasSubstr("GetMemoryMap failed (Device Error)"));
  EXPECT_EQ(captured.machine["hobs"]["hob_list"], false);
  EXPECT_EQ(captured.machine["protocols"]["system_info"], false);
  EXPECT_FALSE(captured.machine.contains("syshost"));
}

// A TCG2 protocol that does not say what it has: it is written as present
// with the default banks, and the report says why.
TEST_F(CaptureTest, TcgCapabilityRefusedLeavesTheDefaultBanks) {
  Capture captured = BootAndCapture(Machine(""), [](sim::Machine &m) {
    m.Faults().FailAlways("Tcg2.GetCapability", EFI_DEVICE_ERROR);
  });
  EXPECT_THAT(captured.report, HasSubstr("TCG2 protocol: GetCapability failed (Device Error)"));
  EXPECT_EQ(captured.machine["tpm"]["tcg2"], json::parse(R"({"present": true})"));
}

// --- the folder it writes to ---

struct FolderCase {
  const char *name;
  const char16_t *options;  // the command line; null: no load options
  const char16_t *image;
  const char16_t *folder;  // null: refused
};

void PrintTo(const FolderCase &c, std::ostream *out) { *out << c.name; }

class FolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderTest, FromTheCommandLineOrBesideTheImage) {
  const FolderCase &c = GetParam();
  CHAR16 folder[capture::kMaxFolderChars];
  const CHAR8 *why = nullptr;
  std::u16string options = c.options ? c.options : u"";
  EFI_STATUS status =
      capture::CaptureFolder(c.options ? options.c_str() : nullptr,
                             (UINT32)((options.size() + 1) * 2), c.image, folder, &why);
  if (!c.folder) {
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_STRNE(why, "");
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS) << why;
  EXPECT_EQ(std::u16string(folder), std::u16string(c.folder));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderTest,
    ::testing::Values(
        FolderCase{"DefaultBesideTheImage", u"FerncliffCapture.efi",
                   u"\\EFI\\Tools\\FerncliffCapture.efi", u"\\EFI\\Tools\\capture"},
        FolderCase{"NoLoadOptions", nullptr, u"\\FerncliffCapture.efi", u"\\capture"},
        FolderCase{"UnknownImagePath", nullptr, nullptr, u"\\capture"},
        FolderCase{"RelativeToTheImage", u"FerncliffCapture.efi server-7",
                   u"\\EFI\\FerncliffCapture.efi", u"\\EFI\\server-7"},
        FolderCase{"FromTheRoot", u"FerncliffCapture \\captures/rack4",
                   u"\\EFI\\FerncliffCapture.efi", u"\\captures\\rack4"},
        FolderCase{"QuotedWithSpaces", u"FerncliffCapture.efi  \"\\my captures\\\" ",
                   u"\\FerncliffCapture.efi", u"\\my captures"},
        FolderCase{"TheRootItself", u"FerncliffCapture.efi \\", u"\\FerncliffCapture.efi", u""},
        FolderCase{"BinaryBootOptionData", u"\x0001\x0002", u"\\FerncliffCapture.efi",
                   u"\\capture"},
        FolderCase{"AnotherVolume", u"FerncliffCapture.efi fs1:\\capture",
                   u"\\FerncliffCapture.efi", nullptr},
        FolderCase{"DotDot", u"FerncliffCapture.efi ..\\up", u"\\EFI\\FerncliffCapture.efi",
                   nullptr},
        FolderCase{"TwoFolders", u"FerncliffCapture.efi a b", u"\\FerncliffCapture.efi", nullptr},
        FolderCase{"TooLong",
                   u"FerncliffCapture.efi "
                   u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                   u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                   u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                   u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   u"\\FerncliffCapture.efi", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
