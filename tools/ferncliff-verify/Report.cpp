#include "tools/ferncliff-verify/Report.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "eventlog/EventData.h"
#include "eventlog/EventTypes.h"
#include "eventlog/Text.h"
#include "tools/ferncliff-verify/DecodedJson.h"
#include "tools/ferncliff-verify/DriverJson.h"
#include "tools/ferncliff-verify/JsonWriter.h"
#include "tools/ferncliff-verify/Workers.h"

namespace ferncliff::verify {

namespace {

using eventlog::Bytes;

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
  // Adds text made elsewhere: with a file, written straight to it after
  // what is waiting, rather than copied.
  void Take(const std::string &text) {
    if (file_ == nullptr) {
      out_ += text;
      return;
    }
    Flush(true);
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      throw std::runtime_error("the report cannot be written");
    }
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
  // What has been written and not yet flushed, for a writer of its own.
  std::string &out() { return out_; }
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

// What the lines of one event after another repeat, made once: bank and
// type names, and the line of the fields the driver writes alike for every
// module (a record like the one before gets the same line).
class LineCache {
 public:
  std::string_view Bank(uint16_t alg) {
    auto [name, added] = banks_.try_emplace(alg);
    if (added) name->second = eventlog::BankName(alg);
    return name->second;
  }
  std::string_view Type(uint32_t type) {
    if (type != type_ || type_name_.empty()) {
      type_ = type;
      type_name_ = eventlog::EventTypeText(type);
    }
    return type_name_;
  }
  // The line of the fields before the identity fields (the first 60 bytes).
  std::string_view Constant(const eventlog::PmemRecord &r) {
    uint8_t head[kConstantBytes];
    for (size_t i = 0; i < kConstantBytes; i++) head[i] = r.Byte(i);
    if (constant_.empty() || std::memcmp(head, head_, kConstantBytes) != 0) {
      std::memcpy(head_, head, kConstantBytes);
      constant_.clear();
      for (const eventlog::PmemField &field : eventlog::PmemFields()) {
        if (field.offset >= kConstantBytes) break;
        if (field.kind == eventlog::FieldKind::kUnassigned) continue;
        if (!constant_.empty()) constant_ += ", ";
        constant_ += field.name;
        constant_.push_back(' ');
        eventlog::AppendFieldText(constant_, r, field);
      }
    }
    return constant_;
  }

