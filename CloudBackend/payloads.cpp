#include "CloudBackend/payloads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>

namespace brenmoor::cloud {
namespace {

constexpr std::size_t kMaxSignatures = 20;
constexpr std::size_t kMaxTextBytes = 256;
constexpr int kMaxDepth = 400;

constexpr std::int64_t kHourMs = 3600000;
constexpr std::int64_t kDayMs = 24 * kHourMs;
// A machine sends the hour it has just finished, or the one it is in: an
// hour that starts later than a few minutes from now is no machine's, and
// would stand as that machine's newest hour until the clock caught up. 30
// days back leaves room for a machine that was away.
constexpr std::int64_t kRollupPastMs = 30 * kDayMs;
constexpr std::int64_t kRollupFutureMs = 15 * 60000;
// The machine summary's times are Unix seconds: the installation and the
// last time the service saw itself run.
constexpr std::int64_t kEarliestSummaryTimeS = 946684800;  // 2000-01-01
constexpr std::int64_t kSummaryFutureS = 86400;

// Counts are summed over many stored rows. A billion samples in an hour or
// executions of one process is far past anything a machine reports, and no
// sum of such counts over the rows an answer reads comes near 2^63.
constexpr std::int64_t kMaxCount = 1000000000;

// What a measured figure may be; anything outside is a broken sensor, a
// broken client or someone probing, and would reach every machine of the
// bucket through the priors and the advice texts.
struct Range {
  double low;
  double high;
  const char* says;
};
constexpr Range kPercent{0, 100, "must be a percentage from 0 to 100"};
// MB/s: a terabyte a second is beyond any disk or network a PC has.
constexpr Range kRate{0, 1e6, "must be a rate from 0 to 1000000"};
// Broken sensors read -128 or 255 and worse; a CPU never does.
constexpr Range kTemperature{-100, 300, "must be a temperature from -100 to 300"};
constexpr Range kMemoryMb{0, 1e9, "must be a size from 0 to 1000000000"};
constexpr Range kSeconds{0, 1e9, "must be a duration from 0 to 1000000000"};
constexpr Range kRamGb{0, 1e6, "must be a size from 0 to 1000000"};
constexpr Range kHours{0, 1e6, "must be a number of hours from 0 to 1000000"};
// The advice request's value and reference are echoed in the answer's texts.
constexpr Range kSignalValue{-1e9, 1e9, "must be a number from -1000000000 to 1000000000"};

constexpr std::array<Range, kRollupMetrics.size()> kRollupRanges = {
    kPercent, kPercent, kPercent, kPercent, kPercent, kPercent,
    kRate,    kRate,    kRate,    kRate,    kTemperature, kTemperature};
constexpr std::array<Range, kSignatureMetrics.size()> kSignatureRanges = {
    kPercent, kPercent, kPercent, kMemoryMb, kRate, kRate, kSeconds};

bool AllFinite(const Json::Value& value) {
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!AllFinite(member)) return false;
    }
  }
  return true;
}

// What the parser would build of a text, counted on the text itself so that
// a hostile document is refused before the recursive parser walks it: an
// upper bound on its values (every array and object, and one value per
// separator, outside strings) and the deepest nesting of its arrays and
// objects. The scan ends once either passes its limit.
struct TextShape {
  std::size_t values = 1;
  int depth = 0;
};

TextShape ShapeOf(const std::string& text, std::size_t max_values) {
  TextShape shape;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && shape.values <= max_values && shape.depth <= kMaxDepth; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++shape.values;
      shape.depth = std::max(shape.depth, ++depth);
    } else if (c == ',') {
      ++shape.values;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return shape;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates (an escaped low surrogate without its pair decodes to one),
// nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xc0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3f);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return false;
    if ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += length;
  }
  return true;
}

