// Secure Boot on real firmware: Debian's SMM builds of OVMF with a copy of
// the Microsoft-key variable store into whose db a key made for this run
// was enrolled. The boot manager starts the loader only once it is signed
// with that key, and the loader starts Linux only once that is signed too
// (Debian's own signature does not chain to db); the store as Debian ships
// it refuses the same signed loader. What each image proved is read off
// COM1 (the boot manager's words) and COM4 (the loader's report); QEMU is
// stopped as soon as it shows. About 5-12 s a case under software
// emulation.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/support/Command.h"
#include "tests/support/TempFolder.h"
#include "tools/process/Process.h"
#include "tools/secureboot/TestKey.h"
#include "tools/secureboot/VariableStore.h"

namespace {

namespace fs = std::filesystem;
namespace process = ferncliff::process;
using namespace ferncliff::secureboot;

const std::string kOvmf = "/usr/share/OVMF/";
const std::string kLoader = FERNCLIFF_SOURCE_DIR "/build/image/FerncliffLoader.efi";
const std::string kKernel = FERNCLIFF_SOURCE_DIR "/build/vm-cache/vmlinuz";
constexpr auto kBound = std::chrono::seconds(90);

// A Debian build with Secure Boot and what QEMU needs to run it.
struct Build {
  const char *code, *vars;
  std::vector<std::string> options;
};
const Build k4mSmm = {
    "OVMF_CODE_4M.secboot.fd",
    "OVMF_VARS_4M.ms.fd",
    {"-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"}};
// 64-bit PEI with SMM has no S3 support: with S3 offered it hangs in PEI.
const Build k2mSmm = {
    "OVMF_CODE.secboot.fd",
    "OVMF_VARS.ms.fd",
    {"-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on", "-global",
     "ICH9-LPC.disable_s3=1"}};

struct Case {
  const char *name;
  const Build *build;
  bool enrolled;       // the store's db holds the run's key
  bool signed_loader;  // \EFI\BOOT\BOOTX64.EFI
  bool signed_kernel;  // with the run's key, beside Debian's signature
  const char *port;    // "com1" or "com4"
  const char *shows;   // what that port shows
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class SecureBoot : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    if (!Available()) return;
    keys_ = std::make_unique<test::TempFolder>("ferncliff-secureboot-");
    const std::string folder = keys_->path().string();
    key_ = MakeTestKey(folder, "Ferncliff Secure Boot test");
    std::string sbsign = process::FindProgram("sbsign");
    SignImage(sbsign, key_, kLoader, folder + "/loader.efi", folder);
    SignImage(sbsign, key_, kKernel, folder + "/vmlinuz", folder);
    for (const Build *build : {&k4mSmm, &k2mSmm}) {
      VariableStore store = VariableStore::Open(Read(kOvmf + build->vars));
      EnrollInDb(store, key_.certificate, Guid::Parse("0F5E1C2A-3B4D-4E6F-8091-A2B3C4D5E6F7"));
      Write(folder + "/" + build->vars, store.file());
    }
  }
  static void TearDownTestSuite() { keys_.reset(); }

  // Everything the boot needs; missing skips on a developer's machine and
  // fails in CI.
  static bool Available() {
    std::string missing;
    for (const char *program : {"qemu-system-x86_64", "sbsign"}) {
      if (process::FindProgram(program).empty()) missing = program;
    }
    for (const std::string &file : {kOvmf + k4mSmm.code, kOvmf + k2mSmm.code, kLoader, kKernel}) {
      if (!fs::exists(file)) missing = file;
    }
    missing_ = missing;
    return missing.empty();
  }
  void SetUp() override {
    if (missing_.empty()) return;
    if (test::InCi()) {
      FAIL() << "CI lacks " << missing_ << " (scripts/setup and the image build provide it)";
    }
    GTEST_SKIP() << missing_ << " is missing";
  }