 private:
  static constexpr size_t kConstantBytes = 60;
  std::unordered_map<uint16_t, std::string> banks_;  // a crafted header lists thousands
  uint32_t type_ = 0;
  std::string type_name_;
  uint8_t head_[kConstantBytes] = {};
  std::string constant_;
};

// The lines of a driver record below its event: the slot and the digest
// check, the fields the driver writes alike for every module, the
// module's identity, and anything that is not as the driver writes it.
void AddRecord(Writer &w, LineCache &cache, const DriverEvent &driver,
               std::span<const eventlog::DigestRef> digests, std::span<const DigestCheck> checks) {
  const eventlog::PmemRecord &r = driver.record;
  w << kIndent << "socket ";
  w.Num(r.socket()) << ", channel ";
  w.Num(r.channel()) << ", DIMM ";
  w.Num(r.dimm()) << ": the measurement hashes to the event's digest:";
  for (size_t i = 0; i < digests.size(); i++) {
    const DigestCheck check = checks[i];
    w << ' ' << cache.Bank(digests[i].alg) << ' '
      << (check == DigestCheck::kNotChecked ? "not checked"
          : check == DigestCheck::kMismatch ? "NO"
                                            : "yes");
    if (i + 1 < digests.size()) w << ',';
  }
  if (!r.HasMeasurement()) w << " (the record ends before its measurement)";
  w << '\n' << kIndent << cache.Constant(r) << '\n' << kIndent;
  bool first = true;
  for (const eventlog::PmemField &field : eventlog::PmemFields()) {
    if (field.kind != eventlog::FieldKind::kIdentity) continue;
    if (!first) w << ", ";
    first = false;
    w.Field(r, field);
  }
  w << '\n';
  for (const std::string &problem : driver.problems) {
    w << kIndent << "problem: " << problem << '\n';
  }
}

const char *BankResult(const eventlog::BankDataCheck &bank, const char *mismatch) {
  return !bank.computed ? "not checked" : bank.matched ? "match" : mismatch;
}

// The line of an event's data check below it: each bank's digest, and the
// form it is the hash of where that is not the whole event data.
void AddDataCheck(Writer &w, LineCache &cache, const eventlog::DataCheck &check) {
  w << kIndent;
  if (check.outcome == eventlog::DataCheckOutcome::kNotCheckable) {
    w << "the data is not checked against the digest: " << check.reason << '\n';
    return;
  }
  w << "the data hashes to the event's digest:";
  for (size_t i = 0; i < check.banks.size(); i++) {
    const eventlog::BankDataCheck &bank = check.banks[i];
    w << ' ' << cache.Bank(bank.alg) << ' '
      << (!bank.computed ? "not checked"
          : bank.matched ? "yes"
                         : "NO");
    if (bank.matched && bank.form != eventlog::DataForm::kEventData) {
      w << " (" << eventlog::DataFormText(check, bank) << ')';
    }
    if (i + 1 < check.banks.size()) w << ',';
  }
  if (check.not_computed > 0) {
    w << (check.banks.empty() ? " " : ", ") << "not checked in ";
    w.Num(check.not_computed) << (check.not_computed == 1 ? " bank" : " banks")
                              << " not computed here";
  }
  w << '\n';
}

void DataCheckJson(JsonWriter &j, const eventlog::DataCheck &check,
                   std::span<const eventlog::DigestRef> digests) {
  j.Key("data_check").BeginObject();
  j.Key("result").String(check.outcome == eventlog::DataCheckOutcome::kMatch      ? "match"
                         : check.outcome == eventlog::DataCheckOutcome::kMismatch ? "mismatch"
                                                                                  : "not checked");
  j.Key("reason");
  if (check.reason != nullptr) {
    j.String(check.reason);
  } else {
    j.Null();
  }
  j.Key("banks").BeginObject();
  for (size_t i = 0; i < check.banks.size() && i < digests.size(); i++) {
    const eventlog::BankDataCheck &bank = check.banks[i];
    j.Key(eventlog::BankName(bank.alg)).BeginObject();
    j.Key("result").String(BankResult(bank, "mismatch"));
    j.Key("form");
    if (bank.matched) {
      j.String(eventlog::DataFormText(check, bank));
    } else {
      j.Null();
    }
    j.EndObject();
  }
  j.EndObject();
  j.Key("banks_not_computed").Number(check.not_computed);
  j.EndObject();
}

// The bytes of a UINTN in the log's records.
unsigned UintnSize(const eventlog::LogView &log) {
  return log.format == eventlog::LogFormat::kCryptoAgile && log.spec_id.uintn_size == 1 ? 4 : 8;
}

// Where the driver records and the data checks of events from `begin` on
// are, so that a run of events finds each in step.
template <typename Item>
typename std::vector<Item>::const_iterator FirstFrom(const std::vector<Item> &items, size_t begin) {
  return std::lower_bound(items.begin(), items.end(), begin,
                          [](const Item &item, size_t index) { return item.index < index; });
}

void AddEventLine(Writer &w, LineCache &cache, size_t number, const eventlog::EventRef &event,
                  std::span<const eventlog::DigestRef> digests) {
  // A space between the columns whatever the numbers' widths (a crafted
  // log's, or a million events'); a record for no PCR shows "none".
  w.Num(number, 6) << ' ';
  w.Num(event.offset, 9) << ' ';
  if (event.pcr == eventlog::kNoPcr) {
    w << "none";
  } else {
    w.Num(event.pcr, 4);
  }
  w << "  ";
  w.Left(cache.Type(event.type), 32);
  w.Num(event.size, 7) << ' ';
  for (const eventlog::DigestRef &digest : digests) {
    w << ' ' << cache.Bank(digest.alg) << ':';
    w.Hex(digest.digest, digest.size);
  }
  w << '\n';
}

// The record's fields, as numbers, text and hexadecimal.
void RecordJson(JsonWriter &j, const eventlog::PmemRecord &r,
                const std::vector<std::string> &problems) {
  uint8_t data[eventlog::kPmemMeasurementSize];
  for (const eventlog::PmemField &field : eventlog::PmemFields()) {
    r.Copy(field, data);
    j.OwnKey(field.key);
    switch (field.kind) {
      case eventlog::FieldKind::kNumber:
      case eventlog::FieldKind::kHexNumber:
        j.Number(r.Number(field));
        break;
      case eventlog::FieldKind::kSignature:
        j.String(std::string_view((const char *)data, strnlen((const char *)data, field.width)));
        break;
      case eventlog::FieldKind::kGuid:
        j.String(eventlog::FieldText(r, field));
        break;
      case eventlog::FieldKind::kIdentity: {
        j.Hex(data, field.width);
        std::optional<std::string> text = eventlog::IdentityText(data, field.width);
        j.OwnKey(field.key, "_text");
        if (text) {
          j.String(*text);
        } else {
          j.Null();
        }
        break;
      }
      case eventlog::FieldKind::kBytes:
      case eventlog::FieldKind::kUnassigned:
        j.Hex(data, field.width);
        break;
    }
  }
  j.Key("size").Number(r.size);
  j.Key("problems").BeginArray();
  for (const std::string &problem : problems) j.String(problem);
  j.EndArray();
}

void TypeNameJson(JsonWriter &j, uint32_t type) {
  if (const char *name = eventlog::EventTypeName(type)) {
    j.String(name);
  } else {
    j.Null();
  }
}

// A slot of the driver's walk and the records the log has of it.
struct DimmRecords {
  uint8_t socket = 0, channel = 0, dimm = 0;
  size_t records = 0;
};

// The slots the driver's records name, in the walk's order (socket,
// channel, DIMM); `elsewhere` gets the records of slots it does not visit.
std::vector<DimmRecords> DriverDimms(const Verification &v, size_t *elsewhere) {
  constexpr unsigned kSockets = 4, kChannels = 8, kDimms = 2;  // the driver's walk
  size_t counts[kSockets][kChannels][kDimms] = {};
  *elsewhere = 0;
  for (const DriverEvent &driver : v.driver_events) {
    const eventlog::PmemRecord &r = driver.record;
    if (r.socket() < kSockets && r.channel() < kChannels && r.dimm() < kDimms) {
      counts[r.socket()][r.channel()][r.dimm()]++;
    } else {
      ++*elsewhere;
    }
  }
  std::vector<DimmRecords> slots;
  for (uint8_t s = 0; s < kSockets; s++) {
    for (uint8_t c = 0; c < kChannels; c++) {
      for (uint8_t d = 0; d < kDimms; d++) {
        if (counts[s][c][d] > 0) slots.push_back({s, c, d, counts[s][c][d]});
      }
    }
  }
  return slots;
}

void OptionalNumber(JsonWriter &j, const char *key, const std::optional<uint64_t> &value) {
  j.Key(key);
  if (value) {
    j.Number(*value);
  } else {
    j.Null();
  }
}

void OptionalBool(JsonWriter &j, const char *key, const std::optional<bool> &value) {
  j.Key(key);
  if (value) {
    j.Bool(*value);
  } else {
    j.Null();
  }
}

template <typename T>
std::optional<uint64_t> Widened(const std::optional<T> &value) {
  return value ? std::optional<uint64_t>(*value) : std::nullopt;
}

// What a claim about the events of several PCRs rests on: the weakest of
// theirs.
Backing BackingOfAll(const Verification &v, std::initializer_list<unsigned> pcrs) {
  Backing weakest = Backing::kQuote;
  for (unsigned pcr : pcrs) {
    const Backing backing = BackingOf(v, pcr);
    if (backing == Backing::kNone) return backing;
    if (backing == Backing::kPcrValues) weakest = backing;
  }
  return weakest;
}

// "[PCR 7: attested by the quote]".
std::string BackingText(const Verification &v, Backing backing, const std::string &pcrs) {
  const bool quoted = v.attestation && !v.attestation->quotes.empty();
  switch (backing) {
    case Backing::kQuote:
      return "[" + pcrs + ": attested by the quote]";
    case Backing::kPcrValues:
      return "[" + pcrs + ": matched to the PCR values given, not attested]";
    case Backing::kNone:
      break;
  }
  if (quoted) return "[" + pcrs + ": not attested, no sound quote covers it]";
  if (v.pcrs_compared) return "[" + pcrs + ": not attested, not matched to the PCR values]";
  return "[" + pcrs + ": not attested, no quote or PCR values]";
}

void AttestedJson(JsonWriter &j, const Verification &v) {
  j.Key("attested");
  if (!v.attestation) {
    j.Null();
    return;
  }
  const Attestation &a = *v.attestation;
  j.BeginObject();
  j.Key("summary");
  if (a.quotes.empty()) {
    j.Null();
  } else {
    j.String(a.Head());
  }
  j.Key("quotes").BeginArray();
  for (const QuoteOutcome &quote : a.quotes) {
    j.BeginObject();
    j.Key("message").String(quote.message_file);
    j.Key("ak").String(quote.ak);
    j.Key("ak_key").String(quote.ak_key);
    j.Key("scheme").String(quote.scheme);
    j.Key("attestation_key").Bool(quote.key);
    j.Key("signature").Bool(quote.signature);
    j.Key("form").Bool(quote.form);
    j.Key("nonce").Bool(quote.nonce);
    j.Key("pcr_digest").Bool(quote.digest);
    j.Key("sound").Bool(quote.Sound());
    j.Key("selection").BeginObject();
    for (const attest::PcrSelection &selection : quote.selections) {
      j.Key(eventlog::BankName(selection.hash)).BeginArray();
      for (unsigned pcr = 0; pcr < selection.pcrs.size(); pcr++) {
        if (selection.pcrs.test(pcr)) j.Number(pcr);
      }
      j.EndArray();
    }
    j.EndObject();
    j.EndObject();
  }
  j.EndArray();
  j.Key("pcrs").BeginObject();
  for (const auto &[bank, pcrs] : a.attested) {
    j.Key(eventlog::BankName(bank)).BeginArray();
    for (unsigned pcr = 0; pcr < pcrs.size(); pcr++) {
      if (pcrs.test(pcr)) j.Number(pcr);
    }
    j.EndArray();
  }
  j.EndObject();
  j.Key("pcr_values");
  if (a.pcr_values.empty()) {
    j.Null();
  } else {
    j.String(a.pcr_values);
  }
  j.Key("ek_certificate");
  if (!a.ek) {
    j.Null();
  } else {
    j.BeginObject();
    j.Key("file").String(a.ek_file);
    j.Key("subject").String(a.ek->subject);
    j.Key("issuer").String(a.ek->issuer);
    j.Key("verified").Bool(a.ek->verified);
    j.Key("anchor").String(a.ek->anchor);
    j.Key("problem").String(a.ek->problem);
    j.EndObject();
  }
  j.EndObject();
}

// The boot as a whole: Secure Boot, the boot applications, separators and
// the driver's DIMMs.
void SummaryJson(JsonWriter &j, const Verification &v) {
  const eventlog::BootSummary &summary = v.summary;
  const eventlog::SecureBootState &sb = summary.secure_boot;
  j.Key("summary").BeginObject();
  j.Key("secure_boot").BeginObject();
  // Measured with no data, the variable is absent: Secure Boot is off.
  OptionalBool(j, "enabled",
               sb.secure_boot        ? std::optional<bool>(*sb.secure_boot == 1)
               : sb.secure_boot_size ? std::optional<bool>(false)
                                     : std::nullopt);
  OptionalNumber(j, "secure_boot_size", Widened(sb.secure_boot_size));
  OptionalNumber(j, "secure_boot", Widened(sb.secure_boot));
  OptionalNumber(j, "setup_mode", Widened(sb.setup_mode));
  OptionalNumber(j, "audit_mode", Widened(sb.audit_mode));
  OptionalNumber(j, "deployed_mode", Widened(sb.deployed_mode));
  OptionalBool(j, "pk_present", sb.pk_present);
  OptionalNumber(j, "kek_entries", Widened(sb.kek_entries));
  OptionalNumber(j, "db_entries", Widened(sb.db_entries));
  OptionalNumber(j, "dbx_entries", Widened(sb.dbx_entries));
  j.Key("malformed_database").Bool(sb.malformed_database);
  OptionalNumber(j, "event",
                 summary.secure_boot_event
                     ? std::optional<uint64_t>(v.log.Number(*summary.secure_boot_event))
                     : std::nullopt);
  j.Key("backed_by").String(BackingName(BackingOf(v, 7)));
  j.EndObject();
  const char *pcr4 = BackingName(BackingOf(v, 4));
  j.Key("boot_applications").BeginArray();
  for (const eventlog::BootApplication &application : summary.boot_applications) {
    j.BeginObject();
    j.Key("event").Number(v.log.Number(application.index));
    j.Key("pcr").Number(application.pcr);
    j.Key("device_path").String(application.device_path);
    j.Key("backed_by").String(pcr4);
    j.EndObject();
  }
  j.EndArray();
  j.Key("boot_application_count").Number(summary.boot_application_count);
  j.Key("boot_applications_backed_by").String(pcr4);
  j.Key("boot_applications_elsewhere").Number(summary.boot_applications_elsewhere);
  j.Key("separators").BeginArray();
  for (unsigned count : summary.separators) j.Number(count);
  j.EndArray();
  j.Key("separators_backed_by").BeginArray();
  for (unsigned pcr = 0; pcr < summary.separators.size(); pcr++) {
    j.String(BackingName(BackingOf(v, pcr)));
  }
  j.EndArray();
  j.Key("error_separators").BeginArray();
  for (const eventlog::Separator &separator : summary.error_separators) {
    j.BeginObject();
    j.Key("event").Number(v.log.Number(separator.index));
    j.Key("pcr").Number(separator.pcr);
    j.Key("value").Number(separator.value);
    j.Key("backed_by").String(BackingName(BackingOf(v, separator.pcr)));
    j.EndObject();
  }
  j.EndArray();
  j.Key("error_separator_count").Number(summary.error_separator_count);
  j.Key("driver_dimms_backed_by").String(BackingName(BackingOf(v, 2)));
  size_t elsewhere = 0;
  j.Key("driver_dimms").BeginArray();
  for (const DimmRecords &slot : DriverDimms(v, &elsewhere)) {
    j.BeginObject();
    j.Key("socket").Number(slot.socket);
    j.Key("channel").Number(slot.channel);
    j.Key("dimm").Number(slot.dimm);
    j.Key("records").Number(slot.records);
    j.EndObject();
  }
  j.EndArray();
  j.Key("driver_records_elsewhere").Number(elsewhere);
  j.EndObject();
}

// "SetupMode 0" or "SetupMode not measured".
void AddFlag(std::string &out, const char *name, const std::optional<uint8_t> &value) {
  out += name;
  if (value) {
    Add(out, " %u", *value);
  } else {
    out += " not measured";
  }
}

void AddEntries(std::string &out, const char *name, const std::optional<size_t> &entries) {
  if (entries) {
    Add(out, "%s %zu entr%s", name, *entries, *entries == 1 ? "y" : "ies");
  } else {
    Add(out, "%s not measured", name);
  }
}

// The summary at the top of the text report.
void AddSummary(std::string &out, const Verification &v) {
  const eventlog::BootSummary &summary = v.summary;
  const eventlog::SecureBootState &sb = summary.secure_boot;
  out += "\nSummary:\n  Secure Boot: ";
  if (!sb.secure_boot_size && !sb.setup_mode && !sb.audit_mode && !sb.deployed_mode) {
    out += summary.secure_boot_conflict_count > 0
               ? "not measured in an event the log binds (SecureBoot events there are: see the "
                 "findings)"
               : "not measured";
  } else {
    out += !sb.secure_boot_size        ? "not measured ("
           : *sb.secure_boot_size == 0 ? "disabled, the variable absent (SecureBoot measured "
                                         "with no data; "
           : !sb.secure_boot
               ? "unknown (SecureBoot of " + std::to_string(*sb.secure_boot_size) + " bytes; "
           : *sb.secure_boot == 1 ? "enabled ("
           : *sb.secure_boot == 0 ? "disabled ("
                                  : "unknown (";
    if (sb.secure_boot || !sb.secure_boot_size) {
      AddFlag(out, "SecureBoot", sb.secure_boot);
      out += ", ";
    }
    AddFlag(out, "SetupMode", sb.setup_mode);
    out += ", ";
    AddFlag(out, "AuditMode", sb.audit_mode);
    out += ", ";
    AddFlag(out, "DeployedMode", sb.deployed_mode);
    out += ")";
  }
  const std::string pcr7 = " " + BackingText(v, BackingOf(v, 7), "PCR 7");
  out += pcr7;
  out += "\n  Secure Boot keys: ";
  if (!sb.pk_present && !sb.kek_entries && !sb.db_entries && !sb.dbx_entries) {
    out += "not measured";
  } else {
    out += "PK ";
    out += !sb.pk_present ? "not measured" : *sb.pk_present ? "present" : "empty";
    out += ", ";
    AddEntries(out, "KEK", sb.kek_entries);
    out += ", ";
    AddEntries(out, "db", sb.db_entries);
    out += ", ";
    AddEntries(out, "dbx", sb.dbx_entries);
    if (sb.malformed_database) out += " (a database is not well formed: counted up to the fault)";
  }
  out += pcr7;
  Add(out, "\n  Boot applications: %zu %s\n", summary.boot_application_count,
      BackingText(v, BackingOf(v, 4), "PCR 4").c_str());
  for (const eventlog::BootApplication &application : summary.boot_applications) {
    Add(out, "    event %zu, PCR %u: ", v.log.Number(application.index), application.pcr);
    if (application.device_path.empty()) {
      out += "(no device path)";
    } else {
      eventlog::AppendPrintable(out, application.device_path, false);
    }
    out += "\n";
  }
  if (summary.boot_application_count > summary.boot_applications.size()) {
    Add(out, "    and %zu more, not listed (the first %zu are)\n",
        summary.boot_application_count - summary.boot_applications.size(),
        summary.boot_applications.size());
  }
  if (summary.boot_applications_elsewhere > 0) {
    Add(out,
        "    and %zu event%s of that type on other PCRs than 4, not counted: PCR 4 binds the "
        "boot applications\n",
        summary.boot_applications_elsewhere, summary.boot_applications_elsewhere == 1 ? "" : "s");
  }
  out += "  Separators per PCR 0-7:";
  for (size_t pcr = 0; pcr < summary.separators.size(); pcr++) {
    Add(out, "%s %u", pcr == 0 ? "" : ",", summary.separators[pcr]);
  }
  const std::string firmware_pcrs =
      BackingText(v, BackingOfAll(v, {0, 1, 2, 3, 4, 5, 6, 7}), "PCRs 0-7");
  out += " " + firmware_pcrs;
  out += "\n  Error separators:";
  if (summary.error_separators.empty()) out += " none " + firmware_pcrs;
  for (const eventlog::Separator &separator : summary.error_separators) {
    Add(out, "%s event %zu (PCR %u, 0x%08x) %s",
        &separator == &summary.error_separators[0] ? "" : ",", v.log.Number(separator.index),
        separator.pcr, separator.value,
        BackingText(v, BackingOf(v, separator.pcr), "PCR " + std::to_string(separator.pcr))
            .c_str());
  }
  if (summary.error_separator_count > summary.error_separators.size()) {
    Add(out, " and %zu more", summary.error_separator_count - summary.error_separators.size());
  }
  // A line per socket: a machine has at most 64 slots.
  size_t elsewhere = 0;
  const std::vector<DimmRecords> dimms = DriverDimms(v, &elsewhere);
  Add(out, "\n  Driver's DIMMs: %zu %s\n", dimms.size(),
      BackingText(v, BackingOf(v, 2), "PCR 2").c_str());
  for (size_t i = 0; i < dimms.size(); i++) {
    const DimmRecords &slot = dimms[i];
    if (i == 0 || dimms[i - 1].socket != slot.socket) {
      Add(out, "    socket %u:", slot.socket);
    } else {
      out += ",";
    }
    Add(out, " channel %u DIMM %u", slot.channel, slot.dimm);
    if (slot.records > 1) Add(out, " (%zu records)", slot.records);
    if (i + 1 == dimms.size() || dimms[i + 1].socket != slot.socket) out += "\n";
  }
  if (elsewhere > 0) Add(out, "    %zu records of slots the driver does not visit\n", elsewhere);
}

// Makes the text of events [0, events) run by run, `make(begin, end,
// text)` for each run, and hands each run's text to `take` in order. A long
// log's runs are made side by side, by this thread and the workers: each
// takes the next run and makes its text in a slot of a small ring; whoever
// finishes the run that is next to be handed on hands it on, and every run
// after it that is ready. Only the ring is ever held, and no thread waits
// for another but when the ring is full.
void RunsInOrder(const Verification &v, size_t events, Making making,
                 const std::function<void(size_t, size_t, std::string &)> &make,
                 const std::function<void(std::string &)> &take) {
  constexpr size_t kRun = 32;  // events made at a time
  // Threads that make runs (this one among them): more take more memory for
  // the ring, whose first use is slow (a fresh page costs more than making
  // the text that fills it), and wait for one another more.
  constexpr size_t kMostThreads = 6;
  const size_t runs = (events + kRun - 1) / kRun;
  const size_t helpers = making == Making::kFast && runs > 1 && v.workers()
                             ? std::min({SideBySideThreads(events), runs, kMostThreads}) - 1
                             : 0;
  if (helpers == 0) {
    std::string text;
    for (size_t run = 0; run < runs; run++) {
      text.clear();
      make(run * kRun, std::min(events, (run + 1) * kRun), text);
      take(text);
    }
    return;
  }
  // A slot's string to a cache line of its own: threads appending to
  // neighbouring slots' strings would share the lines of their sizes,
  // which made them four times slower.
  struct alignas(64) Slot {
    std::string text;
    bool ready = false;
  };
  std::vector<Slot> ring(2 * (helpers + 1));
  std::mutex mutex;
  std::condition_variable changed;
  size_t claimed = 0, written = 0;  // runs taken by a thread, runs handed on
  size_t waiting = 0;               // threads waiting for a free slot
  bool handing_on = false, stop = false;
  std::exception_ptr error;
  auto fail = [&](std::unique_lock<std::mutex> &lock) {
    lock.lock();
    if (!error) error = std::current_exception();
    stop = true;
    changed.notify_all();
  };
  Together(v.workers(), helpers, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // A run's slot is free once the run a ring earlier is handed on.
      waiting++;
      changed.wait(lock,
                   [&] { return stop || claimed >= runs || claimed < written + ring.size(); });
      waiting--;
      if (stop || claimed >= runs) return;
      const size_t run = claimed++;
      if (claimed == runs && waiting > 0) changed.notify_all();  // nothing left to wait for
      Slot &slot = ring[run % ring.size()];
      lock.unlock();
      try {
        slot.text.clear();
        make(run * kRun, std::min(events, (run + 1) * kRun), slot.text);
      } catch (...) {
        return fail(lock);
      }
      lock.lock();
      slot.ready = true;
      if (handing_on || run != written) continue;  // it is handed on by another
      handing_on = true;
      for (Slot *next; !stop && (next = &ring[written % ring.size()])->ready;) {
        lock.unlock();
        try {
          take(next->text);
        } catch (...) {
          fail(lock);
          handing_on = false;
          return;
        }
        lock.lock();
        next->ready = false;
        written++;
        if (waiting > 0) changed.notify_one();  // a slot is free
      }
      handing_on = false;
    }
  });
  if (error) std::rethrow_exception(error);
}

