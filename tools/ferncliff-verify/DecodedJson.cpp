/*
 * Turns the calls of an event-data decoder into JSON members, passing each straight to the shared
 * writer without building a tree. Begin and BeginList push a level that remembers whether it is an
 * array, and End and EndList pop it, so the decoder must close levels in the reverse order of
 * opening.
 */
#include "tools/ferncliff-verify/DecodedJson.h"

#include <algorithm>
#include <cstring>

#include "eventlog/Text.h"

namespace ferncliff::verify {

// The result points into key_ and holds only until the next call. A long key is cut to leave room
// for the suffix: with "_name", 64 - 5 = 59 bytes of it remain.
std::string_view JsonDataSink::Suffixed(std::string_view key, std::string_view suffix) {
  const size_t key_size = std::min(key.size(), sizeof(key_) - suffix.size());
  std::memcpy(key_, key.data(), key_size);
  std::memcpy(key_ + key_size, suffix.data(), suffix.size());
  return {key_, key_size + suffix.size()};
}

void JsonDataSink::String(std::string_view key, std::string_view text) { j_.Key(key).String(text); }

void JsonDataSink::Text(std::string_view key, std::string_view text) { j_.Key(key).String(text); }

void JsonDataSink::Number(std::string_view key, uint64_t value) { j_.Key(key).Number(value); }

void JsonDataSink::Hex(std::string_view key, uint64_t value) { j_.Key(key).Number(value); }

void JsonDataSink::Named(std::string_view key, uint64_t value, std::string_view name, bool) {
  j_.Key(key).Number(value);
  j_.Key(Suffixed(key, "_name")).String(name);
}

void JsonDataSink::Guid(std::string_view key, const uint8_t *guid, const char *name) {
  char text[eventlog::kGuidTextSize];
  j_.Key(key).String(eventlog::GuidText(guid, text));
  if (name != nullptr) j_.Key(Suffixed(key, "_name")).String(name);
}

void JsonDataSink::Bytes(std::string_view key, const uint8_t *data, size_t size) {
  j_.Key(key).Hex(data, std::min(size, eventlog::kShownBytes));
  if (size > eventlog::kShownBytes) j_.Key(Suffixed(key, "_size")).Number(size);
}

void JsonDataSink::Begin(std::string_view key) {
  // An object directly inside an array takes no key, so the one passed is dropped there.
  if (depth_ == 0 || !list_[depth_ - 1]) j_.Key(key);
  j_.BeginObject();
  if (depth_ < kMaxDepth) list_[depth_++] = false;
}

void JsonDataSink::End() {
  j_.EndObject();
  if (depth_ > 0) depth_--;
}

void JsonDataSink::BeginList(std::string_view key, std::string_view) {
  j_.Key(key).BeginArray();
  if (depth_ < kMaxDepth) list_[depth_++] = true;
}

void JsonDataSink::EndList() {
  j_.EndArray();
  if (depth_ > 0) depth_--;
}

}  // namespace ferncliff::verify
