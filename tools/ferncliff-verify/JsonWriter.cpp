#include "tools/ferncliff-verify/JsonWriter.h"

#include <array>
#include <cstdio>
#include <charconv>
#include <stdexcept>

#include "eventlog/Algorithms.h"
#include "eventlog/Text.h"

namespace ferncliff::verify {

namespace {

// Flush() without `all` waits for this many bytes, so small pieces reach the file in fewer writes.
constexpr size_t kFlushSize = 64 * 1024;

// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; c++) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void JsonWriter::Newline() {
  // A line break and the indentation, in one piece for the usual depths.
  static constexpr char kBreak[] = "\n                                ";
  const size_t indent = 2 * empty_.size();
  // The literal's terminating zero is not counted. At depth 2 the indent is 4, so five characters
  // are taken: the break and four spaces.
  if (indent < sizeof(kBreak) - 1) {
    out_.append(kBreak, 1 + indent);
  } else {
    out_.push_back('\n');
    out_.append(indent, ' ');
  }
}

void JsonWriter::BeforeValue() {
  // A value after its key stays on the key's line; the comma and break were already written before
  // the key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The root value has nothing before it.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  Newline();
}

JsonWriter &JsonWriter::Open(char bracket) {
  BeforeValue();
  out_.push_back(bracket);
  empty_.push_back(true);
  return *this;
}

JsonWriter &JsonWriter::Close(char bracket) {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened it. An empty
  // container gets no break and stays "[]" or "{}".
  if (!was_empty) Newline();
  out_.push_back(bracket);
  if (empty_.empty()) out_.push_back('\n');
  return *this;
}

JsonWriter &JsonWriter::Key(std::string_view key) {
  BeforeValue();
  Quote(key);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

JsonWriter &JsonWriter::OwnKey(std::string_view key, std::string_view suffix) {
  BeforeValue();
  out_.push_back('"');
  out_.append(key);
  out_.append(suffix);
  out_ += "\": ";
  after_key_ = true;
  return *this;
}

JsonWriter &JsonWriter::String(std::string_view text) {
  BeforeValue();
  Quote(text);
  return *this;
}

void JsonWriter::Quote(std::string_view text) {
  out_.push_back('"');
  Escape(text);
  out_.push_back('"');
}

void JsonWriter::Escape(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII, nearly all there is, go in one piece.
    size_t plain = i;
    while (plain < text.size() && kPlain[(uint8_t)text[plain]]) plain++;
    if (plain > i) {
      out_.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const uint8_t c = (uint8_t)text[i];
    if (c >= 0x80) {
      const size_t length = eventlog::Utf8SequenceLength(text, i);
      if (length == 0) {
        out_ += "\\ufffd";
        i++;
      } else if (eventlog::IsUnsafeCodePoint(eventlog::Utf8CodePoint(text, i, length))) {
        // A C1 control or a bidirectional override, written as its escape:
        // a program that prints the string must not get it raw.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", eventlog::Utf8CodePoint(text, i, length));
        out_ += escape;
        i += length;
      } else {
        out_.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char digits[] = "0123456789abcdef";
          out_ += "\\u00";
          out_.push_back(digits[c >> 4]);
          out_.push_back(digits[c & 0xF]);
        } else {
          out_.push_back((char)c);
        }
    }
    i++;
  }
}

JsonWriter &JsonWriter::Hex(const uint8_t *data, size_t size) {
  BeforeValue();
  out_.push_back('"');
  eventlog::AppendHex(out_, data, size);
  out_.push_back('"');
  return *this;
}

JsonWriter &JsonWriter::Number(uint64_t value) {
  BeforeValue();
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
  return *this;
}

JsonWriter &JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter &JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter &JsonWriter::Raw(std::string_view made) {
  // Adding nothing must leave the container marked empty, or Close() would break the line before
  // its bracket.
  if (made.empty()) return *this;
  // BeforeValue() is not called, as the text brings its own commas and breaks. A container must be
  // open here.
  empty_.back() = false;
  if (file_ == nullptr) {
    out_.append(made);
    return *this;
  }
  // Written straight to the file after what is waiting, not copied.
  Flush(true);
  if (std::fwrite(made.data(), 1, made.size(), file_) != made.size()) {
    throw std::runtime_error("the JSON cannot be written");
  }
  return *this;
}

void JsonWriter::Flush(bool all) {
  if (file_ == nullptr || (!all && out_.size() < kFlushSize)) return;
  if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
    throw std::runtime_error("the JSON cannot be written");
  }
  out_.clear();
}

}  // namespace ferncliff::verify