// The JSON of events [begin, end) as elements of the events array: each
// event, with its driver record, or the check of its data against its
// digest and what its data says.
void AddEventJsonRange(const Verification &v, JsonWriter &j, size_t begin, size_t end,
                       Making making) {
  const eventlog::LogView &log = v.log;
  auto next_driver = FirstFrom(v.driver_events, begin);
  auto next_check = FirstFrom(v.data_checks, begin);
  eventlog::EventDataDecoder decoder(UintnSize(log));
  JsonDataSink decoded(j);
  DriverJson laid;
  for (size_t i = begin; i < end; i++) {
    const eventlog::EventRef &event = log.events[i];
    const std::span<const eventlog::DigestRef> digests = log.Digests(event);
    if (making == Making::kFast && next_driver != v.driver_events.end() &&
        next_driver->index == i &&
        laid.Write(j, log.Number(i), event, digests, *next_driver, v.Checks(*next_driver))) {
      ++next_driver;
      continue;
    }
    j.BeginObject();
    j.Key("number").Number(log.Number(i));
    j.Key("offset").Number(event.offset);
    j.Key("pcr").Number(event.pcr);
    j.Key("type").Number(event.type);
    j.Key("type_name");
    TypeNameJson(j, event.type);
    j.Key("size").Number(event.size);
    j.Key("digests").BeginObject();
    for (const eventlog::DigestRef &digest : digests) {
      j.OwnKey(eventlog::BankName(digest.alg)).Hex(digest.digest, digest.size);
    }
    j.EndObject();
    j.Key("data").Hex(event.data, event.size);
    if (next_driver != v.driver_events.end() && next_driver->index == i) {
      const DriverEvent &driver = *next_driver++;
      j.Key("record").BeginObject();
      RecordJson(j, driver.record, driver.problems);
      j.Key("digest_check").BeginObject();
      const std::span<const DigestCheck> checks = v.Checks(driver);
      for (size_t d = 0; d < digests.size(); d++) {
        const DigestCheck check = checks[d];
        j.OwnKey(eventlog::BankName(digests[d].alg))
            .String(check == DigestCheck::kNotChecked ? "not checked"
                    : check == DigestCheck::kMismatch ? "mismatch"
                                                      : "match");
      }
      j.EndObject();
      j.EndObject();
    } else {
      if (next_check != v.data_checks.end() && next_check->index == i) {
        DataCheckJson(j, next_check++->check, digests);
      }
      if (eventlog::EventDataDecoder::Describes(event.pcr, event.type, event.data, event.size)) {
        j.Key("decoded").BeginObject();
        decoder.Describe(event.pcr, event.type, event.data, event.size, decoded);
        j.EndObject();
      }
    }
    j.EndObject();
  }
}

