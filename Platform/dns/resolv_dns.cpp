/*
 * Looks up IPv4 addresses with the system's resolver library. QueryAddress checks the name, runs
 * one query on its own resolver state, and maps the library's result to a DnsStatus plus the first
 * address. SystemDnsResolver hands the same object to every caller; it has no data members, so
 * calls share nothing through it.
 */
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <cstring>
#include <string>

#include "Platform/dns/dns.h"

namespace brenmoor::platform {
namespace {

class ResolvDns final : public DnsResolver {
 public:
  DnsAnswer QueryAddress(std::string_view name) override {
    DnsAnswer answer;
    if (!IsQueryableName(name)) {
      answer.status = DnsStatus::kInvalidName;
      return answer;
    }
    // A resolver state of our own per call: res_nquery is safe across
    // threads only with separate states.
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return answer;
    // Two tries of two seconds, so that a checking thread is never held long.
    state.retrans = 2;
    state.retry = 2;
    unsigned char buffer[NS_PACKETSZ * 4];
    const std::string query(name);
    const int size = res_nquery(&state, query.c_str(), ns_c_in, ns_t_a, buffer, sizeof buffer);
    // The error code lives in the state, so it is copied out before the state is closed.
    const int error = state.res_h_errno;
    res_nclose(&state);
    if (size < 0) {
      // NO_DATA means that the name exists without an A record, so it counts as answered, with
      // first_address left empty.
      answer.status = error == HOST_NOT_FOUND ? DnsStatus::kNameNotFound
                      : error == NO_DATA      ? DnsStatus::kAnswered
                                              : DnsStatus::kFailed;
      return answer;
    }
    ns_msg message;
    if (ns_initparse(buffer, size, &message) != 0) return answer;
    answer.status = DnsStatus::kAnswered;
    ns_rr record;
    // Only record 0 is looked at: an answer that starts with a CNAME leaves first_address empty
    // even if an A record follows.
    if (ns_msg_count(message, ns_s_an) > 0 && ns_parserr(&message, ns_s_an, 0, &record) == 0 &&
        ns_rr_type(record) == ns_t_a && ns_rr_rdlen(record) == 4) {
      std::array<std::uint8_t, 4> address{};
      std::memcpy(address.data(), ns_rr_rdata(record), 4);
      answer.first_address = address;
    }
    return answer;
  }
};

}  // namespace

// `label` counts the bytes since the last dot. "a..b" fails at its second dot, and "example.com."
// fails at the end because its last label is empty.
bool IsQueryableName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

std::shared_ptr<DnsResolver> SystemDnsResolver() {
  static const std::shared_ptr<DnsResolver> resolver = std::make_shared<ResolvDns>();
  return resolver;
}

}  // namespace brenmoor::platform
