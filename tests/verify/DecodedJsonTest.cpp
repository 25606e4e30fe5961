// The event-data decoders' fields as JSON: nested lists and objects, the
// names beside GUIDs and named numbers, and bounded bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "eventlog/EventData.h"
#include "tests/support/ByteWriter.h"
#include "tools/ferncliff-verify/DecodedJson.h"
#include "tools/ferncliff-verify/JsonWriter.h"

namespace {

// The decoded fields of one event, as the JSON object they make.
nlohmann::json Decoded(uint32_t type, const std::vector<uint8_t> &data) {
  // The writer appends to this string, so it has to outlive both writer and sink. The object is
  // opened before the decoder runs and closed after it, because the sink adds only the fields.
  // Parsing throws on malformed output, which fails the test.
  std::string out;
  ferncliff::verify::JsonWriter json(out);
  json.BeginObject();
  ferncliff::verify::JsonDataSink sink(json);
  eventlog::EventDataDecoder().Describe(1, type, data.data(), data.size(), sink);
  json.EndObject();
  return nlohmann::json::parse(out);
}

TEST(DecodedJson, ListsNestAndKnownGuidsAreNamed) {
  // A GUID's first three fields are stored little-endian: 31 2D 9D EB reads as EB9D2D31, while the
  // last eight bytes keep their order.
  const std::vector<uint8_t> smbios = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                       0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
  // A 64-bit count, then for each table its GUID and a 64-bit address. 0xF0000 comes back as
  // decimal 983040.
  const nlohmann::json tables = Decoded(0x80000009, test::ByteWriter()
                                                        .U64(2)
                                                        .Raw(smbios)
                                                        .U64(0xF0000)
                                                        .Raw(std::vector<uint8_t>(16, 0x22))
                                                        .U64(0x1000)
                                                        .bytes);
  // The made-up GUID must have no guid_name at all, not an empty one. Key order does not matter in
  // this comparison.
  EXPECT_EQ(tables, nlohmann::json::parse(R"({
    "tables": 2,
    "configuration_tables": [
      {"guid": "EB9D2D31-2D88-11D3-9A16-0090273FC14D", "guid_name": "SMBIOS_TABLE_GUID",
       "address": 983040},
      {"guid": "22222222-2222-2222-2222-222222222222", "address": 4096}
    ]})"));
}

TEST(DecodedJson, NamedNumbersCarryTheirNameAndLongBytesTheirSize) {
  EXPECT_EQ(Decoded(0x04, {1, 0, 0, 0}), nlohmann::json::parse(R"({
    "value": 1, "value_name": "error"})"));
  // Two hex digits for each byte shown, so the expected length follows the decoder's limit.
  // data_size still reports all 100 bytes.
  std::string shown;
  for (size_t i = 0; i < eventlog::kShownBytes; i++) shown += "ab";
  const nlohmann::json unknown = Decoded(0x9999, std::vector<uint8_t>(100, 0xAB));
  EXPECT_EQ(unknown["data"], shown);
  EXPECT_EQ(unknown["data_size"], 100);
}

}  // namespace
