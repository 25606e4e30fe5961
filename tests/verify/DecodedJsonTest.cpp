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

// A SIPA event: type, size, value.
std::vector<uint8_t> Sipa(uint32_t type, const std::vector<uint8_t> &value) {
  return test::ByteWriter().U32(type).U32((uint32_t)value.size()).Raw(value).bytes;
}

TEST(DecodedJson, SipaEventsNestAsArraysOfObjects) {
  const std::vector<uint8_t> boundary =
      Sipa(0x40010001, test::ByteWriter()
                           .Raw(Sipa(0x00020002, test::ByteWriter().U64(5).bytes))
                           .Raw(Sipa(0x00070001, test::ByteWriter().Ucs2("\\a.efi").U16(0).bytes))
                           .Raw(Sipa(0x00050002, {1}))
                           .bytes);
  EXPECT_EQ(Decoded(0x06, boundary), nlohmann::json::parse(R"({"sipa_events": [
    {"type": 1073807361, "type_name": "SIPAEVENT_TRUSTBOUNDARY", "sipa_events": [
      {"type": 131074, "type_name": "SIPAEVENT_BOOTCOUNTER", "value": 5},
      {"type": 458753, "type_name": "SIPAEVENT_FILEPATH", "value": "\\a.efi"},
      {"type": 327682, "type_name": "SIPAEVENT_CODEINTEGRITY", "value": 1, "value_name": "true"}
    ]}]})"));
  // Containers to the most the decoder follows, and past it: JSON still,
  // one problem in the deepest object.
  std::vector<uint8_t> nested = Sipa(0x00020002, test::ByteWriter().U64(1).bytes);
  for (int i = 0; i < 7; i++) nested = Sipa(0x40010001, nested);
  nlohmann::json json = Decoded(0x06, nested);
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(json["sipa_events"].size(), 1u) << i;
    json = json["sipa_events"][0];
    EXPECT_EQ(json["type_name"], "SIPAEVENT_TRUSTBOUNDARY");
    EXPECT_FALSE(json.contains("problem")) << i;
  }
  json = json["sipa_events"][0];
  EXPECT_EQ(json["problem"], "the containers nest deeper than the decoder follows");
  EXPECT_EQ(json["value"], "02000200080000000100000000000000");
}

TEST(DecodedJson, PackedVariablesFollowTheFirst) {
  const std::vector<uint8_t> global = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                       0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  auto variable = [&](std::string_view name, const std::vector<uint8_t> &data) {
    return test::ByteWriter()
        .Raw(global)
        .U64(name.size())
        .U64(data.size())
        .Ucs2(name)
        .Raw(data)
        .bytes;
  };
  const std::vector<uint8_t> end = {0x7F, 0xFF, 0x04, 0x00};
  const std::vector<uint8_t> option =
      test::ByteWriter().U32(1).U16(4).Ucs2("A").U16(0).Raw(end).bytes;
  const nlohmann::json json = Decoded(0x80000002, test::ByteWriter()
                                                      .Raw(variable("BootOrder", {1, 0}))
                                                      .Raw(variable("Boot0001", option))
                                                      .U8(0xEE)
                                                      .bytes);
  EXPECT_EQ(json, nlohmann::json::parse(R"({
    "variable": "BootOrder", "vendor": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
    "vendor_name": "EFI_GLOBAL_VARIABLE", "size": 2, "order": "0001",
    "following_variables": [
      {"variable": "Boot0001", "vendor": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
       "vendor_name": "EFI_GLOBAL_VARIABLE", "size": 14,
       "load_option": {"attributes": 1, "attributes_name": "active", "description": "A",
                       "device_path": ""}}
    ],
    "bytes_after_variables": "ee"})"));
}

// The key of each list a decoder writes, which the text does not show.
TEST(DecodedJson, EveryListHasItsKey) {
  using test::ByteWriter;
  const std::vector<uint8_t> sha256 = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                       0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  const std::vector<uint8_t> security = {0xCB, 0xB2, 0x19, 0xD7, 0x3A, 0x3D, 0x96, 0x45,
                                         0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F};
  const std::vector<uint8_t> list = ByteWriter()
                                        .Raw(sha256)
                                        .U32(28 + 48)
                                        .U32(0)
                                        .U32(48)
                                        .Raw(std::vector<uint8_t>(16, 0x11))
                                        .Raw(std::vector<uint8_t>(32, 0x22))
                                        .bytes;
  const nlohmann::json db = Decoded(
      0x80000001, ByteWriter().Raw(security).U64(2).U64(list.size()).Ucs2("db").Raw(list).bytes);
  ASSERT_EQ(db["signature_lists"].size(), 1u) << db.dump();
  EXPECT_EQ(db["signature_lists"][0]["signatures"][0]["hash"], std::string(64, '2'));

  ByteWriter gpt;
  gpt.Ascii("EFI PART").U32(0x10000).U32(92).U32(0).U32(0).U64(1).U64(2047).U64(34).U64(2014);
  gpt.Raw(std::vector<uint8_t>(16, 0xAB)).U64(2).U32(128).U32(128).U32(0).U64(1);
  gpt.Raw(std::vector<uint8_t>(128, 0x01));
  const nlohmann::json partitions = Decoded(0x80000006, gpt.bytes);
  ASSERT_EQ(partitions["partition_entries"].size(), 1u) << partitions.dump();
  EXPECT_EQ(partitions["partition_entries"][0]["first_lba"], 0x0101010101010101ull);

  const nlohmann::json spec_id = Decoded(0x03, ByteWriter()
                                                   .Ascii("Spec ID Event03")
                                                   .U8(0)
                                                   .U32(0)
                                                   .U8(0)
                                                   .U8(2)
                                                   .U8(0)
                                                   .U8(2)
                                                   .U32(1)
                                                   .U16(0x000B)
                                                   .U16(32)
                                                   .U8(1)
                                                   .U8(0x7E)
                                                   .bytes);
  ASSERT_EQ(spec_id["algorithms"].size(), 1u) << spec_id.dump();
  EXPECT_EQ(spec_id["algorithms"][0]["id_name"], "sha256");
  EXPECT_EQ(spec_id["vendor_info"], "7e");

  const std::vector<uint8_t> end = {0x7F, 0xFF, 0x04, 0x00};
  const nlohmann::json spdm = Decoded(0x800000E1, ByteWriter()
                                                      .Ascii("SPDM Device Sec2")
                                                      .U16(2)
                                                      .U8(0)
                                                      .U8(0)
                                                      .U32(0)
                                                      .U32(1)
                                                      .U32(0)
                                                      .U32(8 + 6)
                                                      .U64(1)
                                                      .U64(end.size())
                                                      .Raw(end)
                                                      .U16(0x11)
                                                      .U8(1)
                                                      .U8(0)
                                                      .U32(1)
                                                      .U8(1)
                                                      .U8(1)
                                                      .U16(2)
                                                      .Raw({0xCA, 0xFE})
                                                      .U16(0)
                                                      .U16(16)
                                                      .U16(0x8086)
                                                      .Raw(std::vector<uint8_t>(12, 0))
                                                      .bytes);
  ASSERT_EQ(spdm["sub_header"]["measurement_blocks"].size(), 1u) << spdm.dump();
  EXPECT_EQ(spdm["sub_header"]["measurement_blocks"][0]["measurement"], "cafe");
  EXPECT_EQ(spdm["device_context"]["vendor_id"], 0x8086);
}

}  // namespace
