#include "tools/ferncliff-qemu/Checks.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "eventlog/BootSummary.h"
#include "eventlog/DevicePath.h"
#include "eventlog/EventData.h"
#include "eventlog/EventTypes.h"
#include "eventlog/UefiVariable.h"
#include "tools/ferncliff-qemu/Base64.h"
#include "sim/Format.h"
#include "tools/ferncliff-sim/MachineFile.h"
#include "tools/process/Process.h"
#include "tools/secureboot/ImageDigest.h"
#include "tools/secureboot/SignatureList.h"

namespace ferncliff::qemu {
namespace {

// The driver's events are picked from Linux's log by this type and the PCR below together; the
// firmware puts events of its own in PCR 2 as well.
constexpr uint32_t kSpdmFirmwareBlob = 0x800000E1;
constexpr uint32_t kDriverPcr = 2;

// Returns -1 for anything but a hex digit. The cast to unsigned char is needed because tolower is
// undefined for negative values, which a plain char can hold.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)std::tolower((unsigned char)c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Drops white space first, so "05 FB" and "0x05fb" both give the bytes 05 fb. Empty text succeeds
// with no bytes. An odd number of digits fails before *out is touched; a bad digit fails with the
// bytes read so far left in it.
bool FromHex(const std::string &text, sim::Bytes *out) {
  std::string digits;
  for (char c : text) {
    if (!std::isspace((unsigned char)c)) digits += c;
  }
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    int high = HexDigit(digits[i]), low = HexDigit(digits[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back((uint8_t)(high * 16 + low));
  }
  return true;
}

std::string Upper(std::string text) {
  for (char &c : text) c = (char)std::toupper((unsigned char)c);
  return text;
}

// Text as a single line: control characters and backslashes escaped.
std::string Escape(const std::string &text) {
  // Quotes are escaped too, because Difference puts its excerpts between quotes. Bytes from 0x7F
  // up become \xNN, so a UTF-8 letter shows as its separate bytes.
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large and print as two hex digits; as a signed
  // char they would count as below 0x20 and be sign-extended.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += (char)c;
    }
  }
  return out;
}

Check Make(const std::string &name, bool ok, const std::string &detail) {
  return Check{name, ok, detail};
}

// The first place two texts differ, shown with a little context.
std::string Difference(const std::string &expected, const std::string &actual) {
  // Ends at the shorter length when one text begins with the other: "abc" against "abcd" differs
  // at byte 3, and the two lengths in the message show why.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) at++;
  auto excerpt = [at](const std::string &text) {
    // Up to 20 bytes before the difference and 60 in all. The start cannot lie past the end of
    // either text, since at is at most the shorter length, so substr does not throw.
    size_t from = at > 20 ? at - 20 : 0;
    return Escape(text.substr(from, 60));
  };
  return "differs at byte " + std::to_string(at) + " (expected " + std::to_string(expected.size()) +
         " bytes, got " + std::to_string(actual.size()) + "): expected \"" + excerpt(expected) +
         "\", got \"" + excerpt(actual) + "\"";
}

// One measured event in a form common to both kinds of TPM: the record, and its digests by
// algorithm identifier. A TPM 1.2 event has a single digest, stored under SHA-1's identifier
// 0x0004.
struct DriverEvent {
  sim::Bytes data;
  std::map<uint16_t, sim::Bytes> digests;
};

// Names the DIMM by three bytes near the end of its record, for use in messages. The size is
// tested first, as offset 227 needs 228 bytes; a shorter record is described by its size.
std::string DimmName(const sim::Bytes &record) {
  if (record.size() < 228) return "a record of " + std::to_string(record.size()) + " bytes";
  return "DIMM (" + std::to_string(record[224]) + ", " + std::to_string(record[226]) + ", " +
         std::to_string(record[227]) + ")";
}

// Compares in order and reports the first difference. Records come before digests, so a changed
// record is named by the offset of its first differing byte and not just as a digest that differs.
// Digests are compared in the banks given; others in the log are not looked at.
Check CompareEvents(const std::vector<DriverEvent> &expected,
                    const std::vector<DriverEvent> &actual, const std::vector<uint16_t> &banks) {
  const std::string name = "the driver's events in Linux's log equal the simulator's";
  // Settled first, because the loop below uses one index for both lists.
  if (expected.size() != actual.size()) {
    return Make(name, false,
                std::to_string(actual.size()) + " driver events in the log, the simulator logs " +
                    std::to_string(expected.size()));
  }
  for (size_t i = 0; i < expected.size(); i++) {
    if (expected[i].data != actual[i].data) {
      // Stops at the shorter record's length if that one is the beginning of the other, so a cut
      // record is reported at its end.
      size_t at = 0;
      while (at < expected[i].data.size() && at < actual[i].data.size() &&
             expected[i].data[at] == actual[i].data[at]) {
        at++;
      }
      return Make(name, false,
                  "event " + std::to_string(i + 1) + " (" + DimmName(expected[i].data) +
                      "): the record differs at offset " + std::to_string(at));
    }
    for (uint16_t bank : banks) {
      // A digest absent on either side counts as different: a bank the log lacks must not pass for
      // one that agrees.
      auto want = expected[i].digests.find(bank), got = actual[i].digests.find(bank);
      if (want == expected[i].digests.end() || got == actual[i].digests.end() ||
          want->second != got->second) {
        return Make(name, false,
                    "event " + std::to_string(i + 1) + " (" + DimmName(expected[i].data) +
                        "): the " + eventlog::BankName(bank) + " digest differs");
      }
    }
  }
  // Names the banks compared, so that a passing check also says how much it rests on; without
  // banks it says "no bank".
  std::string list;
  for (uint16_t bank : banks) list += (list.empty() ? "" : ", ") + eventlog::BankName(bank);
  return Make(name, true,
              std::to_string(expected.size()) + " events, byte for byte, digests in " +
                  (list.empty() ? "no bank" : list));
}

// The driver's events in the log Linux read (PCR 2, EV_EFI_SPDM_FIRMWARE_BLOB)
// and the bank the whole log replays to; *error says why decoding stopped.
std::vector<DriverEvent> LoggedDriverEvents(const LinuxDump &dump, TpmKind tpm, std::string *error,
                                            std::map<uint16_t, eventlog::PcrBank> *replayed) {
  std::vector<DriverEvent> got;
  if (tpm == TpmKind::kTpm2) {
    // Events the decoder returned are used even when it also gave an error, so the caller has to
    // look at both *error and the list.
    eventlog::CryptoAgileLog log = eventlog::DecodeCryptoAgileLog(dump.eventlog);
    *error = log.Error();
    for (const eventlog::Event2 &event : log.events) {
      // Both have to match. An event of this type in another PCR is left out, and the comparison
      // then shows it as a wrong count.
      if (event.type != kSpdmFirmwareBlob || event.pcr != kDriverPcr) continue;
      DriverEvent e{event.data, {}};
      for (const auto &digest : event.digests) e.digests[digest.alg] = digest.digest;
      got.push_back(e);
    }
    // Replays the log as a whole, the firmware's events included, because that is what the TPM's
    // PCRs hold. The pointer may be null when the caller does not need the PCRs.
    if (replayed) *replayed = eventlog::Replay(log);
  } else {
    eventlog::Sha1Log log = eventlog::DecodeSha1Log(dump.eventlog);
    *error = log.Error();
    for (const eventlog::Sha1Event &event : log.events) {
      if (event.type == kSpdmFirmwareBlob && event.pcr == kDriverPcr) {
        // Filed under SHA-1's identifier so that CompareEvents finds it through the bank list
        // {0x0004} of the simulated side.
        got.push_back({event.data, {{0x0004, event.digest}}});
      }
    }
    if (replayed) (*replayed)[0x0004] = eventlog::ReplaySha1(log);
  }
  return got;
}

// The driver's events in a simulated boot's log of the same TPM, and its
// banks.
std::vector<DriverEvent> SimulatedDriverEvents(BootSession &session, TpmKind tpm,
                                               std::vector<uint16_t> *banks) {
  std::vector<DriverEvent> want;
  if (tpm == TpmKind::kTpm2) {
    // No TCG2 in the simulated machine: no events are wanted and *banks stays as the caller passed
    // it.
    if (!session.tcg2()) return want;
    *banks = session.tcg2()->Banks();
    for (const eventlog::Event2 &event : session.tcg2()->DecodedLog().events) {
      // Chosen by type alone, whatever the PCR. What the simulator logged is the reference, so
      // nothing of it is filtered away silently.
      if (event.type != kSpdmFirmwareBlob) continue;
      DriverEvent e{event.data, {}};
      for (const auto &digest : event.digests) e.digests[digest.alg] = digest.digest;
      want.push_back(e);
    }
  } else {
    *banks = {0x0004};
    // The bank list is already set here, so a machine without TPM 1.2 support still returns SHA-1
    // with an empty event list.
    if (!session.tcg12()) return want;
    for (const eventlog::Sha1Event &event : session.tcg12()->DecodedLog().events) {
      if (event.type == kSpdmFirmwareBlob) want.push_back({event.data, {{0x0004, event.digest}}});
    }
  }
  return want;
}

}  // namespace

