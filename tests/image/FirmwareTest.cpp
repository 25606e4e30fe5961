// The image on real UEFI firmware: OVMF under QEMU loads it from a FAT
// drive with the shell's `load`. That machine has no CSR access protocol,
// so the start-up sequence stops at constructor 5's status assertion: the
// assertion line on COM1, post code 0xD2 and a breakpoint that the
// firmware's exception handler reports. Seeing that shows the image loads,
// relocates, programs the UART on real port I/O and formats text.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

const std::string kImage = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffMeasurement.efi";
const std::string kFirmwareCode = "/usr/share/OVMF/OVMF_CODE.fd";
const std::string kFirmwareVars = "/usr/share/OVMF/OVMF_VARS.fd";

using test::Read;

bool OnPath(const char *program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(FirmwareTest, OvmfLoadsTheImageAndItsFirstCheckReportsOnCom1) {
  if (!OnPath("qemu-system-x86_64") || !fs::exists(kFirmwareCode)) {
    GTEST_SKIP() << "qemu-system-x86_64 or OVMF (Debian packages qemu-system-x86, ovmf) missing";
  }
  ASSERT_TRUE(fs::exists(kImage)) << "build the image preset first";
  test::TempFolder temp("ferncliff-ovmf-");
  const fs::path &folder = temp.path();
  fs::create_directory(folder / "esp");
  fs::copy_file(kImage, folder / "esp" / "FerncliffMeasurement.efi");
  std::ofstream(folder / "esp" / "startup.nsh")
      << "fs0:\r\nload FerncliffMeasurement.efi\r\nreset -s\r\n";
  fs::copy_file(kFirmwareVars, folder / "vars.fd");
  fs::path serial = folder / "serial.txt";

  std::vector<std::string> args = {
      "qemu-system-x86_64",
      "-machine",
      "q35",
      "-m",
      "256",
      "-nographic",
      "-no-reboot",
      "-drive",
      "if=pflash,format=raw,readonly=on,file=" + kFirmwareCode,
      "-drive",
      "if=pflash,format=raw,file=" + (folder / "vars.fd").string(),
      "-drive",
      "file=fat:rw:" + (folder / "esp").string() + ",format=raw,media=disk",
      "-net",
      "none",
      "-monitor",
      "none",
      "-display",
      "none",
      "-serial",
      "file:" + serial.string()};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", 0);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Boot, the shell's start-up countdown, then the load: well under a
  // minute even under software emulation.
  const std::string breakpoint = "#BP - Breakpoint";
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    text = Read(serial);
    if (text.find(breakpoint) != std::string::npos) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  text = Read(serial);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\nASSERT [FerncliffMeasurement] "
                        "silicon/CsrPseudoOffsetConvertLibDxe/CsrPseudoOffsetConvertLib.cpp("));
  EXPECT_THAT(text, ::testing::HasSubstr("): !(((INTN)(RETURN_STATUS)(Status)) < 0)\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(breakpoint)) << "the firmware saw no breakpoint";
}

}  // namespace
