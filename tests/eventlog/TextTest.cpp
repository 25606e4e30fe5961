// Text from an input made safe to print, one rule for the text reports,
// messages and JSON: what each byte sequence becomes, written from UTF-8's
// own encoding table and the Unicode code charts (not from the code's
// output): well-formed sequences of every length kept; stray, overlong,
// surrogate and too-high sequences, C0 and C1 controls, DEL and the
// bidirectional embeddings, overrides and isolates escaped.
#include <gmock/gmock.h>

#include <string>

#include "eventlog/Text.h"
#include "tools/ferncliff-verify/JsonWriter.h"

namespace {

struct TextCase {
  const char *name;
  std::string input;
  std::string printable;  // AppendPrintable, quoted
  std::string json;       // JsonWriter::String, without the quotes
};

class SafeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SafeText, IsEscapedByTheOneRule) {
  const TextCase &c = GetParam();
  std::string printable;
  eventlog::AppendPrintable(printable, c.input, true);
  EXPECT_EQ(printable, c.printable);
  std::string json;
  ferncliff::verify::JsonWriter(json).String(c.input);
  EXPECT_EQ(json, "\"" + c.json + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SafeText,
    ::testing::Values(
        TextCase{"PrintableAscii", "Boot0001 \\EFI", "Boot0001 \\EFI", "Boot0001 \\\\EFI"},
        TextCase{"DoubleQuote", "a\"b", "a\\\"b", "a\\\"b"},
        // U+00E9, U+0800 (the first three-byte form), U+FFFD, U+1F600.
        TextCase{"TwoByteForm", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
        TextCase{"FirstThreeByteForm", "\xE0\xA0\x80", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        TextCase{"ReplacementCharacter", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        TextCase{"FourByteForm", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        TextCase{"Escape", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\u001b[2Jb"},
        TextCase{"TabAndNewline", "a\tb\n", "a\\x09b\\x0a", "a\\tb\\n"},
        TextCase{"Delete", "\x7F", "\\x7f", "\\u007f"},
        // U+009B, the C1 control sequence introducer.
        TextCase{"C1Control",
                 "a\xC2\x9B"
                 "2Jb",
                 "a\\xc2\\x9b2Jb", "a\\u009b2Jb"},
        TextCase{"LastC1Control", "\xC2\x9F", "\\xc2\\x9f", "\\u009f"},
        TextCase{"FirstLatin1Character", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
        // U+202E right-to-left override, U+202A, U+2066 and U+2069 isolates;
        // U+2029 beside them is a paragraph separator, kept.
        TextCase{"RightToLeftOverride", "exe.\xE2\x80\xAEtxt", "exe.\\u202etxt", "exe.\\u202etxt"},
        TextCase{"LeftToRightEmbedding", "\xE2\x80\xAA", "\\u202a", "\\u202a"},
        TextCase{"FirstIsolate", "\xE2\x81\xA6", "\\u2066", "\\u2066"},
        TextCase{"PopDirectionalIsolate", "\xE2\x81\xA9", "\\u2069", "\\u2069"},
        TextCase{"ParagraphSeparatorKept", "\xE2\x80\xA9", "\xE2\x80\xA9", "\xE2\x80\xA9"},
        TextCase{"LoneContinuationByte",
                 "a\x80"
                 "b",
                 "a\\x80b", "a\\ufffdb"},
        TextCase{"CutSequence", "\xE0\xA0", "\\xe0\\xa0", "\\ufffd\\ufffd"},
        TextCase{"OverlongSlash", "\xC0\xAF", "\\xc0\\xaf", "\\ufffd\\ufffd"},
        TextCase{"OverlongThreeBytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf", "\\ufffd\\ufffd\\ufffd"},
        // U+D800, a surrogate, and U+110000, past the last code point.
        TextCase{"EncodedSurrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
        TextCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
                 "\\ufffd\\ufffd\\ufffd\\ufffd"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuotedValue, IsCutAtTheStatedLengthOnACharactersStart) {
  EXPECT_EQ(eventlog::Quoted("sha256"), "\"sha256\"");
  EXPECT_EQ(eventlog::Quoted(std::string(64, 'a')), "\"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(eventlog::Quoted(std::string(300000, 'a')),
            "\"" + std::string(64, 'a') + "\"... (300000 bytes)");
  // 63 bytes, then a two-byte character that would straddle the cut.
  EXPECT_EQ(eventlog::Quoted(std::string(63, 'a') + "\xC3\xA9" + "b"),
            "\"" + std::string(63, 'a') + "\"... (66 bytes)");
  EXPECT_EQ(eventlog::Quoted("a\x1b"
                             "b\xE2\x80\xAE"),
            "\"a\\x1bb\\u202e\"");
}

TEST(Ucs2Text, LoneSurrogatesBecomeTheReplacementCharacter) {
  struct Case {
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {u"Boot", "Boot"},
      {u"\u00e9\u0800", "\xC3\xA9\xE0\xA0\x80"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a pair: U+1F600
      {std::u16string{0xD800, 'a'},
       "\xEF\xBF\xBD"
       "a"},                                     // a high surrogate alone
      {std::u16string{0xDC00}, "\xEF\xBF\xBD"},  // a low surrogate alone
      {std::u16string{'a', 0, 'b'}, "a"},        // to the first NUL
  };
  for (const Case &c : cases) {
    std::string bytes;
    for (char16_t unit : c.units) {
      bytes.push_back((char)(unit & 0xFF));
      bytes.push_back((char)(unit >> 8));
    }
    std::string out;
    eventlog::AppendUcs2(out, (const uint8_t *)bytes.data(), c.units.size());
    EXPECT_EQ(out, c.utf8);
  }
}

}  // namespace
