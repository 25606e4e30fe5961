#include "tools/ferncliff-qemu/Vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "capture/Capture.h"
#include "eventlog/Algorithms.h"
#include "tools/ferncliff-qemu/FirmwareLog.h"
#include "tools/ferncliff-qemu/NativeFirmware.h"
#include "tools/fv/Input.h"
#include "tools/process/Process.h"
#include "tools/secureboot/TestKey.h"
#include "tools/secureboot/VariableStore.h"

namespace ferncliff::qemu {
namespace {

namespace fs = std::filesystem;
using process::Clock;
using process::Fd;

// Only RequestStop writes this, and nothing sets it back: after one request each later run in this
// process is stopped as well. Helper programs and the signing step get its address, so they can
// end in the middle of their work.
std::atomic<bool> stop_requested{false};

constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr auto kPowerOffWait = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr size_t kFatKilobytes = 32 * 1024;
// With the attestation agent's libraries (about 20 MiB) in the initramfs.
constexpr size_t kAttestFatKilobytes = 64 * 1024;
constexpr const char *kCommandLine = "initrd=\\initrd.img console=ttyS0 loglevel=4 panic=-1";
constexpr const char *kInitScript = FERNCLIFF_SOURCE_DIR "/harness/linux/init";
constexpr const char *kAttestScript = FERNCLIFF_SOURCE_DIR "/harness/linux/attest";
// Where Debian's programs look for the dynamic linker and their libraries.
constexpr const char *kLibraryFolder = "lib/x86_64-linux-gnu";
constexpr const char *kDynamicLinker = "ld-linux-x86-64.so.2";

// A file that cannot be opened reads as "". RunVm relies on this when it collects swtpm.log after
// a run without a TPM, where no such log was made.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

// QEMU's option parser splits at commas; a comma in a value is doubled.
std::string QemuValue(const std::string &value) {
  // For example, "/tmp/a,b" becomes "/tmp/a,,b". Each path placed inside an option value must pass
  // through here, or QEMU would take the rest of it for another option.
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == ',') escaped += ',';
  }
  return escaped;
}

// The initramfs: a newc cpio archive with busybox, the dump script as /init
// and the few nodes it needs before devtmpfs is mounted.
class Cpio {
 public:
  // The mode carries the file type above the permission bits, in octal: 040000 for a directory,
  // 0100000 for a regular file, 0120000 for a link and 020000 for a character device.
  void Directory(const std::string &name) { Add(name, 040755, "", 0, 0); }
  void File(const std::string &name, const std::string &bytes) { Add(name, 0100755, bytes, 0, 0); }
  void Symlink(const std::string &name, const std::string &target) {
    // In a cpio archive a link's target is stored as the entry's data.
    Add(name, 0120777, target, 0, 0);
  }
  void CharDevice(const std::string &name, unsigned major, unsigned minor) {
    Add(name, 020600, "", major, minor);
  }
  std::string Finish() {
    // This name marks the end of the archive, so Finish is called once, after the last entry.
    Add("TRAILER!!!", 0, "", 0, 0);
    return out_;
  }

 private:
  void Add(const std::string &name, unsigned mode, const std::string &data, unsigned major,
           unsigned minor) {
    // The magic's 6 characters and 13 fields of 8 hex digits make 110; the last byte is for
    // snprintf's terminator, which the append below leaves out.
    char header[111];
    // The fields are inode, mode, uid, gid, link count, modification time, data size, the device's
    // major and minor, the node's major and minor, name size and checksum. The name size counts
    // the terminating zero. Owner and time are fixed at 0, so the same contents give the same
    // archive.
    std::snprintf(header, sizeof(header),
                  "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ino_++, mode, 0,
                  0, 1, 0, data.size(), 0, 0, major, minor, name.size() + 1, 0);
    out_.append(header, 110);
    out_ += name;
    out_ += '\0';
    Pad();
    out_ += data;
    Pad();
  }
  // The format aligns both the name's end and the data's end to 4 bytes, counted from the start of
  // the archive. For "init" as the first entry, 110 + 5 = 115 bytes become (115 + 3) & ~3 = 116.
  // An aligned length stays as it is.
  void Pad() { out_.resize((out_.size() + 3) & ~size_t(3), '\0'); }
  std::string out_;
  unsigned ino_ = 1;
};

