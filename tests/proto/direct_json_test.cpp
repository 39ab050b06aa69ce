// The direct JSON writer must give the library printer's text byte for byte
// (the browser and scripts read /api/telemetry), or refuse so that the
// library prints. Every expected text here is the library's own print of the
// same message instance.

#include "proto/direct_json.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/time_util.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hardware_service.pb.h"
#include "proto/message_json.h"
#include "telemetry.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The reference side of each comparison. A refusal is recorded as a non-fatal failure with the
// library's error, and the placeholder "<refused>" is returned, so the caller goes on to compare
// instead of reading an empty optional.
std::string Library(const Message& message) {
  std::string error;
  const auto json = brenmoor::MessageToJson(message, &error);
  EXPECT_TRUE(json.has_value()) << error;
  return json.value_or("<refused>");
}

// Same text as the library, or a readable pointer to where they part.
void ExpectSameText(const Message& message) {
  // Both texts come from the same instance rather than a copy, so that anything tied to the
  // instance, such as the order of map entries, is alike for both printers.
  const std::string expected = Library(message);
  const auto direct = brenmoor::DirectMessageToJson(message);
  ASSERT_TRUE(direct.has_value());
  if (*direct == expected) return;
  // Walks to the first differing byte. When one text is a prefix of the other, `at` ends at the
  // shorter length, so a truncated text is reported too.
  std::size_t at = 0;
  while (at < expected.size() && at < direct->size() && expected[at] == (*direct)[at]) ++at;
  // Starts the excerpt up to 60 bytes early for context: a difference at byte 200 shows bytes 140
  // to 299 of both texts. `from` never exceeds `at`, which lies within both strings, so neither
  // substr can throw.
  const std::size_t from = at < 60 ? 0 : at - 60;
  ADD_FAILURE() << "texts part at byte " << at << "\n library: " << expected.substr(from, 160)
                << "\n direct:  " << direct->substr(from, 160);
}

// Encodes one code point in one to four bytes. It checks neither for surrogates nor for values
// above 0x10FFFF; the caller keeps those out. For example 0x20AC takes the three-byte branch: 0xE0
// | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(std::string& text, std::uint32_t cp) {
  if (cp < 0x80) {
    text += static_cast<char>(cp);
  } else if (cp < 0x800) {
    text += static_cast<char>(0xC0 | (cp >> 6));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (cp >> 18));
    text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Fills every field of `message` and of every sub-message, two elements per
