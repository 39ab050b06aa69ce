#include "LHMService/sensor-service/sensor_reply.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace brenmoor::sensor_service {
namespace {

// Cuts a reply the way the service's client does: each tag found by its
// first occurrence anywhere, a section's content ending one character
// before the next tag.
std::array<std::string, kSectionCount> SplitLikeTheClient(const std::string& reply) {
  std::array<std::size_t, kSectionCount> at{};
  for (std::size_t i = 0; i < kSectionCount; ++i) at[i] = reply.find(kSectionTags[i]);
  std::array<std::string, kSectionCount> contents;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    EXPECT_NE(at[i], std::string::npos) << kSectionTags[i];
    if (at[i] == std::string::npos) continue;
    const std::size_t start = at[i] + kSectionTags[i].size();
    const std::size_t end = i + 1 < kSectionCount ? at[i + 1] - 1 : reply.size();
    EXPECT_LE(start, end) << kSectionTags[i];
    if (i + 1 < kSectionCount) {
      EXPECT_EQ(reply[end], '\n');
    }
    contents[i] = reply.substr(start, end - start);
  }
  return contents;
}

Json::Value Parse(const std::string& content) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(content.data(), content.data() + content.size(), &root, &errors)) << errors << content;
  return root;
}

Sensor Reading(std::string name, double value, std::string type = "Temperature") {
  return Sensor{std::move(type), std::move(name), "Test Hardware", "/test/" + std::to_string(value), value};
}

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SensorReplyTest, EmptyRoundGivesSixEmptySections) {
  EXPECT_EQ(BuildReply(SensorReport{}).text, "CPU:\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\nBATTERY:");
}

TEST(SensorReplyTest, SectionsCarryCompactJsonOrTheInitializingMark) {
  SensorReport report;
  report.Add(Section::Cpu, Sensor{"Temperature", "CPU Package", "Intel Core i7", "/cpu/0/temperature/0", 45.5});
  report.Add(Section::Cpu, Sensor{"Load", "CPU Total", "Intel Core i7", "/cpu/0/load/0", 12.25});
  report.MarkInitializing(Section::Gpu);
  report.Add(Section::Gpu, Reading("ignored while initializing", 1));
  report.Add(Section::Battery, Sensor{"Level", "Charge Level", "BAT0", "/battery/0/0", 80});

  const Reply reply = BuildReply(report);
  EXPECT_EQ(reply.dropped, 0u);
  const auto contents = SplitLikeTheClient(reply.text);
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
  EXPECT_EQ(contents[5],
            R"({"Sensors":[{"Hardware":"BAT0","Identifier":"/battery/0/0","Name":"Charge Level","Type":"Level",)"
            R"("Value":80.0}]})");
}

TEST(SensorReplyTest, TagTextsInsideReadingsAreEscapedAndReadBackUnchanged) {
  SensorReport report;
  Sensor tricky = Reading("GPU: Fan MEMORY:", 1);
  tricky.hardware = "BATTERY:STORAGE: CPU:";
  report.Add(Section::Cpu, tricky);
  report.Add(Section::Motherboard, Reading("MOTHERBOARD:", 2));

  const Reply reply = BuildReply(report);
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
  EXPECT_EQ(reply.dropped, 3u);
  const auto contents = SplitLikeTheClient(reply.text);
  const Json::Value cpu = Parse(contents[0]);
  ASSERT_EQ(cpu["Sensors"].size(), 1u);
  EXPECT_EQ(cpu["Sensors"][0]["Name"].asString(), "kept");
  EXPECT_EQ(contents[1], "");
}

TEST(SensorReplyTest, ControlCharactersAndNulNeverReachTheReply) {
  SensorReport report;
  report.Add(Section::Cpu, Reading(std::string("a\0b\nc\"d\\", 8), 1));
  const Reply reply = BuildReply(report);
  EXPECT_EQ(reply.text.find('\0'), std::string::npos);
  EXPECT_EQ(Count(reply.text, "\n"), kSectionCount - 1);
  EXPECT_EQ(Parse(SplitLikeTheClient(reply.text)[0])["Sensors"][0]["Name"].asString(), std::string("a\0b\nc\"d\\", 8));
}

TEST(SensorReplyTest, OversizedRoundDropsWholeReadingsFromTheLargestSection) {
  SensorReport report;
  const std::string long_name(60, 'n');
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