// Reads the dump line by line, deciding by the first word. Text before "dump begin" is ignored and
// unknown words are skipped, since the dump shares its channel with other output. Damage does not
// throw: it ends up in dump.error, which callers must test before they use the event log.
LinuxDump ParseDump(const std::string &text) {
  LinuxDump dump;
  std::istringstream lines(text);
  std::string line, base64;
  size_t size = 0;
  // The second flag records that a "pcr sha1" line was seen; from then on the TPM 1.2 style "pcrs"
  // lines no longer overwrite its values.
  bool begun = false, sha1_from_bank = false;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "dump begin") begun = true;
    if (!begun) continue;
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "eventlog") {
      std::string value;
      words >> value;
      // "eventlog size N" announces the length in bytes and "end" and "missing" carry no data; any
      // other word is a piece of the base64 text.
      if (value == "size") {
        words >> size;
        dump.eventlog_present = true;
      } else if (value != "end" && value != "missing") {
        // Pieces are joined and decoded once at the end, so a line may break the text at any
        // character and not just after a group of four.
        base64 += value;
      }
    } else if (key == "pcr") {
      std::string bank, digest;
      unsigned index = 0;
      words >> bank >> index >> digest;
      sim::Bytes value;
      // A value that is not valid hex is left out, and CheckRun then reports that PCR as missing
      // from the dump.
      if (FromHex(digest, &value)) dump.pcrs[bank][index] = value;
      if (bank == "sha1") sha1_from_bank = true;
    } else if (key == "pcrs" && !sha1_from_bank) {
      // TPM 1.2: "PCR-02: 05 FB ..."
      std::string label, rest;
      words >> label;
      std::getline(words, rest);
      unsigned index = 0;
      sim::Bytes value;
      // "PCR-02:" gives index 2: %u reads decimal digits, leading zeros included. The rest of the
      // line is the value, whose spaces FromHex removes.
      if (std::sscanf(label.c_str(), "PCR-%u:", &index) == 1 && FromHex(rest, &value)) {
        dump.pcrs["sha1"][index] = value;
      }
    } else if (key == "tpm-version") {
      words >> dump.tpm_version;
    } else if (key == "dump" && line == "dump end") {
      // Needs the exact line, so a dump cut off within its last line stays incomplete.
      dump.complete = true;
    }
  }
  // Decoding can succeed although lines were lost on the way, since base64 has no checksum. The
  // size Linux announced catches that: 3000 bytes decoded where 3021 were announced is an error.
  if (dump.eventlog_present) {
    if (!FromBase64(base64, &dump.eventlog)) {
      dump.error = "the event log's base64 text is damaged";
    } else if (dump.eventlog.size() != size) {
      dump.error = "the event log has " + std::to_string(dump.eventlog.size()) +
                   " bytes, Linux said " + std::to_string(size);
    }
  }
  // Set only if nothing else went wrong, so that a more exact message about the event log is kept.
  if (!dump.complete && dump.error.empty()) dump.error = "the dump did not end";
  return dump;
}