// The libraries scripts/setup took for the guest's tpm2-tools, by soname.
std::vector<std::string> GuestLibraries(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder + "/lib", error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Initramfs(const VmTools &tools, const VmOptions &options) {
  Cpio cpio;
  for (const char *dir : {"bin", "dev", "proc", "sys"}) cpio.Directory(dir);
  cpio.CharDevice("dev/console", 5, 1);
  cpio.File("bin/busybox", ReadFile(tools.busybox));
  cpio.Symlink("bin/sh", "busybox");
  cpio.File("init", ReadFile(kInitScript));
  if (options.attest) {
    for (const char *dir : {"lib", kLibraryFolder, "lib64"}) cpio.Directory(dir);
    cpio.File("bin/tpm2", ReadFile(tools.guest_tpm2 + "/tpm2"));
    for (const std::string &name : GuestLibraries(tools.guest_tpm2)) {
      cpio.File(std::string(kLibraryFolder) + "/" + name,
                ReadFile(tools.guest_tpm2 + "/lib/" + name));
    }
    cpio.Symlink(std::string("lib64/") + kDynamicLinker,
                 std::string("/") + kLibraryFolder + "/" + kDynamicLinker);
    cpio.File("attest", ReadFile(kAttestScript));
  }
  return cpio.Finish();
}

// Runs a helper program of the run (mkfs.vfat, mtools, swtpm_setup), which
// a stop request ends at once.
process::Result RunStep(const std::string &file, const std::vector<std::string> &args,
                        const std::string &work) {
  process::Result result = process::Run(file, args, kStepLimit, work, &stop_requested);
  // Thrown here so that Require never reports an interrupted program as a failed one.
  if (result.stopped) throw Interrupted();
  return result;
}

void ThrowIfStopRequested() {
  if (stop_requested) throw Interrupted();
}

void Require(const process::Result &result, const std::string &what) {
  // A program that ran out of time has no exit status to print, so its message says "timed out"
  // instead. Either way the program's own output follows.
  if (!result.ok()) {
    throw std::runtime_error(what + " " +
                             (result.finished ? process::ExitText(result.status) : "timed out") +
                             ": " + result.output);
  }
}

// The kernel's command line without the EFI stub's initrd= (GRUB loads the
// initramfs itself).
std::string GrubConfig() {
  std::string line = kCommandLine;
  line.erase(0, line.find(' ') + 1);
  return "linuxefi /vmlinuz " + line + "\ninitrdefi /initrd.img\nboot\n";
}

void MakeVolume(const VmTools &tools, const VmOptions &options, const std::string &work) {
  std::string image = work + "/volume.img";
  fs::remove(image);
  Require(RunStep(tools.mkfs_vfat,
                  {tools.mkfs_vfat, "-C", "-n", "FERNCLIFF", image,
                   std::to_string(options.attest ? kAttestFatKilobytes : kFatKilobytes)},
                  work),
          "mkfs.vfat");
  WriteFile(work + "/platform.bin", std::string(options.platform.begin(), options.platform.end()));
  WriteFile(work + "/cmdline.txt", kCommandLine);
  WriteFile(work + "/initrd.img", Initramfs(tools, options));
  Require(
      RunStep(tools.mmd, {tools.mmd, "-i", image, "::/EFI", "::/EFI/BOOT", "::/ferncliff"}, work),
      "mmd");
  // Natively the driver and the records are in the firmware; the boot
  // manager starts the loader, or shim.
  std::vector<std::pair<std::string, std::string>> files = {
      {options.shim_grub ? tools.shim
       : options.native  ? tools.loader
                         : tools.harness,
       "::/EFI/BOOT/BOOTX64.EFI"},
      {tools.kernel, "::/vmlinuz"},
      {work + "/initrd.img", "::/initrd.img"},
      {work + "/cmdline.txt", "::/ferncliff/cmdline.txt"}};
  if (options.shim_grub) {
    // Debian's GRUB sources the grub.cfg beside it when it finds no other.
    WriteFile(work + "/grub.cfg", GrubConfig());
    files.push_back({tools.grub, "::/EFI/BOOT/grubx64.efi"});
    files.push_back({work + "/grub.cfg", "::/EFI/BOOT/grub.cfg"});
  }
  if (!options.native) {
    files.push_back({tools.driver, "::/FerncliffMeasurement.efi"});
    files.push_back({work + "/platform.bin", "::/ferncliff/platform.bin"});
  }
  if (options.capture) files.push_back({tools.capture, "::/FerncliffCapture.efi"});
  for (const auto &[from, to] : files) {
    Require(RunStep(tools.mcopy, {tools.mcopy, "-i", image, from, to}, work), "mcopy " + from);
  }
}

std::string BankList(const std::vector<uint16_t> &banks) {
  std::string list;
  for (uint16_t bank : banks) {
    // These are the TPM's algorithm numbers. A list of 0x0004 and 0x000B becomes "sha1,sha256", in
    // the order given; an unknown number ends the run before swtpm is set up.
    const char *name = bank == 0x0004   ? "sha1"
                       : bank == 0x000B ? "sha256"
                       : bank == 0x000C ? "sha384"
                       : bank == 0x000D ? "sha512"
                                        : nullptr;
    if (!name)
      throw std::runtime_error("swtpm has no PCR bank for algorithm " + std::to_string(bank));
    list += (list.empty() ? "" : ",") + std::string(name);
  }
  return list;
}

// Starts swtpm on a fresh state; returns its pid (0 without a TPM).
pid_t StartSwtpm(const VmTools &tools, const VmOptions &options, const std::string &work) {
  if (options.tpm == TpmKind::kNone) return 0;
  std::string state = work + "/tpm";
  fs::create_directories(state);
  std::vector<std::string> setup = {tools.swtpm_setup, "--tpmstate", state, "--overwrite"};
  if (options.tpm == TpmKind::kTpm2) {
    setup.insert(setup.end(), {"--tpm2", "--pcr-banks", BankList(options.banks)});
  }
  if (options.attest) {
    // swtpm's local CA, configured in the work folder: it makes a root
    // and an issuer for this run on its first use and signs the EK's
    // certificate, which swtpm_setup stores in the TPM's NV index. (It
    // runs certtool from PATH.)
    const std::string ca = work + "/ca";
    fs::create_directories(ca);
    WriteFile(work + "/swtpm_setup.conf", "create_certs_tool = " + tools.swtpm_localca +
                                              "\ncreate_certs_tool_config = " + work +
                                              "/swtpm-localca.conf\ncreate_certs_tool_options = " +
                                              work + "/swtpm-localca.options\n");
    WriteFile(work + "/swtpm-localca.conf",
              "statedir = " + ca + "\nsigningkey = " + ca + "/signkey.pem\nissuercert = " + ca +
                  "/issuercert.pem\ncertserial = " + ca + "/certserial\n");
    WriteFile(work + "/swtpm-localca.options",
              "--platform-manufacturer Ferncliff\n--platform-version 2.1\n"
              "--platform-model ferncliff-qemu\n");
    setup.insert(setup.end(), {"--create-ek-cert", "--config", work + "/swtpm_setup.conf"});
  }
  Require(RunStep(tools.swtpm_setup, setup, work), "swtpm_setup");
  if (options.attest) {
    WriteFile(work + "/ca.pem", ReadFile(work + "/ca/swtpm-localca-rootca-cert.pem") +
                                    ReadFile(work + "/ca/issuercert.pem"));
  }
  std::vector<std::string> args = {tools.swtpm,  "socket",
                                   "--tpmstate", "dir=" + state,
                                   "--ctrl",     "type=unixio,path=" + state + "/ctrl.sock",
                                   "--terminate"};
  if (options.tpm == TpmKind::kTpm2) args.insert(args.begin() + 2, "--tpm2");
  pid_t pid = process::Spawn(tools.swtpm, args, work + "/swtpm.log");
  Clock::time_point deadline = Clock::now() + kConnectLimit;
  while (!fs::exists(state + "/ctrl.sock")) {
    int status;
    if (process::WaitFor(pid, std::chrono::milliseconds(0), &status)) {
      throw std::runtime_error("swtpm " + process::ExitText(status) + ": " +
                               ReadFile(work + "/swtpm.log"));
    }
    if (stop_requested) {
      process::Stop(pid, std::chrono::milliseconds(0));
      throw Interrupted();
    }
    if (Clock::now() > deadline) {
      process::Stop(pid, std::chrono::milliseconds(0));
      throw std::runtime_error("swtpm did not open its control socket");
    }
    std::this_thread::sleep_for(kPoll);
  }
  return pid;
}

std::vector<std::string> QemuArguments(const VmTools &tools, const VmOptions &options,
                                       const std::string &work) {
  std::vector<std::string> args = {tools.qemu};
  // q35, with what the firmware build needs of it (SMM, secure flash, S3).
  args.insert(args.end(), tools.firmware.qemu_options.begin(), tools.firmware.qemu_options.end());
  // The order of some options counts. QEMU numbers the pflash drives as they come, so the code is
  // unit 0 and the variable store unit 1, and the four -serial options become COM1 to COM4. With
  // wait=on the machine does not start before ConnectReport has connected, so no report line is
  // lost. COM2 needs append=on because RunVm empties its file during the run: without it QEMU
  // would write on at its old offset and leave zeros before the driver's output.
  args.insert(
      args.end(),
      {"-accel", "tcg", "-m", "512", "-smp", "1", "-nodefaults", "-nographic", "-no-reboot",
       "-display", "none", "-monitor", "none", "-net", "none", "-drive",
       "if=pflash,format=raw,readonly=on,file=" +
           QemuValue(options.native ? work + "/code.fd" : tools.firmware.code),
       "-drive", "if=pflash,format=raw,file=" + QemuValue(work + "/vars.fd"), "-drive",
       "file=" + QemuValue(work + "/volume.img") + ",format=raw,if=none,id=volume", "-device",
       "virtio-blk-pci,drive=volume",
       // The trace device's path: root port 0:14.0, a bridge at 1:0.0, and
       // the endpoint at 2:0.0 whose BAR0 is 16 MiB of memory.
       "-device", "pcie-root-port,id=trace-root,bus=pcie.0,addr=0e.0,chassis=14", "-device",
       "pcie-pci-bridge,id=trace-bridge,bus=trace-root,addr=0.0",
       // COM1 (the firmware's console too), COM2 (the driver's alone), COM3
       // (Linux's dump), COM4 (the harness's report and the go-ahead).
       "-chardev", "file,id=com1,path=" + QemuValue(work + "/com1.txt"), "-serial", "chardev:com1",
       "-chardev", "file,id=com2,append=on,path=" + QemuValue(work + "/com2.txt"), "-serial",
       "chardev:com2", "-chardev", "file,id=dump,path=" + QemuValue(work + "/dump.txt"), "-serial",
       "chardev:dump", "-chardev",
       "socket,id=report,server=on,wait=on,path=" + QemuValue(work + "/report.sock"), "-serial",
       "chardev:report",
       // The firmware's own debug output, where OVMF's debug builds write it.
       "-chardev", "file,id=debugcon,path=" + QemuValue(work + "/firmware-debug.txt"), "-device",
       "isa-debugcon,iobase=0x402,chardev=debugcon"});
  // The VGA device stands in as the endpoint because its BAR0 is its video memory, here 16 MiB.
  // The empty romfile leaves out its option ROM, so the firmware finds none to run.
  if (options.trace_endpoint) {
    args.insert(args.end(), {"-device", "VGA,bus=trace-bridge,addr=0.0,vgamem_mb=16,romfile="});
  }
  // The socket is the one StartSwtpm has waited for; without a TPM the machine has no TPM device
  // at all.
  if (options.tpm != TpmKind::kNone) {
    args.insert(args.end(),
                {"-chardev", "socket,id=tpm,path=" + QemuValue(work + "/tpm/ctrl.sock"), "-tpmdev",
                 "emulator,id=tpm0,chardev=tpm", "-device", "tpm-tis,tpmdev=tpm0"});
  }
  return args;
}

Fd ConnectReport(const std::string &path, pid_t qemu, const std::string &work) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address holds the path in a fixed array that also needs the terminating zero. On Linux
  // that is 108 bytes, so a path of 107 characters fits and one of 108 is turned down.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error(path + ": path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Clock::time_point deadline = Clock::now() + kConnectLimit;
  for (;;) {
    // Each attempt takes a new socket, since the state of one whose connect failed is unspecified.
    // The failed one is closed as fd goes out of scope.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error("socket: " + process::Errno(errno));
    if (connect(fd.get(), (sockaddr *)&address, sizeof(address)) == 0) return fd;
    int status;
    // A wait of zero only looks. If QEMU has already ended, for instance over a bad option, its
    // log says why, and waiting on would only hide that behind the time limit.
    if (process::WaitFor(qemu, std::chrono::milliseconds(0), &status)) {
      throw std::runtime_error("QEMU " + process::ExitText(status) + ": " +
                               ReadFile(work + "/qemu.log"));
    }
    ThrowIfStopRequested();
    if (Clock::now() > deadline) throw std::runtime_error("QEMU opened no report socket");
    std::this_thread::sleep_for(kPoll);
  }
}

