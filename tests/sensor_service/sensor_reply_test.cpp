/*
 * Checks the text that BuildReply makes from a SensorReport: six tagged sections, each one empty,
 * marked INITIALIZING or holding a compact JSON object of readings. The tests fill a report with
 * Add and MarkInitializing, build the reply and cut it up again, either with SplitLikeTheClient or
 * with ElementOf, which takes a single CPU reading out as raw text. The pieces are then parsed
 * with JsonCpp, or compared byte for byte with hand-written text and with what LibraryElement
 * gives. Each test builds its own reports, so their order does not matter.
 */
#include "LHMService/sensor-service/sensor_reply.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace brenmoor::sensor_service {
namespace {

// Cuts a reply the way the service's client does: each tag found by its
// first occurrence anywhere, a section's content ending one character
// before the next tag.
std::array<std::string, kSectionCount> SplitLikeTheClient(const std::string& reply) {
  // The tags are all located before anything is cut, because a section's end is worked out from
  // the position of the tag after it.
  std::array<std::size_t, kSectionCount> at{};
  for (std::size_t i = 0; i < kSectionCount; ++i) at[i] = reply.find(kSectionTags[i]);
  std::array<std::string, kSectionCount> contents;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    EXPECT_NE(at[i], std::string::npos) << kSectionTags[i];
    // EXPECT_NE only records the failure, so a missing tag has to be skipped here: npos plus the
    // tag's size would wrap round to a small offset and cut out unrelated text.
    if (at[i] == std::string::npos) continue;
    const std::size_t start = at[i] + kSectionTags[i].size();
    // In the empty round "CPU:\nGPU:..." the GPU tag is found at 5, so the CPU content runs from 4
    // to 4 and is empty. The last section has no newline after it and runs to the end of the
    // reply.
    const std::size_t end = i + 1 < kSectionCount ? at[i + 1] - 1 : reply.size();
    EXPECT_LE(start, end) << kSectionTags[i];
    if (i + 1 < kSectionCount) {
      EXPECT_EQ(reply[end], '\n');
    }
    contents[i] = reply.substr(start, end - start);
  }
  return contents;
}

// A parse error is recorded as a failure and the root is still returned, so the caller's checks go
// on. Use it only on sections that hold readings: neither empty content nor the INITIALIZING mark
// is JSON.
Json::Value Parse(const std::string& content) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(content.data(), content.data() + content.size(), &root, &errors)) << errors << content;
  return root;
}

// The value also goes into the identifier, through std::to_string with its six decimals: a value
// of 1 gives "/test/1.000000".
Sensor Reading(std::string name, double value, std::string type = "Temperature") {
  return Sensor{std::move(type), std::move(name), "Test Hardware", "/test/" + std::to_string(value), value};
}

// The search goes on one character after each hit, so overlapping matches count as well.
std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SensorReplyTest, EmptyRoundGivesSixEmptySections) {
  // A section without readings keeps its tag. Newlines stand between sections only, so nothing
  // follows the last tag, and the literal fixes the order of the sections too.
  EXPECT_EQ(BuildReply(SensorReport{}).text, "CPU:\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:");
}

TEST(SensorReplyTest, SectionsCarryCompactJsonOrTheInitializingMark) {
  SensorReport report;
  report.Add(Section::Cpu, Sensor{"Temperature", "CPU Package", "Intel Core i7", "/cpu/0/temperature/0", 45.5});
  report.Add(Section::Cpu, Sensor{"Load", "CPU Total", "Intel Core i7", "/cpu/0/load/0", 12.25});
  report.MarkInitializing(Section::Gpu);
  // The mark wins over readings, even over one added to the section after it was set.
  report.Add(Section::Gpu, Reading("ignored while initializing", 1));
  report.Add(Section::Battery, Sensor{"Level", "Charge Level", "BAT0", "/battery/0/0", 80});

  const Reply reply = BuildReply(report);
  // The GPU reading hidden by the mark does not count as dropped.
  EXPECT_EQ(reply.dropped, 0u);
  const auto contents = SplitLikeTheClient(reply.text);
  // The indices follow the order of the tags: 0 CPU, 1 GPU, 2 MEMORY, 3 STORAGE, 4 MOTHERBOARD, 5
  // BATTERY.
  EXPECT_EQ(contents[1], "INITIALIZING");
  EXPECT_EQ(contents[2], "");
  EXPECT_EQ(contents[3], "");
  EXPECT_EQ(contents[4], "");

  const Json::Value cpu = Parse(contents[0]);
  ASSERT_EQ(cpu["Sensors"].size(), 2u);
  EXPECT_EQ(cpu["Sensors"][0]["Type"].asString(), "Temperature");
  EXPECT_EQ(cpu["Sensors"][0]["Name"].asString(), "CPU Package");
  EXPECT_EQ(cpu["Sensors"][0]["Hardware"].asString(), "Intel Core i7");
  EXPECT_EQ(cpu["Sensors"][0]["Identifier"].asString(), "/cpu/0/temperature/0");
  EXPECT_EQ(cpu["Sensors"][0]["Value"].asDouble(), 45.5);
  EXPECT_EQ(cpu["Sensors"][1]["Name"].asString(), "CPU Total");
  // Compared as raw text, since parsing would hide what is pinned here: no spaces, members in name
  // order, and the whole number 80 written as 80.0.
  EXPECT_EQ(contents[5],
            R"({"Sensors":[{"Hardware":"BAT0","Identifier":"/battery/0/0","Name":"Charge Level","Type":"Level",)"
            R"("Value":80.0}]})");
}