void JsonReport(const Verification &v, JsonWriter &j, Making making) {
  const eventlog::LogView &log = v.log;
  j.BeginObject();
  j.Key("log").String(v.source);
  j.Key("size").Number(v.input.size());
  j.Key("format").String(FormatName(log.format));
  j.Key("spec_id");
  if (log.format == eventlog::LogFormat::kCryptoAgile && log.header_size > 0) {
    const eventlog::SpecIdEvent &s = log.spec_id;
    j.BeginObject();
    j.Key("platform_class").Number(s.platform_class);
    j.Key("spec_version_major").Number(s.spec_version_major);
    j.Key("spec_version_minor").Number(s.spec_version_minor);
    j.Key("spec_errata").Number(s.spec_errata);
    j.Key("uintn_size").Number(s.uintn_size);
    j.Key("algorithms").BeginArray();
    for (const eventlog::AlgorithmSize &entry : s.algorithms) {
      j.BeginObject();
      j.Key("bank").String(eventlog::BankName(entry.id));
      j.Key("id").Number(entry.id);
      j.Key("digest_size").Number(entry.digest_size);
      j.EndObject();
    }
    j.EndArray();
    j.Key("vendor_info").Hex(s.vendor_info.data(), s.vendor_info.size());
    j.EndObject();
  } else {
    j.Null();
  }
  AttestedJson(j, v);
  SummaryJson(j, v);
  j.Key("events").BeginArray();
  // A long log's events are made side by side, each run by a writer that
  // continues inside the root object and the events array.
  RunsInOrder(
      v, log.events.size(), making,
      [&v, making](size_t begin, size_t end, std::string &text) {
        JsonWriter chunk(text, {false, begin == 0});
        AddEventJsonRange(v, chunk, begin, end, making);
      },
      [&j](std::string &text) { j.Raw(text); });
  j.EndArray();
  j.Key("error");
  if (log.fault) {
    j.BeginObject();
    j.Key("offset").Number(log.fault->offset);
    j.Key("event").Number(log.fault->event);
    j.Key("message").String(log.fault->what);
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("padding").Number(log.padding);
  j.Key("pcrs").BeginObject();
  for (const auto &[id, bank] : v.Pcrs()) {
    j.Key(eventlog::BankName(id)).BeginObject();
    for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
      j.Key(std::to_string(index)).Hex(bank[index].data(), bank[index].size());
    }
    j.EndObject();
  }
  j.EndObject();
  j.Key("pcrs_set").BeginArray();
  for (unsigned index = 0; index < eventlog::kPcrCount; index++) {
    if (v.extended.test(index)) j.Number(index);
  }
  j.EndArray();
  j.Key("driver_events").Number(v.driver_events.size());
  j.Key("expected_driver_events");
  if (v.reference_events) {
    j.Number(*v.reference_events);
  } else {
    j.Null();
  }
  j.Key("expected_protocol");
  if (v.reference_events && !v.reference_protocol.empty()) {
    j.String(v.reference_protocol);
  } else {
    j.Null();
  }
  j.Key("pcrs_compared");
  if (v.pcrs_compared) {
    j.BeginObject();
    for (const auto &[id, count] : *v.pcrs_compared) j.Key(eventlog::BankName(id)).Number(count);
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("findings").BeginArray();
  for (const Finding &finding : v.findings) {
    j.BeginObject();
    j.Key("kind").String(FindingKindName(finding.kind));
    j.Key("event");
    if (finding.event) {
      j.Number(*finding.event);
    } else {
      j.Null();
    }
    j.Key("message").String(finding.what);
    j.EndObject();
    j.Flush();
  }
  j.EndArray();
  j.Key("notes").BeginArray();
  for (const std::string &note : v.notes) j.String(note);
  j.EndArray();
  const int status = v.ExitStatus();
  j.Key("status").Number((uint64_t)status);
  j.Key("result").String(status == kExitMalformed  ? "malformed"
                         : status == kExitFindings ? "findings"
                                                   : "agree");
  j.EndObject();
  j.Flush(true);
}

}  // namespace