// Writes all of `text` to the non-blocking socket, waiting at most
// kConnectLimit for room.
void SendAll(int fd, const std::string &text) {
  Clock::time_point deadline = Clock::now() + kConnectLimit;
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      throw std::runtime_error("COM4 cannot be written: " + process::Errno(errno));
    if (Clock::now() > deadline) throw std::runtime_error("COM4 takes nothing more");
    pollfd wait{fd, POLLOUT, 0};
    poll(&wait, 1, (int)kPoll.count());
  }
}

// Appends what the file gained since byte *offset to *text; false when it
// gained nothing.
bool ReadGrowth(const std::string &path, size_t *offset, std::string *text) {
  // The file is opened anew on each call and read from the offset on, so a long log is not read
  // again at every poll. This suits only files that grow: com2.txt, which RunVm empties midway, is
  // read whole instead. A file that cannot be opened counts as no growth.
  std::ifstream in(path, std::ios::binary);
  in.seekg((std::streamoff)*offset);
  std::string more(std::istreambuf_iterator<char>(in), {});
  if (more.empty()) return false;
  *offset += more.size();
  *text += more;
  return true;
}

// A complete line of the driver's assertion format in `text`, or "".
std::string AssertionLine(const std::string &text) {
  size_t at = text.find("ASSERT [");
  if (at == std::string::npos) return "";
  // Without its newline the line may still be in the middle of being written, so "" is returned
  // and the next poll finds it complete.
  size_t end = text.find('\n', at);
  if (end == std::string::npos) return "";
  return text.substr(at, end - at);
}

