/*
 * Runs the CPUID instruction for each query and returns its four registers; when built for a
 * processor other than x86, the query leaves them zero. MachineCpuid hands every caller the same
 * object, created on the first call.
 */
#include "Platform/cpuid/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace brenmoor::platform {
namespace {

class ProcessorCpuid final : public CpuidSource {
 public:
  CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
    CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
#endif
    return r;
  }
};

}  // namespace

std::shared_ptr<const CpuidSource> MachineCpuid() {
  static const std::shared_ptr<const CpuidSource> source = std::make_shared<ProcessorCpuid>();
  return source;
}

}  // namespace brenmoor::platform