bool IsPrintable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Reads members of one object, remembering the first thing wrong with it.
class Reader {
 public:
  Reader(const Json::Value& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::string Text(const char* name, bool required = true) {
    const Json::Value& member = object_[name];
    if (member.isNull() && !required) return {};
    return TextOf(name, member, required);
  }

  std::string BucketKey() {
    std::string key = Text("bucket_key");
    if (error_.empty() && !IsValidBucketKey(key)) Fail("bucket_key", "is not a hardware bucket key");
    return key;
  }

  std::string State() {
    std::string state = Text("state");
    if (error_.empty() && !IsKnownState(state)) {
      Fail("state", "must be Idle, Working, Gaming or Conferencing");
    }
    return state;
  }

  // A finite number within `range`. Negative zero is stored as zero: one of
  // the stores cannot keep its sign, and both must read back the same.
  double Number(const char* name, const Range& range) {
    const Json::Value& member = object_[name];
    if (!member.isNumeric()) return Fail(name, "must be a number"), 0.0;
    const double value = member.asDouble();
    if (!(value >= range.low && value <= range.high)) return Fail(name, range.says), 0.0;
    return value == 0 ? 0.0 : value;
  }

  std::int64_t Count(const char* name) {
    const Json::Value& member = object_[name];
    if (!member.isInt64() || member.asInt64() < 0 || member.asInt64() > kMaxCount) {
      return Fail(name, "must be a whole number from 0 to 1000000000"), 0;
    }
    return member.asInt64();
  }

  std::int64_t Integer(const char* name, std::int64_t low, std::int64_t high, const char* says) {
    const Json::Value& member = object_[name];
    if (!member.isInt64()) return Fail(name, "must be a whole number"), 0;
    const std::int64_t value = member.asInt64();
    if (value < low || value > high) return Fail(name, says), 0;
    return value;
  }

  // The text of `member`, checked as Text checks a member of the object.
  std::string TextOf(const std::string& name, const Json::Value& member, bool required = true) {
    if (!member.isString()) return Fail(name, "must be a string"), std::string();
    std::string text = member.asString();
    if (required && text.empty()) return Fail(name, "must not be empty"), std::string();
    if (text.size() > kMaxTextBytes) return Fail(name, "is longer than 256 bytes"), std::string();
    if (!IsValidUtf8(text)) return Fail(name, "is not valid UTF-8"), std::string();
    if (!IsPrintable(text)) return Fail(name, "holds control characters"), std::string();
    return text;
  }

  const std::string& error() const { return error_; }

 private:
  void Fail(const std::string& name, const char* what) {
    if (error_.empty()) error_ = where_ + "\"" + name + "\" " + what;
  }

  const Json::Value& object_;
  std::string where_;
  std::string error_;
};

// The summary members worth keeping: what the machine is, not who uses it.
// Each is checked for the type the machines send; the others (the names of
// the computer and its users among them) are dropped unread.
enum class SummaryType { kText, kTime, kHours, kRamGb, kCount, kVersions };
struct SummaryMember {
  const char* name;
  SummaryType type;
};
constexpr std::array<SummaryMember, 14> kSummaryMembers = {{
    {"windows_version", SummaryType::kText},
    {"installation_date", SummaryType::kTime},
    {"last_seen", SummaryType::kTime},
    {"total_runtime_hours", SummaryType::kHours},
    {"installer_version", SummaryType::kText},
    {"installation_type", SummaryType::kText},
    {"cpu_model", SummaryType::kText},
    {"gpu_model_primary", SummaryType::kText},
    {"total_ram_gb", SummaryType::kRamGb},
    {"disk_primary_model", SummaryType::kText},
    {"disk_primary_type", SummaryType::kText},
    {"gpu_count", SummaryType::kCount},
    {"disk_count", SummaryType::kCount},
    {"component_versions", SummaryType::kVersions},
}};

// The kept members of a machine summary, each checked; empty with `error`
// set when one is wrong.
std::optional<Json::Value> ReadSummary(const Json::Value& machine, std::int64_t received_ms,
                                       std::string& error) {
  if (!machine.isObject()) {
    error = "\"machine\" must be an object";
    return std::nullopt;
  }
  Reader reader(machine, "\"machine\": ");
  Json::Value kept(Json::objectValue);
  const std::int64_t latest_s = received_ms / 1000 + kSummaryFutureS;
  for (const SummaryMember& member : kSummaryMembers) {
    if (!machine.isMember(member.name)) continue;
    switch (member.type) {
      case SummaryType::kText:
        kept[member.name] = reader.Text(member.name, false);
        break;
      case SummaryType::kTime:
        kept[member.name] = static_cast<Json::Int64>(reader.Integer(
            member.name, kEarliestSummaryTimeS, latest_s, "must be a time in Unix seconds from 2000 to now"));
        break;
      case SummaryType::kHours:
        kept[member.name] = reader.Number(member.name, kHours);
        break;
      case SummaryType::kRamGb:
        kept[member.name] = reader.Number(member.name, kRamGb);
        break;
      case SummaryType::kCount:
        kept[member.name] = static_cast<Json::Int64>(reader.Count(member.name));
        break;
      case SummaryType::kVersions: {
        const Json::Value& versions = machine[member.name];
        if (!versions.isObject()) {
          error = "\"machine\": \"component_versions\" must be an object";
          return std::nullopt;
        }
        Json::Value kept_versions(Json::objectValue);
        for (const char* component : {"service", "desktop", "lhm", "updater", "smartctl", "jsoncpp"}) {
          if (!versions.isMember(component)) continue;
          kept_versions[component] =
              reader.TextOf(std::string("component_versions.") + component, versions[component], false);
        }
        kept[member.name] = std::move(kept_versions);
        break;
      }
    }
    if (!reader.error().empty()) break;
  }
  if (!reader.error().empty()) {
    error = reader.error();
    return std::nullopt;
  }
  return kept;
}

}  // namespace

