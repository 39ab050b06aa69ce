/*
 * Checks how a record's payload is turned into named properties, using records built in memory. A
 * look-up function goes into a trace_context, an event_schema takes a record and that context, and
 * a property_reader finds values by name through the schema. The context caches look-up results,
 * failures included, so schemas made from one context share them. The remaining cases feed short
 * payloads, variable lengths and malformed text to pin down the errors and fallback values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/kernel_trace/event_schema.h"
#include "Platform/kernel_trace/kernel_trace.h"
#include "Platform/kernel_trace/tcpip_events.h"

namespace krabs {
namespace {

// A schema look-up that counts its calls and answers from the network
// event schemas, or with a fixed failure.
struct CountingLookup {
  // Counts failed look-ups too, so a cached failure shows up as a count that stays put.
  int calls = 0;
  std::uint32_t failure = 0;
  // The returned function holds a pointer to this object, so the object must outlive the context
  // it is given to. Declaring it before the context ensures that.
  schema_lookup function() {
    return [this](const event_record& record, trace_event_info& info) {
      ++calls;
      return failure != 0 ? failure : tcpip::lookup_schema(record, info);
    };
  }
};

// The caller supplies the buffer, and records in use at the same time each get their own.
event_record SendRecord(tcpip::payload_buffer& buffer, std::uint32_t pid, std::uint32_t size, bool ipv6 = false) {
  tcpip::network_event event;
  event.pid = pid;
  event.size = size;
  event.ipv6 = ipv6;
  event.source_port = 40000;
  event.destination_port = 443;
  return tcpip::make_record(event, buffer);
}

TEST(EventSchema, LooksUpEachShapeOnce) {
  CountingLookup lookup;
  trace_context context(lookup.function());
  tcpip::payload_buffer first_buffer, second_buffer, other_buffer;
  const event_record first = SendRecord(first_buffer, 100, 10);
  const event_record second = SendRecord(second_buffer, 200, 20);
  const event_record other_shape = SendRecord(other_buffer, 300, 30, true);

  // The first two records differ only in pid and size, which are values and not shape, so one
  // look-up serves both. The IPv6 record has another shape and costs a second one.
  event_schema one(first, context);
  event_schema two(second, context);
  EXPECT_EQ(lookup.calls, 1);
  event_schema three(other_shape, context);
  EXPECT_EQ(lookup.calls, 2);
  // Comparing addresses shows that both schemas use the same cached entry, still in place after a
  // third schema was added.
  EXPECT_EQ(&one.info(), &two.info());
}

TEST(EventSchema, UnknownShapeFailsAgainFromTheCache) {
  CountingLookup lookup;
  lookup.failure = ENOENT;
  trace_context context(lookup.function());
  tcpip::payload_buffer buffer;
  event_record record = SendRecord(buffer, 100, 10);
  record.header.descriptor.id = 99;
  const std::string expected =
      "Could not find the schema: status_code=2 provider_id=9a280ac0-c8e0-11d1-84e2-00c04fb998a2 event_id=99";

  // The second pass must throw the same text without another look-up, so the status has to be kept
  // in the cache.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      event_schema schema(record, context);
      FAIL() << "an unknown shape must throw";
    } catch (const could_not_find_schema& failure) {
      EXPECT_EQ(failure.what(), expected);
    }
  }
  EXPECT_EQ(lookup.calls, 1);
}

TEST(EventSchema, OtherLookupFailuresCarryTheDetail) {
  CountingLookup lookup;
  // EIO is 5 on Linux and has no exception type of its own, so it ends up as unexpected_error with
  // the status, provider and event id in the text.
  lookup.failure = EIO;
  trace_context context(lookup.function());
  tcpip::payload_buffer buffer;
  const event_record record = SendRecord(buffer, 1, 1);
  try {
    event_schema schema(record, context);
    FAIL();
  } catch (const unexpected_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "An unexpected error occurred: status_code=5 provider_id=9a280ac0-c8e0-11d1-84e2-00c04fb998a2 event_id=10");
  }
}

TEST(PropertyReader, ParsesLazilyAndRemembersEarlierProperties) {
  trace_context context(tcpip::lookup_schema);
  tcpip::payload_buffer buffer;
  const event_record record = SendRecord(buffer, 4242, 1500);
  event_schema schema(record, context);
  property_reader reader(schema);

  const property_slice size = reader.find("size");
  ASSERT_NE(size.data, nullptr);
  // PID fills bytes 0 to 3, so "size" starts at offset 4.
  EXPECT_EQ(size.data, record.user_data + 4);
  // "PID" came before "size" and was parsed on the way.
  const property_slice pid = reader.find("PID");
  EXPECT_EQ(pid.data, record.user_data);
  EXPECT_EQ(reader.read_u32("PID"), 4242u);
  EXPECT_EQ(reader.read_u32("size"), 1500u);
  // An absent name gives a null slice from find, whereas read_u32 throws for it.
  EXPECT_EQ(reader.find("nothing").data, nullptr);
}

TEST(PropertyReader, ReadU32ChecksPresenceAndLength) {
  struct Case {
    const char* name;
    const char* error;  // nullptr: reads
  };
  // "dport" exists but is not four bytes long, so it fails on length and not on presence.
  const Case cases[] = {
      {"size", nullptr},
      {"dport", "Property size doesn't match requested size"},
      {"missing", "Property with the given name does not exist"},
  };
  trace_context context(tcpip::lookup_schema);
  tcpip::payload_buffer buffer;
  const event_record record = SendRecord(buffer, 7, 64);
  for (const Case& c : cases) {
    // A new reader for each case keeps properties parsed by an earlier case from affecting the
    // next.
    event_schema schema(record, context);
    property_reader reader(schema);
    if (c.error == nullptr) {
      EXPECT_EQ(reader.read_u32(c.name), 64u) << c.name;
      continue;
    }
    try {
      reader.read_u32(c.name);
      ADD_FAILURE() << c.name << " must throw";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.error) << c.name;
    }
  }
}

TEST(PropertyReader, PropertyPastTheEndOfThePayloadThrows) {
  trace_context context(tcpip::lookup_schema);
  tcpip::payload_buffer buffer;
  event_record record = SendRecord(buffer, 7, 64);
  record.user_data_length = 6;  // "size" would end at byte 8
  event_schema schema(record, context);
  property_reader reader(schema);
  // Bounds are checked property by property: PID ends at byte 4, within the 6 available, and still
  // reads.
  EXPECT_EQ(reader.read_u32("PID"), 7u);
  try {
    reader.find("size");
    FAIL();
  } catch (const std::out_of_range& failure) {
    EXPECT_STREQ(failure.what(), "Property length past end of property buffer");
  }
}

TEST(PropertyReader, StringsEndAtTheirTerminatorAndVariableLengthsAreAsked) {
  // The fields are packed without padding: "ansi" at 0, "wide" at 3, "blob" at 9 and "tail" at 12,
  // 16 bytes in all.
  const std::vector<std::uint8_t> payload = {'a', 'b', 0,       // ANSI "ab"
                                             'x', 0,   'y', 0, 0, 0,  // UTF-16 "xy"
                                             1,   2,   3,   // three bytes whose length the lookup tells
                                             9,   0,   0,   0};
  const auto lookup = [](const event_record&, trace_event_info& info) -> std::uint32_t {
    info.properties = {{"ansi", kInAnsiString, kOutString, 0, 0},
                       {"wide", kInUnicodeString, kOutString, 0, 0},
                       {"blob", kInBinary, 0, kPropertyParamLength, 0},
                       {"tail", kInUInt32, 0, 0, 4}};
    return 0;
  };
  const auto sizes = [](const event_record&, const std::string& name, std::uint32_t& size) -> std::uint32_t {
    // Only "blob" gets an answer, so asking for the length of another property would surface as a
    // failure.
    if (name != "blob") return ENOENT;
    size = 3;
    return 0;
  };
  trace_context context(lookup, sizes);
  event_record record;
  record.user_data = payload.data();
  record.user_data_length = static_cast<std::uint16_t>(payload.size());
  event_schema schema(record, context);
  property_reader reader(schema);
  // String lengths include the terminator: two characters plus one byte here, and two 2-byte units
  // plus a 2-byte zero for "wide".
  EXPECT_EQ(reader.find("ansi").length, 3u);
  EXPECT_EQ(reader.find("wide").length, 6u);
  EXPECT_EQ(reader.find("blob").length, 3u);
  // "tail" reads 9 only if the lengths before it add up to 12 (3 + 6 + 3); an error in one of them
  // would shift this read.
  EXPECT_EQ(reader.read_u32("tail"), 9u);
}

TEST(Guid, ParsesAndPrintsLowerCaseWithoutBraces) {
  const guid id = guid::parse("{9A280AC0-C8E0-11D1-84E2-00C04FB998A2}");
  EXPECT_EQ(id.str(), "9a280ac0-c8e0-11d1-84e2-00c04fb998a2");
  EXPECT_EQ(id, tcpip::tcp_provider());
  // Text that does not parse yields a default guid instead of an exception, so callers have to
  // compare against guid{}.
  EXPECT_EQ(guid::parse("not a guid"), guid{});
}

}  // namespace
}  // namespace krabs
