// The real-firmware run itself: a FAT volume with the harness, the driver,
// Linux and the machine's platform file; swtpm; QEMU with OVMF, the four
// serial ports and the trace device's path; every process under a time
// bound and stopped by process id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/ferncliff-qemu/Firmware.h"
#include "tools/ferncliff-qemu/GuestPeer.h"
#include "tools/ferncliff-qemu/VmMachine.h"

namespace ferncliff::qemu {

// A program or file the run needs is not on this machine; what() names
// it and the Debian package (or setup step) that provides it.
class MissingTool : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run was stopped because RequestStop was called (a signal); every
// process it started has been stopped by then.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

struct VmTools {
  std::string qemu, swtpm, swtpm_setup, mkfs_vfat, mmd, mcopy;
  Firmware firmware;
  std::string kernel, busybox;  // from scripts/setup's cache
  std::string harness, driver;  // the image build
  // The native run: the harness as a DXE driver, the loader, and the
  // driver's FFS file: the variant whose configuration window is at the
  // firmware's (inserted into the firmware), or the shipped one the
  // firmware was built with (compared with the firmware's own).
  std::string harness_dxe, loader, driver_ffs;
  std::string capture;  // the image build's capture application; "" when not built
  std::string sbsign;   // --secure-boot: Debian's sbsigntool
  // --attest: swtpm's local CA (which runs GnuTLS's certtool) for the EK
  // certificate, the host's tpm2_makecredential, and scripts/setup's
  // folder of Debian's tpm2-tools for the guest: `tpm2` and lib/ with every
  // library it loads, by soname.
  std::string swtpm_localca, certtool, makecredential, guest_tpm2;
  // Firmware images of native runs, by the hash of what went into them.
  std::string native_cache;
  // --shim-grub: Debian's signed shim and GRUB from scripts/setup's cache.
  std::string shim, grub;
};

// Finds every program and file the run on `firmware` (FindFirmware) needs,
// sbsign too for a Secure Boot run and what an attested one adds; throws
// MissingTool for the first that is missing. `cache` holds the kernel,
// busybox and tpm2-tools that scripts/setup fetched and the native runs'
// firmware images.
VmTools FindVmTools(const std::string &image_folder, const std::string &cache, bool native,
                    const Firmware &firmware, bool secure_boot, bool attest = false,
                    bool shim_grub = false);

// The images a Secure Boot run signs, by the name --leave-unsigned takes.
const std::vector<std::string> &SignedImageNames();

struct VmOptions {
  TpmKind tpm = TpmKind::kTpm2;
  std::vector<uint16_t> banks;  // TPM 2.0: the PCR banks swtpm allocates
  bool trace_endpoint = true;   // a device answers at the trace path's 2:0.0
  std::vector<uint8_t> platform;
  std::chrono::seconds timeout{180};
  // The driver and the harness in the firmware's DXE volume, dispatched by
  // the firmware; Linux started by the loader from the disk.
  bool native = false;
  bool harness_needs_tcg2 = false;
  bool harness_needs_smm_base2 = false;
  bool capture = false;  // the volume carries the capture application
  // Secure Boot on: the run's own key enrolled into db of a copy of the
  // firmware's Microsoft-key store, and every image on the disk signed with
  // it but those named in leave_unsigned (SignedImageNames()).
  bool secure_boot = false;
  std::set<std::string> leave_unsigned;
  // Remote attestation: swtpm made with an EK certificate from a CA made
  // for the run in the work folder (work/ca.pem: its root and issuer), and
  // the initramfs carrying the agent (harness/linux/attest) and tpm2-tools.
  bool attest = false;
  // Natively, Linux started as a distribution boots it: shim as the boot
  // file, its GRUB beside it, and a grub.cfg loading the kernel and the
  // initramfs, each of which measures what it starts (no loader).
  bool shim_grub = false;
};

enum class Outcome {
  kCompleted,          // Linux wrote its dump and the machine powered off
  kAssertion,          // the driver's assertion line appeared on COM2
  kFirmwareAssertion,  // the firmware's core asserted (its debug console)
  kHarnessFatal,       // the harness stopped: the platform could not be laid out
  kRefused,            // the firmware refused to load an image (COM1, or the harness's LoadImage)
  kTimeout,            // no end within the time bound
  kInterrupted,        // RequestStop was called while QEMU ran
  kFailed,             // QEMU or Linux ended without a dump
};

struct VmRun {
  Outcome outcome = Outcome::kFailed;
  std::string detail;               // the assertion or fatal line, or why it failed
  std::vector<std::string> report;  // the harness's lines, "harness: " removed
  // COM2 from the harness's go-ahead on (application), or up to the end of
  // End of DXE (native).
  std::string com1, com2, dump;
  std::string firmware_debug;         // the firmware's debug console (port 0x402)
  double firmware_build_seconds = 0;  // native: building the firmware image
  bool firmware_cached = false;       // native: the image came from the cache
  // A refusal: the image (its file on the disk) and what the firmware said.
  std::string refused_image, refused_words;
  // Secure Boot: the certificate enrolled into db (DER), and the images
  // signed with its key.
  std::vector<uint8_t> certificate;
  std::vector<std::string> signed_images;
  std::map<std::string, double> stages;  // seconds from QEMU's start to each stage
  double seconds = 0;
  std::string qemu_output, swtpm_output;
};

using Progress = std::function<void(const std::string &)>;

// Runs one boot in `work` (a private folder, short enough for socket
// paths). Throws std::runtime_error when a step before the boot fails, and
// Interrupted when a stop is requested before QEMU runs (while it runs, the
// outcome is kInterrupted). With a `peer`, the run ends only once its
// conversation is over (or QEMU ends).
VmRun RunVm(const VmTools &tools, const VmOptions &options, const std::string &work,
            const Progress &progress, GuestPeer *peer = nullptr);

// The names of the files the capture application writes in its folder.
const std::vector<std::string> &CaptureFileNames();

// Why `folder` cannot take a capture's files ("" when it can): it is
// missing, empty, or holds only files of CaptureFileNames() (an earlier
// capture). Anything else there (a user's notes, a folder, a link) is not
// the tool's to replace.
std::string CaptureFolderProblem(const std::string &folder);

// Copies the folder the capture application wrote on the run's volume
// (\capture) into the work folder; returns where it is. Throws
// std::runtime_error when the volume holds no such folder, Interrupted on a
// stop request.
std::string ExtractCapture(const VmTools &tools, const std::string &work);

// Puts the capture's files from `from` (ExtractCapture's folder) into
// `destination` (made when missing) and removes the files of an earlier
// capture there that this one did not write; nothing else in it is
// touched. Throws std::runtime_error when CaptureFolderProblem finds one.
void InstallCapture(const std::string &from, const std::string &destination);

// Called by the tool's signal handler (async-signal-safe): whatever the run
// is doing stops within a fraction of a second.
void RequestStop();
bool StopRequested();
const std::atomic<bool> *StopFlag();

}  // namespace ferncliff::qemu
