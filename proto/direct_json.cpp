#include "proto/direct_json.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

#include "telemetry.pb.h"

namespace brenmoor {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the
// library refuses timestamps outside these.
constexpr std::int64_t kMinTimestampSeconds = -62135596800LL;
constexpr std::int64_t kMaxTimestampSeconds = 253402300799LL;

// Thrown inside the writer when the text would not be the library's; the
// entry point turns it into "no text".
struct NotOurs {};

struct MessagePlan;

enum class Kind { Double, Float, Int32, Uint32, Int64, Uint64, Bool, String, Message, Timestamp, DataSources };

struct FieldPlan {
  const FieldDescriptor* field;
  std::string key;  // "jsonName":
  Kind kind;
  bool repeated;
  const MessagePlan* message = nullptr;  // Kind::Message
};

struct MessagePlan {
  bool printable = true;
  std::vector<FieldPlan> fields;
  // The library's printer lays out a message's members in declaration
  // order, except that a timestamp of the outermost message comes after all
  // of them (it is rendered as a text where the layout expected an object,
  // so it lands at the end). Only that case is printed here: one timestamp,
  // in the outermost message.
  const FieldPlan* timestamp = nullptr;
  // The length of the last text printed from this type: reserving it up
  // front spares the string its regrowth copies.
  mutable std::atomic<std::size_t> last_size{0};
};

// Plans by type, built on first use and never dropped, so the pointers
// between them stay valid.
class Plans {
 public:
  const MessagePlan* For(const Descriptor* type) {
    std::lock_guard lock(mutex_);
    return Build(type);
  }

 private:
  const MessagePlan* Build(const Descriptor* type) {
    if (const auto found = plans_.find(type); found != plans_.end()) return found->second.get();
    MessagePlan* plan = plans_.emplace(type, std::make_unique<MessagePlan>()).first->second.get();
    if (type->oneof_decl_count() > 0 || type->extension_range_count() > 0 || type->file()->package() == "google.protobuf") {
      plan->printable = false;
      return plan;
    }
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      FieldPlan entry{field, {}, Kind::Bool, field->is_repeated()};
      entry.key.reserve(field->json_name().size() + 3);
      entry.key += '"';
      entry.key += field->json_name();  // lowerCamelCase letters and digits only
      entry.key += "\":";
      bool known = true;
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE: entry.kind = Kind::Double; break;
        case FieldDescriptor::CPPTYPE_FLOAT: entry.kind = Kind::Float; break;
        case FieldDescriptor::CPPTYPE_INT32: entry.kind = Kind::Int32; break;
        case FieldDescriptor::CPPTYPE_UINT32: entry.kind = Kind::Uint32; break;
        case FieldDescriptor::CPPTYPE_INT64: entry.kind = Kind::Int64; break;
        case FieldDescriptor::CPPTYPE_UINT64: entry.kind = Kind::Uint64; break;
        case FieldDescriptor::CPPTYPE_BOOL: entry.kind = Kind::Bool; break;
        case FieldDescriptor::CPPTYPE_STRING:
          entry.kind = Kind::String;
          known = field->type() == FieldDescriptor::TYPE_STRING;
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (field->is_map()) {
            // The one map printed here; its entries are read through the
            // generated class, in the order the library's printer meets them.
            entry.kind = Kind::DataSources;
            known = field == TelemetrySnapshot::descriptor()->FindFieldByName("data_sources");
          } else if (field->message_type() == google::protobuf::Timestamp::descriptor()) {
            entry.kind = Kind::Timestamp;
            known = !entry.repeated;
          } else {
            entry.kind = Kind::Message;
            entry.message = Build(field->message_type());
            known = entry.message->printable;
          }
          break;
        default: known = false; break;  // enums
      }
      // Scalars with presence print only when set: not ours to mimic.
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !entry.repeated && field->has_presence()) {
        known = false;
      }
      if (!known) {
        plan->printable = false;
        return plan;
      }
      if (entry.kind == Kind::Timestamp) {
        if (timestamps_.contains(plan)) {
          plan->printable = false;
          return plan;
        }
        timestamps_[plan] = std::move(entry);
        continue;
      }
      plan->fields.push_back(std::move(entry));
    }
    if (const auto found = timestamps_.find(plan); found != timestamps_.end()) plan->timestamp = &found->second;
    return plan;
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
  std::unordered_map<const MessagePlan*, FieldPlan> timestamps_;  // node-based: the addresses stay
};