Parsed<Json::Value> ParseJsonDocument(const std::string& body, std::size_t max_values) {
  if (body.empty()) return {std::nullopt, "the body is empty"};
  const TextShape shape = ShapeOf(body, max_values);
  if (shape.values > max_values) {
    return {std::nullopt, "the body holds more than " + std::to_string(max_values) + " values"};
  }
  if (shape.depth > kMaxDepth) {
    return {std::nullopt, "the body nests arrays and objects deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Above the depth let through, so that the parser never throws for it.
  builder["stackLimit"] = kMaxDepth + 8;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(body.data(), body.data() + body.size(), &root, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!parsed) {
    // One line: the parser's report spans several.
    for (char& c : errors) {
      if (c == '\n') c = ' ';
    }
    while (!errors.empty() && errors.back() == ' ') errors.pop_back();
    return {std::nullopt, "the body is not valid JSON: " + errors};
  }
  if (!AllFinite(root)) return {std::nullopt, "the body holds a number that is not finite"};
  return {std::move(root), {}};
}

Parsed<RollupPayload> ParseRollup(const std::string& body, std::int64_t received_ms) {
  Parsed<Json::Value> document = ParseJsonDocument(body, kRollupValues);
  if (!document.value) return {std::nullopt, document.error};
  const Json::Value& root = *document.value;
  if (!root.isObject()) return {std::nullopt, "a rollup must be a JSON object"};

  RollupPayload payload;
  Rollup& rollup = payload.rollup;
  Reader reader(root, "");
  rollup.machine_hash = reader.Text("machine_hash");
  rollup.bucket_key = reader.BucketKey();
  rollup.ts_hour_ms = reader.Integer("ts_hour", received_ms - kRollupPastMs, received_ms + kRollupFutureMs,
                                     "must be a time in Unix milliseconds within 30 days before now and not past the current hour");
  rollup.state = reader.State();
  for (std::size_t i = 0; i < kRollupMetrics.size(); ++i) {
    rollup.values[i] = reader.Number(kRollupMetrics[i], kRollupRanges[i]);
  }
  rollup.sample_count = reader.Count("sample_count");
  rollup.received_ms = received_ms;
  if (!reader.error().empty()) return {std::nullopt, reader.error()};

  if (root.isMember("machine")) {
    std::string error;
    std::optional<Json::Value> summary = ReadSummary(root["machine"], received_ms, error);
    if (!summary) return {std::nullopt, error};
    payload.summary_json = WriteCompactJson(*summary);
  }
  return {std::move(payload), {}};
}

Parsed<std::vector<Signature>> ParseSignatures(const std::string& body, std::int64_t received_ms) {
  Parsed<Json::Value> document = ParseJsonDocument(body, kSignaturesValues);
  if (!document.value) return {std::nullopt, document.error};
  const Json::Value& root = *document.value;
  if (!root.isArray()) return {std::nullopt, "signatures must be a JSON array"};
  if (root.size() > kMaxSignatures) {
    return {std::nullopt, "at most " + std::to_string(kMaxSignatures) + " signatures in one payload"};
  }
  std::vector<Signature> signatures;
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const std::string where = "signature " + std::to_string(i) + ": ";
    if (!root[i].isObject()) return {std::nullopt, where + "must be an object"};
    Reader reader(root[i], where);
    Signature signature;
    signature.executable = reader.Text("executable");
    signature.bucket_key = reader.BucketKey();
    signature.state = reader.State();
    for (std::size_t m = 0; m < kSignatureMetrics.size(); ++m) {
      signature.values[m] = reader.Number(kSignatureMetrics[m], kSignatureRanges[m]);
    }
    signature.support_count = reader.Count("support_count");
    signature.received_ms = received_ms;
    if (!reader.error().empty()) return {std::nullopt, reader.error()};
    if (!signatures.empty() &&
        (signature.bucket_key != signatures.front().bucket_key || signature.state != signatures.front().state)) {
      return {std::nullopt, where + "every signature of a payload must have the bucket_key and state of the first"};
    }
    signatures.push_back(std::move(signature));
  }
  return {std::move(signatures), {}};
}

Parsed<AdviceRequest> ParseAdviceRequest(const std::string& body) {
  Parsed<Json::Value> document = ParseJsonDocument(body, kAdviceValues);
  if (!document.value) return {std::nullopt, document.error};
  const Json::Value& root = *document.value;
  if (!root.isObject()) return {std::nullopt, "an advice request must be a JSON object"};
  Reader reader(root, "");
  AdviceRequest request;
  request.machine_hash = reader.Text("machine_hash", false);
  request.bucket_key = reader.BucketKey();
  request.state = reader.Text("state");
  request.component = reader.Text("component");
  request.metric = reader.Text("metric");
  request.value = reader.Number("value", kSignalValue);
  request.baseline = reader.Number("baseline", kSignalValue);
  if (!reader.error().empty()) return {std::nullopt, reader.error()};
  return {std::move(request), {}};
}

bool IsValidBucketKey(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsKnownState(const std::string& state) {
  return state == "Idle" || state == "Working" || state == "Gaming" || state == "Conferencing";
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Ten decimal places, never an exponent: the machines' advice reader takes
  // a number as its digits, "-" and "." only, so 2e-05 would read as 2.
  builder["precision"] = 10;
  builder["precisionType"] = "decimal";
  return Json::writeString(builder, value);
}

}  // namespace brenmoor::cloud
