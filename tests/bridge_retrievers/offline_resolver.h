#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "Platform/dns/dns.h"

namespace brenmoor::testing {

// Answers as this machine's resolver would without the network: a name it
// cannot put in a query (a SHA-256 label is 64 bytes, one over DNS's limit)
// is refused before it leaves, and any other gets "no such name", as the
// hash registry answers for a hash it does not list.
class OfflineResolver final : public platform::DnsResolver {
 public:
  platform::DnsAnswer QueryAddress(std::string_view name) override {
    if (!platform::IsQueryableName(name)) return {platform::DnsStatus::kInvalidName, std::nullopt};
    return {platform::DnsStatus::kNameNotFound, std::nullopt};
  }
};

}  // namespace brenmoor::testing
