#include "LHMService/sensor-service/sensor_reply.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace brenmoor::sensor_service {
namespace {

using platform::sensor_protocol::kPlaceholder;
constexpr std::string_view kListOpen = "{\"Sensors\":[";
constexpr std::string_view kListClose = "]}";

// Rewrites every tag inside serialized JSON with its colon escaped. Any "tag
// word + colon" in the output lies inside a string: our member names are
// followed by a quote before their colon.
std::string EscapeTags(const std::string& json) {
  std::string result;
  result.reserve(json.size());
  std::size_t start = 0;
  for (std::size_t colon = json.find(':'); colon != std::string::npos; colon = json.find(':', start)) {
    result.append(json, start, colon - start);
    bool is_tag = false;
    for (const auto tag : kSectionTags) {
      is_tag = is_tag || std::string_view(result).ends_with(tag.substr(0, tag.size() - 1));
    }
    result += is_tag ? "\\u003a" : ":";
    start = colon + 1;
  }
  result.append(json, start);
  return result;
}

// A string as the JSON writer this reply was first built with wrote it:
// quotes, backslashes and the usual control characters escaped by name,
// other control characters and every character beyond ASCII as \u escapes
// (a surrogate pair beyond the BMP), so that the reply is plain ASCII. A
// malformed UTF-8 sequence reads as U+FFFD, taking as many bytes as its lead
// byte announces.
void AppendHex16(std::string& out, unsigned int unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  out += kDigits[(unit >> 12) & 0xf];
  out += kDigits[(unit >> 8) & 0xf];
  out += kDigits[(unit >> 4) & 0xf];
  out += kDigits[unit & 0xf];
}

unsigned int NextCodepoint(const char*& at, const char* end) {
  constexpr unsigned int kReplacement = 0xFFFD;
  const auto byte = [&](int i) { return static_cast<unsigned int>(static_cast<unsigned char>(at[i])) & 0x3F; };
  const unsigned int first = static_cast<unsigned char>(*at);
  if (first < 0x80) return first;
  if (first < 0xE0) {
    if (end - at < 2) return kReplacement;
    const unsigned int value = ((first & 0x1F) << 6) | byte(1);
    at += 1;
    return value < 0x80 ? kReplacement : value;
  }
  if (first < 0xF0) {
    if (end - at < 3) return kReplacement;
    const unsigned int value = ((first & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    at += 2;
    if (value >= 0xD800 && value <= 0xDFFF) return kReplacement;
    return value < 0x800 ? kReplacement : value;
  }
  if (first < 0xF8) {
    if (end - at < 4) return kReplacement;
    const unsigned int value = ((first & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    at += 3;
    return value < 0x10000 ? kReplacement : value;
  }
  return kReplacement;
}

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at != end; ++at) {
    // A run of printable ASCII that needs no escape goes in whole: sensor
    // names are nearly all such text.
    const char* plain = at;
    while (plain != end && *plain >= 0x20 && *plain < 0x7F && *plain != '"' && *plain != '\\') ++plain;
    if (plain != at) {
      out.append(at, plain);
      at = plain;
      if (at == end) break;
    }
    switch (*at) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        unsigned int codepoint = NextCodepoint(at, end);
        if (codepoint < 0x20) {
          AppendHex16(out, codepoint);
        } else if (codepoint < 0x80) {
          out += static_cast<char>(codepoint);
        } else if (codepoint < 0x10000) {
          AppendHex16(out, codepoint);
        } else {
          codepoint -= 0x10000;
          AppendHex16(out, 0xD800 + ((codepoint >> 10) & 0x3FF));
          AppendHex16(out, 0xDC00 + (codepoint & 0x3FF));
        }
      }
    }
  }
  out += '"';
}

// 15 significant digits keep every reading exact without the binary noise of
// 17 ("0.10000000000000001"); a whole number keeps a ".0" so that it still
// reads as a real number. The digits are printf's "%.15g", without its
// locale and its parse of the format, which were most of a reply's cost.
void AppendNumber(std::string& out, double value) {
  char text[40];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
  if (error != std::errc{}) return;
  std::string_view number(text, static_cast<std::size_t>(end - text));
  out += number;
  if (number.find('.') == std::string_view::npos && number.find('e') == std::string_view::npos) out += ".0";
}

// One reading as a compact JSON object, its members in name order.
std::string SerializeSensor(const Sensor& sensor) {
  // Room for a usual reading at once, instead of growing three times.
  std::string out;
  out.reserve(160);
  out = "{\"Hardware\":";
  AppendQuoted(out, sensor.hardware);
  out += ",\"Identifier\":";
  AppendQuoted(out, sensor.identifier);
  out += ",\"Name\":";
  AppendQuoted(out, sensor.name);
  out += ",\"Type\":";
  AppendQuoted(out, sensor.type);
  out += ",\"Value\":";
  AppendNumber(out, sensor.value);
  out += '}';
  return EscapeTags(out);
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
      text.elements.push_back(SerializeSensor(sensor));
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
