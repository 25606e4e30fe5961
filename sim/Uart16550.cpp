/*
 * Decodes port accesses into the registers of a simulated UART, one byte register per port
 * whatever the access width. LCR's DLAB bit turns offsets 0 and 1 into the divisor bytes, so a
 * driver must clear it before sending. Reads and writes share a count of consecutive LSR polls,
 * which exposes a driver stuck waiting for the transmitter.
 */
#include "sim/Uart16550.h"

#include <cstdio>

#include "sim/Machine.h"

namespace sim {

Uart16550::Uart16550(uint16_t base, Fifo fifo) : base_(base), fifo_(fifo) {}

std::string Uart16550::Text() const {
  std::string text;
  for (const Sent &sent : transmitted_) text.push_back((char)sent.byte);
  return text;
}

uint32_t Uart16550::IoRead(uint16_t port, unsigned bits) {
  uint8_t offset = (uint8_t)(port - base_);
  if (offset != LSR) {
    lsr_reads_in_a_row_ = 0;
  }
  switch (offset) {
    case RBR:
      // Nothing is ever received.
      return Dlab() ? (divisor_ & 0xFF) : 0;
    case IER:
      return Dlab() ? (divisor_ >> 8) : ier_;
    case IIR: {
      uint8_t fifo_bits = 0;
      // Both places that set fifo_enabled_ leave it off for Fifo::kNone, so 0x80 here means
      // kUnusable.
      if (fifo_enabled_) fifo_bits = fifo_ == Fifo::kWorking ? 0xC0 : 0x80;
      return fifo_bits | IIR_NO_INTERRUPT;
    }
    case LCR:
      return lcr_;
    case MCR:
      return mcr_;
    case LSR:
      lsr_reads_++;
      // The count moves only in stuck mode with a limit set; with a limit of 3, the third poll in
      // a row halts.
      if (mode_ == Mode::kStuck && spin_limit != 0 && ++lsr_reads_in_a_row_ >= spin_limit) {
        // Formatted into the device: the halt jumps over this frame's
        // destructors, so no temporary string may carry the reason.
        std::snprintf(halt_reason_, sizeof(halt_reason_),
                      "spins on the LSR of the stuck UART at 0x%x", (unsigned)base_);
        Machine::Current()->Halt(halt_reason_);
      }
      return mode_ == Mode::kStuck ? 0 : (LSR_TEMT | LSR_THRE);
    case MSR:
      return msr_;
    default:
      return scr_;
  }
}

void Uart16550::IoWrite(uint16_t port, unsigned bits, uint32_t value) {
  uint8_t offset = (uint8_t)(port - base_);
  uint8_t byte = (uint8_t)value;
  lsr_reads_in_a_row_ = 0;
  switch (offset) {
    case THR:
      if (Dlab()) {
        divisor_ = (uint16_t)((divisor_ & 0xFF00) | byte);
      } else {
        thr_writes_++;
        // Storing the divisor with each byte keeps earlier entries unchanged when the driver sets
        // another speed later.
        if (mode_ == Mode::kOk) transmitted_.push_back({byte, divisor_});
      }
      break;
    case IER:
      if (Dlab()) {
        divisor_ = (uint16_t)((divisor_ & 0x00FF) | byte << 8);
      } else {
        // The upper four bits are dropped and read back as 0.
        ier_ = byte & 0x0F;
      }
      break;
    case FCR:
      // The FIFO reset bits clear FIFOs that, with instant transmission and
      // no receiver, are always empty.
      if (fifo_ != Fifo::kNone) fifo_enabled_ = (byte & FCR_FIFOE) != 0;
      break;
    case LCR:
      lcr_ = byte;
      break;
    case MCR:
      mcr_ = byte & 0x1F;
      break;
    case LSR:
    case MSR:
      break;  // read-only here
    default:
      scr_ = byte;
      break;
  }
}

}  // namespace sim
