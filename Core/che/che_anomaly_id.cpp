/*
 * Builds and checks fixed-width anomaly ids by character position, keeping no state.
 */
#include "Core/che/che_anomaly_id.h"

namespace Brenmoor::CHE {

std::string FormatAnomalyId(std::uint64_t draw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "CHE_";
  id.resize(20);
  // Fills from the right, lowest four bits first, so 0x1f gives fourteen zeros, then 1f.
  for (int i = 19; i >= 4; --i) {
    id[i] = kDigits[draw & 0xF];
    draw >>= 4;
  }
  return id;
}

bool IsAnomalyId(const std::string& id) {
  if (id.size() != 20 || id.compare(0, 4, "CHE_") != 0) return false;
  for (std::size_t i = 4; i < id.size(); ++i) {
    const char c = id[i];
    // Upper-case A to F is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace Brenmoor::CHE