// Splits the harness's lines into facts, one text for each key, and byte streams that arrive in
// pieces. A key that comes twice keeps its last value as a fact, while byte streams grow.
HarnessReport ParseReport(const std::vector<std::string> &lines) {
  HarnessReport report;
  for (const std::string &line : lines) {
    std::istringstream words(line);
    std::string key, second;
    words >> key;
    // These facts have a key of two words: "vm superio 0xff 0xff" is stored as "vm superio" with
    // the value "0xff 0xff".
    if (key == "vm") {
      words >> second;
      key += " " + second;
    }
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // These lines carry an offset and hex bytes in place of a plain value, and go to report.bytes.
    bool bytes = key == "trace-text" || key.rfind("usb-serial-", 0) == 0;
    if (bytes) {
      std::istringstream parts(rest);
      std::string offset, hex;
      parts >> offset >> hex;
      sim::Bytes chunk;
      // Pieces are appended in the order of their lines; the offset is read to recognise "end" and
      // does not place them. A piece with damaged hex is skipped, so the text comes out short and
      // its comparison fails.
      if (offset != "end" && FromHex(hex, &chunk)) {
        report.bytes[key].append(chunk.begin(), chunk.end());
      }
      continue;
    }
    report.facts[key] = rest;
  }
  return report;
}