// A refusal the firmware announces on COM1 in a complete line: its boot
// manager could not load a boot option's image (a Secure Boot refusal says
// Access Denied there), or "" when none is there yet. *scanned: where the
// complete lines end, the next call's `from`.
std::string BootManagerRefusal(const std::string &text, size_t from, size_t *scanned) {
  // Only text up to the last newline is examined. A half-written line stays beyond *scanned and is
  // seen again on the next call, so a message split over two polls is not missed.
  size_t at = from;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    size_t found = line.find("BdsDxe: failed to load ");
    if (found != std::string::npos) {
      *scanned = end + 1;
      // Whatever stands before the message on its line, such as terminal control sequences, is cut
      // off.
      return line.substr(found);
    }
  }
  *scanned = at;
  return "";
}

// The images the harness loads, by the word its "... loaded: STATUS" line
// starts with, and their files on the disk.
struct LoadedImage {
  const char *report;  // "driver" for "driver loaded: ..."
  const char *file;
  const char *what;
};
constexpr LoadedImage kLoadedImages[] = {
    {"driver", "\\FerncliffMeasurement.efi", "the driver"},
    {"capture", "\\FerncliffCapture.efi", "the capture application"},
    {"linux", "\\vmlinuz", "Linux"},
};

// What a run keys its native firmware image by: the tool itself (which
// builds it) and every input, each hashed on its own.
std::string NativeFirmwareKey(const NativeParts &parts) {
  // Each input is first reduced to 32 bytes, so six inputs make 192 bytes for the final hash.
  // Joining the raw bytes instead would let a byte move from the end of one file to the start of
  // the next without changing the key. The order of the inputs is part of the key.
  eventlog::Digester digester(eventlog::kAlgSha256);
  std::string digests;
  auto add = [&](const std::string &bytes) {
    // The inputs are whole files, so a stop request is looked for before each one.
    ThrowIfStopRequested();
    uint8_t digest[32];
    digester.Digest((const uint8_t *)bytes.data(), bytes.size(), digest);
    digests.append((const char *)digest, sizeof(digest));
  };
  add(ReadFile("/proc/self/exe"));
  add(ReadFile(parts.ovmf));
  add(ReadFile(parts.harness));
  // A firmware with the driver built in still adds a digest here, which keeps the later inputs in
  // their places.
  add(parts.driver_ffs.empty() ? "" : ReadFile(parts.driver_ffs));
  add(std::string(parts.platform.begin(), parts.platform.end()));
  // The two flags join into a different text for each of their four combinations, for example
  // "tcg2smm-base2" when both are set.
  add(std::string(parts.harness_needs_tcg2 ? "tcg2" : "") +
      (parts.harness_needs_smm_base2 ? "smm-base2" : ""));
  uint8_t key[32];
  digester.Digest((const uint8_t *)digests.data(), digests.size(), key);
  return eventlog::HexBytes(key, sizeof(key));
}

// Native firmware images kept at most: a few runs' worth of machines (4 MiB
// each); the least recently used go first.
constexpr size_t kNativeCacheEntries = 16;

