// Hostile event data: every decoder, both renderers of what it says, the
// data-digest check and the boot summary must stop cleanly, whatever the
// bytes; the text must carry no control character but its line ends, and
// the JSON must parse with no key twice in an object. The input's first byte picks the UINTN size
// and the startup locality, the next four the event type (an index into the PC Client types, or any
// value), then the PCR; the rest is the event data, and its first bytes stand in for the digests.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "eventlog/BootSummary.h"
#include "eventlog/DataDigest.h"
#include "eventlog/EventData.h"
#include "eventlog/EventLog.h"
#include "fuzz/FuzzInput.h"
#include "tools/ferncliff-verify/DecodedJson.h"
#include "tools/ferncliff-verify/JsonWriter.h"

namespace {

constexpr uint32_t kTypes[] = {
    0x00,       0x01,       0x03,       0x04,       0x05,       0x06,       0x07,       0x08,
    0x09,       0x0A,       0x0B,       0x0C,       0x0D,       0x0E,       0x0F,       0x10,
    0x11,       0x12,       0x13,       0x80000001, 0x80000002, 0x80000003, 0x80000004, 0x80000005,
    0x80000006, 0x80000007, 0x80000008, 0x80000009, 0x8000000A, 0x8000000B, 0x8000000C, 0x8000000D,
    0x80000010, 0x800000E0, 0x800000E1, 0x800000E2, 0x800000E3, 0x800000E4,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::Input input(bytes, size);
  const uint8_t settings = input.Byte();
  const uint32_t selector = input.Value(32);
  const uint32_t type = selector & 0x80000000u
                            ? selector & 0x7FFFFFFFu
                            : kTypes[selector % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const uint32_t pcr = input.Byte() % 26;  // 24 and 25 stand for records on no PCR
  size_t data_size = 0;
  const uint8_t *data = input.Rest(&data_size);

  eventlog::EventDataDecoder decoder(settings & 1 ? 4 : 8);
  std::string text;
  eventlog::TextSink text_sink(text, "  ");
  decoder.Describe(pcr, type, data, data_size, text_sink);
  std::string json;
  ferncliff::verify::JsonWriter writer(json);
  writer.BeginObject();
  ferncliff::verify::JsonDataSink json_sink(writer);
  decoder.Describe(pcr, type, data, data_size, json_sink);
  writer.EndObject();
  for (char c : text) {
    if ((uint8_t)c < 0x20 && c != '\n') fuzz::Finding("a control character in the text");
  }
  std::vector<std::set<std::string>> keys;  // per object open
  const auto once = [&](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
    if (event == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
    if (event == nlohmann::json::parse_event_t::object_end) keys.pop_back();
    if (event == nlohmann::json::parse_event_t::key &&
        !keys.back().insert(parsed.get<std::string>()).second) {
      fuzz::Finding("a key twice in a JSON object");
    }
    return true;
  };
  if (nlohmann::json::parse(json, once, false).is_discarded()) fuzz::Finding("JSON that is not");

  // Digests that read the event's own first bytes: a match is possible
  // only by the checker's mistake, which the sanitizers would not see, so
  // the outcome is only run, not judged.
  static const uint8_t zeros[64] = {};
  const uint8_t *digest = data_size >= 48 ? data : zeros;
  const eventlog::DigestRef digests[] = {
      {eventlog::kAlgSha1, 20, digest}, {eventlog::kAlgSha384, 48, digest}, {0x0099, 16, digest}};
  eventlog::DataDigestChecker checker;
  eventlog::DataCheck check;
  checker.Check(pcr, type, data, data_size, digests, (uint8_t)(settings >> 1 & 7), &check);
  for (const eventlog::BankDataCheck &bank : check.banks) {
    if (bank.matched) eventlog::DataFormText(check, bank);
  }

  eventlog::LogView log;
  log.spec_id.uintn_size = settings & 1 ? 1 : 2;
  log.events.push_back({0, pcr, type, data, (uint32_t)data_size, 0, 0});
  eventlog::Summarize(log);
  return 0;
}
