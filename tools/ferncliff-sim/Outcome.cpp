/*
 * Condenses a finished simulated boot into plain values and compares two such results. OutcomeOf
 * reads the session's entry status, TPM event logs, PCR values and serial texts into a
 * BootOutcome. FirstDifference then compares two outcomes field by field and words the first
 * mismatch, with an empty string meaning they agree. TakeWhatACaptureCannotSee works on machine
 * configurations instead: it overwrites chosen settings of a captured machine with the original's
 * and reports which keys it had to change.
 */
#include "tools/ferncliff-sim/Outcome.h"

#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"
#include "sim/Format.h"

namespace ferncliff {
namespace {

// Read from both kinds of TPM. FirstDifference spells out "PCR 2" in its messages, so a new index
// here needs those changed as well.
constexpr uint32_t kDriverPcr = 2;

// Offsets count from 0, and when one text is a prefix of the other the offset is the shorter
// length: "ab" expected against "abc" differs from byte 2 (2 bytes expected, 3 got).
std::string TextDifference(const std::string &what, const std::string &expected,
                           const std::string &actual) {
  if (expected == actual) return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) at++;
  return what + " differs from byte " + std::to_string(at) + " (" +
         std::to_string(expected.size()) + " bytes expected, " + std::to_string(actual.size()) +
         " got)";
}

}  // namespace

// A TPM the session does not have gives a null pointer and adds neither events nor PCR values.
// TCG2 events come before TCG 1.2 ones, whatever order they were logged in across the two.
BootOutcome OutcomeOf(BootSession &session) {
  BootOutcome outcome;
  outcome.entry_status = session.entry_status();
  if (sim::Tcg2Tpm *tpm = session.tcg2()) {
    for (const eventlog::Event2 &event : tpm->DecodedLog().events) {
      LoggedEvent logged{"tcg2", event.pcr, event.type, event.data, {}};
      for (const eventlog::DigestValue &digest : event.digests) {
        logged.digests[eventlog::BankName(digest.alg)] = digest.digest;
      }
      outcome.events.push_back(logged);
    }
    // At this point the list holds TCG2 events only, so this check must stay ahead of the TCG 1.2
    // block. With an empty log no PCR value is recorded.
    if (!outcome.events.empty()) {
      for (uint16_t bank : tpm->Banks())
        outcome.pcr2[eventlog::BankName(bank)] = tpm->Pcr(bank, kDriverPcr);
    }
  }
  if (sim::Tcg12Tpm *tpm = session.tcg12()) {
    std::vector<eventlog::Sha1Event> events = tpm->DecodedLog().events;
    for (const eventlog::Sha1Event &event : events) {
      outcome.events.push_back(
          {"tcg12", event.pcr, event.type, event.data, {{"sha1", event.digest}}});
    }
    // Tests its own event list because outcome.events may already hold TCG2 entries. The key's
    // prefix keeps this value apart from a TCG2 SHA-1 bank in the same map.
    if (!events.empty()) outcome.pcr2["tcg12 sha1"] = tpm->Pcr(kDriverPcr);
  }
  outcome.com1 = session.UartText(0x3F8);
  outcome.com2 = session.UartText(0x2F8);
  outcome.trace_window = session.TraceWindowText();
  outcome.usb_serial = session.UsbSerialText();
  return outcome;
}