// File system errors are swallowed: an unreadable cache only goes untrimmed and does not fail the
// run.
void TrimNativeCache(const std::string &folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    // Partial files end in ".partial-" and a pid, so they do not match, and a copy another process
    // is still writing is neither counted nor removed.
    if (entry->path().extension() == ".fd" && entry->is_regular_file(error)) {
      entries.push_back({entry->last_write_time(error), entry->path()});
    }
  }
  if (entries.size() <= kNativeCacheEntries) return;
  // The write time comes first in the pair, so the oldest sort to the front. NativeFirmware renews
  // that time at each hit, which makes it the time of last use.
  std::sort(entries.begin(), entries.end());
  // With 18 images, i + 16 < 18 holds for 0 and 1, so the two oldest go. The sum avoids an
  // unsigned subtraction.
  for (size_t i = 0; i + kNativeCacheEntries < entries.size(); i++) {
    fs::remove(entries[i].second, error);
  }
}

// Writes the native run's firmware image to `code`: from the cache when an
// image of the same inputs is there, else built and kept there.
void NativeFirmware(const VmTools &tools, const NativeParts &parts, const std::string &code,
                    VmRun &run) {
  const std::string key = NativeFirmwareKey(parts);
  const fs::path cached = fs::path(tools.native_cache) / (key + ".fd");
  std::error_code error;
  // If the copy fails, perhaps because another run has just trimmed the file, control falls
  // through and the image is built as if it had not been cached.
  if (fs::is_regular_file(cached, error) &&
      fs::copy_file(cached, code, fs::copy_options::overwrite_existing, error)) {
    fs::last_write_time(cached, fs::file_time_type::clock::now(), error);
    run.firmware_cached = true;
    return;
  }
  ThrowIfStopRequested();
  std::vector<uint8_t> image;
  try {
    // The build asks this during its compression, the long part of the work; its Stopped becomes
    // the Interrupted that the rest of the run uses.
    image = BuildNativeFirmware(parts, [] { return stop_requested.load(); });
  } catch (const fv::Stopped &) {
    throw Interrupted();
  } catch (const fv::Refused &refused) {
    throw fv::Refused(std::string("the firmware image cannot be built: ") + refused.what());
  }
  WriteFile(code, std::string(image.begin(), image.end()));
  // Into the cache under a name of this process's, then renamed: a run
  // beside this one sees the whole image or none.
  fs::create_directories(tools.native_cache, error);
  // The partial file lies in the cache folder itself, because a rename replaces its target in one
  // step only within a file system.
  const fs::path partial = cached.string() + ".partial-" + std::to_string(getpid());
  // The run's own image is already in place, so a cache that cannot be written costs only a
  // rebuild next time.
  if (!error && fs::copy_file(code, partial, fs::copy_options::overwrite_existing, error)) {
    fs::rename(partial, cached, error);
    if (error) fs::remove(partial, error);
    TrimNativeCache(tools.native_cache);
  }
}

// Larger than any flash part's variable store.
constexpr size_t kVariableStoreLimit = 16u << 20;

// Secure Boot: a key made for this run, its certificate enrolled into db of
// a copy of the firmware's Microsoft-key store, and the images the disk
// carries signed with it. Returns the tools with the signed images and the
// enrolled store in their places; the private key is removed once they are
// signed.
VmTools SignForSecureBoot(const VmTools &tools, const VmOptions &options, const std::string &work,
                          VmRun &run) {
  VmTools signed_tools = tools;
  const std::string keys = work + "/keys", images = work + "/signed";
  // mkdir also fails when the folder exists, so each signed run needs a work folder without "keys"
  // and "signed". Mode 0700 keeps other users from the private key while it is there.
  if (mkdir(keys.c_str(), 0700) != 0 || mkdir(images.c_str(), 0700) != 0) {
    throw std::runtime_error(work + ": no folder for the signing key: " + process::Errno(errno));
  }
  secureboot::TestKey key = secureboot::MakeTestKey(keys, "ferncliff-qemu Secure Boot test key");
  // From here on the private key is on disk, and each way out of the block removes it.
  try {
    secureboot::VariableStore store = [&] {
      const std::string &from = tools.firmware.secure_boot_vars;
      try {
        secureboot::VariableStore opened =
            secureboot::VariableStore::Open(fv::ReadInput(from, kVariableStoreLimit));
        secureboot::EnrollInDb(opened, key.certificate,
                               secureboot::Guid::Parse(secureboot::kTestKeyOwner));
        return opened;
      } catch (const fv::Refused &refused) {
        throw fv::Refused(from + ": " + refused.what() +
                          " (--secure-boot enrols the run's key into its db)");
      } catch (const fv::InputError &error) {
        throw fv::Refused(error.what());
      }
    }();
    // RunVm makes vars.fd from this path, so the machine boots with the run's certificate in db.
    signed_tools.firmware.vars = work + "/enrolled-vars.fd";
    WriteFile(signed_tools.firmware.vars, std::string(store.file().begin(), store.file().end()));

    struct Image {
      const char *name;
      // A pointer to the member, so that one loop can read the unsigned path from tools and put
      // the signed one into the same member of signed_tools.
      std::string VmTools::*file;
      bool on_disk;
    };
    // on_disk follows MakeVolume's choice of files: natively the loader goes on the disk, while
    // the harness and the driver lie in the firmware volume and are not signed here.
    const Image list[] = {
        {"harness", &VmTools::harness, !options.native},
        {"loader", &VmTools::loader, options.native},
        {"driver", &VmTools::driver, !options.native},
        {"capture", &VmTools::capture, options.capture},
        {"kernel", &VmTools::kernel, true},
    };
    for (const Image &image : list) {
      // An image left out keeps its unsigned path in signed_tools, so it still goes on the disk
      // and the firmware gets to judge it.
      if (!image.on_disk || options.leave_unsigned.count(image.name)) continue;
      const std::string from = tools.*image.file;
      // The signed files share one folder and keep their names, so no two images may have the same
      // file name.
      const std::string to = images + "/" + fs::path(from).filename().string();
      secureboot::SignImage(tools.sbsign, key, from, to, work, kStepLimit, &stop_requested);
      signed_tools.*image.file = to;
      run.signed_images.push_back(image.name);
    }
  } catch (const fv::Stopped &) {
    fs::remove(key.key_file);
    throw Interrupted();
  } catch (...) {
    fs::remove(key.key_file);
    throw;
  }
  fs::remove(key.key_file);
  run.certificate = key.certificate;
  return signed_tools;
}

}  // namespace

