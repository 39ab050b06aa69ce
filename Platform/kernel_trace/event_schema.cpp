/*
 * Identifies event shapes, caches their descriptions and cuts payloads into named properties. An
 * event_schema asks the session's schema_cache for the description of its record, and a
 * property_reader then walks the payload in the order of that description. Slices point into the
 * record's payload and property names into the cached description, so neither is copied. Readers
 * must therefore stay within the callback that received the record.
 */
#include "Platform/kernel_trace/event_schema.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Platform/kernel_trace/kernel_trace.h"

namespace krabs {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// Malformed text gives the zero id, not an error. The dashes stand at 8, 13, 18 and 23, and the
// groups between them have even lengths, so a digit pair does not straddle a dash. The pair "9a"
// becomes 9 << 4 | 10 = 0x9a.
guid guid::parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  guid result;
  if (text.size() != 36) return {};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return {};
      ++i;
      continue;
    }
    const int high = HexDigit(text[i]);
    const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (high < 0 || low < 0 || byte >= 16) return {};
    result.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return byte == 16 ? result : guid{};
}

std::string guid::str() const {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::size_t schema_cache_key_hash::operator()(const schema_cache_key& key) const {
  // Hashes all 16 id bytes by explicit length, so zero bytes inside the id do not cut it short.
  std::size_t seed = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.provider_id.bytes.data()), key.provider_id.bytes.size()));
  Mix(seed, std::hash<std::string>()(key.provider_name));
  Mix(seed, key.id);
  Mix(seed, key.version);
  Mix(seed, key.opcode);
  Mix(seed, key.level);
  Mix(seed, std::hash<std::uint64_t>()(key.keyword));
  return seed;
}

schema_cache::schema_cache(schema_lookup lookup, property_size_lookup size_lookup)
    : lookup_(std::move(lookup)), size_lookup_(std::move(size_lookup)) {
  entries_.max_load_factor(1.0);
  entries_.rehash(8);
}

// Looks a shape up at most once per key, and stores either its description or the failing status.
// Descriptions sit behind unique_ptr, so the pointer handed out stays valid when the map rehashes.
// On failure info is left untouched.
std::uint32_t schema_cache::get(const event_record& record, const trace_event_info*& info) {
  const auto& descriptor = record.header.descriptor;
  // The provider name stays empty here, so shapes are told apart by provider id and descriptor
  // alone.
  schema_cache_key key{record.header.provider_id, {},           descriptor.id, descriptor.version,
                       descriptor.opcode,         descriptor.level, descriptor.keyword};
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    auto described = std::make_unique<trace_event_info>();
    const std::uint32_t status = lookup_ ? lookup_(record, *described) : ENOENT;
    if (status == 0) {
      found = entries_.emplace(std::move(key), std::move(described)).first;
    } else {
      found = entries_.emplace(std::move(key), status).first;
    }
  }
  if (const auto* status = std::get_if<std::uint32_t>(&found->second)) return *status;
  info = std::get<std::unique_ptr<trace_event_info>>(found->second).get();
  return 0;
}

std::uint32_t schema_cache::property_size(const event_record& record, const std::string& name,
                                          std::uint32_t& size) const {
  if (!size_lookup_) return ENOENT;
  return size_lookup_(record, name, size);
}

std::string format_schema_error(std::uint32_t status, const event_record& record) {
  return "status_code=" + std::to_string(status) + " provider_id=" + record.header.provider_id.str() +
         " event_id=" + std::to_string(record.header.descriptor.id);
}

// An unknown shape is thrown here with the record's details, as the type RunGroup in the session
// catches to inform the error callbacks. The other known statuses go through throw_status, and the
// rest become unexpected_error with the same details.
event_schema::event_schema(const event_record& record, trace_context& context) : record_(record), context_(context) {
  const std::uint32_t status = context.cache.get(record, info_);
  if (status == 0) return;
  switch (status) {
    case ENOENT: throw could_not_find_schema(format_schema_error(status, record));
    case EACCES: case EPERM: case EOPNOTSUPP: case ENOSYS: case EINVAL: case EEXIST: case ENOMEM: case ENOSPC:
      throw_status(status);
    default: throw unexpected_error(format_schema_error(status, record));
  }
}

property_reader::property_reader(const event_schema& schema)
    : schema_(schema),
      end_(schema.record().user_data + schema.record().user_data_length),
      position_(schema.record().user_data) {}

// Parses only as far as the wanted property and remembers each one passed, so a later call for an
// earlier name is answered from the list and one for a later name resumes at position_. Properties
// must be walked in order, because where one starts depends on the lengths of those before it.
property_slice property_reader::find(std::string_view name) {
  for (const auto& done : parsed_) {
    if (done.name == name) return done.slice;
  }
  const auto& properties = schema_.info().properties;
  while (next_index_ < properties.size()) {
    const event_property_info& property = properties[next_index_];
    std::uint32_t length = 0;
    if ((property.flags & kPropertyParamLength) == 0 && property.length != 0) {
      length = property.length;
      // A pointer's size follows the record's producer, not the length in the description: 4 bytes
      // with the 32-bit flag, else 8.
      if (property.in_type == kInPointer) {
        length = (schema_.record().header.flags & kHeaderFlag32BitHeader) != 0 ? 4 : 8;
      }
    } else if (property.flags == 0 && property.out_type == kOutString) {
      if (property.in_type == kInUnicodeString) {
        const std::uint8_t* at = position_;
        while (at + 1 < end_ && (at[0] != 0 || at[1] != 0)) at += 2;
        // The length includes the two-byte terminator: "AB" takes 4 + 2 = 6 bytes. Text without a
        // terminator is clipped to the end of the payload.
        length = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(at + 2 - position_, end_ - position_));
      } else if (property.in_type == kInAnsiString) {
        const std::uint8_t* at = position_;
        while (at < end_ && *at != 0) ++at;
        length = static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(at + 1 - position_, end_ - position_));
      }
    }
    if (length == 0) {
      std::uint32_t asked = 0;
      if (schema_.context().cache.property_size(schema_.record(), property.name, asked) == 0) length = asked;
    }
    // Checked before anything is recorded, so a repeated call fails in the same way. With 4 bytes
    // left, an 8-byte property throws.
    if (length > static_cast<std::size_t>(end_ - position_)) {
      throw std::out_of_range("Property length past end of property buffer");
    }
    parsed_.push_front({property.name, {position_, &property, length}});
    position_ += length;
    ++next_index_;
    if (property.name == name) return parsed_.front().slice;
  }
  return {};
}

std::uint32_t property_reader::read_u32(std::string_view name) {
  const property_slice slice = find(name);
  if (slice.data == nullptr) throw std::runtime_error("Property with the given name does not exist");
  if (slice.length != 4) throw std::runtime_error("Property size doesn't match requested size");
  // Put together byte by byte, so neither the alignment of the payload nor the machine's byte
  // order matters. The bytes 10 27 00 00 give 0x2710, which is 10000.
  return static_cast<std::uint32_t>(slice.data[0]) | static_cast<std::uint32_t>(slice.data[1]) << 8 |
         static_cast<std::uint32_t>(slice.data[2]) << 16 | static_cast<std::uint32_t>(slice.data[3]) << 24;
}

}  // namespace krabs
