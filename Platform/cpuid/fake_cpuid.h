#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Platform/cpuid/cpuid.h"
#include "Platform/cpuid/processor_info.h"

namespace brenmoor::platform {

// A processor given as a table of CPUID answers; leaves not in the table
// answer zeros.
class FakeCpuid final : public CpuidSource {
 public:
  FakeCpuid& Set(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegisters registers) {
    table_[{leaf, subleaf}] = registers;
    return *this;
  }
  FakeCpuid& Set(std::uint32_t leaf, CpuidRegisters registers) { return Set(leaf, 0, registers); }

  // Leaf 0 with the highest basic leaf and the 12-character vendor text.
  FakeCpuid& SetVendor(const std::string& vendor, std::uint32_t highest_basic_leaf) {
    CpuidRegisters r;
    r.eax = highest_basic_leaf;
    r.ebx = Pack(vendor, 0);
    r.edx = Pack(vendor, 4);
    r.ecx = Pack(vendor, 8);
    return Set(0, r);
  }

  CpuidRegisters Query(std::uint32_t leaf, std::uint32_t subleaf) const override {
    auto it = table_.find({leaf, subleaf});
    return it == table_.end() ? CpuidRegisters{} : it->second;
  }

 private:
  static std::uint32_t Pack(const std::string& text, size_t at) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4 && at + i < text.size(); ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
    }
    return value;
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegisters> table_;
};

// A processor description whose answers the test sets.
class FakeProcessorInfo final : public ProcessorInfoSource {
 public:
  std::optional<std::string> identifier;
  std::optional<std::string> brand_name;
  std::optional<ProcessorPowerCapabilities> power;

  std::optional<std::string> ReadIdentifier() const override { return identifier; }
  std::optional<std::string> ReadBrandName() const override { return brand_name; }
  std::optional<ProcessorPowerCapabilities> ReadPowerCapabilities() const override { return power; }
};

}  // namespace brenmoor::platform
