#pragma once

#include <array>
#include <cstdint>

#include "Platform/kernel_trace/event_schema.h"

// The network events of the kernel trace: their classes, opcodes and
// payload layout, and the schema look-up that describes them.

namespace krabs::tcpip {

// The enable flag that asks the kernel trace for TCP/IP events.
constexpr std::uint32_t kEnableFlag = 0x10000;
// The event classes: TCP events, UDP events.
guid tcp_provider();
guid udp_provider();

enum opcode : std::uint8_t {
  kSendV4 = 10,
  kReceiveV4 = 11,
  kConnectV4 = 12,
  kSendV6 = 26,
  kReceiveV6 = 27,
  kConnectV6 = 28,
};
// The one payload version the collectors write.
constexpr std::uint8_t kVersion = 2;

// One send, receive or connect as a collector sees it. Addresses are in
// network byte order (4 bytes used for IPv4), ports in host order.
struct network_event {
  std::uint32_t pid = 0;
  std::uint32_t size = 0;
  bool ipv6 = false;
  bool udp = false;
  enum kind : std::uint8_t { send, receive, connect } what = send;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

// Room for the largest payload.
using payload_buffer = std::array<std::uint8_t, 44>;

// Builds the record of `event`, whose payload lives in `buffer`.
event_record make_record(const network_event& event, payload_buffer& buffer, std::uint64_t time_stamp = 0);

// The schemas of the records above; ENOENT for any other shape.
std::uint32_t lookup_schema(const event_record& record, trace_event_info& info);

}  // namespace krabs::tcpip
