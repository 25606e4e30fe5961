#include "tools/ferncliff-verify/Report.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>

#include "eventlog/EventTypes.h"

namespace ferncliff::verify {

namespace {

using eventlog::Bytes;
using json = nlohmann::ordered_json;

constexpr const char *kIndent = "          ";  // a driver record's lines, below its event
constexpr size_t kSpecIdHeaderSize = 32;       // the header record's TCG_PCR_EVENT fields

void Add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string &out, const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) return;
  if ((size_t)length < sizeof(buffer)) {
    out.append(buffer, (size_t)length);
    return;
  }
  std::string big((size_t)length + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  out += big;
}

// Appends to a report without formatting each piece through printf: a
// long log's report is mostly these.
class Writer {
 public:
  // With a file, what has been written goes to it whenever Flush() finds
  // enough of it, so a long log's report is never held whole.
  explicit Writer(std::string &out, std::FILE *file = nullptr) : out_(out), file_(file) {}
  void Flush(bool all = false) {
    if (file_ == nullptr || (!all && out_.size() < kFlushSize)) return;
    if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
      throw std::runtime_error("the report cannot be written");
    }
    out_.clear();
  }
  Writer &operator<<(std::string_view text) {
    out_.append(text);
    return *this;
  }
  Writer &operator<<(char c) {
    out_.push_back(c);
    return *this;
  }
  // Right-aligned in `width` columns.
  Writer &Num(uint64_t value, size_t width = 0) {
    char text[24];
    const size_t length = (size_t)(std::to_chars(text, text + sizeof(text), value).ptr - text);
    if (length < width) out_.append(width - length, ' ');
    out_.append(text, length);
    return *this;
  }
  // Left-aligned in `width` columns.
  Writer &Left(std::string_view text, size_t width) {
    out_.append(text);
    if (text.size() < width) out_.append(width - text.size(), ' ');
    return *this;
  }
  Writer &Hex(const uint8_t *data, size_t size) {
    eventlog::AppendHex(out_, data, size);
    return *this;
  }
  Writer &Field(const eventlog::PmemRecord &record, const eventlog::PmemField &field) {
    out_ += field.name;
    out_.push_back(' ');
    eventlog::AppendFieldText(out_, record, field);
    return *this;
  }

 private:
  static constexpr size_t kFlushSize = 64 * 1024;
  std::string &out_;
  std::FILE *file_;
};

const char *FormatName(eventlog::LogFormat format) {
  return format == eventlog::LogFormat::kCryptoAgile ? "crypto-agile" : "sha1";
}

bool Has(const std::vector<uint16_t> &banks, uint16_t alg) {
  return std::find(banks.begin(), banks.end(), alg) != banks.end();
}

// The lines of a driver record below its event: the slot and the digest
// check, the fields the driver writes alike for every module, the
// module's identity, and anything that is not as the driver writes it.
void AddRecord(Writer &w, const DriverEvent &driver, std::span<const eventlog::DigestRef> digests) {
  const eventlog::PmemRecord &r = driver.record;
  w << kIndent << "socket " << std::to_string(r.socket()) << ", channel "
    << std::to_string(r.channel()) << ", DIMM " << std::to_string(r.dimm())
    << ": the measurement hashes to the event's digest:";
  for (const eventlog::DigestRef &digest : digests) {
    w << ' ' << eventlog::BankName(digest.alg) << ' '
      << (Has(driver.unchecked, digest.alg)    ? "not checked"
          : Has(driver.mismatched, digest.alg) ? "NO"
                                               : "yes");
    if (&digest != &digests.back()) w << ',';
  }
  if (!r.HasMeasurement()) w << " (the record ends before its measurement)";
  w << '\n';
  bool header = true, first = true;
  w << kIndent;
  for (const eventlog::PmemField &field : eventlog::PmemFields()) {
    if (field.kind == eventlog::FieldKind::kUnassigned ||
        field.kind == eventlog::FieldKind::kBytes || field.offset >= 224) {
      continue;
    }
    if (header && field.kind == eventlog::FieldKind::kIdentity) {
      header = false;
      first = true;
      w << '\n' << kIndent;
    }
    if (!first) w << ", ";
    first = false;
    w.Field(r, field);
  }
  w << '\n';
  for (const std::string &problem : driver.problems) {
    w << kIndent << "problem: " << problem << '\n';
  }
}

