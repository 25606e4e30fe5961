#include "tools/ferncliff-verify/Verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

namespace ferncliff::verify {

namespace {

using eventlog::Bytes;

std::string Slot(const eventlog::PmemRecord &record) {
  return "socket " + std::to_string(record.socket()) + ", channel " +
         std::to_string(record.channel()) + ", DIMM " + std::to_string(record.dimm());
}

std::string Hex0x(const uint8_t *data, size_t size) {
  std::string text = "0x";
  eventlog::AppendHex(text, data, size);
  return text;
}

std::string Hex0x(const Bytes &bytes) { return Hex0x(bytes.data(), bytes.size()); }

// "0, 3-5, 7" for a set of PCR indexes.
std::string Ranges(const std::vector<unsigned> &indexes) {
  std::string text;
  for (size_t i = 0; i < indexes.size();) {
    size_t j = i;
    while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) j++;
    if (!text.empty()) text += ", ";
    text += std::to_string(indexes[i]);
    if (j > i) text += "-" + std::to_string(indexes[j]);
    i = j + 1;
  }
  return text;
}

const eventlog::DigestRef *DigestOf(const eventlog::LogView &log, const eventlog::EventRef &event,
                                    uint16_t alg) {
  for (const eventlog::DigestRef &digest : log.Digests(event)) {
    if (digest.alg == alg) return &digest;
  }
  return nullptr;
}

// Runs every task on up to `threads` threads (the calling thread is one of
// them); the first exception a task threw is thrown again once all have
// ended.
void RunSideBySide(const std::vector<std::function<void()>> &tasks, size_t threads) {
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors(tasks.size());
  auto work = [&] {
    for (size_t i; (i = next++) < tasks.size();) {
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, tasks.size()); t++) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error &) {
      break;  // fewer threads: the tasks still all run
    }
  }
  work();
  for (std::thread &helper : helpers) helper.join();
  for (const std::exception_ptr &error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

void MarkExtended(Verification &v) {
  for (const eventlog::EventRef &event : v.log.events) {
    if (event.pcr >= eventlog::kPcrCount) continue;
    // A StartupLocality record sets PCR 0; other EV_NO_ACTION records set
    // nothing.
    if (event.type == eventlog::kEvNoAction &&
        !eventlog::IsStartupLocality(event.pcr, event.type, event.data, event.size)) {
      continue;
    }
    v.extended.set(event.pcr);
  }
}

// The driver's records: decoded and judged here; their digests checked and
// the PCRs replayed bank by bank, side by side.
void CheckRecordsAndReplay(Verification &v) {
  const eventlog::LogView &log = v.log;
  v.driver_events.reserve(log.events.size());
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    if (!eventlog::IsPmemEvent(event.pcr, event.type, event.data, event.size)) continue;
    DriverEvent driver;
    driver.index = i;
    driver.record = {event.data, event.size};
    driver.problems = eventlog::PmemRecordProblems(driver.record, event.pcr);
    v.driver_events.push_back(std::move(driver));
  }

  const std::vector<uint16_t> banks = log.format == eventlog::LogFormat::kSha1
                                          ? std::vector<uint16_t>{eventlog::kAlgSha1}
                                          : eventlog::ComputableBanks(log.spec_id);
  for (const eventlog::AlgorithmSize &entry : log.spec_id.algorithms) {
    if (std::find(banks.begin(), banks.end(), entry.id) == banks.end()) {
      v.notes.push_back("bank " + eventlog::BankName(entry.id) +
                        " cannot be computed here: its digests are not checked and its PCRs "
                        "not replayed");
    }
  }

  // One task replays a bank, another checks the driver's digests of it.
  std::vector<eventlog::PcrBank> replayed(banks.size());
  std::vector<std::vector<uint8_t>> mismatch(banks.size());
  std::vector<std::function<void()>> tasks;
  for (size_t b = 0; b < banks.size(); b++) {
    tasks.push_back([&, b] { replayed[b] = eventlog::ReplayBank(log, banks[b]); });
    tasks.push_back([&, b] {
      eventlog::Digester digester(banks[b]);
      uint8_t digest[eventlog::kMaxDigestSize];
      mismatch[b].assign(v.driver_events.size(), 0);
      for (size_t d = 0; d < v.driver_events.size(); d++) {
        const DriverEvent &driver = v.driver_events[d];
        const eventlog::DigestRef *logged = DigestOf(log, log.events[driver.index], banks[b]);
        if (logged == nullptr || !driver.record.HasMeasurement()) continue;
        digester.Digest(driver.record.measurement(), eventlog::kPmemMeasurementSize, digest);
        mismatch[b][d] = std::memcmp(digest, logged->digest, logged->size) != 0;
      }
    });
  }
  RunSideBySide(tasks, SideBySideThreads(log.events.size()));
  for (size_t b = 0; b < banks.size(); b++) v.pcrs[banks[b]] = std::move(replayed[b]);

  for (size_t d = 0; d < v.driver_events.size(); d++) {
    DriverEvent &driver = v.driver_events[d];
    const size_t number = log.Number(driver.index);
    for (const std::string &problem : driver.problems) {
      v.findings.push_back({FindingKind::kRecord, number, problem});
    }
    for (const eventlog::DigestRef &logged : log.Digests(log.events[driver.index])) {
      const auto bank = std::find(banks.begin(), banks.end(), logged.alg);
      if (bank == banks.end() || !driver.record.HasMeasurement()) {
        driver.unchecked.push_back(logged.alg);
      } else if (mismatch[(size_t)(bank - banks.begin())][d]) {
        driver.mismatched.push_back(logged.alg);
        v.findings.push_back({FindingKind::kDigest, number,
                              "the " + eventlog::BankName(logged.alg) + " digest " +
                                  Hex0x(logged.digest, logged.size) +
                                  " is not the hash of the logged measurement (" +
                                  Slot(driver.record) + ")"});
      }
    }
    if (!driver.record.HasMeasurement()) {
      v.findings.push_back({FindingKind::kDigest, number,
                            "the record ends before its measurement: no digest can be checked"});
    }
  }
}

}  // namespace