// Makes the checks of a plain run in a fixed order: the VM itself, the driver's status, the log
// and PCRs, then the text on each channel. A failure does not stop the later checks, so one run
// shows each area that is off. The expected session must be booted from machine.config for the
// results to be comparable.
std::vector<Check> CheckRun(const VmMachine &machine, BootSession &expected, const VmRun &run,
                            const LinuxDump &dump, const HarnessReport &report,
                            const std::string &eventlog_path, const std::string &tpm2_eventlog,
                            const std::string &work) {
  std::vector<Check> checks;
  const MachineConfig &config = machine.config;

  // The VM is the machine the simulator booted.
  {
    // Collects each mismatch, but the check's detail shows just the first.
    std::vector<std::string> wrong;
    // A fact the harness did not report reads as empty text. That fails the comparisons with a
    // fixed value, and counts as absent for the protocols, whose values must begin with "present".
    auto fact = [&report](const std::string &key) {
      auto found = report.facts.find(key);
      return found == report.facts.end() ? std::string() : found->second;
    };
    if (fact("vm superio") != "0xff 0xff")
      wrong.push_back("Super I/O answers: " + fact("vm superio"));
    if (fact("vm strict-fifo-byte") != "0x00") {
      wrong.push_back("host bridge byte 0xFC is " + fact("vm strict-fifo-byte"));
    }
    if (fact("vm boot-processor") != "1") wrong.push_back("not the boot processor");
    // What the driver found: natively the harness looked when the firmware
    // loaded it.
    std::string smm = report.has("vm smm-base2-at-dispatch") ? fact("vm smm-base2-at-dispatch")
                                                             : fact("vm smm-base2");
    // The state inside SMM follows the word "present" on the same line, so the start is tested
    // here and " in-smm 1 " searched for below, with its spaces, so that 1 does not match a longer
    // number.
    bool smm_present = smm.rfind("present", 0) == 0;
    // The order matters: config.smm is dereferenced only when SMM is present in the VM and the
    // first test has shown that the machine has it as well.
    if (smm_present != config.smm.has_value() ||
        (smm_present && (smm.find(" in-smm 1 ") != std::string::npos) != config.smm->in_smm)) {
      wrong.push_back("SMM Base2 is " + (smm.empty() ? std::string("not reported") : smm));
    }
    // TCG2's fact goes on after "present" with the active banks, hence the prefix test; the TCG
    // 1.2 fact is compared whole.
    bool tcg2 = fact("vm tcg2").rfind("present", 0) == 0;
    bool tcg12 = fact("vm tcg12") == "present";
    if (tcg2 != config.tcg2.present) wrong.push_back("TCG2 is " + fact("vm tcg2"));
    if (tcg12 != config.tcg12.present) wrong.push_back("TCG 1.2 is " + fact("vm tcg12"));
    if (tcg2) {
      unsigned active = 0;
      // The search text is 9 characters long, so at + 9 is the first hex digit: "active 0x6" gives
      // 6. If it is absent, active stays 0 and differs from any machine with an active bank.
      size_t at = fact("vm tcg2").find("active 0x");
      if (at != std::string::npos)
        active = (unsigned)std::stoul(fact("vm tcg2").substr(at + 9), nullptr, 16);
      if (active != expected.tcg2()->ActivePcrBanks()) {
        // Hex already writes "0x" in front; substr(2) takes it off so that the message does not
        // show it twice.
        wrong.push_back("the firmware's active banks are 0x" + sim::Hex(active).substr(2) +
                        ", the machine's 0x" +
                        sim::Hex(expected.tcg2()->ActivePcrBanks()).substr(2));
      }
    }
    checks.push_back(Make("the VM presents the machine the simulator booted", wrong.empty(),
                          wrong.empty() ? std::string("Super I/O absent, host bridge byte 0xFC 0, "
                                                      "boot processor, SMM Base2 ") +
                                              (config.smm ? "present, outside SMM" : "absent") +
                                              ", the TPM protocols and banks as adjusted"
                                        : wrong.front()));
  }

  // The driver's entry point returned what it returns in the simulator. When
  // the firmware dispatched it, only what the firmware did with the image
  // shows: kept on success, unloaded on an error.
  if (report.has("driver-resident")) {
    // All that can be compared here is success against error, so two different error codes would
    // both count as agreement. The detail shows the simulator's code for the reader.
    bool resident = report.facts.at("driver-resident") == "1";
    bool success = !EFI_ERROR(expected.entry_status());
    checks.push_back(
        Make("the driver's entry point returns the simulator's status", resident == success,
             std::string("firmware: the image ") + (resident ? "stays resident" : "was unloaded") +
                 "; simulator: " + sim::Hex(expected.entry_status()) + " " +
                 sim::StatusName(expected.entry_status())));
  } else {
    std::string got = report.facts.count("driver-status") ? report.facts.at("driver-status") : "";
    std::string want = sim::Hex(expected.entry_status());
    // The blank after the number makes the match exact: 0x8 does not match a report that begins
    // with 0x80. A missing report is empty text and fails.
    bool ok = got.rfind(want + " ", 0) == 0;
    checks.push_back(Make("the driver's entry point returns the simulator's status", ok,
                          "firmware: " + got + "; simulator: " + want + " " +
                              sim::StatusName(expected.entry_status())));
  }

  // The event log and the PCRs Linux read.
  if (machine.tpm == TpmKind::kNone) {
    // Both must be absent. An event log without PCRs, or the reverse, means that Linux found
    // something of a TPM.
    checks.push_back(Make("no TPM: Linux sees none", dump.pcrs.empty() && !dump.eventlog_present,
                          dump.pcrs.empty() ? "no event log, no PCRs" : "Linux found a TPM"));
  } else if (!dump.error.empty() || !dump.eventlog_present) {
    // Without a whole event log the checks of events, PCRs and tpm2_eventlog have nothing to work
    // on; this one failure stands for them.
    checks.push_back(Make("Linux read the event log", false,
                          dump.error.empty() ? "Linux found no event log" : dump.error));
  } else {
    std::map<uint16_t, eventlog::PcrBank> replayed;
    std::vector<uint16_t> banks;
    std::string decode_error;
    // Also sets banks from the simulated TPM, which decides the digests CompareEvents looks at. It
    // must therefore come before that call.
    std::vector<DriverEvent> want = SimulatedDriverEvents(expected, machine.tpm, &banks);
    std::vector<DriverEvent> got = LoggedDriverEvents(dump, machine.tpm, &decode_error, &replayed);
    checks.push_back(Make(
        "the log Linux read is well formed", decode_error.empty(),
        decode_error.empty() ? std::to_string(dump.eventlog.size()) + " bytes" : decode_error));
    checks.push_back(CompareEvents(want, got, banks));

    std::vector<std::string> differ;
    unsigned compared = 0;
    for (const auto &[bank_name, values] : dump.pcrs) {
      // A bank whose algorithm the library does not know cannot be replayed, so it is passed over
      // and not counted as compared.
      const eventlog::HashAlgorithm *algorithm = eventlog::FindAlgorithm(bank_name);
      if (!algorithm) continue;
      for (unsigned index = 0; index < 8; index++) {
        auto value = values.find(index);
        // A gap in the dump is a difference, since leaving the PCR out would let a partial dump
        // pass.
        if (value == values.end()) {
          differ.push_back(bank_name + " PCR " + std::to_string(index) + " missing from the dump");
          continue;
        }
        // The log may lack a bank that the TPM has. That is reported as replaying to "nothing".
        auto bank = replayed.find(algorithm->id);
        if (bank == replayed.end() || bank->second[index] != value->second) {
          differ.push_back(
              bank_name + " PCR " + std::to_string(index) + ": Linux read " +
              eventlog::HexBytes(value->second) + ", the log replays to " +
              (bank == replayed.end() ? "nothing" : eventlog::HexBytes(bank->second[index])));
        }
        compared++;
      }
    }
    // With no PCR compared the list of differences would be empty and the check would pass on no
    // evidence, so this is made a failure.
    if (compared == 0) differ.push_back("Linux read no PCRs");
    checks.push_back(Make("replaying the whole log gives the PCRs Linux read", differ.empty(),
                          differ.empty()
                              ? "PCRs 0-7 of " + std::to_string(dump.pcrs.size()) + " bank(s)"
                              : differ.front()));

    // A missing program fails the check instead of skipping it, so that a run without this second
    // parser does not look complete.
    if (tpm2_eventlog.empty()) {
      checks.push_back(Make("tpm2_eventlog parses the log", false,
                            "tpm2_eventlog is missing (Debian package tpm2-tools)"));
    } else {
      // The program's path appears twice: once as the file to run and once as the first entry of
      // its argument list. The run is limited to 30 seconds.
      process::Result parsed = process::Run(tpm2_eventlog, {tpm2_eventlog, eventlog_path},
                                            std::chrono::seconds(30), work, StopFlag());
      checks.push_back(
          Make("tpm2_eventlog parses the log", parsed.ok(),
               parsed.ok() ? "exit status 0"
                           : (parsed.finished ? process::ExitText(parsed.status) : "timed out") +
                                 ": " + parsed.output.substr(0, 200)));
    }
  }

  // The driver's text.
  std::string com2 = expected.UartText(0x2F8);
  // COM2 has to match in full, so extra bytes fail as well as lost ones. COM1 below is shared with
  // the firmware, so there the simulator's text must appear somewhere, unbroken by other output.
  checks.push_back(
      Make("COM2 carries exactly the simulator's text", run.com2 == com2,
           run.com2 == com2 ? std::to_string(com2.size()) + " bytes" : Difference(com2, run.com2)));
  std::string com1 = expected.UartText(0x3F8);
  bool com1_ok = run.com1.find(com1) != std::string::npos;
  checks.push_back(Make("COM1 carries the simulator's text among the firmware's", com1_ok,
                        com1_ok
                            ? std::to_string(com1.size()) + " bytes, in one piece"
                            : "the simulator's " + std::to_string(com1.size()) +
                                  " bytes are not in COM1's " + std::to_string(run.com1.size())));
  // This channel and the next are checked just when the machine has them, so the number of checks
  // depends on the configuration.
  if (config.trace_endpoint) {
    std::string want = expected.TraceWindowText();
    auto found = report.bytes.find("trace-text");
    std::string got = found == report.bytes.end() ? "" : found->second;
    checks.push_back(
        Make("the trace window holds the simulator's text", got == want,
             got == want ? std::to_string(want.size()) + " bytes" : Difference(want, got)));
  }
  if (config.usb_serial_adapters > 0) {
    std::string want = expected.UsbSerialText(), got;
    // The text may be spread over several adapters' entries; they are joined in the order of the
    // container and compared as one text.
    for (const auto &[key, bytes] : report.bytes) {
      if (key.rfind("usb-serial-", 0) == 0) got += bytes;
    }
    checks.push_back(
        Make("the USB serial adapters received the simulator's text", got == want,
             got == want ? std::to_string(want.size()) + " bytes" : Difference(want, got)));
  }
  return checks;
}

