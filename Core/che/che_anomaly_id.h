#pragma once

#include <cstdint>
#include <string>

namespace Brenmoor::CHE {

// "CHE_" and the 16 lower-case hexadecimal digits of one 64-bit random draw
// (each digit uniform over 0..f, as the draw's bits are).
std::string FormatAnomalyId(std::uint64_t draw);

// Whether `id` has the form FormatAnomalyId gives.
bool IsAnomalyId(const std::string& id);

}  // namespace Brenmoor::CHE
