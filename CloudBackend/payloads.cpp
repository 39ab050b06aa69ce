#include "CloudBackend/payloads.h"

#include <array>
#include <cmath>
#include <memory>
#include <sstream>

namespace brenmoor::cloud {
namespace {

constexpr std::size_t kMaxSignatures = 200;
constexpr std::size_t kMaxTextBytes = 256;

bool AllFinite(const Json::Value& value) {
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!AllFinite(member)) return false;
    }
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
    if (!member.isString()) return Fail(name, "must be a string"), std::string();
    std::string text = member.asString();
    if (required && text.empty()) return Fail(name, "must not be empty"), std::string();
    if (text.size() > kMaxTextBytes) return Fail(name, "is too long"), std::string();
    if (!IsPrintable(text)) return Fail(name, "holds control characters"), std::string();
    return text;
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

  double Number(const char* name) {
    const Json::Value& member = object_[name];
    if (!member.isNumeric()) return Fail(name, "must be a number"), 0.0;
    return member.asDouble();
  }

  std::int64_t Count(const char* name) {
    const Json::Value& member = object_[name];
    if (!member.isInt64() || member.asInt64() < 0) return Fail(name, "must be a whole number, not negative"), 0;
    return member.asInt64();
  }

  std::int64_t Integer(const char* name) {
    const Json::Value& member = object_[name];
    if (!member.isInt64()) return Fail(name, "must be a whole number"), 0;
    return member.asInt64();
  }

  const std::string& error() const { return error_; }

 private:
  void Fail(const char* name, const char* what) {
    if (error_.empty()) error_ = where_ + "\"" + name + "\" " + what;
  }

  const Json::Value& object_;
  std::string where_;
  std::string error_;
};

// The summary members worth keeping: what the machine is, not who uses it.
constexpr std::array<const char*, 14> kSummaryMembers = {
    "windows_version", "installation_date", "last_seen",       "total_runtime_hours", "installer_version",
    "installation_type", "cpu_model",       "gpu_model_primary", "total_ram_gb",      "disk_primary_model",
    "disk_primary_type", "gpu_count",       "disk_count",        "component_versions"};

}  // namespace

Parsed<Json::Value> ParseJsonDocument(const std::string& body) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (body.empty()) return {std::nullopt, "the body is empty"};
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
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
  Parsed<Json::Value> document = ParseJsonDocument(body);
  if (!document.value) return {std::nullopt, document.error};
  const Json::Value& root = *document.value;
  if (!root.isObject()) return {std::nullopt, "a rollup must be a JSON object"};

  RollupPayload payload;
  Rollup& rollup = payload.rollup;
  Reader reader(root, "");
  rollup.machine_hash = reader.Text("machine_hash");
  rollup.bucket_key = reader.BucketKey();
  rollup.ts_hour_ms = reader.Integer("ts_hour");
  rollup.state = reader.State();
  for (std::size_t i = 0; i < kRollupMetrics.size(); ++i) rollup.values[i] = reader.Number(kRollupMetrics[i]);
  rollup.sample_count = reader.Count("sample_count");
  rollup.received_ms = received_ms;
  if (!reader.error().empty()) return {std::nullopt, reader.error()};

  if (root.isMember("machine")) {
    const Json::Value& machine = root["machine"];
    if (!machine.isObject()) return {std::nullopt, "\"machine\" must be an object"};
    Json::Value kept(Json::objectValue);
    for (const char* name : kSummaryMembers) {
      if (machine.isMember(name)) kept[name] = machine[name];
    }
    payload.summary_json = WriteCompactJson(kept);
  }
  return {std::move(payload), {}};
}

Parsed<std::vector<Signature>> ParseSignatures(const std::string& body, std::int64_t received_ms) {
  Parsed<Json::Value> document = ParseJsonDocument(body);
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
      signature.values[m] = reader.Number(kSignatureMetrics[m]);
    }
    signature.support_count = reader.Count("support_count");
    signature.received_ms = received_ms;
    if (!reader.error().empty()) return {std::nullopt, reader.error()};
    signatures.push_back(std::move(signature));
  }
  return {std::move(signatures), {}};
}

Parsed<AdviceRequest> ParseAdviceRequest(const std::string& body) {
  Parsed<Json::Value> document = ParseJsonDocument(body);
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
  request.value = reader.Number("value");
  request.baseline = reader.Number("baseline");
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