void AddEventLine(Writer &w, size_t number, const eventlog::EventRef &event,
                  std::span<const eventlog::DigestRef> digests) {
  w.Num(number, 6).Num(event.offset, 10).Num(event.pcr, 5) << "  ";
  if (const char *name = eventlog::EventTypeName(event.type)) {
    w.Left(name, 32);
  } else {
    w.Left(eventlog::EventTypeText(event.type), 32);
  }
  w.Num(event.size, 7) << ' ';
  for (const eventlog::DigestRef &digest : digests) {
    w << ' ' << eventlog::BankName(digest.alg) << ':';
    w.Hex(digest.digest, digest.size);
  }
  w << '\n';
}

// The record's fields; `check` is the digest check by bank, or null.
json RecordJson(const eventlog::PmemRecord &r, const std::vector<std::string> &problems,
                const json &check) {
  json record = json::object();
  uint8_t data[eventlog::kPmemMeasurementSize];
  for (const eventlog::PmemField &field : eventlog::PmemFields()) {
    r.Copy(field, data);
    switch (field.kind) {
      case eventlog::FieldKind::kNumber:
      case eventlog::FieldKind::kHexNumber:
        record[field.key] = r.Number(field);
        break;
      case eventlog::FieldKind::kSignature:
        record[field.key] =
            std::string((const char *)data, strnlen((const char *)data, field.width));
        break;
      case eventlog::FieldKind::kGuid:
        record[field.key] = eventlog::FieldText(r, field);
        break;
      case eventlog::FieldKind::kIdentity: {
        record[field.key] = eventlog::HexBytes(data, field.width);
        std::optional<std::string> text = eventlog::IdentityText(data, field.width);
        record[std::string(field.key) + "_text"] = text ? json(*text) : json(nullptr);
        break;
      }
      case eventlog::FieldKind::kBytes:
      case eventlog::FieldKind::kUnassigned:
        record[field.key] = eventlog::HexBytes(data, field.width);
        break;
    }
  }
  record["size"] = r.size;
  record["problems"] = problems;
  if (!check.is_null()) record["digest_check"] = check;
  return record;
}

json DigestCheckJson(const DriverEvent &driver, std::span<const eventlog::DigestRef> digests) {
  json check = json::object();
  for (const eventlog::DigestRef &digest : digests) {
    check[eventlog::BankName(digest.alg)] = Has(driver.unchecked, digest.alg)    ? "not checked"
                                            : Has(driver.mismatched, digest.alg) ? "mismatch"
                                                                                 : "match";
  }
  return check;
}

json DigestsJson(std::span<const eventlog::DigestRef> digests) {
  json object = json::object();
  for (const eventlog::DigestRef &digest : digests) {
    object[eventlog::BankName(digest.alg)] = eventlog::HexBytes(digest.digest, digest.size);
  }
  return object;
}

json DigestsJson(const std::vector<eventlog::DigestValue> &digests) {
  json object = json::object();
  for (const eventlog::DigestValue &value : digests) {
    object[eventlog::BankName(value.alg)] = eventlog::HexBytes(value.digest);
  }
  return object;
}

json TypeNameJson(uint32_t type) {
  const char *name = eventlog::EventTypeName(type);
  return name ? json(name) : json(nullptr);
}

}  // namespace