// The element text as the JSON library's compact writer gives it: how every
// reading was written before it was written directly.
std::string LibraryElement(const Sensor& sensor) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 15;
  // JsonCpp keeps an object's members sorted by key, so the order of the assignments below has no
  // effect and Hardware comes out first.
  Json::Value element(Json::objectValue);
  element["Type"] = sensor.type;
  element["Name"] = sensor.name;
  element["Value"] = sensor.value;
  element["Hardware"] = sensor.hardware;
  element["Identifier"] = sensor.identifier;
  return Json::writeString(builder, element);
}

TEST(SensorReplyTest, EachReadingIsWrittenAsTheJsonLibraryWritesIt) {
  struct Case {
    Sensor sensor;
    std::string element;  // by hand; empty: only compared with the library
  };
  const Case cases[] = {
      {{"Load", "CPU Total", "AMD EPYC", "/cpu/0/load/0", 12.25},
       R"({"Hardware":"AMD EPYC","Identifier":"/cpu/0/load/0","Name":"CPU Total","Type":"Load","Value":12.25})"},
      {{"Clock", "Core #1", "AMD EPYC", "/cpu/0/clock/1", 3000},
       R"({"Hardware":"AMD EPYC","Identifier":"/cpu/0/clock/1","Name":"Core #1","Type":"Clock","Value":3000.0})"},
      {{"Data", "Memory Used", "Generic Memory", "/ram/data/0", 0.1},
       R"({"Hardware":"Generic Memory","Identifier":"/ram/data/0","Name":"Memory Used","Type":"Data","Value":0.1})"},
      {{"Power", "Tiny", "x", "/p", 1.5e-7},
       R"({"Hardware":"x","Identifier":"/p","Name":"Tiny","Type":"Power","Value":1.5e-07})"},
      {{"Data", "Huge", "x", "/d", 1e21},
       R"({"Hardware":"x","Identifier":"/d","Name":"Huge","Type":"Data","Value":1e+21})"},
      {{"Temperature", "Below zero", "x", "/t", -0.0},
       R"({"Hardware":"x","Identifier":"/t","Name":"Below zero","Type":"Temperature","Value":-0.0})"},
      {{"Voltage", "Fifteen digits", "x", "/v", 1.0 / 3.0},
       R"({"Hardware":"x","Identifier":"/v","Name":"Fifteen digits","Type":"Voltage","Value":0.333333333333333})"},
      // Tag texts are escaped after writing, on either way of writing.
      {{"Fan", "GPU: Fan", "CPU:X", "/f", 900},
       R"({"Hardware":"CPU\u003aX","Identifier":"/f","Name":"GPU\u003a Fan","Type":"Fan","Value":900.0})"},
      {{"Temperature", "Quote \" and back\\slash", "x", "/q", 1}, ""},
      {{"Temperature", "Caf\xc3\xa9 \x7f tab\t", "x", "/u", 2}, ""},
      {{"Temperature", "", "", "", 3}, R"({"Hardware":"","Identifier":"","Name":"","Type":"Temperature","Value":3.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sensor.name);
    SensorReport report;
    report.Add(Section::Cpu, c.sensor);
    const std::string content = SplitLikeTheClient(BuildReply(report).text)[0];
    std::string library = LibraryElement(c.sensor);
    // The library's text with the reply's tag escaping.
    for (const std::string tag : {"GPU:", "CPU:"}) {
      for (auto at = library.find(tag); at != std::string::npos; at = library.find(tag, at)) {
        library.replace(at + tag.size() - 1, 1, "\\u003a");
      }
    }
    EXPECT_EQ(content, "{\"Sensors\":[" + library + "]}");
    if (!c.element.empty()) {
      EXPECT_EQ(content, "{\"Sensors\":[" + c.element + "]}");
    }
  }
}

TEST(SensorReplyTest, TagTextsInsideReadingsAreEscapedAndReadBackUnchanged) {
  SensorReport report;
  Sensor tricky = Reading("GPU: Fan MEMORY:", 1);
  tricky.hardware = "BATTERY:STORAGE: CPU:";
  report.Add(Section::Cpu, tricky);
  report.Add(Section::Motherboard, Reading("MOTHERBOARD:", 2));

  const Reply reply = BuildReply(report);
  // One occurrence of each tag in the whole reply means that no copy from a name or hardware text
  // is left to mislead a client that goes by the first occurrence.
  for (const auto tag : kSectionTags) EXPECT_EQ(Count(reply.text, tag), 1u) << tag;
  const auto contents = SplitLikeTheClient(reply.text);
  const Json::Value cpu = Parse(contents[0]);
  EXPECT_EQ(cpu["Sensors"][0]["Name"].asString(), "GPU: Fan MEMORY:");
  EXPECT_EQ(cpu["Sensors"][0]["Hardware"].asString(), "BATTERY:STORAGE: CPU:");
  EXPECT_EQ(Parse(contents[4])["Sensors"][0]["Name"].asString(), "MOTHERBOARD:");
}

TEST(SensorReplyTest, ReadingsThatAreNoFiniteNumberAreLeftOut) {
  SensorReport report;
  report.Add(Section::Cpu, Reading("nan", std::numeric_limits<double>::quiet_NaN()));
  report.Add(Section::Cpu, Reading("kept", 40));
  report.Add(Section::Cpu, Reading("inf", std::numeric_limits<double>::infinity()));
  report.Add(Section::Gpu, Reading("minus inf", -std::numeric_limits<double>::infinity()));

  const Reply reply = BuildReply(report);
  // NaN and both infinities have no notation in JSON. The count runs over all sections: two
  // dropped from CPU and one from GPU.
  EXPECT_EQ(reply.dropped, 3u);
  const auto contents = SplitLikeTheClient(reply.text);
  const Json::Value cpu = Parse(contents[0]);
  ASSERT_EQ(cpu["Sensors"].size(), 1u);
  EXPECT_EQ(cpu["Sensors"][0]["Name"].asString(), "kept");
  // A section that loses its last reading is empty like one that never had any, not an object with
  // an empty list.
  EXPECT_EQ(contents[1], "");
}

TEST(SensorReplyTest, ControlCharactersAndNulNeverReachTheReply) {
  SensorReport report;
  // The explicit length of 8 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after the "a".
  report.Add(Section::Cpu, Reading(std::string("a\0b\nc\"d\\", 8), 1));
  const Reply reply = BuildReply(report);
  EXPECT_EQ(reply.text.find('\0'), std::string::npos);
  // The separators between the sections are the only raw newlines, so the one inside the name must
  // have been escaped.
  EXPECT_EQ(Count(reply.text, "\n"), kSectionCount - 1);
  EXPECT_EQ(Parse(SplitLikeTheClient(reply.text)[0])["Sensors"][0]["Name"].asString(), std::string("a\0b\nc\"d\\", 8));
}

// The one reading of a reply's CPU section, as its JSON text.
std::string ElementOf(const Sensor& sensor) {
  SensorReport report;
  report.Add(Section::Cpu, sensor);
  const std::string text = BuildReply(report).text;
  const std::string open = "CPU:{\"Sensors\":[";
  const std::string close = "]}\nGPU:";
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(text.rfind(open, 0), 0u) << text;
  const auto end = text.find(close);
  EXPECT_NE(end, std::string::npos) << text;
  // The checks above do not stop the function, so a reply of another shape is turned away here,
  // before the lengths are subtracted.
  if (text.rfind(open, 0) != 0 || end == std::string::npos) return {};
  return text.substr(open.size(), end - open.size());
}

// The readings' text is plain ASCII JSON, as the reply was first written: the
// members in name order, escapes by name for the usual control characters,
// \u escapes for the others and for everything beyond ASCII (a surrogate pair
// beyond the BMP, U+FFFD for a malformed sequence, which takes the bytes its
// lead byte announces), 15 significant digits and ".0" on whole numbers.
TEST(SensorReplyTest, ReadingsAreWrittenAsPlainAsciiJson) {
  struct Case {
    std::string name;
    double value;
    std::string expected_name;
    std::string expected_value;
  };
  const Case cases[] = {
      {"Core #0", 45.5, R"(Core #0)", "45.5"},
      {"whole", 42, "whole", "42.0"},
      {"negative zero", -0.0, "negative zero", "-0.0"},
      {"tenth", 0.1, "tenth", "0.1"},
      {"third", 1.0 / 3.0, "third", "0.333333333333333"},
      {"large", 1e20, "large", "1e+20"},
      {"many digits", 123456789012345678.0, "many digits", "1.23456789012346e+17"},
      {"small", 2.5e-5, "small", "2.5e-05"},
      {"q\"b\\t\tn\nr\rb\bf\f/", 1, R"(q\"b\\t\tn\nr\rb\bf\f/)", "1.0"},
      {std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'), 1, std::string(R"(\u0001\u001f)") + "\x7f" + R"(\u0000)",
       "1.0"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 1, R"(\u00e9 \u20ac \ud83d\ude00)", "1.0"},
      {"end\xC3", 1, R"(end\ufffd)", "1.0"},
      {"\xC3" "A.", 1, R"(\u00c1.)", "1.0"},
      {"\xE0\x80\x80|\xED\xA0\x80|\xFF|\xF8" "ab", 1, R"(\ufffd|\ufffd|\ufffd|\ufffdab)", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_name);
    EXPECT_EQ(ElementOf(Sensor{"Temperature", c.name, "Intel Core i7", "/intelcpu/0/temperature/0", c.value}),
              R"({"Hardware":"Intel Core i7","Identifier":"/intelcpu/0/temperature/0","Name":")" + c.expected_name +
                  R"(","Type":"Temperature","Value":)" + c.expected_value + "}");
  }
}