// This only sets the flag; the run ends when its loops or helper programs next look at it.
void RequestStop() { stop_requested = true; }
bool StopRequested() { return stop_requested; }
// The flag has static storage, so the pointer stays valid for the life of the process.
const std::atomic<bool> *StopFlag() { return &stop_requested; }

const std::vector<std::string> &SignedImageNames() {
  // These must match the names in SignForSecureBoot's list, which looks them up in leave_unsigned.
  static const std::vector<std::string> names = {"harness", "loader", "driver", "capture",
                                                 "kernel"};
  return names;
}

VmTools FindVmTools(const std::string &image_folder, const std::string &cache, bool native,
                    const Firmware &firmware, bool secure_boot, bool attest, bool shim_grub) {
  VmTools tools;
  const std::vector<std::string> sbin = {"/usr/sbin", "/sbin"};
  auto program = [&](const std::string &name, const std::string &package) {
    std::string found = process::FindProgram(name, sbin);
    if (found.empty()) {
      throw MissingTool(name + " is missing (Debian package " + package +
                        "; scripts/setup installs it)");
    }
    return found;
  };
  auto file = [](const std::string &path, const std::string &source) {
    if (!fs::is_regular_file(path)) throw MissingTool(path + " is missing (" + source + ")");
    return path;
  };
  tools.qemu = program("qemu-system-x86_64", "qemu-system-x86");
  tools.swtpm = program("swtpm", "swtpm");
  tools.swtpm_setup = program("swtpm_setup", "swtpm-tools");
  tools.mkfs_vfat = program("mkfs.vfat", "dosfstools");
  tools.mmd = program("mmd", "mtools");
  tools.mcopy = program("mcopy", "mtools");
  if (secure_boot) tools.sbsign = program("sbsign", "sbsigntool");
  if (attest) {
    tools.swtpm_localca = program("swtpm_localca", "swtpm-tools");
    tools.certtool = program("certtool", "gnutls-bin");
    tools.makecredential = program("tpm2_makecredential", "tpm2-tools");
  }
  tools.firmware = firmware;
  tools.native_cache = cache + "/native-firmware";
  tools.kernel = file(cache + "/vmlinuz",
                      "Linux from Debian package linux-image-amd64; scripts/setup fetches it");
  tools.busybox =
      file(cache + "/busybox", "Debian package busybox-static; scripts/setup fetches it");
  if (attest) {
    tools.guest_tpm2 = cache + "/tpm2-tools";
    const std::string source =
        "Debian's tpm2-tools and the libraries it needs; scripts/setup fetches them";
    file(tools.guest_tpm2 + "/tpm2", source);
    file(tools.guest_tpm2 + "/lib/" + kDynamicLinker, source);
    file(tools.guest_tpm2 + "/lib/libtss2-tcti-device.so.0", source);
  }
  if (shim_grub) {
    const std::string source =
        "Debian packages shim-signed and grub-efi-amd64-signed; scripts/setup fetches them";
    tools.shim = file(cache + "/shim-grub/shimx64.efi", source);
    tools.grub = file(cache + "/shim-grub/grubx64.efi", source);
  }
  tools.harness = file(image_folder + "/FerncliffHarness.efi", "the image build");
  tools.driver = file(image_folder + "/FerncliffMeasurement.efi", "the image build");
  if (native) {
    tools.harness_dxe = file(image_folder + "/FerncliffHarnessDxe.efi", "the image build");
    tools.loader = file(image_folder + "/FerncliffLoader.efi", "the image build");
    // The variant goes where the configuration window is q35's; a firmware
    // built with the driver carries the shipped file.
    tools.driver_ffs = file(
        image_folder + (tools.firmware.driver_built_in ? "" : "/q35") + "/FerncliffMeasurement.ffs",
        "the image build");
  }
  if (fs::is_regular_file(image_folder + "/FerncliffCapture.efi")) {
    tools.capture = image_folder + "/FerncliffCapture.efi";
  }
  return tools;
}

const std::vector<std::string> &CaptureFileNames() {
  // This list decides which files InstallCapture copies or removes and which ones
  // CaptureFolderProblem accepts in a destination, so a new capture record has to be added here to
  // be installed.
  static const std::vector<std::string> names = {capture::kMachineFile,
                                                 capture::kSysHostFile,
                                                 capture::kMemoryMapFile,
                                                 capture::kInterconnectFiles[0],
                                                 capture::kInterconnectFiles[1],
                                                 capture::kInterconnectFiles[2],
                                                 capture::kReportFile};
  return names;
}

