#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Core/hardware-monitoring/records/cpu_info.h"
#include "Platform/cpuid/cpuid.h"
#include "Platform/cpuid/processor_info.h"

// The descriptive texts of a processor record, read from the processor
// itself (CPUID), the system's description of the first processor and its
// power capabilities, and looked up in two model tables. The functions keep
// no state, take no lock, never log, and read their sources again on every
// call; several threads may call them at once.

namespace brenmoor::hardware {

// Where the identity functions read the processor. The default reads this
// machine; tests pass register tables and a fake description.
struct CpuIdentitySources {
  std::shared_ptr<const platform::CpuidSource> cpuid;
  std::shared_ptr<const platform::ProcessorInfoSource> processor_info;

  static const CpuIdentitySources& Machine();
};

// "N/A" for 0, whole MB (" MB") from 1024 KB up, else " KB".
std::string FormatCacheSize(std::int32_t kb);

// Fills l1_cache, l2_cache and l3_cache.
void DetectCacheInfo(CpuInfo& info, const CpuIdentitySources& sources = CpuIdentitySources::Machine());
void DetectIntelCacheInfo(CpuInfo& info, const CpuIdentitySources& sources = CpuIdentitySources::Machine());
void DetectAmdCacheInfo(CpuInfo& info, const CpuIdentitySources& sources = CpuIdentitySources::Machine());

// Fills socket_designation, manufacturing_process, die_size and stepping, in
// that order; the two lookups read info.name, so the caller fills it first.
void FillCpuIdentity(CpuInfo& info, const CpuIdentitySources& sources = CpuIdentitySources::Machine());

std::string DetectSocket(const CpuIdentitySources& sources = CpuIdentitySources::Machine());
std::string LookupManufacturingProcess(const CpuInfo& info);  // "Unknown" without a hit
std::string LookupDieSize(const CpuInfo& info);               // empty without a hit
// "Family F Model M Stepping S" from CPUID leaf 1.
std::string GetCpuSignatureText(const CpuIdentitySources& sources = CpuIdentitySources::Machine());

// Fills c_states, p_states, turbo_boost_enabled and turbo_boost_status.
void DetectPowerFeatures(CpuInfo& info, const CpuIdentitySources& sources = CpuIdentitySources::Machine());

}  // namespace brenmoor::hardware
