// Test support of the serial-port library: a machine with CMOS, the two
// COM ports and the host bridge, each attached only when a test wants it
// (a port left unattached reads all ones, as on a board without it).
#pragma once

#include <string>
#include <vector>

#include "sim/Cmos.h"
#include "sim/HostBridge.h"
#include "sim/SuperIo.h"
#include "sim/Uart16550.h"
#include "tests/support/SimTest.h"

namespace test {

class SerialTest : public SimTest {
 protected:
  void AttachCmos() { m().AttachIo(&cmos); }
  void AttachSuperIo() { m().AttachIo(&sio); }
  void AttachCom1() { m().AttachIo(&com1); }
  void AttachCom2() { m().AttachIo(&com2); }
  void AttachUarts() {
    AttachCom1();
    AttachCom2();
  }
  sim::HostBridge &AttachHostBridge() { return m().Pci().Add<sim::HostBridge>(0, 0); }

  // A port as SerialPortInitialize leaves it at 115200 baud.
  static void Initialised(sim::Uart16550 &uart) {
    uart.SetLineControl(0x03);
    uart.SetDivisor(1);
    uart.SetFifoEnabled(true);
  }

  // Trace lines from `from` on, hardware accesses only.
  std::vector<std::string> Accesses(size_t from = 0) { return m().Trace().Accesses(from); }

  sim::Cmos cmos;
  sim::SuperIo sio;
  sim::Uart16550 com1{0x3F8};
  sim::Uart16550 com2{0x2F8};
};

}  // namespace test