Plans& AllPlans() {
  static Plans* plans = new Plans();  // outlives every thread that prints
  return *plans;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendU16Escape(std::string& out, std::uint32_t unit) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, sizeof text);
}

// Code points beyond ASCII that the library writes as \u escapes: the C1
// controls, and the invisible format characters (soft hyphen, Arabic and
// Syriac marks, zero-width and direction marks, line and paragraph
// separators, word joiners, byte-order mark, interlinear annotations,
// musical formatting, tags).
bool EscapedBeyondAscii(std::uint32_t cp) {
  if (cp < 0x600) return cp <= 0x9F || cp == 0xAD;
  if (cp < 0x2000) return cp <= 0x603 || cp == 0x6DD || cp == 0x70F || cp == 0x17B4 || cp == 0x17B5;
  if (cp < 0x10000) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x206A && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
  }
  return (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Appends `text` as a JSON string; throws NotOurs on bytes that are not
// well-formed UTF-8 (overlong forms, surrogates and code points past
// U+10FFFF included).
void AppendString(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\' && *p != '<' && *p != '>') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char byte = *p;
    if (byte < 0x80) {
      ++p;
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendU16Escape(out, byte); break;  // other controls, '<', '>', DEL
      }
      continue;
    }
    std::uint32_t cp = 0;
    int length = 0;
    std::uint32_t least = 0;
    if (byte >= 0xC2 && byte <= 0xDF) {
      cp = byte & 0x1F, length = 2, least = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      cp = byte & 0x0F, length = 3, least = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      cp = byte & 0x07, length = 4, least = 0x10000;
    } else {
      throw NotOurs{};
    }
    if (end - p < length) throw NotOurs{};
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) throw NotOurs{};
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw NotOurs{};
    if (EscapedBeyondAscii(cp)) {
      if (cp >= 0x10000) {
        const std::uint32_t v = cp - 0x10000;
        AppendU16Escape(out, 0xD800 + (v >> 10));
        AppendU16Escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        AppendU16Escape(out, cp);
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    }
    p += length;
  }
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value, bool quoted) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  if (quoted) out += '"';
  out.append(text, end);
  if (quoted) out += '"';
}

// The library's shortest-text rule: 15 significant digits (6 for a float)
// when they read back as the same value, else 17 (9); printf's %g layout.
// The library reads a float's short text back with a check for range
// errors, which every subnormal float fails (its short text is inexact and
// tiny), so those always take the long form. Not-a-number and the
// infinities are quoted words.
template <typename Real>
void AppendReal(std::string& out, Real value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "\"NaN\"" : (value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  constexpr bool is_double = sizeof(Real) == sizeof(double);
  constexpr int kShort = is_double ? 15 : 6;
  constexpr int kLong = is_double ? 17 : 9;
  char text[40];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, kShort).ptr;
  Real back{};
  const auto read = std::from_chars(text, end, back);
  const bool subnormal_float = !is_double && std::fpclassify(value) == FP_SUBNORMAL;
  if (subnormal_float || read.ec != std::errc() || back != value) {
    end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, kLong).ptr;
  }
  out.append(text, end);
}

