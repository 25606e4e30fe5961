/*
 * Turns a boot session into output: a text report, a JSON document and the raw access trace.
 * WriteHumanReport and JsonReport each query the BootSession for themselves and share no
 * intermediate form, so a new fact has to be added to both to appear in both. The text side sends
 * captured channel text through Indented, which relies on Escaped to keep control characters from
 * reaching the terminal, while the JSON side stores the same text as captured. FaultText serves
 * the text report, and the JSON gives a fault's fields separately.
 */
#include "tools/ferncliff-sim/Report.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "eventlog/EventLog.h"
#include "sim/Format.h"

namespace ferncliff {
namespace {

// Trailing zero bytes count as padding when deciding, so 41 42 00 00 gives "AB", while 41 00 42
// has a zero inside and becomes hex. The hex form covers the whole field, padding included, so no
// byte is hidden.
std::string Printable(const std::vector<uint8_t> &bytes) {
  // Identity fields are opaque: text when they read as text, else hex.
  size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) end--;
  // An empty or all-zero field leaves end at 0 and is therefore not text. It goes to the hex
  // branch, which shows zeros as zeros instead of a blank column.
  bool text = end > 0;
  for (size_t i = 0; i < end; i++) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) text = false;
  }
  if (text) return std::string(bytes.begin(), bytes.begin() + end);
  return eventlog::HexBytes(bytes);
}

// Writes captured text as a quoted block, one "  | " prefix a line, so that channel output cannot
// be mistaken for the report's own lines. Empty text gets a visible marker, and a final newline
// adds no extra line.
void Indented(std::ostream &out, const std::string &text) {
  if (text.empty()) {
    out << "  (nothing)\n";
    return;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Carriage returns are dropped before escaping; otherwise each line that ends in CR LF would
    // show a trailing \x0d.
    std::erase(line, '\r');
    out << "  | " << Escaped(line) << "\n";
  }
}

}  // namespace