// list, with values that walk through the edge cases by a counter: each
// kind of field takes its turn at NaN, the infinities, negative zero, the
// extreme integers, and strings with quotes, controls and escaped code
// points.
class Filler {
 public:
  // Walks the fields by reflection and recurses into sub-messages, so a field newly added to the
  // schema is covered without a change here. The order of the branches matters: maps first, then
  // messages with Timestamp singled out, then scalars.
  void Fill(Message& message, int depth = 0) {
    const Reflection& reflection = *message.GetReflection();
    const Descriptor& type = *message.GetDescriptor();
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor* field = type.field(i);
      // Must come before the message branch: reflection presents a map as a repeated message of
      // key/value entries, so it would otherwise be filled as an ordinary list.
      if (field->is_map()) {
        // A cast to a reference throws std::bad_cast on a mismatch, so a map in another message
        // type ends the test instead of being skipped. The second key below holds quotes and a
        // newline to make keys, not just values, need escaping.
        auto& snapshot = dynamic_cast<brenmoor::TelemetrySnapshot&>(message);
        (*snapshot.mutable_data_sources())["CPU"] = "LHM";
        (*snapshot.mutable_data_sources())["GPU \"0\"\n"] = NextString();
        (*snapshot.mutable_data_sources())["Storage"] = "smartctl";
        continue;
      }
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (field->message_type()->full_name() == "google.protobuf.Timestamp") {
          // Timestamps get a fixed valid time, since counter-driven integers would soon fall
          // outside the range that JSON can express. The nanos use all nine fraction digits.
          auto& time = static_cast<google::protobuf::Timestamp&>(*reflection.MutableMessage(&message, field));
          time.set_seconds(1704164645);  // 2024-01-02T03:04:05Z
          time.set_nanos(123456789);
          continue;
        }
        // Bounds the recursion, which a self-referencing message type would make endless. Messages
        // down to depth 4 get their scalars, while their own sub-messages stay absent.
        if (depth > 3) continue;
        if (field->is_repeated()) {
          // The counters run on between the two elements, so the second generally gets other
          // values than the first.
          for (int n = 0; n < 2; ++n) Fill(*reflection.AddMessage(&message, field), depth + 1);
        } else {
          Fill(*reflection.MutableMessage(&message, field), depth + 1);
        }
        continue;
      }
      const int count = field->is_repeated() ? 2 : 1;
      for (int n = 0; n < count; ++n) SetScalar(message, reflection, field);
    }
  }

  // Hands out the texts in rotation on a counter of its own, so strings go through all six in
  // order however many numeric fields lie between them.
  std::string NextString() {
    static const char* const kTexts[] = {
        "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz",
        "",
        "quote \" backslash \\ slash / tab \t newline \n return \r nul",
        "<script>&amp;</script>",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 soft\xC2\xADhyphen line\xE2\x80\xA8sep bom\xEF\xBB\xBF",
        "\x01\x1F\x7F\xC2\x80\xC2\x9F",
    };
    std::string text = kTexts[strings_++ % std::size(kTexts)];
    // A literal read through a char pointer ends at its first NUL, so the NUL is appended here.
    // The counter has already moved on: the third call picks index 2, leaves the counter at 3 and
    // so extends the text that ends in "nul".
    if (strings_ % std::size(kTexts) == 3) text += std::string(1, '\0') + "after nul";
    return text;
  }

 private:
  void SetScalar(Message& message, const Reflection& reflection, const FieldDescriptor* field) {
    // One counter serves all scalar kinds, so the value a field gets depends on how many scalars
    // were set before it. Adding a field to the schema shifts the values of those after it.
    const int turn = turn_++;
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        static const double kValues[] = {42.5,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          -0.0,
                                          0.1 + 0.2,
                                          1e21,
                                          1.5e-7,
                                          std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::denorm_min(),
                                          -123456.789,
                                          100.0};
        // The table wraps around: turn 4 gives -0.0, turn 13 gives NaN again.
        const double v = kValues[turn % std::size(kValues)];
        // Reflection insists on the Add call for lists and the Set call for single fields, and
        // aborts on the wrong one; the same choice is made for each kind below.
        repeated ? reflection.AddDouble(&message, field, v) : reflection.SetDouble(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        // 0.1f widened to double is 0.10000000149011612, so this value shows whether a float is
        // formatted at its own precision.
        static const float kValues[] = {87.5f, 0.1f, std::numeric_limits<float>::quiet_NaN(),
                                        -std::numeric_limits<float>::infinity(), -0.0f, 3.4028235e38f, 1e-45f,
                                        12.3456789f};
        const float v = kValues[turn % std::size(kValues)];
        repeated ? reflection.AddFloat(&message, field, v) : reflection.SetFloat(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        static const std::int32_t kValues[] = {-1, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max(), 0, 75};
        const std::int32_t v = kValues[turn % std::size(kValues)];
        repeated ? reflection.AddInt32(&message, field, v) : reflection.SetInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        static const std::uint32_t kValues[] = {1200, std::numeric_limits<std::uint32_t>::max(), 0, 7};
        const std::uint32_t v = kValues[turn % std::size(kValues)];
        repeated ? reflection.AddUInt32(&message, field, v) : reflection.SetUInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        static const std::int64_t kValues[] = {-7, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max(), 0, 16384};
        const std::int64_t v = kValues[turn % std::size(kValues)];
        repeated ? reflection.AddInt64(&message, field, v) : reflection.SetInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold; a detour through
        // double would print it ending in 992.
        static const std::uint64_t kValues[] = {std::numeric_limits<std::uint64_t>::max(), 0, 8192,
                                                9007199254740993ULL};
        const std::uint64_t v = kValues[turn % std::size(kValues)];
        repeated ? reflection.AddUInt64(&message, field, v) : reflection.SetUInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = turn % 2 == 0;
        repeated ? reflection.AddBool(&message, field, v) : reflection.SetBool(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The text follows the string counter, though the field has used up a turn of the shared
        // one as well.
        const std::string v = NextString();
        repeated ? reflection.AddString(&message, field, v) : reflection.SetString(&message, field, v);
        break;
      }
      // Reached by enum fields, for which there is no table. Failing here keeps a new kind of
      // field from going untested unnoticed.
      default: FAIL() << "no value for " << field->full_name();
    }
  }

  int turn_ = 0;
  int strings_ = 0;
};

