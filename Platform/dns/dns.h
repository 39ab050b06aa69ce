#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

// Address (A record) look-ups through the system's resolver.

namespace brenmoor::platform {

enum class DnsStatus {
  kAnswered,      // the server answered with records (maybe none of type A)
  kNameNotFound,  // the server says the name does not exist
  kInvalidName,   // the name cannot be asked at all (a label over 63 bytes, ...)
  kFailed,        // no usable answer: time-out, server failure, refusal
};

struct DnsAnswer {
  DnsStatus status = DnsStatus::kFailed;
  // The first record of the answer when it is an A record.
  std::optional<std::array<std::uint8_t, 4>> first_address;
};

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // Blocks for as long as the resolver takes, a few seconds at most.
  virtual DnsAnswer QueryAddress(std::string_view name) = 0;
};

// The resolver of this machine (/etc/resolv.conf), with short time-outs.
std::shared_ptr<DnsResolver> SystemDnsResolver();

// Whether `name` can be put in a query: labels of 1..63 bytes, 253 in all.
bool IsQueryableName(std::string_view name);

}  // namespace brenmoor::platform