namespace {

// The lines of events [begin, end): each event, then below it a driver
// record, or the check of its data against its digest and what its data
// says.
void AddEventRange(const Verification &v, Writer &w, size_t begin, size_t end) {
  const eventlog::LogView &log = v.log;
  auto next = FirstFrom(v.driver_events, begin);
  auto next_check = FirstFrom(v.data_checks, begin);
  LineCache cache;
  eventlog::EventDataDecoder decoder(UintnSize(log));
  eventlog::TextSink decoded(w.out(), kIndent);
  for (size_t i = begin; i < end; i++) {
    const eventlog::EventRef &event = log.events[i];
    const std::span<const eventlog::DigestRef> digests = log.Digests(event);
    AddEventLine(w, cache, log.Number(i), event, digests);
    if (next != v.driver_events.end() && next->index == i) {
      AddRecord(w, cache, *next, digests, v.Checks(*next));
      ++next;
      continue;
    }
    if (next_check != v.data_checks.end() && next_check->index == i) {
      AddDataCheck(w, cache, next_check++->check);
    }
    decoder.Describe(event.pcr, event.type, event.data, event.size, decoded);
  }
}

void Report(const Verification &v, std::string &out, std::FILE *file, Making making) {
  Writer w(out, file);
  const eventlog::LogView &log = v.log;
  const bool crypto_agile = log.format == eventlog::LogFormat::kCryptoAgile;
  out += "Log: ";
  eventlog::AppendPrintable(out, v.source, false);
  Add(out, ", %zu bytes: %s (%s)\n", v.input.size(),
      crypto_agile ? "TCG PC Client crypto-agile log" : "TCG 1.2 SHA-1 log",
      v.format_forced ? "as --format asks" : "told from its first event");
  if (crypto_agile && log.header_size > 0) {
    const eventlog::SpecIdEvent &s = log.spec_id;
    Add(out,
        "Header event: Spec ID Event03, platform class %u, log format %u.%u errata %u, "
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
  if (v.attestation && !v.attestation->quotes.empty()) {
    out += "Attested: ";
    eventlog::AppendPrintable(out, v.attestation->Head(), false);
    out += "\n";
  } else {
    out += "Attested: nothing (no --quote): the log and any PCR values are the server's word\n";
  }
  if (v.attestation && v.attestation->ek) {
    const attest::CertificateCheck &ek = *v.attestation->ek;
    const std::string line =
        "EK certificate: " + v.attestation->ek_file + " (" + ek.subject + ")" +
        (ek.verified ? " chains to " + ek.anchor +
                           "; the AK's binding to this EK is the credential activation at "
                           "enrolment, not checked here"
                     : std::string(" does not chain to the CA given"));
    eventlog::AppendPrintable(out, line, false);
    out += "\n";
  }
  AddSummary(out, v);

  out += "\n event    offset  PCR  type                               size  digests\n";
  if (crypto_agile && log.header_size > 0) {
    Add(out, "%6u %9u %4u  %-32s %6zu  (header event)\n", 0u, 0u, 0u, "EV_NO_ACTION",
        log.header_size - kSpecIdHeaderSize);
  }
  RunsInOrder(
      v, log.events.size(), making,
      [&v](size_t begin, size_t end, std::string &text) {
        Writer mine(text);
        AddEventRange(v, mine, begin, end);
      },
      [&w](std::string &text) { w.Take(text); });
  if (log.fault) Add(out, "Malformed: %s\n", log.fault->Text().c_str());

  out += log.fault ? "\nReplayed PCRs (those the events before the fault set):\n"
                   : "\nReplayed PCRs (those the log sets):\n";
  if (v.extended.none()) out += "  (none)\n";
  for (const auto &[id, bank] : v.Pcrs()) {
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
  // What the verdict rests on, whether or not it was asked for.
  if (!v.reference_events) {
    out += "Machine: not compared (no --expect)\n";
  } else if (v.reference_protocol.empty()) {
    out += "Machine: no TPM protocol, no driver events expected\n";
  } else {
    Add(out, "Machine: %zu driver event%s expected through %s\n", *v.reference_events,
        *v.reference_events == 1 ? "" : "s", v.reference_protocol == "tcg2" ? "TCG2" : "TCG 1.2");
  }
  if (!v.pcrs_compared) {
    out += "PCR values: not compared (no --pcrs)\n";
  } else {
    out += "PCR values compared:";
    for (const auto &[id, count] : *v.pcrs_compared) {
      Add(out, " %s %zu%s", eventlog::BankName(id).c_str(), count,
          id == v.pcrs_compared->rbegin()->first ? "" : ",");
    }
    if (v.pcrs_compared->empty()) out += " none";
    out += "\n";
  }
  if (!v.notes.empty()) {
    out += "Notes:\n";
    // Escaped again where a finding or note carries an argument's text
    // (a file name): what is already escaped stays as it is.
    for (const std::string &note : v.notes) {
      out += "  ";
      eventlog::AppendPrintable(out, note, false);
      out += "\n";
    }
  }
  if (v.findings.empty()) {
    out += "Findings: none\n";
  } else {
    Add(out, "Findings (%zu):\n", v.findings.size());
    for (const Finding &finding : v.findings) {
      out += "  ";
      eventlog::AppendPrintable(out, finding.Text(), false);
      out += "\n";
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

std::string TextReport(const Verification &v, Making making) {
  std::string out;
  Report(v, out, nullptr, making);
  return out;
}

void WriteTextReport(const Verification &v, std::FILE *file) {
  std::string buffer;
  buffer.reserve(96 * 1024);
  Report(v, buffer, file, Making::kFast);
  if (std::fflush(file) != 0) throw std::runtime_error("the report cannot be written");
}

std::string JsonReport(const Verification &v, Making making) {
  std::string out;
  JsonWriter j(out);
  JsonReport(v, j, making);
  return out;
}

void WriteJsonReport(const Verification &v, std::FILE *file) {
  std::string buffer;
  buffer.reserve(96 * 1024);
  JsonWriter j(buffer, file);
  JsonReport(v, j, Making::kFast);
}

std::string ReferenceJson(const Reference &reference) {
  std::string out;
  JsonWriter j(out);
  j.BeginObject();
  j.Key("machine").String(reference.machine);
  j.Key("description").String(reference.description);
  j.Key("armed").Bool(reference.armed);
  if (!reference.armed) j.Key("not_armed_reason").String(reference.not_armed_reason);
  j.Key("tcg2").BeginObject();
  j.Key("present").Bool(reference.tcg2_present);
  j.Key("banks").BeginArray();
  for (uint16_t id : reference.tcg2_banks) j.String(eventlog::BankName(id));
  j.EndArray();
  j.EndObject();
  j.Key("tcg12").BeginObject().Key("present").Bool(reference.tcg12_present).EndObject();
  j.Key("events").BeginArray();
  for (const ReferenceEvent &event : reference.events) {
    const eventlog::PmemRecord record{event.data.data(), event.data.size()};
    j.BeginObject();
    j.Key("protocol").String(event.protocol);
    j.Key("socket").Number(record.socket());
    j.Key("channel").Number(record.channel());
    j.Key("dimm").Number(record.dimm());
    j.Key("pcr").Number(event.pcr);
    j.Key("type").Number(event.type);
    j.Key("type_name");
    TypeNameJson(j, event.type);
    j.Key("size").Number(event.data.size());
    j.Key("digests").BeginObject();
    for (const eventlog::DigestValue &value : event.digests) {
      j.Key(eventlog::BankName(value.alg)).Hex(value.digest.data(), value.digest.size());
    }
    j.EndObject();
    j.Key("data").Hex(event.data.data(), event.data.size());
    j.Key("record").BeginObject();
    RecordJson(j, record, eventlog::PmemRecordProblems(record, event.pcr));
    j.EndObject();
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
  return out;
}

}  // namespace ferncliff::verify
