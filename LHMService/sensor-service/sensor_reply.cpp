#include "LHMService/sensor-service/sensor_reply.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

namespace brenmoor::sensor_service {
namespace {

using platform::sensor_protocol::kPlaceholder;
constexpr std::string_view kListOpen = "{\"Sensors\":[";
constexpr std::string_view kListClose = "]}";

// 15 significant digits keep every reading exact without the binary noise
// of 17 ("0.10000000000000001").
constexpr unsigned kPrecision = 15;

// Rewrites every tag inside serialized JSON with its colon escaped. Any "tag
// word + colon" in the output lies inside a string: our member names are
// followed by a quote before their colon.
std::string EscapeTags(const std::string& json) {
  std::string result;
  result.reserve(json.size());
  for (char c : json) {
    if (c == ':') {
      bool is_tag = false;
      for (const auto tag : kSectionTags) {
        is_tag = is_tag || std::string_view(result).ends_with(tag.substr(0, tag.size() - 1));
      }
      if (is_tag) {
        result += "\\u003a";
        continue;
      }
    }
    result += c;
  }
  return result;
}

// Printable ASCII other than the quote and the backslash: the JSON writer
// copies such a text between its quotes as it is.
bool WrittenAsIs(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

std::string SerializeSensor(const Sensor& sensor, Json::StreamWriter& writer) {
  if (WrittenAsIs(sensor.hardware) && WrittenAsIs(sensor.identifier) && WrittenAsIs(sensor.name) &&
      WrittenAsIs(sensor.type)) {
    // The writer's text for such a reading, without building a JSON value
    // and a stream for each of the dozens of readings a second: members in
    // the writer's (sorted) order, the value in its number format.
    std::string text;
    text.reserve(64 + sensor.hardware.size() + sensor.identifier.size() + sensor.name.size() + sensor.type.size());
    text += R"({"Hardware":")";
    text += sensor.hardware;
    text += R"(","Identifier":")";
    text += sensor.identifier;
    text += R"(","Name":")";
    text += sensor.name;
    text += R"(","Type":")";
    text += sensor.type;
    text += R"(","Value":)";
    text += Json::valueToString(sensor.value, kPrecision);
    text += '}';
    return EscapeTags(text);
  }
  Json::Value element(Json::objectValue);
  element["Type"] = sensor.type;
  element["Name"] = sensor.name;
  element["Value"] = sensor.value;
  element["Hardware"] = sensor.hardware;
  element["Identifier"] = sensor.identifier;
  std::ostringstream out;
  writer.write(element, &out);
  return EscapeTags(out.str());
}

// One for each thread that builds replies, made once: setting a builder up
// costs more than writing a reply's few dozen sensors.
Json::StreamWriter& CompactWriter() {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["precision"] = kPrecision;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

struct SectionText {
  bool initializing = false;
  std::vector<std::string> elements;
  std::size_t element_bytes = 0;  // the elements with their separating commas

  std::size_t size() const {
    if (initializing) return kPlaceholder.size();
    if (elements.empty()) return 0;
    return kListOpen.size() + element_bytes + kListClose.size();
  }

  void DropLast() {
    element_bytes -= elements.back().size() + (elements.size() > 1 ? 1 : 0);
    elements.pop_back();
  }
};

}  // namespace

Reply BuildReply(const SensorReport& report, std::size_t limit) {
  Reply reply;
  Json::StreamWriter& writer = CompactWriter();
  std::array<SectionText, kSectionCount> sections;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const auto section = static_cast<Section>(i);
    SectionText& text = sections[i];
    if (report.initializing(section)) {
      text.initializing = true;
      continue;
    }
    for (const Sensor& sensor : report.sensors(section)) {
      if (!std::isfinite(sensor.value)) {
        ++reply.dropped;
        continue;
      }
      text.elements.push_back(SerializeSensor(sensor, writer));
      text.element_bytes += text.elements.back().size() + (text.elements.size() > 1 ? 1 : 0);
    }
  }

  std::size_t total = kSectionCount - 1;  // the separators between sections
  for (std::size_t i = 0; i < kSectionCount; ++i) total += kSectionTags[i].size() + sections[i].size();
  while (total > limit) {
    SectionText* largest = nullptr;
    for (auto& text : sections) {
      if (!text.elements.empty() && (largest == nullptr || text.elements.size() >= largest->elements.size())) {
        largest = &text;
      }
    }
    if (largest == nullptr) break;
    total -= largest->size();
    largest->DropLast();
    total += largest->size();
    ++reply.dropped;
  }

  reply.text.reserve(total);
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    if (i > 0) reply.text += platform::sensor_protocol::kSectionSeparator;
    reply.text += kSectionTags[i];
    const SectionText& text = sections[i];
    if (text.initializing) {
      reply.text += kPlaceholder;
    } else if (!text.elements.empty()) {
      reply.text += kListOpen;
      for (std::size_t k = 0; k < text.elements.size(); ++k) {
        if (k > 0) reply.text += ',';
        reply.text += text.elements[k];
      }
      reply.text += kListClose;
    }
  }
  return reply;
}

}  // namespace brenmoor::sensor_service
