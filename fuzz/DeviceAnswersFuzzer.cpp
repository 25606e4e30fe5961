// A whole boot on a board whose devices answer from the fuzz input: both
// UARTs, the Super I/O chip, CMOS, the host bridge, the three functions of
// the trace path and the trace window. Every register read takes the next
// input bytes; once the input is spent every read answers all ones, as
// absent hardware does, so the answers are bounded. Writes are taken and
// dropped (the bridges keep their bus numbers, so configuration cycles
// route as programmed).
//
// Whatever the devices say, the boot must end, with no status wait polling
// longer than the UART's bound, no memory access outside the trace
// window's position and text area, and the same measurements as on a
// well-behaved board.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "measurement/AutoGen.h"
#include "sim/DriverState.h"
#include "sim/ExpectedEvents.h"
#include "sim/Machine.h"
#include "sim/MemoryRecords.h"
#include "sim/PlatformGuids.h"
#include "sim/SiliconRecords.h"
#include "sim/SystemInfo.h"
#include "sim/TracePath.h"
#include "sim/Tpm.h"

namespace {

// Consecutive reads of one port a status wait may make before it gives up.
constexpr unsigned kWaitBound = 1000000;
constexpr uint64_t kWindowBase = 0x94C00000;
constexpr uint64_t kWindowSize = 4u << 20;
constexpr uint64_t kPositionField = kWindowBase + 4;
constexpr uint64_t kTextStart = kWindowBase + 8;
constexpr uint64_t kTextSize = 0x3FFFF0;

void Expect(bool condition, const char *what) {
  if (!condition) fuzz::Finding(what);
}

class AnsweringPorts final : public sim::IoDevice {
 public:
  explicit AnsweringPorts(fuzz::Input &in) : in_(in) {}
  bool ClaimsPort(uint16_t port) const override {
    return port == 0x70 || port == 0x71 || port == 0x4E || port == 0x4F ||
           (port >= 0x3F8 && port < 0x400) || (port >= 0x2F8 && port < 0x300);
  }
  uint32_t IoRead(uint16_t port, unsigned bits) override {
    run_ = port == last_ ? run_ + 1 : 1;
    last_ = port;
    Expect(run_ <= kWaitBound + 1, "a status wait polls past its bound");
    return in_.Value(bits);
  }
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override { last_ = 0; }

 private:
  fuzz::Input &in_;
  uint16_t last_ = 0;
  unsigned run_ = 0;
};

template <class Base>
class Answering final : public Base {
 public:
  Answering(fuzz::Input &in, uint8_t header_type) : Base(0x1F0C, 0x7E5F), in_(in) {
    this->SetRaw(sim::PCI_HEADER_TYPE, 8, header_type);
  }
  uint32_t ConfigRead(uint16_t offset, unsigned bits) override { return in_.Value(bits); }

 private:
  fuzz::Input &in_;
};
using AnsweringFunction = Answering<sim::PciFunction>;
using AnsweringBridge = Answering<sim::PciBridge>;

class AnsweringWindow final : public sim::MmioDevice {
 public:
  explicit AnsweringWindow(fuzz::Input &in) : in_(in) {}
  bool Decodes(uint64_t address) const override { return true; }
  uint32_t MmioRead(uint64_t address, unsigned bits) override {
    Expect(address >= kWindowBase && address + bits / 8 <= kWindowBase + kWindowSize,
           "a memory read outside the trace window");
    return in_.Value(bits);
  }
  void MmioWrite(uint64_t address, unsigned bits, uint32_t value) override {
    bool position = address == kPositionField && bits == 32;
    bool text = address >= kTextStart && address < kTextStart + kTextSize && bits == 8;
    Expect(position || text, "a memory write outside the trace window's position and text");
  }

 private:
  fuzz::Input &in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  bool boot_processor = (in.Byte() & 7) != 0;

  ResetDriverState();
  {
    sim::Machine m;
    m.Trace().enabled = false;
    m.AddIoDevice<AnsweringPorts>(in);
    m.AddMmioDevice<AnsweringWindow>(in);
    m.Pci().Add<AnsweringFunction>(0, 0, in, 0x00);  // host bridge
    auto &root_port = m.Pci().Add<AnsweringBridge>(0x0E, 0, in, 0x01);
    auto &bridge = root_port.Bus().Add<AnsweringBridge>(0, 0, in, 0x01);
    bridge.Bus().Add<AnsweringFunction>(0, 0, in, 0x00);  // the trace endpoint
    sim::SetBootProcessor(m, boot_processor);

    sim::MemoryRecords &records = sim::AddMemoryRecords(m, sim::MemoryDescription::Full(2, 3));
    sim::AddInterconnectHobs(m, 0x1C0);
    sim::AddRasRcHobs(m, true, true);
    sim::AddSystemInfo(m, 8);
    sim::InstallCsrAccessProtocol(m);
    sim::Tcg2Tpm tpm;
    tpm.Install(m);

    sim::RunResult entry =
        m.Run([&m] { return DriverImageEntry(m.ImageHandle(), m.SystemTable()); });
    Expect(!entry.halted, "the entry point did not end");
    Expect(entry.status == EFI_SUCCESS, "the entry point failed");
    sim::RunResult end = m.Run([&m] { m.SignalEventGroup(sim::kEndOfDxeEventGroupGuid); });
    Expect(!end.halted, "End of DXE did not end");
    Expect(m.FirmwareErrors().empty(), "the firmware saw a fault");

    std::vector<sim::ExpectedEvent> expected =
        sim::ExpectedEvents(records.MemoryMap(), records.SysHost(), 8);
    eventlog::CryptoAgileLog log = tpm.DecodedLog();
    Expect(log.events.size() == expected.size(), "the devices changed what was measured");
    for (size_t i = 0; i < expected.size(); i++) {
      Expect(log.events[i].data == expected[i].record, "the devices changed an event record");
    }
  }
  ResetDriverState();
  return 0;
}