void AppendTwoDigits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// RFC 3339 in UTC with 0, 3, 6 or 9 digits of fraction, as the library
// writes it.
void AppendTimestamp(std::string& out, const google::protobuf::Timestamp& time) {
  const std::int64_t seconds = time.seconds();
  const std::int32_t nanos = time.nanos();
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 || nanos > 999999999) {
    throw NotOurs{};
  }
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  out += '"';
  AppendTwoDigits(out, year / 100);
  AppendTwoDigits(out, year % 100);
  out += '-';
  AppendTwoDigits(out, month);
  out += '-';
  AppendTwoDigits(out, day);
  out += 'T';
  AppendTwoDigits(out, static_cast<unsigned>(of_day / 3600));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(of_day / 60 % 60));
  out += ':';
  AppendTwoDigits(out, static_cast<unsigned>(of_day % 60));
  if (nanos != 0) {
    int digits = 9;
    std::int32_t fraction = nanos;
    if (nanos % 1000000 == 0) {
      digits = 3, fraction = nanos / 1000000;
    } else if (nanos % 1000 == 0) {
      digits = 6, fraction = nanos / 1000;
    }
    char text[10];
    for (int i = digits - 1; i >= 0; --i) {
      text[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    out += '.';
    out.append(text, static_cast<std::size_t>(digits));
  }
  out += "Z\"";
}

void AppendMessage(std::string& out, const Message& message, const MessagePlan& plan, bool outermost);

// One value of a field: element `index` of a repeated field, or the single
// value when `index` is negative.
void AppendValue(std::string& out, const Message& message, const Reflection& reflection, const FieldPlan& entry,
                 int index) {
  const FieldDescriptor* const field = entry.field;
  const bool one = index < 0;
  switch (entry.kind) {
    case Kind::Double:
      AppendReal(out, one ? reflection.GetDouble(message, field) : reflection.GetRepeatedDouble(message, field, index));
      break;
    case Kind::Float:
      AppendReal(out, one ? reflection.GetFloat(message, field) : reflection.GetRepeatedFloat(message, field, index));
      break;
    case Kind::Int32:
      AppendInteger(out, one ? reflection.GetInt32(message, field) : reflection.GetRepeatedInt32(message, field, index),
                    false);
      break;
    case Kind::Uint32:
      AppendInteger(out,
                    one ? reflection.GetUInt32(message, field) : reflection.GetRepeatedUInt32(message, field, index),
                    false);
      break;
    case Kind::Int64:
      AppendInteger(out, one ? reflection.GetInt64(message, field) : reflection.GetRepeatedInt64(message, field, index),
                    true);
      break;
    case Kind::Uint64:
      AppendInteger(out,
                    one ? reflection.GetUInt64(message, field) : reflection.GetRepeatedUInt64(message, field, index),
                    true);
      break;
    case Kind::Bool: {
      const bool value = one ? reflection.GetBool(message, field) : reflection.GetRepeatedBool(message, field, index);
      out += value ? "true" : "false";
      break;
    }
    case Kind::String: {
      std::string scratch;
      AppendString(out, one ? reflection.GetStringReference(message, field, &scratch)
                            : reflection.GetRepeatedStringReference(message, field, index, &scratch));
      break;
    }
    case Kind::Message:
      AppendMessage(out, one ? reflection.GetMessage(message, field) : reflection.GetRepeatedMessage(message, field, index),
                    *entry.message, false);
      break;
    case Kind::Timestamp:
      AppendTimestamp(out, static_cast<const google::protobuf::Timestamp&>(reflection.GetMessage(message, field)));
      break;
    case Kind::DataSources: {
      // The library's printer reads the map from the message's encoding,
      // which lists the entries in the map's own iteration order: so does
      // this loop.
      const auto* snapshot = dynamic_cast<const TelemetrySnapshot*>(&message);
      if (snapshot == nullptr) throw NotOurs{};
      out += '{';
      bool first = true;
      for (const auto& [name, source] : snapshot->data_sources()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, name);
        out += ':';
        AppendString(out, source);
      }
      out += '}';
      break;
    }
  }
}

void AppendMessage(std::string& out, const Message& message, const MessagePlan& plan, bool outermost) {
  const Reflection& reflection = *message.GetReflection();
  const bool timestamp = plan.timestamp != nullptr && reflection.HasField(message, plan.timestamp->field);
  if (timestamp && !outermost) throw NotOurs{};
  out += '{';
  bool first = true;
  for (const FieldPlan& entry : plan.fields) {
    const bool list = entry.repeated && entry.kind != Kind::DataSources;
    // Sub-messages print only when present; everything else always.
    if (!entry.repeated && entry.kind == Kind::Message && !reflection.HasField(message, entry.field)) continue;
    if (!first) out += ',';
    first = false;
    out += entry.key;
    if (!list) {
      AppendValue(out, message, reflection, entry, -1);
      continue;
    }
    out += '[';
    const int count = reflection.FieldSize(message, entry.field);
    for (int i = 0; i < count; ++i) {
      if (i != 0) out += ',';
      AppendValue(out, message, reflection, entry, i);
    }
    out += ']';
  }
  if (timestamp) {
    if (!first) out += ',';
    out += plan.timestamp->key;
    AppendValue(out, message, reflection, *plan.timestamp, -1);
  }
  out += '}';
}

}  // namespace

std::optional<std::string> DirectMessageToJson(const Message& message) {
  const MessagePlan* plan = AllPlans().For(message.GetDescriptor());
  if (!plan->printable) return std::nullopt;
  std::string out;
  out.reserve(plan->last_size.load(std::memory_order_relaxed) + 256);
  try {
    AppendMessage(out, message, *plan, true);
  } catch (const NotOurs&) {
    return std::nullopt;
  }
  plan->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace brenmoor