// Closes the circle: a machine captured inside the VM is booted in the simulator and has to behave
// like the machine file the VM was made from. Each step needs the one before it, so a failed
// capture or a file that does not load ends the list early.
std::vector<Check> CheckCapture(const VmMachine &machine, const BootOutcome &expected,
                                const LinuxDump &dump, const HarnessReport &report,
                                const std::string &folder, const std::string &extract_error,
                                std::vector<std::string> *not_seen) {
  std::vector<Check> checks;
  std::string status =
      report.facts.count("capture-status") ? report.facts.at("capture-status") : "";
  // Needs both a status of 0x0 and files that could be taken out of the VM. The blank after 0x0
  // keeps longer numbers from matching.
  bool ran = status.rfind("0x0 ", 0) == 0 && extract_error.empty();
  checks.push_back(Make("the capture application ran and wrote its folder", ran,
                        !extract_error.empty() ? extract_error
                        : status.empty()       ? "the harness did not start it"
                                               : "it returned " + status));
  if (!ran) return checks;

  MachineConfig captured;
  try {
    // Loading throws on a bad file; the message becomes the detail of a failed check, so the other
    // results of the run are not lost.
    captured = LoadMachineFile(folder + "/machine.json");
  } catch (const std::exception &error) {
    checks.push_back(Make("the captured machine file loads", false, error.what()));
    return checks;
  }
  checks.push_back(
      Make("the captured machine file loads", true, "machine.json and the record files it names"));

  // What no capture can see is taken as the VM presented it, so that the
  // rest is compared. Named are the settings the machine file itself has;
  // the others the VM could not present as written (said as adjustments).
  MachineConfig unchanged = captured;
  // This call is made for its list of keys; the copy it fills in is not used again. The call in
  // the loop below changes the configuration that is booted.
  std::vector<std::string> from_file = TakeWhatACaptureCannotSee(machine.written, &unchanged);
  std::string keys;
  for (const std::string &key : TakeWhatACaptureCannotSee(machine.config, &captured)) {
    // Keeps a key only if it is in both lists. One that comes from machine.config alone was
    // adjusted for the VM, and is not to be named as a setting of the machine file.
    if (std::find(from_file.begin(), from_file.end(), key) == from_file.end()) continue;
    not_seen->push_back(key);
    keys += (keys.empty() ? "" : ", ") + key;
  }
  // Added to the details below, so that a passing check also says which settings were supplied and
  // not captured.
  std::string with =
      keys.empty() ? "" : " (" + keys + " from the machine file: a capture cannot see it)";
  BootSession replay(captured);
  replay.Run();
  // Compares the two simulated boots; empty text means no difference. The VM's own log comes in
  // with the next check.
  std::string difference = FirstDifference(expected, OutcomeOf(replay));
  checks.push_back(Make(
      "the captured machine boots in the simulator as the machine file does", difference.empty(),
      (difference.empty() ? "the same events, PCR 2 and text on every channel" : difference) +
          with));
  if (machine.tpm != TpmKind::kNone && dump.eventlog_present) {
    std::vector<uint16_t> banks;
    std::string decode_error;
    std::vector<DriverEvent> want = SimulatedDriverEvents(replay, machine.tpm, &banks);
    // No replay is asked for, and the decoding error is not looked at: CheckRun has its own check
    // for a well-formed log.
    std::vector<DriverEvent> got = LoggedDriverEvents(dump, machine.tpm, &decode_error, nullptr);
    Check compared = CompareEvents(want, got, banks);
    // CompareEvents names its check after the simulator's events; here the events are those of the
    // captured machine, so the name is replaced.
    compared.name = "the captured machine's events equal the driver's events in Linux's log";
    compared.detail += with;
    checks.push_back(compared);
  }
  return checks;
}

