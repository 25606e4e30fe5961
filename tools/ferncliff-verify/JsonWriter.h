// JSON written as it is made, indented by two spaces a level, so that the
// report of a long log is neither held whole nor built as a tree first.
// Strings are escaped; bytes that are not UTF-8 (a foreign record's) are
// written as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ferncliff::verify {

class JsonWriter {
 public:
  // With a file, what has been written goes to it whenever Flush() finds
  // enough of it; without one it stays in `out`.
  explicit JsonWriter(std::string &out, std::FILE *file = nullptr) : out_(out), file_(file) {}
  // Continues inside containers another writer has open, for values made
  // apart (side by side) and added to it with Raw(): `open` says, outermost
  // first, whether each holds nothing yet.
  JsonWriter(std::string &out, std::initializer_list<bool> open)
      : out_(out), file_(nullptr), empty_(open.begin(), open.end()) {}

  JsonWriter &BeginObject() { return Open('{'); }
  JsonWriter &EndObject() { return Close('}'); }
  JsonWriter &BeginArray() { return Open('['); }
  JsonWriter &EndArray() { return Close(']'); }
  // The key of the next value in an object.
  JsonWriter &Key(std::string_view key);
  // A key of the program's own (a table's, a bank's name), which needs no
  // escaping.
  JsonWriter &OwnKey(std::string_view key) {
    BeforeValue();
    out_.push_back('"');
    out_.append(key);
    out_.append("\": ", 3);
    after_key_ = true;
    return *this;
  }
  // An own key `key` followed by `suffix` ("identity_a" "_text").
  JsonWriter &OwnKey(std::string_view key, std::string_view suffix);
  JsonWriter &String(std::string_view text);
  // A literal of the program's own, which needs no escaping: written as it
  // is (a long log's report is mostly these).
  template <size_t N>
  JsonWriter &Key(const char (&key)[N]) {
    BeforeValue();
    out_.push_back('"');
    out_.append(key, N - 1);
    out_.append("\": ", 3);
    after_key_ = true;
    return *this;
  }
  template <size_t N>
  JsonWriter &String(const char (&text)[N]) {
    BeforeValue();
    out_.push_back('"');
    out_.append(text, N - 1);
    out_.push_back('"');
    return *this;
  }
  JsonWriter &Hex(const uint8_t *data, size_t size);  // a string of lowercase hexadecimal
  JsonWriter &Number(uint64_t value);
  JsonWriter &Bool(bool value);
  JsonWriter &Null();
  // Begins a value its caller lays out itself, for depth(), in the string
  // returned: what goes before the value (a comma, the line break and the
  // indentation) is written.
  std::string &BeginRawValue() {
    BeforeValue();
    return out_;
  }
  // The containers open.
  size_t depth() const { return empty_.size(); }
  // Adds what a continuing writer made inside this one's innermost
  // container.
  JsonWriter &Raw(std::string_view made);
  // Writes out what has been made once there is enough of it, or all of
  // it; throws std::runtime_error when the file cannot be written.
  void Flush(bool all = false);

 private:
  JsonWriter &Open(char bracket);
  JsonWriter &Close(char bracket);
  void BeforeValue();
  void Newline();
  void Quote(std::string_view text);
  void Escape(std::string_view text);  // the text inside a string's quotes

  std::string &out_;
  std::FILE *file_;
  // Per open object or array: nothing in it yet (bytes, not vector<bool>'s
  // bits: they are asked before every value).
  std::vector<uint8_t> empty_;
  bool after_key_ = false;
};

}  // namespace ferncliff::verify