namespace {

void Report(const Verification &v, std::string &out, std::FILE *file) {
  Writer w(out, file);
  const eventlog::LogView &log = v.log;
  const bool crypto_agile = log.format == eventlog::LogFormat::kCryptoAgile;
  Add(out, "Log: %s, %zu bytes: %s (%s)\n", v.source.c_str(), v.input.size(),
      crypto_agile ? "TCG PC Client crypto-agile log" : "TCG 1.2 SHA-1 log",
      v.format_forced ? "as --format asks" : "told from its first event");
  if (crypto_agile && log.header_size > 0) {
    const eventlog::SpecIdEvent &s = log.spec_id;
    Add(out,
        "Header event: Spec ID Event03, platform class %u, specification %u.%u errata %u, "
        "UINTN %s, vendor information %zu bytes\n",
        s.platform_class, s.spec_version_major, s.spec_version_minor, s.spec_errata,
        s.uintn_size == 1 ? "32 bits" : "64 bits", s.vendor_info.size());
    out += "Banks:";
    for (const eventlog::AlgorithmSize &entry : s.algorithms) {
      Add(out, " %s (%u-byte digests)%s", eventlog::BankName(entry.id).c_str(), entry.digest_size,
          &entry == &s.algorithms.back() ? "" : ",");
    }
    out += "\n";
  }

  out += "\n event    offset  PCR  type                               size  digests\n";
  if (crypto_agile && log.header_size > 0) {
    Add(out, "%6u %9u %4u  %-32s %6zu  (header event)\n", 0u, 0u, 0u, "EV_NO_ACTION",
        log.header_size - kSpecIdHeaderSize);
  }
  size_t next_driver = 0;
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    const std::span<const eventlog::DigestRef> digests = log.Digests(event);
    AddEventLine(w, log.Number(i), event, digests);
    if (next_driver < v.driver_events.size() && v.driver_events[next_driver].index == i) {
      AddRecord(w, v.driver_events[next_driver++], digests);
    }
    w.Flush();
  }
  if (log.fault) Add(out, "Malformed: %s\n", log.fault->Text().c_str());

  out += log.fault ? "\nReplayed PCRs (those the events before the fault set):\n"
                   : "\nReplayed PCRs (those the log sets):\n";
  if (v.extended.none()) out += "  (none)\n";
  for (const auto &[id, bank] : v.pcrs) {
    if (v.extended.none()) break;
    Add(out, "  %s:\n", eventlog::BankName(id).c_str());
    for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
      if (!v.extended.test(index)) continue;
      Add(out, "    %-2u: 0x", index);
      w.Hex(bank[index].data(), bank[index].size()) << '\n';
    }
  }

  out += "\n";
  Add(out, "Driver events: %zu\n", v.driver_events.size());
  if (v.reference_events) {
    Add(out, "Machine: %zu driver events expected through %s\n", *v.reference_events,
        crypto_agile ? "TCG2" : "TCG 1.2");
  }
  if (v.pcrs_compared > 0) Add(out, "PCR values: %zu compared\n", v.pcrs_compared);
  if (!v.notes.empty()) {
    out += "Notes:\n";
    for (const std::string &note : v.notes) Add(out, "  %s\n", note.c_str());
  }
  if (v.findings.empty()) {
    out += "Findings: none\n";
  } else {
    Add(out, "Findings (%zu):\n", v.findings.size());
    for (const Finding &finding : v.findings) {
      Add(out, "  %s\n", finding.Text().c_str());
      w.Flush();
    }
  }
  switch (v.ExitStatus()) {
    case kExitMalformed:
      Add(out, "Result: malformed log (%zu complete event%s read before the fault)\n",
          log.events.size(), log.events.size() == 1 ? "" : "s");
      break;
    case kExitFindings:
      Add(out, "Result: %zu finding%s\n", v.findings.size(), v.findings.size() == 1 ? "" : "s");
      break;
    default:
      out += "Result: the log is well formed and everything checked agrees\n";
      break;
  }
  w.Flush(true);
}

}  // namespace

std::string TextReport(const Verification &v) {
  std::string out;
  Report(v, out, nullptr);
  return out;
}

void WriteTextReport(const Verification &v, std::FILE *file) {
  std::string buffer;
  buffer.reserve(96 * 1024);
  Report(v, buffer, file);
  if (std::fflush(file) != 0) throw std::runtime_error("the report cannot be written");
}