const char *FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kRecord:
      return "record";
    case FindingKind::kDigest:
      return "digest";
    case FindingKind::kPcr:
      return "pcr";
    case FindingKind::kReference:
      return "reference";
  }
  return "";
}

std::string Finding::Text() const {
  return event ? "event " + std::to_string(*event) + ": " + what : what;
}

size_t SideBySideThreads(size_t events) {
  if (events < 1024) return 1;
  return std::max(1u, std::thread::hardware_concurrency());
}

int Verification::ExitStatus() const {
  if (malformed()) return kExitMalformed;
  return findings.empty() ? kExitAgree : kExitFindings;
}

Verification VerifyLog(Input input, Format format, std::string source) {
  Verification v;
  v.source = std::move(source);
  v.input = std::move(input);
  v.format_forced = format != Format::kAuto;
  eventlog::LogFormat chosen = eventlog::DetectFormat(v.input.data(), v.input.size());
  if (format != Format::kAuto) {
    chosen = format == Format::kCryptoAgile ? eventlog::LogFormat::kCryptoAgile
                                            : eventlog::LogFormat::kSha1;
  }
  if (v.input.size() == 0) {
    // A SHA-1 log of nothing is sound for a TPM; a file of nothing is no
    // log a security engineer should be told is fine.
    v.log.format = chosen;
    v.log.fault = eventlog::LogFault{0, 0, "the log is empty"};
    return v;
  }
  v.log = eventlog::ReadLog(v.input.data(), v.input.size(), chosen);
  if (v.log.padding > 0) {
    v.notes.push_back(std::to_string(v.log.padding) +
                      " bytes of zero padding follow the last event (firmware that hands over "
                      "its whole log area leaves them)");
  }
  MarkExtended(v);
  CheckRecordsAndReplay(v);
  return v;
}

void ComparePcrs(Verification &v, const eventlog::PcrValues &values) {
  if (v.malformed()) {
    v.notes.push_back("the PCR values are not compared: the log is malformed");
    return;
  }
  for (const auto &[id, given] : values) {
    auto replayed = v.pcrs.find(id);
    if (replayed == v.pcrs.end()) {
      v.findings.push_back({FindingKind::kPcr, std::nullopt,
                            "the PCR values have a " + eventlog::BankName(id) +
                                " bank, which the log does not replay"});
      continue;
    }
    std::vector<unsigned> skipped;
    for (const auto &[index, value] : given) {
      if (!v.extended.test(index)) {
        skipped.push_back(index);
        continue;
      }
      v.pcrs_compared++;
      const Bytes &ours = replayed->second[index];
      if (ours != value) {
        v.findings.push_back({FindingKind::kPcr, std::nullopt,
                              "PCR " + std::to_string(index) + " of " + eventlog::BankName(id) +
                                  ": the log replays to " + Hex0x(ours) + ", the PCR values hold " +
                                  Hex0x(value)});
      }
    }
    if (!skipped.empty()) {
      v.notes.push_back(eventlog::BankName(id) + " PCRs " + Ranges(skipped) +
                        " are not compared: no event of the log sets them");
    }
  }
}