std::string FirstDifference(const BootOutcome &expected, const BootOutcome &actual) {
  if (expected.entry_status != actual.entry_status) {
    return "the entry point returns " + sim::StatusName(actual.entry_status) + ", not " +
           sim::StatusName(expected.entry_status);
  }
  // Must come before the loop, which indexes both lists by the expected count.
  if (expected.events.size() != actual.events.size()) {
    return std::to_string(actual.events.size()) + " events logged, not " +
           std::to_string(expected.events.size());
  }
  for (size_t i = 0; i < expected.events.size(); i++) {
    const LoggedEvent &want = expected.events[i], &got = actual.events[i];
    std::string which = "event " + std::to_string(i + 1);
    if (want.protocol != got.protocol) return which + " went through " + got.protocol;
    if (want.pcr != got.pcr || want.type != got.type) {
      return which + " is PCR " + std::to_string(got.pcr) + " type " + sim::Hex(got.type);
    }
    if (want.data != got.data) return which + "'s data differs";
    if (want.digests != got.digests) return which + "'s digests differ";
  }
  for (const auto &[bank, value] : expected.pcr2) {
    auto found = actual.pcr2.find(bank);
    if (found == actual.pcr2.end()) return "no PCR 2 in bank " + bank;
    if (found->second != value) return "PCR 2 differs in bank " + bank;
  }
  // Every expected bank was found above, so a different size can only mean extra banks in the
  // actual outcome.
  if (actual.pcr2.size() != expected.pcr2.size()) return "PCR 2 is kept in other banks";
  // All four comparisons run before the loop starts; the first non-empty one in this order is
  // reported.
  for (const std::string &difference :
       {TextDifference("COM1's text", expected.com1, actual.com1),
        TextDifference("COM2's text", expected.com2, actual.com2),
        TextDifference("the trace window's text", expected.trace_window, actual.trace_window),
        TextDifference("the USB serial text", expected.usb_serial, actual.usb_serial)}) {
    if (!difference.empty()) return difference;
  }
  return "";
}

// Changes captured in place, so it must not be null. Settings not handled below keep their
// captured values. The returned keys follow the order of the calls.
std::vector<std::string> TakeWhatACaptureCannotSee(const MachineConfig &original,
                                                   MachineConfig *captured) {
  std::vector<std::string> taken;
  MachineConfig &c = *captured;
  const MachineConfig &o = original;
  // The difference is evaluated as an argument, before copy runs. A key covering several fields is
  // copied whole and listed once, even if just one field differs.
  auto take = [&taken](const char *key, bool differs, const auto &copy) {
    if (!differs) return;
    copy();
    taken.push_back(key);
  };
  take("superio",
       c.superio_present != o.superio_present || c.superio_active_2 != o.superio_active_2 ||
           c.superio_active_3 != o.superio_active_3,
       [&] {
         c.superio_present = o.superio_present;
         c.superio_active_2 = o.superio_active_2;
         c.superio_active_3 = o.superio_active_3;
       });
  take("uart", c.uart_primary != o.uart_primary || c.uart_secondary != o.uart_secondary, [&] {
    c.uart_primary = o.uart_primary;
    c.uart_secondary = o.uart_secondary;
  });
  take("strict_fifo", c.strict_fifo != o.strict_fifo, [&] { c.strict_fifo = o.strict_fifo; });
  take("trace.endpoint", c.trace_endpoint != o.trace_endpoint,
       [&] { c.trace_endpoint = o.trace_endpoint; });
  take("trace.root_port_bus_numbers", c.root_port_bus_numbers != o.root_port_bus_numbers,
       [&] { c.root_port_bus_numbers = o.root_port_bus_numbers; });
  take("usb_serial",
       c.usb_serial_enable != o.usb_serial_enable || c.usb_serial_adapters != o.usb_serial_adapters,
       [&] {
         c.usb_serial_enable = o.usb_serial_enable;
         c.usb_serial_adapters = o.usb_serial_adapters;
       });
  take("protocols.pcd", c.pcd != o.pcd, [&] { c.pcd = o.pcd; });
  take("protocols.interconnect_host_data", c.interconnect_installed != o.interconnect_installed,
       [&] { c.interconnect_installed = o.interconnect_installed; });
  // A capture writes a status itself for a protocol with no usable TPM
  // behind it; only a working TPM's refusals are beyond it.
  take("tpm.tcg2.fail_status", c.tcg2.present && !c.tcg2.fail_status && o.tcg2.fail_status,
       [&] { c.tcg2.fail_status = o.tcg2.fail_status; });
  take("tpm.tcg12.fail_status", c.tcg12.present && !c.tcg12.fail_status && o.tcg12.fail_status,
       [&] { c.tcg12.fail_status = o.tcg12.fail_status; });
  // Works one way: a captured machine without a HOB list stays so even if the original has one.
  take("hobs.hob_list", c.hob_list && !o.hob_list, [&] { c.hob_list = o.hob_list; });
  return taken;
}

}  // namespace ferncliff