// Follows Secure Boot through the log Linux read: the images were signed, the firmware measured
// Secure Boot as on, it logged the run's certificate, and the driver's load and PCR 2 fit the
// unsigned image. With native set the firmware dispatched the driver itself, so there must be no
// image load event for it.
std::vector<Check> CheckSecureBoot(const VmRun &run, const LinuxDump &dump,
                                   const std::string &unsigned_driver, bool native) {
  std::vector<Check> checks;
  std::string signed_list;
  for (const std::string &name : run.signed_images)
    signed_list += (signed_list.empty() ? "" : ", ") + name;
  checks.push_back(Make("the disk's images are signed with the run's key, enrolled in db",
                        !run.certificate.empty() && !run.signed_images.empty(),
                        signed_list.empty() ? "nothing signed" : signed_list));
  // The remaining checks all read the log, so the function ends here with one failure.
  if (!dump.eventlog_present) {
    checks.push_back(
        Make("Linux read the event log", false, "no event log to check Secure Boot in"));
    return checks;
  }
  const eventlog::LogView log =
      eventlog::ReadLog(dump.eventlog.data(), dump.eventlog.size(),
                        eventlog::DetectFormat(dump.eventlog.data(), dump.eventlog.size()));
  const eventlog::SecureBootState state = eventlog::Summarize(log).secure_boot;
  // The value is optional. A log without the variable and a log that measured it as 0 both fail,
  // with different details.
  checks.push_back(Make("the firmware measured Secure Boot on", state.secure_boot == 1,
                        !state.secure_boot
                            ? "the log measures no SecureBoot variable"
                            : "SecureBoot " + std::to_string(*state.secure_boot) + " in PCR 7"));

  // The authority the firmware verified an image with: db's entry of the
  // run's certificate (its owner, then the certificate).
  std::string authority;
  // Stops at the first matching event, since one is enough to show which certificate was used.
  for (size_t i = 0; i < log.events.size() && authority.empty(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (event.pcr != 7 || event.type != eventlog::kEvEfiVariableAuthority) continue;
    std::optional<eventlog::VariableData> variable =
        eventlog::ReadVariableData(event.data, event.size);
    // The entry must be exactly the owner and the certificate. The length is tested before the
    // bytes, so that std::equal does not read past the end of the data.
    if (!variable || eventlog::IdentifyVariable(*variable) != eventlog::KnownVariable::kDb ||
        variable->data.size() != secureboot::kSignatureOwnerSize + run.certificate.size() ||
        !std::equal(run.certificate.begin(), run.certificate.end(),
                    variable->data.begin() + secureboot::kSignatureOwnerSize)) {
      continue;
    }
    authority = "event " + std::to_string(log.Number(i)) + ": db's " +
                secureboot::CertificateSubject(run.certificate);
  }
  checks.push_back(
      Make("the firmware logged the run's certificate as the authority", !authority.empty(),
           authority.empty() ? "no EV_EFI_VARIABLE_AUTHORITY event holds it" : authority));

  // The driver's load, by the file its device path ends in.
  const unsigned uintn = log.spec_id.uintn_size == 1 ? 4 : 8;
  // The leading backslash makes the whole file name match: a file whose name merely ends the same
  // way is not taken for the driver.
  const std::string driver_file = "\\FerncliffMeasurement.efi";
  auto is_driver_load = [&](const eventlog::EventRef &event) {
    if (event.pcr != kDriverPcr || event.type != eventlog::kEvEfiBootServicesDriver) return false;
    std::optional<eventlog::ImageLoadEvent> image =
        eventlog::ReadImageLoadEvent(event.data, event.size, uintn);
    std::string path;
    // An event that cannot be decoded, or whose path does not fit or cannot be written as text,
    // does not count as the driver's load. It then shows up as a missing load in the check below.
    if (!image || !image->path_fits ||
        !eventlog::AppendDevicePathText(path, image->device_path.data(), image->device_path.size()))
      return false;
    // The length comes first, because the subtraction in the next line would wrap around for a
    // shorter path.
    return path.size() >= driver_file.size() &&
           path.compare(path.size() - driver_file.size(), driver_file.size(), driver_file) == 0;
  };
  // A signature is not part of a PE/COFF image digest, so the unsigned file gives the value the
  // firmware must measure for the signed one.
  std::ifstream in(unsigned_driver, std::ios::binary);
  const secureboot::Bytes image(std::istreambuf_iterator<char>(in), {});
  std::map<uint16_t, sim::Bytes> unsigned_digest;
  // Computes the digest for an algorithm at its first use and keeps it, as both the load check and
  // the PCR 2 replay ask for it. The returned reference stays valid when others are added, since
  // std::map does not move its elements.
  auto digest_of = [&](uint16_t alg) -> const sim::Bytes & {
    auto found = unsigned_digest.find(alg);
    if (found == unsigned_digest.end())
      found = unsigned_digest.emplace(alg, secureboot::ImageDigest(image, alg)).first;
    return found->second;
  };
  std::vector<size_t> loads;
  for (size_t i = 0; i < log.events.size(); i++) {
    if (is_driver_load(log.events[i])) loads.push_back(i);
  }
  if (native) {
    checks.push_back(Make("natively the driver's load is measured by no image event", loads.empty(),
                          loads.empty() ? "the firmware dispatched it from its volume"
                                        : "event " + std::to_string(log.Number(loads[0])) +
                                              " measures a load of " + driver_file));
  } else {
    std::string why, banks;
    // Exactly one load is expected. None leaves nothing to compare, and with two it would be
    // unclear which one the driver ran from.
    if (loads.size() != 1) {
      why =
          std::to_string(loads.size()) + " EV_EFI_BOOT_SERVICES_DRIVER events name " + driver_file;
    } else {
      for (const eventlog::DigestRef &digest : log.Digests(log.events[loads[0]])) {
        // Digests of algorithms the library does not know are passed over; the banks named in the
        // detail are those that were compared.
        if (!eventlog::FindAlgorithm(digest.alg)) continue;
        const sim::Bytes &want = digest_of(digest.alg);
        // Sizes first: std::equal reads as many bytes from the log's digest as the wanted one has.
        if (want.size() != digest.size || !std::equal(want.begin(), want.end(), digest.digest)) {
          why = "the " + eventlog::BankName(digest.alg) + " digest is " +
                eventlog::HexBytes(digest.digest, digest.size) + ", the unsigned image's " +
                eventlog::HexBytes(want);
          break;
        }
        banks += (banks.empty() ? "" : ", ") + eventlog::BankName(digest.alg);
      }
    }
    checks.push_back(Make("the driver's load is measured with the unsigned image's digest",
                          why.empty(),
                          why.empty() ? "event " + std::to_string(log.Number(loads[0])) +
                                            ", the image's PE/COFF digest in " + banks
                                      : why));
  }

  // PCR 2 as the unsigned image gives it, in every bank Linux read.
  std::vector<std::string> differ;
  std::string compared;
  for (const auto &[bank_name, values] : dump.pcrs) {
    const eventlog::HashAlgorithm *algorithm = eventlog::FindAlgorithm(bank_name);
    auto read = values.find(kDriverPcr);
    if (!algorithm || read == values.end()) continue;
    // PCR 2 starts as zeros of the bank's digest size; each event then replaces it with the hash
    // of the old value followed by the event's digest. The order of events therefore matters.
    sim::Bytes pcr(algorithm->digest_size, 0);
    for (size_t i = 0; i < log.events.size(); i++) {
      const eventlog::EventRef &event = log.events[i];
      // EV_NO_ACTION events are recorded in the log but not extended into a PCR, so counting them
      // would spoil the result.
      if (event.pcr != kDriverPcr || event.type == eventlog::kEvNoAction) continue;
      // The continue keeps the logged digest from being extended as well, which would count the
      // load twice. Natively there is no such event, and the log's own digests are used
      // throughout.
      if (!native && is_driver_load(event)) {
        pcr = eventlog::Extend(algorithm->id, pcr, digest_of(algorithm->id));
        continue;
      }
      for (const eventlog::DigestRef &digest : log.Digests(event)) {
        if (digest.alg == algorithm->id)
          pcr = eventlog::Extend(algorithm->id, pcr,
                                 sim::Bytes(digest.digest, digest.digest + digest.size));
      }
    }
    if (pcr != read->second) {
      differ.push_back(bank_name + ": Linux read " + eventlog::HexBytes(read->second) +
                       ", the unsigned image gives " + eventlog::HexBytes(pcr));
    }
    // Added whether the bank agreed or not: the list says what was compared, and an empty one
    // turns into a failure below.
    compared += (compared.empty() ? "" : ", ") + bank_name;
  }
  if (compared.empty()) differ.push_back("Linux read no PCR 2");
  checks.push_back(Make("PCR 2 is what the unsigned images give", differ.empty(),
                        differ.empty() ? std::string("the log's PCR 2 events replayed") +
                                             (native ? "" : " with the unsigned driver's digest") +
                                             " give what Linux read in " + compared
                                       : differ.front()));
  return checks;
}

// Writes PCRs 0 to 7 of each dumped bank, a heading line with the bank and then a line for each
// PCR. A bank with no such PCRs still gets its heading, and an empty dump gives empty text.
std::string PcrsYaml(const LinuxDump &dump) {
  // Banks in algorithm order, as tpm2_pcrread lists them.
  std::vector<std::pair<uint16_t, std::string>> banks;
  for (const auto &[name, values] : dump.pcrs) {
    const eventlog::HashAlgorithm *algorithm = eventlog::FindAlgorithm(name);
    // The identifier comes first in the pair, so sorting puts sha1 (0x0004) before sha256 (0x000B)
    // and sha384 (0x000C). Unknown banks get 0xFFFF and come last, by name among themselves.
    banks.push_back({algorithm ? algorithm->id : 0xFFFF, name});
  }
  std::sort(banks.begin(), banks.end());
  std::ostringstream yaml;
  for (const auto &[id, name] : banks) {
    yaml << name << ":\n";
    for (const auto &[index, value] : dump.pcrs.at(name)) {
      if (index > 7) continue;
      // The bytes 05 fb of PCR 2 come out as "  2 : 0x05FB".
      yaml << "  " << index << " : 0x" << Upper(eventlog::HexBytes(value)) << "\n";
    }
  }
  return yaml.str();
}

}  // namespace ferncliff::qemu
