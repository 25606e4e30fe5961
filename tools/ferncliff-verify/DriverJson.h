// The JSON of the driver's events, laid down straight into the report: a
// long log's JSON is mostly these, alike but for their values, so their
// keys and layout are written from literals and only the values are made.
// What it writes is what JsonWriter writes for them, byte for byte (the
// tests compare the two).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/EventLog.h"
#include "eventlog/PmemRecord.h"
#include "tools/ferncliff-verify/JsonWriter.h"
#include "tools/ferncliff-verify/Verify.h"

namespace ferncliff::verify {

class DriverJson {
 public:
  // Writes a driver's event as the next element of the report's events
  // array (`j` is inside the root object and that array) and returns
  // true; returns false, writing nothing, for one it does not lay out (a
  // record with problems, or text that would need escaping), which the
  // writer then makes.
  bool Write(JsonWriter &j, size_t number, const eventlog::EventRef &event,
             std::span<const eventlog::DigestRef> digests, const DriverEvent &driver,
             std::span<const DigestCheck> checks);

 private:
  std::string_view Bank(uint16_t alg);

  std::vector<std::pair<uint16_t, std::string>> banks_;  // names met so far
  std::vector<char> scratch_;                            // an event's JSON as it is made
  uint8_t head_bytes_[eventlog::kPmemRecordSize] = {};   // the record's bytes before its identities
  std::string head_json_;                                // and their fields' JSON
};

}  // namespace ferncliff::verify