TEST(DirectJson, FullyPopulatedSnapshotPrintsAsTheLibraryDoes) {
  brenmoor::TelemetrySnapshot snapshot;
  // One Filler fills the whole tree, since its counters must carry over from message to message to
  // reach the later values of each table.
  Filler().Fill(snapshot);
  // Lists left empty and sub-messages left absent beside filled ones.
  snapshot.mutable_cpu()->clear_core_usages();
  snapshot.mutable_motherboard()->clear_batteries();
  snapshot.mutable_motherboard()->clear_rgb_status();
  // Relies on the two elements per list that Filler adds. Only the first fan of the second GPU
  // loses its curve, so fans with and without one appear in the same text.
  snapshot.mutable_gpus(1)->mutable_fan_speeds(0)->clear_current_curve();
  // Guards against an empty comparison: if the filling stopped reaching most fields, two short
  // equal texts would otherwise still pass.
  ASSERT_GT(snapshot.ByteSizeLong(), 10000u);
  ExpectSameText(snapshot);
}

TEST(DirectJson, DefaultAndEmptyMessagesPrintAsTheLibraryDoes) {
  brenmoor::TelemetrySnapshot snapshot;
  ExpectSameText(snapshot);  // only the lists and the map
  // Present but empty sub-messages print every member at its default.
  snapshot.mutable_timestamp();
  // Calling the mutable accessor is enough to mark a sub-message as present, even though no field
  // in it is set.
  snapshot.mutable_cpu();
  snapshot.mutable_ram()->add_modules();
  snapshot.add_gpus()->add_fan_speeds()->mutable_current_curve();
  snapshot.add_storage_devices()->add_smart_attributes();
  snapshot.mutable_motherboard()->mutable_rgb_status();
  snapshot.mutable_motherboard()->add_fan_capabilities()->mutable_fan_curve();
  snapshot.add_network_adapters();
  snapshot.add_top_processes();
  ExpectSameText(snapshot);
  // Every message of the telemetry schema on its own.
  const google::protobuf::FileDescriptor* file = brenmoor::TelemetrySnapshot::descriptor()->file();
  // Takes the top-level messages from the descriptor, so a type added to the schema is tested
  // without being listed here. The prototype is the type's shared default instance, hence const.
  for (int i = 0; i < file->message_type_count(); ++i) {
    SCOPED_TRACE(file->message_type(i)->full_name());
    const Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(file->message_type(i));
    const std::string& name = file->message_type(i)->full_name();
    // These prototypes are empty, so the refusal asserted here depends on the type and not on any
    // map entries being there.
    if (name == "brenmoor.HardwareComponent" || name == "brenmoor.HardwareInventory") {
      // The components' property map is not one the direct writer prints.
      EXPECT_EQ(brenmoor::DirectMessageToJson(*prototype), std::nullopt);
      continue;
    }
    ExpectSameText(*prototype);
  }
}