// Returns "" when the folder may be written: it does not exist, is empty or holds nothing but a
// capture's files. Otherwise the text says what is in the way.
std::string CaptureFolderProblem(const std::string &folder) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  // Tested before error, which may be set for a path that does not exist too. symlink_status does
  // not follow a link, so a link to a proper folder is still recognised as one below.
  if (status.type() == fs::file_type::not_found) return "";
  if (error) return folder + ": " + error.message();
  if (status.type() == fs::file_type::symlink) return folder + " is a link, not a folder";
  if (status.type() != fs::file_type::directory) return folder + " is not a folder";
  const std::vector<std::string> &names = CaptureFileNames();
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = entry->path().filename().string();
    // The name alone is not enough: a link or a folder called like a record is refused as well.
    bool ours = std::find(names.begin(), names.end(), name) != names.end() &&
                entry->symlink_status().type() == fs::file_type::regular;
    if (!ours) {
      return folder + " holds " + name +
             ", which is no file of a capture: the tool replaces only what a capture writes";
    }
  }
  if (error) return folder + ": " + error.message();
  return "";
}

std::string ExtractCapture(const VmTools &tools, const std::string &work) {
  // Into a fresh folder, so nothing of an earlier copy mixes in.
  std::string staging = work + "/capture-copy";
  fs::remove_all(staging);
  fs::create_directories(staging);
  // -s copies the folder with all below it, and -n overwrites without asking, as no one is there
  // to answer. mcopy puts the folder itself into staging, hence the "/capture" in the result. QEMU
  // must have ended by now, since it writes to the same disk image.
  Require(
      RunStep(tools.mcopy,
              {tools.mcopy, "-s", "-n", "-i", work + "/volume.img", "::/capture", staging}, work),
      "mcopy ::/capture");
  return staging + "/capture";
}

void InstallCapture(const std::string &from, const std::string &destination) {
  // Checked before anything is changed, so a folder with foreign files in it is left untouched.
  std::string problem = CaptureFolderProblem(destination);
  if (!problem.empty()) throw std::runtime_error(problem);
  fs::create_directories(destination);
  for (const std::string &name : CaptureFileNames()) {
    fs::path source = fs::path(from) / name, target = fs::path(destination) / name;
    if (fs::is_regular_file(source)) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    } else {
      fs::remove(target);  // an earlier capture's record this one did not find
    }
  }
}

