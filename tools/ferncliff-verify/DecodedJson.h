// What the event-data decoders say (eventlog/EventData.h), written as JSON
// as they say it: members of the object open in the writer, with objects
// and arrays nested as the decoder nests them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eventlog/EventData.h"
#include "tools/ferncliff-verify/JsonWriter.h"

namespace ferncliff::verify {

// Strings and text become JSON strings, numbers (hexadecimal ones too)
// numbers, a GUID its text with `<key>_name` for a known one, a named
// number the number with `<key>_name`, bytes lowercase hexadecimal of at
// most eventlog::kShownBytes bytes with `<key>_size` when there are more.
class JsonDataSink final : public eventlog::DataSink {
 public:
  explicit JsonDataSink(JsonWriter &json) : j_(json) {}

  void String(std::string_view key, std::string_view text) override;
  void Text(std::string_view key, std::string_view text) override;
  void Number(std::string_view key, uint64_t value) override;
  void Hex(std::string_view key, uint64_t value) override;
  void Named(std::string_view key, uint64_t value, std::string_view name, bool hex) override;
  void Guid(std::string_view key, const uint8_t *guid, const char *name) override;
  void Bytes(std::string_view key, const uint8_t *data, size_t size) override;
  void Begin(std::string_view key) override;
  void End() override;
  void BeginList(std::string_view key, std::string_view item) override;
  void EndList() override;

 private:
  static constexpr size_t kMaxDepth = 16;
  // The key and a suffix as one key.
  std::string_view Suffixed(std::string_view key, std::string_view suffix);

  JsonWriter &j_;
  bool list_[kMaxDepth] = {};  // per level open: an array
  size_t depth_ = 0;
  char key_[64];
};

}  // namespace ferncliff::verify