  static Bytes Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (long)bytes.size());
  }

  static std::unique_ptr<test::TempFolder> keys_;
  static TestKey key_;
  static std::string missing_;
  test::TempFolder work_{"ferncliff-secureboot-run-"};
};
std::unique_ptr<test::TempFolder> SecureBoot::keys_;
TestKey SecureBoot::key_;
std::string SecureBoot::missing_;

TEST_P(SecureBoot, TheFirmwareStartsOnlyWhatDbVouchesFor) {
  const Case &c = GetParam();
  const fs::path work = work_.path(), keys = keys_->path();
  fs::create_directories(work / "disk/EFI/BOOT");
  fs::create_directories(work / "disk/ferncliff");
  fs::copy_file(c.signed_loader ? keys / "loader.efi" : fs::path(kLoader),
                work / "disk/EFI/BOOT/BOOTX64.EFI");
  fs::copy_file(c.signed_kernel ? keys / "vmlinuz" : fs::path(kKernel), work / "disk/vmlinuz");
  std::ofstream(work / "disk/ferncliff/cmdline.txt") << "console=ttyS0 panic=-1";
  fs::copy_file(c.enrolled ? keys / c.build->vars : fs::path(kOvmf + c.build->vars),
                work / "vars.fd");
  fs::permissions(work / "vars.fd", fs::perms::owner_read | fs::perms::owner_write);

  std::string qemu = process::FindProgram("qemu-system-x86_64");
  std::vector<std::string> args = {qemu,          "-accel",     "tcg",        "-m",       "512",
                                   "-nodefaults", "-nographic", "-no-reboot", "-display", "none",
                                   "-monitor",    "none",       "-net",       "none"};
  args.insert(args.end(), c.build->options.begin(), c.build->options.end());
  args.insert(args.end(),
              {"-drive", "if=pflash,format=raw,readonly=on,file=" + kOvmf + c.build->code, "-drive",
               "if=pflash,format=raw,file=" + (work / "vars.fd").string(), "-drive",
               "file=fat:" + (work / "disk").string() + ",format=raw,if=virtio,readonly=on",
               "-chardev", "file,id=com1,path=" + (work / "com1.txt").string(), "-serial",
               "chardev:com1", "-serial", "null", "-serial", "null", "-chardev",
               "file,id=com4,path=" + (work / "com4.txt").string(), "-serial", "chardev:com4"});
  pid_t pid = process::Spawn(qemu, args, (work / "qemu.txt").string());
  const fs::path watched = work / (std::string(c.port) + ".txt");
  auto deadline = process::Clock::now() + kBound;
  int status = 0;
  bool ended = false;
  while (process::Clock::now() < deadline && !ended &&
         test::Read(watched).find(c.shows) == std::string::npos) {
    ended = process::WaitFor(pid, std::chrono::milliseconds(200), &status);
  }
  if (!ended) process::Stop(pid, std::chrono::milliseconds(0));
  EXPECT_THAT(test::Read(watched), ::testing::HasSubstr(c.shows))
      << "COM1:\n"
      << test::Read(work / "com1.txt") << "\nCOM4:\n"
      << test::Read(work / "com4.txt") << "\nQEMU:\n"
      << test::Read(work / "qemu.txt");
}

constexpr const char *kBootRefused =
    "BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from "
    "PciRoot(0x0)/Pci(0x1,0x0): Access Denied";

INSTANTIATE_TEST_SUITE_P(
    Ovmf, SecureBoot,
    ::testing::Values(Case{"UnsignedLoaderIsRefused", &k4mSmm, true, false, true, "com1",
                           kBootRefused},
                      Case{"DebiansStoreRefusesTheSignedLoader", &k4mSmm, false, true, true, "com1",
                           kBootRefused},
                      Case{"SignedLoaderRunsAndDebiansKernelIsRefused", &k4mSmm, true, true, false,
                           "com4", "harness: linux loaded: Access Denied"},
                      Case{"SignedLoaderStartsTheSignedKernel", &k4mSmm, true, true, true, "com4",
                           "harness: linux loaded: Success"},
                      Case{"SignedLoaderStartsTheSignedKernel2M", &k2mSmm, true, true, true, "com4",
                           "harness: linux loaded: Success"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
