/*
 * Packs a network event into the fixed binary payload of a trace record and describes that payload
 * to readers. make_record writes the fields in the order and widths that lookup_schema lists, so a
 * change to one must be made in the other.
 */
#include "Platform/kernel_trace/tcpip_events.h"

#include <cerrno>
#include <cstring>

namespace krabs::tcpip {
namespace {

// Returns the offset just past the value, so that calls chain; the caller must make sure the bytes
// fit.
template <class T>
std::size_t Put(payload_buffer& buffer, std::size_t at, T value) {
  std::memcpy(buffer.data() + at, &value, sizeof value);  // little-endian hosts only, as the readers expect
  return at + sizeof value;
}

}  // namespace

guid tcp_provider() { return guid::parse("9a280ac0-c8e0-11d1-84e2-00c04fb998a2"); }
guid udp_provider() { return guid::parse("bf3a50c5-a9c9-4988-a005-2df0b7c80f80"); }

// The record points into `buffer`, which must outlive it and not be refilled meanwhile. IPv4 takes
// 4+4+4+4+2+2 = 20 bytes, IPv6 4+4+16+16+2+2 = 44, the whole buffer.
event_record make_record(const network_event& event, payload_buffer& buffer, std::uint64_t time_stamp) {
  event_record record;
  // TCP and UDP share the opcodes, so only the provider tells them apart.
  record.header.provider_id = event.udp ? udp_provider() : tcp_provider();
  record.header.process_id = event.pid;
  record.header.time_stamp = time_stamp;
  std::uint8_t op = 0;
  switch (event.what) {
    case network_event::send: op = event.ipv6 ? kSendV6 : kSendV4; break;
    case network_event::receive: op = event.ipv6 ? kReceiveV6 : kReceiveV4; break;
    case network_event::connect: op = event.ipv6 ? kConnectV6 : kConnectV4; break;
  }
  record.header.descriptor.opcode = op;
  record.header.descriptor.id = op;
  record.header.descriptor.version = kVersion;

  const std::size_t address_length = event.ipv6 ? 16 : 4;
  std::size_t at = Put(buffer, 0, event.pid);
  at = Put(buffer, at, event.size);
  std::memcpy(buffer.data() + at, event.destination.data(), address_length);
  at += address_length;
  std::memcpy(buffer.data() + at, event.source.data(), address_length);
  at += address_length;
  at = Put(buffer, at, event.destination_port);
  at = Put(buffer, at, event.source_port);
  record.user_data = buffer.data();
  record.user_data_length = static_cast<std::uint16_t>(at);
  return record;
}

std::uint32_t lookup_schema(const event_record& record, trace_event_info& info) {
  const auto& header = record.header;
  // A refused record leaves `info` untouched.
  if (!(header.provider_id == tcp_provider() || header.provider_id == udp_provider()) ||
      header.descriptor.version != kVersion) {
    return ENOENT;
  }
  bool ipv6 = false;
  switch (header.descriptor.opcode) {
    case kSendV4: case kReceiveV4: case kConnectV4: break;
    case kSendV6: case kReceiveV6: case kConnectV6: ipv6 = true; break;
    default: return ENOENT;
  }
  const event_property_info address = ipv6 ? event_property_info{"", kInBinary, 0, 0, 16}
                                           : event_property_info{"", kInUInt32, 0, 0, 4};
  info.properties = {
      {"PID", kInUInt32, 0, 0, 4},
      {"size", kInUInt32, 0, 0, 4},
      {"daddr", address.in_type, 0, 0, address.length},
      {"saddr", address.in_type, 0, 0, address.length},
      {"dport", kInUInt16, 0, 0, 2},
      {"sport", kInUInt16, 0, 0, 2},
  };
  return 0;
}

}  // namespace krabs::tcpip
