#pragma once

#include <cstdint>
#include <memory>

// The processor's CPUID instruction: a leaf and a subleaf in, four
// registers out. Callers decode the registers themselves.

namespace brenmoor::platform {

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;

  bool operator==(const CpuidRegisters&) const = default;
};

class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // The registers CPUID answers for `leaf` and `subleaf`. A processor
  // without the instruction answers zeros.
  virtual CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
};

// The instruction of the processor this code runs on.
std::shared_ptr<const CpuidSource> MachineCpuid();

}  // namespace brenmoor::platform