// Newlines are escaped too, so the result stays on one line and callers with multi-line text must
// split it first, as Indented does. Tabs and bytes from 0x80 up pass unchanged, which keeps UTF-8
// text readable.
std::string Escaped(const std::string &text) {
  std::string shown;
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be negative there, compare below 0x20
    // and be escaped as a control character.
    auto byte = (unsigned char)c;
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      // The escape is four characters and a NUL, for example \x1b for byte 0x1B, so eight bytes
      // are enough.
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

// Sections come in a fixed order, and those with nothing to list mostly say "(none)" or "absent",
// so an empty result can be told from a skipped one; injected faults are the exception and vanish
// when there are none. tpm_latency_us affects only the time estimate at the end.
void WriteHumanReport(BootSession &session, std::ostream &out, double tpm_latency_us) {
  const MachineConfig &config = session.config();
  // The machine file's text could otherwise fake report lines.
  out << "Machine: " << Escaped(config.name);
  if (!config.description.empty()) out << " - " << Escaped(config.description);
  out << "\n";
  out << "Entry point: " << sim::StatusName(session.entry_status()) << " ("
      << sim::Hex(session.entry_status()) << ")\n";
  auto measured = session.Measured();
  if (session.armed()) {
    out << "Armed: yes; at End of DXE " << measured.size() << " PMem DIMM"
        << (measured.size() == 1 ? " was" : "s were") << " measured into PCR 2\n";
  } else {
    out << "Armed: no (" << session.not_armed_reason() << ")\n";
  }
  if (session.halted()) out << "Halted: " << session.halt_reason() << "\n";

  out << "\nMeasured DIMMs:\n";
  if (measured.empty()) {
    out << "  (none)\n";
  } else {
    out << "  skt ch dimm  protocol  identity A   identity B  identity C                      "
           "digests (first 8 bytes)\n";
    for (const MeasuredDimm &dimm : measured) {
      // Digests are joined in a stream of their own and placed last in the row, because their
      // number varies with the banks and would upset the column widths.
      std::ostringstream digests;
      for (const auto &[bank, hex] : dimm.digests) {
        if (digests.tellp() > 0) digests << "  ";
        // Sixteen hex digits are the eight bytes the heading promises; the JSON report has the
        // full digests.
        digests << bank << "=" << hex.substr(0, 16);
      }
      // setw lasts for one field but left and right persist, so the row ends by switching back to
      // right. Without that, the numbers of the next row would be left-aligned.
      out << "  " << std::setw(3) << dimm.socket << " " << std::setw(2) << dimm.channel << " "
          << std::setw(4) << dimm.dimm << "  " << std::left << std::setw(8) << dimm.protocol << "  "
          << std::setw(11) << Printable(dimm.identity_a) << "  " << std::setw(10)
          << Printable(dimm.identity_b) << "  " << std::setw(30) << Printable(dimm.identity_c)
          << "  " << std::right << digests.str() << "\n";
    }
  }

  out << "\nAttempted DIMMs:\n";
  auto attempted = session.Attempted();
  if (attempted.empty()) out << "  (none)\n";
  for (const AttemptedDimm &dimm : attempted) {
    out << "  socket " << dimm.socket << " channel " << dimm.channel << " DIMM " << dimm.dimm
        << ": " << OutcomeName(dimm.outcome);
    if (dimm.outcome == AttemptedDimm::Outcome::kMeasured) out << " (" << dimm.protocol << ")";
    if (dimm.outcome == AttemptedDimm::Outcome::kFailed) {
      out << " with " << sim::StatusName(dimm.status);
    }
    if (dimm.outcome == AttemptedDimm::Outcome::kSkipped) {
      out << " (the other DIMM of its channel failed)";
    }
    out << "\n";
  }
  if (!session.faults().empty()) {
    out << "\nInjected faults:\n";
    for (const Fault &fault : session.faults()) {
      out << "  " << FaultText(fault) << "\n";
    }
  }

  // Both ports are compared as whole strings, so a single differing byte prints the two texts
  // separately.
  std::string com1 = session.UartText(0x3F8), com2 = session.UartText(0x2F8);
  if (com1 == com2) {
    out << "\nConsole (0x3F8 and 0x2F8 agree):\n";
    Indented(out, com1);
  } else {
    out << "\nConsole 0x3F8:\n";
    Indented(out, com1);
    out << "Console 0x2F8:\n";
    Indented(out, com2);
  }
  out << "\nTrace window:\n";
  Indented(out, session.TraceWindowText());
  out << "\nUSB serial:\n";
  std::string usb = session.UsbSerialText();
  // This changes a local copy, and the newlines let Indented show each message on its own line.
  // The JSON report keeps the NULs.
  for (char &c : usb) {
    if (c == '\0') c = '\n';  // each message arrives with its NUL
  }
  Indented(out, usb);

  out << "\nAssertions:\n";
  auto assertions = session.Assertions();
  if (assertions.empty()) out << "  (none)\n";
  for (const AssertionLine &assertion : assertions) {
    out << "  " << assertion.file << "(" << assertion.line << "): " << assertion.expression << "\n";
  }
  out << "\nPort signals:\n";
  auto signals = session.PortSignals();
  if (signals.empty()) out << "  (none)\n";
  for (const std::string &signal : signals) out << "  " << signal << "\n";

  out << "\nTPM:\n";
  // A null pointer means that the machine has no such TPM. A TPM that is present but set to fail
  // is still listed with its PCR values.
  if (sim::Tcg2Tpm *tpm = session.tcg2()) {
    out << "  TCG2 ("
        << (config.tcg2.fail_status ? "failing with " + sim::StatusName(*config.tcg2.fail_status)
                                    : "working")
        << ")\n";
    for (uint16_t bank : tpm->Banks()) {
      out << "    " << std::left << std::setw(7) << eventlog::BankName(bank) << std::right
          << " PCR 2 = " << eventlog::HexBytes(tpm->Pcr(bank, 2)) << "\n";
    }
  } else {
    out << "  TCG2: absent\n";
  }
  if (sim::Tcg12Tpm *tpm = session.tcg12()) {
    out << "  TCG 1.2 ("
        << (config.tcg12.fail_status ? "failing with " + sim::StatusName(*config.tcg12.fail_status)
                                     : "working")
        << ")\n";
    out << "    sha1    PCR 2 = " << eventlog::HexBytes(tpm->Pcr(2)) << "\n";
  } else {
    out << "  TCG 1.2: absent\n";
  }

  out << "\nMemory the driver still holds:\n";
  const sim::Machine &machine = session.machine();
  // The "(none)" refers to pool and pages together. Firmware errors are printed below it
  // independently of whether any memory is held.
  if (machine.LivePool().empty() && machine.LivePages().empty()) out << "  (none)\n";
  for (const auto &[address, block] : machine.LivePool()) {
    out << "  pool  " << sim::Hex((uintptr_t)address) << "  " << block.size << " bytes, type "
        << block.type << " (" << block.allocator << ")\n";
  }
  for (const auto &[address, block] : machine.LivePages()) {
    out << "  pages " << sim::Hex(address) << "  " << block.pages << " x 4 KiB, type " << block.type
        << "\n";
  }
  for (const std::string &error : machine.FirmwareErrors()) {
    out << "  firmware error: " << error << "\n";
  }

  auto counts = session.AccessCounts();
  const sim::Recorder &trace = machine.Trace();
  if (trace.Truncated()) {
    out << "\nTrace: truncated after " << trace.KeptEvents() << " of " << trace.Total()
        << " events (the counts below are exact)\n";
  }
  out << "\nAccesses:";
  for (const auto &[kind, count] : counts) out << " " << kind << " " << count;
  out << "\nTPM commands: " << session.TpmCommands() << "\n";
  // The estimate is in microseconds and is printed in milliseconds with one decimal, so 1500
  // becomes 1.5.
  double us = session.EstimatedMicroseconds(tpm_latency_us);
  out << std::fixed << std::setprecision(1)
      << "Estimated time added to a real boot: " << us / 1000.0
      << " ms (port access 1 us, MMIO/configuration access 0.25 us, UART bytes at the programmed"
      << " baud rate, " << tpm_latency_us / 1000.0 << " ms per TPM command)\n";
}

// Builds the whole document in memory and returns it. Some keys depend on the outcome, such as
// not_armed_reason, so a reader must test for them rather than expect them.
nlohmann::json JsonReport(BootSession &session, double tpm_latency_us) {
  using nlohmann::json;
  json report;
  report["machine"] = session.config().name;
  // EFI error codes have their top bit set, so the status is stored as an unsigned 64-bit number;
  // the name beside it spares readers the decoding.
  report["entry_status"] = (uint64_t)session.entry_status();
  report["entry_status_name"] = sim::StatusName(session.entry_status());
  report["armed"] = session.armed();
  if (!session.armed()) report["not_armed_reason"] = session.not_armed_reason();
  report["halted"] = session.halted();

  // The containers are created explicitly as array or object because a default json value is null.
  // A boot without a TPM thus still yields [] and {}.
  json events = json::array();
  json pcrs = json::object();
  if (sim::Tcg2Tpm *tpm = session.tcg2()) {
    for (const eventlog::Event2 &event : tpm->DecodedLog().events) {
      json digests = json::object();
      for (const auto &digest : event.digests)
        digests[eventlog::BankName(digest.alg)] = eventlog::HexBytes(digest.digest);
      events.push_back({{"pcr", event.pcr},
                        {"type", event.type},
                        {"data", eventlog::HexBytes(event.data)},
                        {"digests", digests}});
    }
    for (uint16_t bank : tpm->Banks()) {
      json bank_pcrs = json::object();
      // PCRs 0 to 23 are all written, with the index as a string key because JSON object keys must
      // be strings.
      for (uint32_t index = 0; index < 24; index++) {
        bank_pcrs[std::to_string(index)] = eventlog::HexBytes(tpm->Pcr(bank, index));
      }
      pcrs[eventlog::BankName(bank)] = bank_pcrs;
    }
  }
  report["events"] = events;
  json tcg12_events = json::array();
  json tcg12_pcrs = json::object();
  if (sim::Tcg12Tpm *tpm = session.tcg12()) {
    for (const eventlog::Sha1Event &event : tpm->DecodedLog().events) {
      tcg12_events.push_back({{"pcr", event.pcr},
                              {"type", event.type},
                              {"data", eventlog::HexBytes(event.data)},
                              {"digest", eventlog::HexBytes(event.digest)}});
    }
    for (uint32_t index = 0; index < 24; index++) {
      tcg12_pcrs[std::to_string(index)] = eventlog::HexBytes(tpm->Pcr(index));
    }
  }
  report["tcg12_events"] = tcg12_events;
  report["pcrs"] = pcrs;
  report["tcg12_pcrs"] = tcg12_pcrs;

  json measured = json::array();
  for (const MeasuredDimm &dimm : session.Measured()) {
    // nlohmann turns a list of pairs that each start with a string into an object, so every entry
    // here must remain a two-element pair; one odd entry would turn the result into an array.
    measured.push_back({{"socket", dimm.socket},
                        {"channel", dimm.channel},
                        {"dimm", dimm.dimm},
                        {"protocol", dimm.protocol},
                        {"identity_a", eventlog::HexBytes(dimm.identity_a)},
                        {"identity_b", eventlog::HexBytes(dimm.identity_b)},
                        {"identity_c", eventlog::HexBytes(dimm.identity_c)},
                        {"digests", dimm.digests}});
  }
  report["measured"] = measured;
  json attempted = json::array();
  for (const AttemptedDimm &dimm : session.Attempted()) {
    // Status fields are added only for a failed DIMM and the protocol only for a measured one,
    // matching what the text report prints.
    json entry = {{"socket", dimm.socket},
                  {"channel", dimm.channel},
                  {"dimm", dimm.dimm},
                  {"outcome", OutcomeName(dimm.outcome)}};
    if (dimm.outcome == AttemptedDimm::Outcome::kMeasured) entry["protocol"] = dimm.protocol;
    if (dimm.outcome == AttemptedDimm::Outcome::kFailed) {
      entry["status"] = (uint64_t)dimm.status;
      entry["status_name"] = sim::StatusName(dimm.status);
    }
    attempted.push_back(entry);
  }
  report["attempted"] = attempted;
  json faults = json::array();
  for (const Fault &fault : session.faults()) {
    // An nth of 0 stands for every call, as FaultText words it.
    faults.push_back({{"call", fault.name},
                      {"nth", fault.nth},
                      {"status", (uint64_t)fault.status},
                      {"status_name", sim::StatusName(fault.status)}});
  }
  report["faults"] = faults;
  report["uart"] = {{"0x3f8", session.UartText(0x3F8)}, {"0x2f8", session.UartText(0x2F8)}};
  report["trace_window"] = session.TraceWindowText();
  report["usb_serial"] = session.UsbSerialText();
  json assertions = json::array();
  for (const AssertionLine &a : session.Assertions()) {
    assertions.push_back({{"file", a.file}, {"line", a.line}, {"expression", a.expression}});
  }
  report["assertions"] = assertions;
  report["port_signals"] = session.PortSignals();
  json pool = json::array();
  for (const auto &[address, block] : session.machine().LivePool()) {
    // Pool blocks are listed without their address, whereas page blocks below include theirs. The
    // type is cast so that it is written as a number.
    pool.push_back(
        {{"size", block.size}, {"type", (unsigned)block.type}, {"allocator", block.allocator}});
  }
  json pages = json::array();
  for (const auto &[address, block] : session.machine().LivePages()) {
    pages.push_back({{"address", address}, {"pages", block.pages}, {"type", (unsigned)block.type}});
  }
  report["memory_held"] = {{"pool", pool}, {"pages", pages}};
  report["firmware_errors"] = session.machine().FirmwareErrors();
  report["accesses"] = session.AccessCounts();
  report["trace_truncated"] = session.machine().Trace().Truncated();
  report["tpm_commands"] = session.TpmCommands();
  report["estimated_us"] = session.EstimatedMicroseconds(tpm_latency_us);
  return report;
}

// Writes the events the recorder kept, so a truncated trace holds fewer lines than there were
// events.
void WriteTrace(BootSession &session, std::ostream &out) {
  const sim::Recorder &trace = session.machine().Trace();
  for (const sim::Event &event : trace.Events()) out << event.Line() << "\n";
  if (trace.Truncated()) out << "trace truncated after " << trace.KeptEvents() << " events\n";
}

// With nth 0 the text has "(every call)" in place of the call number, as in "AllocatePool (every
// call) -> Out of Resources".
std::string FaultText(const Fault &fault) {
  return fault.name + (fault.nth == 0 ? " (every call)" : " #" + std::to_string(fault.nth)) +
         " -> " + sim::StatusName(fault.status);
}

}  // namespace ferncliff
