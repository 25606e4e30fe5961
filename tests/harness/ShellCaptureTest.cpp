// FerncliffCapture.efi run from the UEFI shell of plain OVMF, as an engineer
// runs it from a USB stick: that platform has none of the records the
// driver reads, so the machine file it writes must say every one of them is
// missing, and the application must come back to the shell each time it is
// run (once into the default folder beside itself, once into a folder named
// on its command line, once into a folder the FAT driver refuses, which
// leaves nothing on the volume). One boot, about 10 s under software
// emulation.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/ferncliff-sim/Boot.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/process/Process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
namespace process = ferncliff::process;

const std::string kCapture = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffCapture.efi";
const std::string kFirmwareCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string kFirmwareVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";

using test::Read;

class ShellCapture : public ::testing::Test {
 protected:
  // A missing program or file skips the test on a developer's machine; in
  // CI it is a failure.
  bool Unavailable() {
    std::string missing;
    const std::vector<std::string> sbin = {"/usr/sbin", "/sbin"};
    for (const char *program : {"qemu-system-x86_64", "mkfs.vfat", "mmd", "mcopy", "mdir"}) {
      std::string found = process::FindProgram(program, sbin);
      if (found.empty()) missing = program;
      tools_[program] = found;
    }
    for (const std::string &file : {kFirmwareCode, kFirmwareVars, kCapture}) {
      if (!fs::exists(file)) missing = file;
    }
    if (missing.empty()) return false;
    if (test::InCi()) {
      ADD_FAILURE() << "CI lacks " << missing << " (scripts/setup and the image build provide it)";
    } else {
      std::cerr << "skipped: " << missing << " is missing\n";
    }
    return true;
  }

  void Run(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tools_[program]};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Result result = process::Run(argv[0], argv, std::chrono::seconds(60), work_.string());
    ASSERT_TRUE(result.ok()) << program << ": " << result.output;
  }

  test::TempFolder folder_{"ferncliff-shell-"};
  const fs::path work_ = folder_.path();
  std::map<std::string, std::string> tools_;
};

TEST_F(ShellCapture, OnPlainFirmwareEveryMissingRecordIsWrittenAsMissing) {
  if (Unavailable()) GTEST_SKIP();
  const std::string volume = (work_ / "volume.img").string();
  std::ofstream(work_ / "startup.nsh")
      << "fs0:\r\n"
         "\\EFI\\Tools\\FerncliffCapture.efi\r\n"
         "\\EFI\\Tools\\FerncliffCapture.efi \\rack-4\\server-7\r\n"
         "\\EFI\\Tools\\FerncliffCapture.efi \"\\rack-5\\server*8\"\r\n"
         "reset -s\r\n";
  Run("mkfs.vfat", {"-C", "-n", "CAPTURE", volume, "32768"});
  Run("mmd", {"-i", volume, "::/EFI", "::/EFI/Tools"});
  Run("mcopy", {"-i", volume, kCapture, "::/EFI/Tools/FerncliffCapture.efi"});
  Run("mcopy", {"-i", volume, (work_ / "startup.nsh").string(), "::/startup.nsh"});
  fs::copy_file(kFirmwareVars, work_ / "vars.fd");

  // Without a bootable file on the volume OVMF falls back to its shell,
  // which runs startup.nsh; "reset -s" powers the machine off.
  pid_t qemu = process::Spawn(tools_["qemu-system-x86_64"],
                              {tools_["qemu-system-x86_64"],
                               "-machine",
                               "q35",
                               "-accel",
                               "tcg",
                               "-m",
                               "256",
                               "-nodefaults",
                               "-nographic",
                               "-no-reboot",
                               "-display",
                               "none",
                               "-monitor",
                               "none",
                               "-net",
                               "none",
                               "-drive",
                               "if=pflash,format=raw,readonly=on,file=" + kFirmwareCode,
                               "-drive",
                               "if=pflash,format=raw,file=" + (work_ / "vars.fd").string(),
                               "-drive",
                               "file=" + volume + ",format=raw,if=none,id=volume",
                               "-device",
                               "virtio-blk-pci,drive=volume",
                               "-serial",
                               "file:" + (work_ / "serial.txt").string()},
                              (work_ / "qemu.log").string());
  int status = 0;
  bool ended = process::WaitFor(qemu, std::chrono::seconds(120), &status);
  if (!ended) process::Stop(qemu, std::chrono::milliseconds(0));
  std::string serial = Read(work_ / "serial.txt");
  ASSERT_TRUE(ended) << "no power-off within 120 s:\n" << serial;
  EXPECT_THAT(serial, HasSubstr("wrote \\EFI\\Tools\\capture\\machine.json and 0 record files"));
  EXPECT_THAT(serial, HasSubstr("wrote \\rack-4\\server-7\\machine.json and 0 record files"));
  EXPECT_THAT(serial, HasSubstr("the folder \\rack-5\\server*8 cannot be made: the volume's file "
                                "system refuses \\rack-5\\server*8 (Invalid Parameter); nothing "
                                "was left on the volume"));
  process::Result listed = process::Run(tools_["mdir"], {tools_["mdir"], "-i", volume, "::/rack-5"},
                                        std::chrono::seconds(60), work_.string());
  EXPECT_FALSE(listed.ok()) << "the refused folder's parent is left on the volume:\n"
                            << listed.output;

  Run("mcopy", {"-s", "-n", "-i", volume, "::/EFI/Tools/capture", "::/rack-4", work_.string()});
  for (const fs::path &folder : {work_ / "capture", work_ / "rack-4" / "server-7"}) {
    SCOPED_TRACE(folder.string());
    json machine = json::parse(Read(folder / "machine.json"));
    EXPECT_EQ(machine["hobs"], json::parse(R"({"hob_list": true, "static_pointer_table": false,
        "syshost_address_zero": false, "memory_map": false, "memory_map_address_zero": false,
        "interconnect": [false, false, false], "ras_policy": false, "ras_config": false})"));
    EXPECT_EQ(machine["protocols"],
              json::parse(R"({"system_info": false, "csr_access": false, "smm_base2": null})"));
    EXPECT_EQ(machine["tpm"],
              json::parse(R"({"tcg2": {"present": false}, "tcg12": {"present": false}})"));
    EXPECT_EQ(machine["level_hob"], nullptr);
    EXPECT_FALSE(machine.contains("syshost"));
    EXPECT_FALSE(machine.contains("ddr_max_ch"));
    EXPECT_THAT(Read(folder / "capture.txt"), HasSubstr("static pointer table HOB: missing"));

    // It boots in the simulator as the driver would fare on that platform.
    ferncliff::BootSession session(ferncliff::LoadMachineFile((folder / "machine.json").string()));
    session.Run();
    EXPECT_EQ(session.entry_status(), EFI_LOAD_ERROR);
    EXPECT_FALSE(session.Assertions().empty());
  }
}

}  // namespace
