// JSON written as it is made, indented by two spaces a level, so that the
// report of a long log is neither held whole nor built as a tree first.
// Strings are escaped; bytes that are not UTF-8 (a foreign record's) are
// written as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ferncliff::verify {

class JsonWriter {
 public:
  // With a file, what has been written goes to it whenever Flush() finds
  // enough of it; without one it stays in `out`.
  explicit JsonWriter(std::string &out, std::FILE *file = nullptr) : out_(out), file_(file) {}

  JsonWriter &BeginObject() { return Open('{'); }
  JsonWriter &EndObject() { return Close('}'); }
  JsonWriter &BeginArray() { return Open('['); }
  JsonWriter &EndArray() { return Close(']'); }
  // The key of the next value in an object.
  JsonWriter &Key(std::string_view key);
  JsonWriter &String(std::string_view text);
  JsonWriter &Hex(const uint8_t *data, size_t size);  // a string of lowercase hexadecimal
  JsonWriter &Number(uint64_t value);
  JsonWriter &Bool(bool value);
  JsonWriter &Null();
  // Writes out what has been made once there is enough of it, or all of
  // it; throws std::runtime_error when the file cannot be written.
  void Flush(bool all = false);

 private:
  JsonWriter &Open(char bracket);
  JsonWriter &Close(char bracket);
  void BeforeValue();
  void Newline();
  void Quote(std::string_view text);

  std::string &out_;
  std::FILE *file_;
  std::vector<bool> empty_;  // per open object or array: nothing in it yet
  bool after_key_ = false;
};

}  // namespace ferncliff::verify
