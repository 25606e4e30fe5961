// A 16550-family UART at a base port, eight registers wide: THR/RBR, IER,
// IIR/FCR, LCR (whose DLAB bit switches offsets 0 and 1 to DLL/DLM), MCR,
// LSR, MSR and the scratch register. Transmission is instant; every byte
// that goes out on the line is captured with the divisor in force.
//
// A port with no UART behind it is modelled by not attaching one: every
// read then returns all ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Devices.h"

namespace sim {

class Uart16550 : public IoDevice {
 public:
  // Register offsets and bits, by their datasheet names.
  static constexpr uint8_t RBR = 0, THR = 0, DLL = 0;
  static constexpr uint8_t IER = 1, DLM = 1;
  static constexpr uint8_t IIR = 2, FCR = 2;
  static constexpr uint8_t LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
  static constexpr uint8_t IIR_NO_INTERRUPT = 0x01;
  static constexpr uint8_t FCR_FIFOE = 0x01;
  static constexpr uint8_t LCR_DLAB = 0x80;
  static constexpr uint8_t LSR_THRE = 0x20;
  static constexpr uint8_t LSR_TEMT = 0x40;
  static constexpr uint8_t MSR_CTS = 0x10;
  static constexpr uint8_t MSR_DSR = 0x20;

  // What IIR bits 7:6 report once FCR_FIFOE is set.
  enum class Fifo {
    kNone,      // 16450: no FIFO, FCR ignored, always 00
    kUnusable,  // early 16550 with a faulty FIFO: 10
    kWorking,   // 16550A and later: 11
  };
  enum class Mode {
    kOk,
    // The transmitter never empties: LSR never shows THRE or TEMT and
    // bytes written to THR never reach the line.
    kStuck,
  };

  explicit Uart16550(uint16_t base, Fifo fifo = Fifo::kWorking);

  uint16_t base() const { return base_; }
  void SetMode(Mode mode) { mode_ = mode; }

  // State a test presets (what an earlier boot stage left) and reads back.
  void SetLineControl(uint8_t value) { lcr_ = value; }
  void SetDivisor(uint16_t divisor) { divisor_ = divisor; }
  void SetFifoEnabled(bool on) { fifo_enabled_ = on && fifo_ != Fifo::kNone; }
  void SetInterruptEnable(uint8_t value) { ier_ = value & 0x0F; }
  void SetModemControl(uint8_t value) { mcr_ = value & 0x1F; }
  void SetModemStatus(uint8_t value) { msr_ = value; }
  uint8_t LineControl() const { return lcr_; }
  uint16_t Divisor() const { return divisor_; }
  bool FifoEnabled() const { return fifo_enabled_; }
  uint8_t InterruptEnable() const { return ier_; }
  uint8_t ModemControl() const { return mcr_; }

  struct Sent {
    uint8_t byte;
    uint16_t divisor;
  };
  // Bytes that went out on the line, in order.
  const std::vector<Sent> &Transmitted() const { return transmitted_; }
  std::string Text() const;
  // THR writes, including those a stuck transmitter dropped.
  unsigned ThrWrites() const { return thr_writes_; }
  unsigned LsrReads() const { return lsr_reads_; }

  // A driver that polls LSR this many times in a row, without any other
  // access to the UART, is taken to hang: the machine halts. 0: never.
  unsigned spin_limit = 50'000'000;

  bool ClaimsPort(uint16_t port) const override { return port >= base_ && port < base_ + 8; }
  uint32_t IoRead(uint16_t port, unsigned bits) override;
  void IoWrite(uint16_t port, unsigned bits, uint32_t value) override;

 private:
  bool Dlab() const { return (lcr_ & LCR_DLAB) != 0; }

  uint16_t base_;
  Fifo fifo_;
  Mode mode_ = Mode::kOk;
  // Power-on values.
  uint8_t lcr_ = 0;
  uint16_t divisor_ = 0;
  bool fifo_enabled_ = false;
  uint8_t ier_ = 0;
  uint8_t mcr_ = 0;
  uint8_t msr_ = 0;
  uint8_t scr_ = 0;

  std::vector<Sent> transmitted_;
  unsigned thr_writes_ = 0;
  unsigned lsr_reads_ = 0;
  unsigned lsr_reads_in_a_row_ = 0;
  char halt_reason_[64] = {};
};

}  // namespace sim