TEST(DirectJson, EveryCodePointIsWrittenOrEscapedAsTheLibraryDoes) {
  // Every Unicode scalar value, a few thousand to a string, in the name of
  // a process; then the bytes that the fast path of the writer stops at.
  brenmoor::ProcessMetrics process;
  // 272 blocks of 0x1000 code points, the last one ending exactly at 0x10FFFF. The first block
  // includes code point 0, which std::string carries as an ordinary byte.
  for (std::uint32_t first = 0; first <= 0x10FFFF; first += 0x1000) {
    std::string text = "a";
    for (std::uint32_t cp = first; cp < first + 0x1000 && cp <= 0x10FFFF; ++cp) {
      // Surrogates are not scalar values and have no valid UTF-8 form; a single one would make the
      // direct writer refuse the whole string.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      AppendUtf8(text, cp);
    }
    process.set_name(text);
    // Names the failing block by its first code point, printed in decimal: 65536 stands for
    // 0x10000.
    SCOPED_TRACE(first);
    ExpectSameText(process);
  }
  // Short texts put an escaped character at the very start, at the very end or alone, where a copy
  // of plain runs is easiest to get wrong. The last two hold the four-byte characters U+E0001 and
  // U+1D173.
  const char* const kTexts[] = {"", "plain", "\"", "\\", "<>", "</script>", "\x7F", "ends with \xC2\xAD",
                                "\xF3\xA0\x80\x81 tag", "\xF0\x9D\x85\xB3"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    process.set_name(text);
    ExpectSameText(process);
  }
}

