#include "Core/shared-utils/src/text/text.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <limits>
#include <memory>
#include <string>

namespace brenmoor::text {
namespace {

TEST(TextCase, ChangesAsciiLettersOnlyAndLeavesUtf8Alone) {
  // "Ärger" and "σήμα" in UTF-8: no byte of theirs may change.
  const std::string mixed = "CPU Core #1 \xc3\x84rger \xcf\x83\xce\xae\xce\xbc\xce\xb1 z[`@";
  EXPECT_EQ(ToLower(mixed), "cpu core #1 \xc3\x84rger \xcf\x83\xce\xae\xce\xbc\xce\xb1 z[`@");
  EXPECT_EQ(ToUpper(mixed), "CPU CORE #1 \xc3\x84RGER \xcf\x83\xce\xae\xce\xbc\xce\xb1 Z[`@");
  EXPECT_EQ(ToLower(std::string_view()), "");
}

TEST(TextCase, ComparesCaseBlind) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Win32_Processor", "WIN32_PROCESSOR", true},
      {"root\\cimv2", "ROOT\\CIMV2", true},
      {"abc", "abcd", false},
      {"", "", true},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x84", "\xc3\xa4", false},  // non-ASCII letters are compared as bytes
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextTrim, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"  KEY = value \r\n", "KEY = value"},
      {"\t\v\f x \t", "x"},
      {"   ", ""},
      {"", ""},
      {"a  b", "a  b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.input), c.expected) << c.input;
    EXPECT_EQ(TrimView(c.input), c.expected) << c.input;
  }
}

TEST(TextNumbers, FixedSixWritesSixDecimalsWithoutCuttingLargeValues) {
  struct Case {
    double value;
    std::string expected;
  };
  const Case cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {1234.5, "1234.500000"},
      {-0.25, "-0.250000"},
      {0.0000005, "0.000000"},  // just below 5e-7 in binary, so it rounds down
      {0.00000075, "0.000001"},
      {2.0 / 3.0, "0.666667"},
      {1e21, "1000000000000000000000.000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(FixedSix(c.value), c.expected) << c.expected;

  // The largest double has 309 digits before the point, all of them kept.
  const std::string largest = FixedSix(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u + 7u);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  EXPECT_EQ(largest.substr(309), ".000000");
}

TEST(TextJson, EscapingKeepsGreekAndReplacesBrokenBytes) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"say \"hi\" C:\\x", "say \\\"hi\\\" C:\\\\x"},
      {"\b\f\t\n\r", "\\u0008\\u000C\\t\\n\\r"},
      {"\x01\x1f", "\\u0001\\u001F"},
      {"\xce\x98\xce\xb5\xcf\x81\xce\xbc\xce\xbf", "\xce\x98\xce\xb5\xcf\x81\xce\xbc\xce\xbf"},
      {"x\xffy", "x\xef\xbf\xbdy"},         // not UTF-8: U+FFFD
      {"cut \xce", "cut \xef\xbf\xbd"},       // a sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJson(c.input), c.expected) << c.input;
}

// Every byte outside valid UTF-8 becomes one U+FFFD (EF BF BD); valid text,
// a literal U+FFFD and NUL included, stays byte for byte.
TEST(TextUtf8, ReplacesEachInvalidByteAndKeepsValidText) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                       // é
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},             // a 4-byte emoji
      {r, r},                                                // U+FFFD itself
      {"a\xff" "b", "a" + r + "b"},                          // never a UTF-8 byte
      {"a\xc3(", "a" + r + "("},                             // lead without continuation
      {"\xe2\x82", r + r},                                   // cut short at the end
      {"\xc0\xaf", r + r},                                   // overlong '/'
      {"\xed\xa0\x80", r + r + r},                           // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},                   // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.input), c.expected) << c.input;
    EXPECT_EQ(IsValidUtf8(c.input), c.input == c.expected) << c.input;
    std::string in_place = c.input;
    MakeValidUtf8(in_place);
    EXPECT_EQ(in_place, c.expected) << c.input;
  }
}

TEST(TextJson, EscapesQuotesBackslashAndEveryControlByte) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\Brenmoor", "C:\\\\Brenmoor"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f", "\\u0001\\u001F"},
      {"\b\f", "\\u0008\\u000C"},
      {"\x7f", "\x7f"},  // DEL is allowed raw in JSON
      {"\xce\x98\xce\xb5\xcf\x81\xce\xbc\xce\xbf\xce\xba\xcf\x81\xce\xb1\xcf\x83\xce\xaf\xce\xb1 \xe2\x82\xac",
       "\xce\x98\xce\xb5\xcf\x81\xce\xbc\xce\xbf\xce\xba\xcf\x81\xce\xb1\xcf\x83\xce\xaf\xce\xb1 \xe2\x82\xac"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeJson(c.input), c.expected) << c.input;
    EXPECT_EQ(QuoteJson(c.input), "\"" + c.expected + "\"") << c.input;
    std::string appended = "x:";
    AppendJsonString(appended, c.input);
    EXPECT_EQ(appended, "x:\"" + c.expected + "\"") << c.input;
  }
}

// Every control byte, alone and between letters, comes back from a JSON
// parser as it went in, and none stays raw in the document: JSON allows none.
TEST(TextJson, EveryControlByteRoundTripsThroughAJsonParser) {
  for (int byte = 0x00; byte <= 0x1f; ++byte) {
    SCOPED_TRACE(byte);
    for (const std::string& text : {std::string(1, static_cast<char>(byte)), "a" + std::string(1, static_cast<char>(byte)) + "z"}) {
      const std::string document = "{\"name\":" + QuoteJson(text) + "}";
      for (const char c : document) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << document;
      Json::CharReaderBuilder builder;
      Json::CharReaderBuilder::strictMode(&builder.settings_);
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value parsed;
      std::string errors;
      ASSERT_TRUE(reader->parse(document.data(), document.data() + document.size(), &parsed, &errors)) << errors;
      EXPECT_EQ(parsed["name"].asString(), text);
    }
  }
}

}  // namespace
}  // namespace brenmoor::text