json JsonReport(const Verification &v) {
  const eventlog::LogView &log = v.log;
  json report;
  report["log"] = v.source;
  report["size"] = v.input.size();
  report["format"] = FormatName(log.format);
  if (log.format == eventlog::LogFormat::kCryptoAgile && log.header_size > 0) {
    json algorithms = json::array();
    for (const eventlog::AlgorithmSize &entry : log.spec_id.algorithms) {
      algorithms.push_back({{"bank", eventlog::BankName(entry.id)},
                            {"id", entry.id},
                            {"digest_size", entry.digest_size}});
    }
    report["spec_id"] = {{"platform_class", log.spec_id.platform_class},
                         {"spec_version_major", log.spec_id.spec_version_major},
                         {"spec_version_minor", log.spec_id.spec_version_minor},
                         {"spec_errata", log.spec_id.spec_errata},
                         {"uintn_size", log.spec_id.uintn_size},
                         {"algorithms", algorithms},
                         {"vendor_info", eventlog::HexBytes(log.spec_id.vendor_info)}};
  } else {
    report["spec_id"] = nullptr;
  }
  json events = json::array();
  size_t next_driver = 0;
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    const std::span<const eventlog::DigestRef> digests = log.Digests(event);
    json entry = {{"number", log.Number(i)},
                  {"offset", event.offset},
                  {"pcr", event.pcr},
                  {"type", event.type},
                  {"type_name", TypeNameJson(event.type)},
                  {"size", event.size},
                  {"digests", DigestsJson(digests)},
                  {"data", eventlog::HexBytes(event.data, event.size)}};
    if (next_driver < v.driver_events.size() && v.driver_events[next_driver].index == i) {
      const DriverEvent &driver = v.driver_events[next_driver++];
      entry["record"] =
          RecordJson(driver.record, driver.problems, DigestCheckJson(driver, digests));
    }
    events.push_back(std::move(entry));
  }
  report["events"] = std::move(events);
  report["error"] = log.fault ? json{{"offset", log.fault->offset},
                                     {"event", log.fault->event},
                                     {"message", log.fault->what}}
                              : json(nullptr);
  report["padding"] = log.padding;
  json pcrs = json::object();
  for (const auto &[id, bank] : v.pcrs) {
    json values = json::object();
    for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
      values[std::to_string(index)] = eventlog::HexBytes(bank[index]);
    }
    pcrs[eventlog::BankName(id)] = values;
  }
  report["pcrs"] = pcrs;
  json extended = json::array();
  for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
    if (v.extended.test(index)) extended.push_back(index);
  }
  report["pcrs_set"] = extended;
  report["driver_events"] = v.driver_events.size();
  json findings = json::array();
  for (const Finding &finding : v.findings) {
    findings.push_back({{"kind", FindingKindName(finding.kind)},
                        {"event", finding.event ? json(*finding.event) : json(nullptr)},
                        {"message", finding.what}});
  }
  report["findings"] = findings;
  report["notes"] = v.notes;
  const int status = v.ExitStatus();
  report["status"] = status;
  report["result"] = status == kExitMalformed  ? "malformed"
                     : status == kExitFindings ? "findings"
                                               : "agree";
  return report;
}

json ReferenceJson(const Reference &reference) {
  json events = json::array();
  for (const ReferenceEvent &event : reference.events) {
    const eventlog::PmemRecord record{event.data.data(), event.data.size()};
    events.push_back(
        {{"protocol", event.protocol},
         {"socket", record.socket()},
         {"channel", record.channel()},
         {"dimm", record.dimm()},
         {"pcr", event.pcr},
         {"type", event.type},
         {"type_name", TypeNameJson(event.type)},
         {"size", event.data.size()},
         {"digests", DigestsJson(event.digests)},
         {"data", eventlog::HexBytes(event.data)},
         {"record", RecordJson(record, eventlog::PmemRecordProblems(record, event.pcr), nullptr)}});
  }
  json banks = json::array();
  for (uint16_t id : reference.tcg2_banks) banks.push_back(eventlog::BankName(id));
  json out = {{"machine", reference.machine},
              {"description", reference.description},
              {"armed", reference.armed}};
  if (!reference.armed) out["not_armed_reason"] = reference.not_armed_reason;
  out["tcg2"] = {{"present", reference.tcg2_present}, {"banks", banks}};
  out["tcg12"] = {{"present", reference.tcg12_present}};
  out["events"] = events;
  return out;
}

std::string JsonText(const json &value) {
  // Invalid UTF-8 in a foreign record (a signature's bytes, say) is shown
  // replaced rather than refused.
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void WriteOutput(const std::string &path, const std::string &text) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) throw std::runtime_error("standard output: write failed");
    return;
  }
  std::filesystem::path target(path);
  std::filesystem::path temporary = target;
  temporary += ".tmp-" + std::to_string(getpid());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(text.data(), (std::streamsize)text.size());
    file.flush();
    if (!file) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error(path + ": cannot be written");
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw std::runtime_error(path + ": " + error.message());
  }
}

}  // namespace ferncliff::verify