TEST(DirectJson, InvalidUtf8IsLeftToTheLibrary) {
  // The library drops or rewrites such bytes (and logs them); the direct
  // writer does not guess how.
  const std::string kTexts[] = {"a\xFF" "b", "cut \xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "x\xE2\x82", "\x80", "\xE0\x80\xAF"};
  for (const std::string& text : kTexts) {
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.add_top_processes()->set_name(text);
    EXPECT_EQ(brenmoor::DirectMessageToJson(snapshot), std::nullopt);
    (*snapshot.mutable_data_sources())["x"] = "ok";
    // Repairs the name first, so that the second refusal can come only from the map key.
    snapshot.mutable_top_processes(0)->set_name("ok");
    (*snapshot.mutable_data_sources())[text] = "key";
    EXPECT_EQ(brenmoor::DirectMessageToJson(snapshot), std::nullopt);
  }
}

TEST(DirectJson, NumbersPrintAsTheLibraryDoes) {
  // Edge values, then random bit patterns and random decimals of the kind
  // sensors give (two decimals, percentages).
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 -1.0,
                                 0.1,
                                 0.30000000000000004,
                                 1e15,
                                 1e16,
                                 1e17,
                                 123456789012345678.0,
                                 1e-5,
                                 1e-4,
                                 0.0001234,
                                 9.999999999999999e22,
                                 5e-324,
                                 2.2250738585072014e-308,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
  std::vector<float> floats = {0.0f, -0.0f, 0.1f, 87.5f, 1e-45f, 1.1754944e-38f, 3.4028235e38f, 16777217.0f,
                               std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
  // The fixed seed makes each run test the same values, so a failure can be repeated.
  std::mt19937_64 random(20261213);
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t bits = random();
    double d;
    // Copies the raw bits, which reaches subnormals, NaNs with odd payloads and extreme exponents
    // that arithmetic on random integers would hardly produce.
    std::memcpy(&d, &bits, sizeof d);
    doubles.push_back(d);
    // Two decimals from 0.00 to 9999.99; the floats below get three, from 0.000 to 99.999.
    doubles.push_back(static_cast<double>(random() % 1000000) / 100.0);
    const std::uint32_t bits32 = static_cast<std::uint32_t>(bits >> 11);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    floats.push_back(f);
    floats.push_back(static_cast<float>(random() % 100000) / 1000.0f);
  }
  brenmoor::CpuTelemetry cpu;
  for (const double d : doubles) cpu.add_core_usages(d);
  // Index 5 is 0.30000000000000004, which needs 17 digits. This puts it through a single field as
  // well as the list, so keep its place when editing the table.
  cpu.set_utilization_percent(doubles[5]);
  ExpectSameText(cpu);
  brenmoor::MotherboardTelemetry board;
  for (const float f : floats) {
    auto* battery = board.add_batteries();
    battery->set_charge_percent(f);
    // The negated value tests the other sign of each float, zero, infinity and NaN included.
    battery->set_voltage(-f);
  }
  ExpectSameText(board);

  // The extreme integers, signed ones quoted when 64-bit.
  brenmoor::StorageTelemetry drive;
  drive.set_temperature_warning_threshold(std::numeric_limits<std::int32_t>::min());
  drive.set_temperature_critical_threshold(std::numeric_limits<std::int32_t>::max());
  // The JSON mapping quotes 64-bit integers, so this one prints as a string, while the 32-bit
  // maximum set next prints as a bare number.
  drive.set_total_gb(std::numeric_limits<std::uint64_t>::max());
  drive.set_power_cycles(std::numeric_limits<std::uint32_t>::max());
  ExpectSameText(drive);
  brenmoor::RamTelemetry ram;
  ram.set_committed_mb(std::numeric_limits<std::int64_t>::min());
  ram.set_cached_mb(std::numeric_limits<std::int64_t>::max());
  ExpectSameText(ram);
}

TEST(DirectJson, TimestampsPrintAsTheLibraryDoesAndRefusedOnesAreLeftToIt) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;  // the RFC 3339 text by hand; empty: the library refuses it
  };
  // Nanos count forward even before 1970, so -1 s with 999999999 ns is one nanosecond before the
  // epoch. Fractions print with 0, 3, 6 or 9 digits: 500000000 gives .500 and 1000 gives .000001.
  // The accepted seconds run from year 1 to the end of 9999, and the refused cases lie one step
  // outside the limits of seconds or nanos.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1704164645, 0, "2024-01-02T03:04:05Z"},
      {1709164800, 500000000, "2024-02-29T00:00:00.500Z"},  // leap day
      {4107542400, 1000, "2100-03-01T00:00:00.000001Z"},    // 2100 is not a leap year
      {951782400, 1, "2000-02-29T00:00:00.000000001Z"},     // 2000 is
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 120000000, "9999-12-31T23:59:59.120Z"},
      {-62135596801, 0, ""},
      {253402300800, 0, ""},
      {0, -1, ""},
      {0, 1000000000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.nanos));
    brenmoor::TelemetrySnapshot snapshot;
    snapshot.mutable_timestamp()->set_seconds(c.seconds);
    snapshot.mutable_timestamp()->set_nanos(c.nanos);
    if (*c.text == '\0') {
      EXPECT_EQ(brenmoor::DirectMessageToJson(snapshot), std::nullopt);
      // The library must refuse as well, which shows that the direct writer turned down nothing
      // that could have been printed.
      EXPECT_EQ(brenmoor::MessageToJson(snapshot), std::nullopt);
      continue;
    }
    ExpectSameText(snapshot);
    const auto direct = brenmoor::DirectMessageToJson(snapshot);
    ASSERT_TRUE(direct.has_value());
    // Checks against the text written by hand, so an error shared by both printers would still
    // show. The closing quote in the pattern rules out extra fraction digits.
    EXPECT_NE(direct->find(std::string("\"timestamp\":\"") + c.text + "\""), std::string::npos) << *direct;
  }
}

TEST(DirectJson, TypesItDoesNotPrintAreLeftToTheLibrary) {
  brenmoor::HealthCheckResponse health;  // an enum
  EXPECT_EQ(brenmoor::DirectMessageToJson(health), std::nullopt);
  brenmoor::HardwareInventory inventory;  // a list of messages with a map of their own
  // The component is left empty: its type alone must be enough for the refusal.
  inventory.add_components();
  EXPECT_EQ(brenmoor::DirectMessageToJson(inventory), std::nullopt);
}

}  // namespace