VmRun RunVm(const VmTools &unsigned_tools, const VmOptions &options, const std::string &work,
            const Progress &progress, GuestPeer *peer) {
  VmRun run;
  if (options.secure_boot) {
    progress("secure boot: a key for this run, enrolled into db of a copy of " +
             unsigned_tools.firmware.secure_boot_vars + ", and the disk's images signed with it");
  }
  const VmTools tools =
      options.secure_boot ? SignForSecureBoot(unsigned_tools, options, work, run) : unsigned_tools;
  MakeVolume(tools, options, work);
  if (options.native) {
    progress(
        tools.firmware.driver_built_in
            ? "firmware: the harness and the platform file go into a copy of the firmware, "
              "which holds the driver"
            : "firmware: the harness, the platform file and the driver go into a copy of OVMF");
    Clock::time_point begin = Clock::now();
    NativeParts parts{tools.firmware.code,
                      tools.harness_dxe,
                      tools.firmware.driver_built_in ? "" : tools.driver_ffs,
                      options.platform,
                      options.harness_needs_tcg2,
                      options.harness_needs_smm_base2};
    NativeFirmware(tools, parts, work + "/code.fd", run);
    run.firmware_build_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (run.firmware_cached) progress("firmware: the image of these inputs is in the cache");
  }
  fs::copy_file(tools.firmware.vars, work + "/vars.fd", fs::copy_options::overwrite_existing);
  fs::permissions(work + "/vars.fd", fs::perms::owner_read | fs::perms::owner_write);
  for (const char *name : {"/com1.txt", "/com2.txt", "/dump.txt", "/firmware-debug.txt"})
    WriteFile(work + name, "");

  ThrowIfStopRequested();
  pid_t swtpm = StartSwtpm(tools, options, work);
  pid_t qemu = 0;
  Clock::time_point start = Clock::now();
  auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool com2_taken = false;
  try {
    qemu = process::Spawn(tools.qemu, QemuArguments(tools, options, work), work + "/qemu.log");
    Fd report = ConnectReport(work + "/report.sock", qemu, work);
    fcntl(report.get(), F_SETFL, O_NONBLOCK);
    progress("firmware: OVMF starts");
    Clock::time_point deadline = start + options.timeout;
    std::string pending;
    bool dumped = false, announced_dump = false;
    size_t debug_read = 0, debug_scanned = 0, com1_read = 0, com1_scanned = 0;
    std::string com1_text;
    // When the dump was whole and the peer's conversation over.
    Clock::time_point finished_at{};
    for (;;) {
      if (stop_requested) {
        run.outcome = Outcome::kInterrupted;
        run.detail = "interrupted";
        break;
      }
      pollfd wait{report.get(), POLLIN, 0};
      poll(&wait, 1, (int)kPoll.count());
      char buffer[4096];
      ssize_t n;
      while ((n = read(report.get(), buffer, sizeof(buffer))) > 0) pending.append(buffer, n);
      size_t newline;
      bool stop = false;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        const std::string agent = "attest: ";
        if (peer && line.rfind(agent, 0) == 0) {
          SendAll(report.get(), peer->Hear(line.substr(agent.size()), seconds()));
          continue;
        }
        const std::string prefix = "harness: ";
        if (line.rfind(prefix, 0) != 0) continue;
        line.erase(0, prefix.size());
        run.report.push_back(line);
        if (line == "await com2-done") {
          // Nothing but the driver has written COM2 since QEMU started; the
          // boot manager connects its consoles after this answer.
          run.com2 = ReadFile(work + "/com2.txt");
          com2_taken = true;
          const char go[] = "go\n";
          if (write(report.get(), go, 3) != 3)
            throw std::runtime_error("the harness cannot be answered");
        } else if (line == "await com2") {
          // From here on COM2 carries only what the driver sends.
          if (truncate((work + "/com2.txt").c_str(), 0) != 0) {
            throw std::runtime_error("COM2's capture cannot be restarted: " +
                                     process::Errno(errno));
          }
          const char go[] = "go\n";
          if (write(report.get(), go, 3) != 3)
            throw std::runtime_error("the harness cannot be answered");
        } else if (line.rfind("stage ", 0) == 0) {
          std::string stage = line.substr(6);
          run.stages[stage] = seconds();
          if (stage == "firmware" || stage == "harness")
            progress("firmware: the harness runs (" + std::to_string((int)seconds()) + " s)");
          if (stage == "driver")
            progress(options.native ? "driver: the firmware dispatches FerncliffMeasurement.ffs"
                                    : "driver: FerncliffMeasurement.efi starts");
          if (stage == "end-of-dxe")
            progress(options.native ? "driver: the platform signals End of DXE"
                                    : "driver: End of DXE signalled");
          if (stage == "capture") progress("capture: FerncliffCapture.efi runs");
          if (stage == "linux") progress("OS: Linux starts");
        } else if (line.rfind("fatal ", 0) == 0) {
          run.outcome = Outcome::kHarnessFatal;
          run.detail = line.substr(6);
          stop = true;
        } else {
          for (const LoadedImage &image : kLoadedImages) {
            const std::string loaded = std::string(image.report) + " loaded: ";
            if (line.rfind(loaded, 0) != 0 || line == loaded + "Success") continue;
            run.outcome = Outcome::kRefused;
            run.refused_image = std::string(image.file) + " (" + image.what + ")";
            run.refused_words = "LoadImage returned " + line.substr(loaded.size());
            run.detail = run.refused_image + ": " + run.refused_words;
            stop = true;
          }
        }
        if (stop) break;
      }
      if (stop) break;
      // The boot manager's refusal of the disk's boot file.
      if (ReadGrowth(work + "/com1.txt", &com1_read, &com1_text)) {
        std::string refusal = BootManagerRefusal(com1_text, com1_scanned, &com1_scanned);
        if (!refusal.empty()) {
          run.outcome = Outcome::kRefused;
          run.refused_image = std::string("\\EFI\\BOOT\\BOOTX64.EFI (") +
                              (options.native ? "the loader" : "the harness") + ")";
          run.refused_words = refusal;
          run.detail = run.refused_image + ": " + run.refused_words;
          break;
        }
      }
      std::string assertion = AssertionLine(com2_taken ? run.com2 : ReadFile(work + "/com2.txt"));
      if (!assertion.empty()) {
        run.outcome = Outcome::kAssertion;
        run.detail = assertion;
        break;
      }
      // A debug firmware's core stops dead at its assertions.
      if (ReadGrowth(work + "/firmware-debug.txt", &debug_read, &run.firmware_debug)) {
        std::string line = FirmwareAssertion(run.firmware_debug, debug_scanned, &debug_scanned);
        if (!line.empty()) {
          run.outcome = Outcome::kFirmwareAssertion;
          run.detail = line;
          break;
        }
      }
      if (!dumped) {
        std::string dump = ReadFile(work + "/dump.txt");
        if (!announced_dump && dump.find("dump begin") != std::string::npos) {
          progress("dump: Linux writes the event log and the PCRs");
          announced_dump = true;
        }
        if (dump.find("dump end") != std::string::npos) {
          dumped = true;
          run.stages["dump"] = seconds();
        }
      }
      if (peer) peer->Wait(seconds());
      if (dumped && (!peer || peer->Done()) && finished_at == Clock::time_point{}) {
        finished_at = Clock::now();
      }
      int status = 0;
      if (process::WaitFor(qemu, std::chrono::milliseconds(0), &status)) {
        qemu = 0;
        run.outcome = dumped ? Outcome::kCompleted : Outcome::kFailed;
        if (!dumped) run.detail = "QEMU " + process::ExitText(status) + " before Linux's dump";
        if (peer && !peer->Done()) {
          peer->Abandon("QEMU " + process::ExitText(status));
        }
        break;
      }
      if (finished_at != Clock::time_point{} && Clock::now() - finished_at > kPowerOffWait) {
        run.outcome = Outcome::kCompleted;  // the dump is whole; power-off is Linux's business
        break;
      }
      if (Clock::now() > deadline) {
        run.outcome = Outcome::kTimeout;
        run.detail = "no end within " + std::to_string(options.timeout.count()) + " s";
        break;
      }
    }
  } catch (...) {
    process::Stop(qemu, std::chrono::milliseconds(0));
    process::Stop(swtpm, std::chrono::milliseconds(0));
    throw;
  }
  if (peer && !peer->Done()) {
    peer->Abandon(run.detail.empty() ? "the run ended" : "the run ended (" + run.detail + ")");
  }
  // QEMU has ended or is stopped now; swtpm ends with its client.
  process::Stop(qemu, std::chrono::milliseconds(0));
  process::Stop(swtpm, stop_requested ? Clock::duration::zero() : std::chrono::seconds(2));
  run.seconds = seconds();
  run.com1 = ReadFile(work + "/com1.txt");
  if (!com2_taken) run.com2 = ReadFile(work + "/com2.txt");
  run.dump = ReadFile(work + "/dump.txt");
  run.firmware_debug = ReadFile(work + "/firmware-debug.txt");
  run.qemu_output = ReadFile(work + "/qemu.log");
  run.swtpm_output = ReadFile(work + "/swtpm.log");
  return run;
}

}  // namespace ferncliff::qemu