// The same text, byte for byte, as the JSON library the reply was first
// written with, for every byte value inside a name and a range of values.
TEST(SensorReplyTest, ReadingsReadAsTheFirstWriterWroteThem) {
  std::vector<Sensor> sensors;
  // Bytes from 0x80 up make malformed sequences here. One that announces three bytes, such as
  // 0xE1, also takes the "y" and the first byte of the é, which leaves the é's last byte standing
  // alone.
  for (int byte = 0; byte < 256; ++byte) {
    sensors.push_back(Sensor{"Fan", "x" + std::string(1, static_cast<char>(byte)) + "y\xC3\xA9", "Board",
                             "/lpc/0/fan/" + std::to_string(byte), byte * 0.37});
  }
  for (const double value : {0.0, -1.5, 1e-300, 1e300, 99.99999999999999, 4294967296.0, 6.02214076e23}) {
    sensors.push_back(Sensor{"Power", "P", "H", "/p", value});
  }
  for (const Sensor& sensor : sensors) {
    // The identifier ends in the byte's number, so a failure tells which byte went wrong.
    EXPECT_EQ(ElementOf(sensor), LibraryElement(sensor)) << sensor.identifier << " " << sensor.value;
  }
}

TEST(SensorReplyTest, OversizedRoundDropsWholeReadingsFromTheLargestSection) {
  SensorReport report;
  const std::string long_name(60, 'n');
  // Each of these readings takes between 160 and 175 bytes of JSON, so all 2000 together need more
  // than 300,000 bytes.
  for (int i = 0; i < 2000; ++i) report.Add(Section::Motherboard, Reading(long_name + std::to_string(i), i));
  for (int i = 0; i < 3; ++i) report.Add(Section::Memory, Reading("memory " + std::to_string(i), i, "Data"));
  report.MarkInitializing(Section::Cpu);

  for (const std::size_t limit : {kMaxReplyBytes, std::size_t{4000}}) {
    SCOPED_TRACE(limit);
    const Reply reply = BuildReply(report, limit);
    EXPECT_LE(reply.text.size(), limit);
    // Filled up to the limit, less than one reading short of it.
    EXPECT_GT(reply.text.size() + 200, limit);
    const auto contents = SplitLikeTheClient(reply.text);
    EXPECT_EQ(contents[0], "INITIALIZING");
    // The small section loses nothing, so the whole cut falls on the board's readings; the sum
    // checked below rests on that.
    EXPECT_EQ(Parse(contents[2])["Sensors"].size(), 3u);
    const Json::Value board = Parse(contents[4]);
    ASSERT_GT(board["Sensors"].size(), 0u);
    EXPECT_EQ(board["Sensors"].size() + reply.dropped, 2000u);
    // The first readings are the ones kept.
    EXPECT_EQ(board["Sensors"][0]["Name"].asString(), long_name + "0");
  }
}

}  // namespace
}  // namespace brenmoor::sensor_service
