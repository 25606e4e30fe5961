#include "tools/ferncliff-sim/Outcome.h"

#include "eventlog/Algorithms.h"
#include "eventlog/EventLog.h"
#include "sim/Format.h"

namespace ferncliff {
namespace {

constexpr uint32_t kDriverPcr = 2;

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
  if (actual.pcr2.size() != expected.pcr2.size()) return "PCR 2 is kept in other banks";
  for (const std::string &difference :
       {TextDifference("COM1's text", expected.com1, actual.com1),
        TextDifference("COM2's text", expected.com2, actual.com2),
        TextDifference("the trace window's text", expected.trace_window, actual.trace_window),
        TextDifference("the USB serial text", expected.usb_serial, actual.usb_serial)}) {
    if (!difference.empty()) return difference;
  }
  return "";
}

}  // namespace ferncliff
