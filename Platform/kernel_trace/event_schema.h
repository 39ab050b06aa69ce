#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

// Event records of the kernel trace and the decoding of their payloads: a
// schema per event shape, looked up once and cached per session, and a
// reader that finds properties by name, parsing the payload lazily.

namespace krabs {

struct guid {
  std::array<std::uint8_t, 16> bytes{};

  // "9a280ac0-c8e0-11d1-84e2-00c04fb998a2", with or without braces; the
  // zero id when the text is not one.
  static guid parse(std::string_view text);
  // Lower-case hexadecimal, no braces.
  std::string str() const;
  bool operator==(const guid&) const = default;
};

struct event_descriptor {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t opcode = 0;
  std::uint8_t level = 0;
  std::uint64_t keyword = 0;
};

// Header flag: the record comes from a 32-bit producer, so pointers in its
// payload are 4 bytes long.
constexpr std::uint16_t kHeaderFlag32BitHeader = 0x20;

struct event_header {
  guid provider_id;
  event_descriptor descriptor;
  std::uint16_t flags = 0;
  std::uint32_t process_id = 0;
  std::uint64_t time_stamp = 0;  // nanoseconds since boot
};

// One event; its payload is valid only while the callback that receives it
// runs.
struct event_record {
  event_header header;
  const std::uint8_t* user_data = nullptr;
  std::uint16_t user_data_length = 0;
};

// Input types of payload properties.
enum in_type : std::uint16_t {
  kInUnicodeString = 1,
  kInAnsiString = 2,
  kInUInt8 = 4,
  kInUInt16 = 6,
  kInUInt32 = 8,
  kInUInt64 = 10,
  kInBinary = 14,
  kInPointer = 16,
};
constexpr std::uint16_t kOutString = 1;
// Property flag: the length is held in another property.
constexpr std::uint32_t kPropertyParamLength = 0x2;

struct event_property_info {
  std::string name;
  std::uint16_t in_type = 0;
  std::uint16_t out_type = 0;
  std::uint32_t flags = 0;
  std::uint16_t length = 0;  // 0: variable, worked out from the payload
};

// The description of one event shape.
struct trace_event_info {
  std::vector<event_property_info> properties;
};

// Describes the shape of a record: 0 and the description, or an errno
// value (ENOENT: an unknown shape).
using schema_lookup = std::function<std::uint32_t(const event_record&, trace_event_info&)>;
// The length of a variable property that the payload does not tell by
// itself: 0 and the length, or an errno value.
using property_size_lookup =
    std::function<std::uint32_t(const event_record&, const std::string& name, std::uint32_t& size)>;

struct schema_cache_key {
  guid provider_id;
  std::string provider_name;
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t opcode = 0;
  std::uint8_t level = 0;
  std::uint64_t keyword = 0;

  bool operator==(const schema_cache_key&) const = default;
};

struct schema_cache_key_hash {
  std::size_t operator()(const schema_cache_key& key) const;
};

// Every shape looked up, and every failed look-up too, for the session's
// life.
class schema_cache {
 public:
  explicit schema_cache(schema_lookup lookup, property_size_lookup size_lookup = {});

  // 0 and the description, or the failing status (from the cache for a
  // shape that failed before).
  std::uint32_t get(const event_record& record, const trace_event_info*& info);
  std::uint32_t property_size(const event_record& record, const std::string& name, std::uint32_t& size) const;

 private:
  schema_lookup lookup_;
  property_size_lookup size_lookup_;
  std::unordered_map<schema_cache_key, std::variant<std::unique_ptr<trace_event_info>, std::uint32_t>,
                     schema_cache_key_hash>
      entries_;
};

// Handed with every record to the callbacks of a session.
struct trace_context {
  explicit trace_context(schema_lookup lookup, property_size_lookup size_lookup = {})
      : cache(std::move(lookup), std::move(size_lookup)) {}
  schema_cache cache;
};

// "status_code=<n> provider_id=<guid> event_id=<id>".
std::string format_schema_error(std::uint32_t status, const event_record& record);

// A record and its cached description; valid inside one callback.
class event_schema {
 public:
  // Throws by check_status when the shape is unknown.
  event_schema(const event_record& record, trace_context& context);

  const event_record& record() const { return record_; }
  const trace_event_info& info() const { return *info_; }
  trace_context& context() const { return context_; }

 private:
  const event_record& record_;
  trace_context& context_;
  const trace_event_info* info_ = nullptr;
};

struct property_slice {
  const std::uint8_t* data = nullptr;  // null: not found
  const event_property_info* info = nullptr;
  std::uint32_t length = 0;
};

class property_reader {
 public:
  explicit property_reader(const event_schema& schema);

  // The property called `name`, parsing the payload up to it; the null
  // slice when the record has none. Throws std::out_of_range when a
  // property would reach past the payload.
  property_slice find(std::string_view name);
  // The 4-byte property `name`, little-endian. Throws std::runtime_error
  // when it is missing or not 4 bytes long.
  std::uint32_t read_u32(std::string_view name);

 private:
  struct parsed {
    std::string_view name;
    property_slice slice;
  };

  const event_schema& schema_;
  const std::uint8_t* end_;
  const std::uint8_t* position_;
  std::size_t next_index_ = 0;
  std::list<parsed> parsed_;  // newest first
};

}  // namespace krabs
