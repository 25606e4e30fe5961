// The event-data decoders and the data-digest check over real logs: for
// each log given, how many events were described and checked, every
// digest that matched no form (with the event), which other forms
// matched, and the time the decoding took. benchmarks/event-data-corpus
// runs it over a folder of logs.
//   bench_event_data [--show] LOG...
// --show prints each event's decoded text as well.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "eventlog/BootSummary.h"
#include "eventlog/DataDigest.h"
#include "eventlog/EventData.h"
#include "eventlog/EventLog.h"
#include "eventlog/EventTypes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sums over all logs of one run. The keys of outcomes are the texts of OutcomeName, those of forms
// are "event type: form"; the maps are ordered, so the closing lists come out sorted by that text.
struct Totals {
  size_t logs = 0, events = 0, described = 0, mismatches = 0;
  std::map<std::string, size_t> outcomes, forms;
  double seconds = 0;
};

// The text is also the key under which Measure counts the outcome, so two outcomes with the same
// text would be counted as one.
const char *OutcomeName(eventlog::DataCheckOutcome outcome) {
  switch (outcome) {
    case eventlog::DataCheckOutcome::kNotApplicable:
      return "not applicable";
    case eventlog::DataCheckOutcome::kMatch:
      return "match";
    case eventlog::DataCheckOutcome::kMismatch:
      return "MISMATCH";
    case eventlog::DataCheckOutcome::kNotCheckable:
      return "not checkable";
  }
  return "";
}

void Measure(const std::string &path, bool show, Totals &totals) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  // A file that cannot be opened leaves bytes empty, and the empty log still goes through reading,
  // printing and the totals.
  const eventlog::LogView log = eventlog::ReadLog(
      bytes.data(), bytes.size(), eventlog::DetectFormat(bytes.data(), bytes.size()));
  // The width in bytes that the decoder takes for UINTN fields: 4 when a crypto-agile header
  // states a uintn_size of 1, and 8 for other logs, whose header does not settle it.
  const unsigned uintn =
      log.format == eventlog::LogFormat::kCryptoAgile && log.spec_id.uintn_size == 1 ? 4 : 8;
  eventlog::EventDataDecoder decoder(uintn);
  eventlog::DataDigestChecker checker;
  eventlog::DataCheck check;
  std::string text, report;
  size_t described = 0, mismatches = 0;
  uint8_t locality = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < log.events.size(); i++) {
    const eventlog::EventRef &event = log.events[i];
    // The locality is the last byte of the startup locality event's data. It holds for the check
    // of that event and of those after it; until one is met, 0 is used.
    if (eventlog::IsStartupLocality(event.pcr, event.type, event.data, event.size)) {
      locality = event.data[event.size - 1];
    }
    // The sink writes into text, so text has to be emptied before each event or a report would
    // repeat earlier events.
    text.clear();
    eventlog::TextSink sink(text, "      ");
    described += decoder.Describe(event.pcr, event.type, event.data, event.size, sink);
    checker.Check(event.pcr, event.type, event.data, event.size, log.Digests(event), locality,
                  &check);
    totals.outcomes[OutcomeName(check.outcome)]++;
    for (const eventlog::BankDataCheck &bank : check.banks) {
      // A digest of the event data itself is the ordinary case and is left out, so the closing
      // list shows just the other forms.
      if (bank.matched && bank.form != eventlog::DataForm::kEventData) {
        totals.forms[eventlog::EventTypeText(event.type) + ": " +
                     eventlog::DataFormText(check, bank)]++;
      }
    }
    if (check.outcome == eventlog::DataCheckOutcome::kMismatch) mismatches++;
    if (show || check.outcome == eventlog::DataCheckOutcome::kMismatch) {
      report += "  event " + std::to_string(log.Number(i)) + " PCR " + std::to_string(event.pcr) +
                " " + eventlog::EventTypeText(event.type) + " (" + std::to_string(event.size) +
                " bytes): " + OutcomeName(check.outcome) + "\n";
      report += text;
    }
  }
  // The time covers describing, checking and building the report text, but not reading the file,
  // parsing the log, summarizing or printing.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const eventlog::BootSummary summary = eventlog::Summarize(log);
  std::printf("%s: %zu events, %zu described, %zu mismatched, %.3f ms%s%s\n", path.c_str(),
              log.events.size(), described, mismatches, seconds * 1e3,
              log.ok() ? "" : "; read up to: ", log.ok() ? "" : log.Error().c_str());
  if (show) {
    std::printf("  boot applications: %zu, error separators: %zu\n",
                summary.boot_applications.size(), summary.error_separators.size());
  }
  std::fputs(report.c_str(), stdout);
  totals.logs++;
  totals.events += log.events.size();
  totals.described += described;
  totals.mismatches += mismatches;
  totals.seconds += seconds;
}

}  // namespace

// Arguments are handled in order, so --show applies to the logs after it: with "a.bin --show
// b.bin" only the events of b.bin are all printed.
int main(int argc, char **argv) {
  bool show = false;
  Totals totals;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--show") == 0) {
      show = true;
      continue;
    }
    Measure(argv[i], show, totals);
  }
  std::printf(
      "\n%zu logs, %zu events, %zu described, %zu mismatched, %.1f ms decoding and "
      "checking in all\n",
      totals.logs, totals.events, totals.described, totals.mismatches, totals.seconds * 1e3);
  for (const auto &[outcome, count] : totals.outcomes) {
    std::printf("  %-16s %zu events\n", outcome.c_str(), count);
  }
  for (const auto &[form, count] : totals.forms) {
    std::printf("  matched %s: %zu digests\n", form.c_str(), count);
  }
  // The exit status speaks of digest mismatches alone; a log that was read only in part shows in
  // its own line.
  return totals.mismatches == 0 ? 0 : 1;
}