void CompareWithReference(Verification &v, const Reference &reference) {
  if (v.malformed()) {
    v.notes.push_back("the machine's events are not compared: the log is malformed");
    return;
  }
  const bool crypto_agile = v.log.format == eventlog::LogFormat::kCryptoAgile;
  const char *protocol = crypto_agile ? "tcg2" : "tcg12";
  std::vector<const ReferenceEvent *> expected;
  for (const ReferenceEvent &event : reference.events) {
    if (event.protocol == protocol) expected.push_back(&event);
  }
  v.reference_events = expected.size();
  auto record_of = [](const ReferenceEvent &event) {
    return eventlog::PmemRecord{event.data.data(), event.data.size()};
  };
  auto slot_key = [](const eventlog::PmemRecord &record) {
    return std::make_tuple(record.socket(), record.channel(), record.dimm());
  };
  auto add = [&v](size_t number, const std::string &what) {
    v.findings.push_back({FindingKind::kReference, number, what});
  };

  std::vector<bool> matched(expected.size(), false);
  std::optional<size_t> latest;  // the expected position of the latest matched event
  for (const DriverEvent &driver : v.driver_events) {
    const size_t number = v.log.Number(driver.index);
    const eventlog::EventRef &event = v.log.events[driver.index];
    const std::string slot = Slot(driver.record);
    size_t e = 0;
    while (e < expected.size() && slot_key(record_of(*expected[e])) != slot_key(driver.record)) {
      e++;
    }
    if (e == expected.size()) {
      add(number, slot + " is not among the machine's driver events (unexpected DIMM)");
      continue;
    }
    if (matched[e]) {
      add(number, slot + " is logged a second time");
      continue;
    }
    matched[e] = true;
    if (latest && e < *latest) {
      add(number, slot + " is logged out of order: the machine measures it before " +
                      Slot(record_of(*expected[*latest])));
    }
    if (!latest || e > *latest) latest = e;

    const ReferenceEvent &want = *expected[e];
    const eventlog::PmemRecord want_record = record_of(want);
    if (event.pcr != want.pcr) {
      add(number, slot + ": PCR differs: logged " + std::to_string(event.pcr) + ", expected " +
                      std::to_string(want.pcr));
    }
    if (event.size != want.data.size()) {
      add(number, slot + ": record size differs: logged " + std::to_string(event.size) +
                      " bytes, expected " + std::to_string(want.data.size()));
    }
    for (const eventlog::PmemField &field : eventlog::PmemFields()) {
      uint8_t logged[eventlog::kPmemMeasurementSize], wanted[eventlog::kPmemMeasurementSize];
      driver.record.Copy(field, logged);
      want_record.Copy(field, wanted);
      if (std::memcmp(logged, wanted, field.width) != 0) {
        add(number, slot + ": " + field.name + " differs: logged " +
                        eventlog::FieldText(driver.record, field) + ", expected " +
                        eventlog::FieldText(want_record, field));
      }
    }
    if (!want_record.HasMeasurement()) continue;
    for (const eventlog::DigestRef &logged : v.log.Digests(event)) {
      if (v.pcrs.count(logged.alg) == 0) continue;  // a bank this tool cannot compute
      const Bytes digest =
          eventlog::Hash(logged.alg, want_record.measurement(), eventlog::kPmemMeasurementSize);
      if (std::memcmp(digest.data(), logged.digest, logged.size) != 0) {
        add(number, slot + ": " + eventlog::BankName(logged.alg) + " digest differs: logged " +
                        Hex0x(logged.digest, logged.size) + ", expected " + Hex0x(digest));
      }
    }
  }
  for (size_t e = 0; e < expected.size(); e++) {
    if (matched[e]) continue;
    v.findings.push_back({FindingKind::kReference, std::nullopt,
                          Slot(record_of(*expected[e])) +
                              " is missing: the machine's driver logs it as its event " +
                              std::to_string(e + 1) + " of " + std::to_string(expected.size())});
  }
}

Input Input::Read(const std::string &path) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : path;
  const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(name + ": " + std::strerror(errno));
  auto fail = [&](int error) {
    if (!standard_input) close(fd);
    throw std::runtime_error(name + ": " + std::strerror(error));
  };
  struct stat info;
  if (fstat(fd, &info) != 0) fail(errno);
  Input input;
  // A regular file is mapped once; the securityfs file reports no size and
  // is read, as a pipe is, until its end.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    void *map = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map != MAP_FAILED) {
      input.map_ = static_cast<const uint8_t *>(map);
      input.map_size_ = (size_t)info.st_size;
      if (!standard_input) close(fd);
      return input;
    }
  }
  Bytes &bytes = input.bytes_;
  bytes.resize(64 * 1024);
  size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t got = read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno);
    if (got == 0) break;
    used += (size_t)got;
  }
  bytes.resize(used);
  if (!standard_input) close(fd);
  return input;
}

Input::~Input() {
  if (map_ != nullptr) munmap(const_cast<uint8_t *>(map_), map_size_);
}

Input::Input(Input &&other) noexcept
    : bytes_(std::move(other.bytes_)), map_(other.map_), map_size_(other.map_size_) {
  other.map_ = nullptr;
  other.map_size_ = 0;
}

Input &Input::operator=(Input &&other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) munmap(const_cast<uint8_t *>(map_), map_size_);
    bytes_ = std::move(other.bytes_);
    map_ = other.map_;
    map_size_ = other.map_size_;
    other.map_ = nullptr;
    other.map_size_ = 0;
  }
  return *this;
}

}  // namespace ferncliff::verify
