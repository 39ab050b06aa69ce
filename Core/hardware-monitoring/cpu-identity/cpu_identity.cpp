/*
 * Describes the processor from its CPUID registers, its system identifier and its marketing name,
 * writing display text into a CpuInfo. The register helpers pass through Leaf, which falls back to
 * this machine's source when the caller supplies none. Cache, identity and power detection are
 * separate entry points that can run independently, but the process and die size lookups need
 * info.name filled in beforehand. Text fields use "N/A" or "Unknown" as placeholders, which some
 * steps test to decide between replacing and appending.
 */
#include "Core/hardware-monitoring/cpu-identity/cpu_identity.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

using platform::CpuidRegisters;

constexpr std::uint32_t kExtendedBase = 0x80000000u;

// The fallback reference stays valid because Machine() returns a static object; otherwise it lives
// as long as the source held by the caller's sources.
const platform::CpuidSource& Cpuid(const CpuIdentitySources& sources) {
  return sources.cpuid ? *sources.cpuid : *CpuIdentitySources::Machine().cpuid;
}

const platform::ProcessorInfoSource& ProcessorInfo(const CpuIdentitySources& sources) {
  return sources.processor_info ? *sources.processor_info : *CpuIdentitySources::Machine().processor_info;
}

CpuidRegisters Leaf(const CpuIdentitySources& sources, std::uint32_t leaf, std::uint32_t subleaf = 0) {
  return Cpuid(sources).Query(leaf, subleaf);
}

// Leaf 0 reports the largest basic leaf number. Callers compare against it before asking for a
// higher leaf, since an unsupported leaf can answer with unrelated data.
std::uint32_t HighestBasicLeaf(const CpuIdentitySources& sources) { return Leaf(sources, 0).eax; }

// The answer is a full leaf number in the extended range, so it is compared with values such as
// 0x80000005 and not with a small count.
std::uint32_t HighestExtendedLeaf(const CpuIdentitySources& sources) {
  return Leaf(sources, kExtendedBase).eax;
}

// The 12 vendor characters: EBX, EDX, ECX of leaf 0.
std::string Vendor(const CpuIdentitySources& sources) {
  CpuidRegisters r = Leaf(sources, 0);
  std::string vendor;
  // Each register holds four characters, lowest byte first: EBX 0x756E6547 yields "Genu". The
  // order EBX, EDX, ECX is needed for the vendor comparisons to match.
  for (std::uint32_t reg : {r.ebx, r.edx, r.ecx}) {
    for (int i = 0; i < 4; ++i) vendor.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
  }
  return vendor;
}

struct Signature {
  std::uint32_t family = 0;
  std::uint32_t model = 0;
  std::uint32_t stepping = 0;
};

// Joins the split family and model fields of leaf 1. For EAX 0x000906EA the family is 6 + 0 = 6,
// the model is 9 * 16 + 14 = 158 and the stepping is 10. For 0x00A20F12 the family is 15 + 10 =
// 25, the model is 2 * 16 + 1 = 33 and the stepping is 2.
Signature ReadSignature(const CpuIdentitySources& sources) {
  const std::uint32_t eax = Leaf(sources, 1).eax;
  Signature s;
  s.family = ((eax >> 8) & 0xF) + ((eax >> 20) & 0xFF);
  s.model = ((eax >> 16) & 0xF) * 16 + ((eax >> 4) & 0xF);
  s.stepping = eax & 0xF;
  return s;
}

// Clamps to the largest 32-bit value, because a plain cast of a larger number could turn it
// negative.
std::int32_t ToKb(std::uint64_t kb) {
  return kb > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(kb);
}

// Substring test; keys that begin with "zen" do not count where they are the
// tail of "ryzen", so that "Ryzen 5 3600" is not taken for a Zen code name.
bool ContainsKey(const std::string& lower_name, std::string_view key) {
  const bool zen_key = key.starts_with("zen");
  for (size_t pos = lower_name.find(key); pos != std::string::npos; pos = lower_name.find(key, pos + 1)) {
    // Skips only this occurrence and searches on, so a name holding both "ryzen" and a separate
    // "zen" still matches. The position test keeps the two-character look-back inside the string.
    if (zen_key && pos >= 2 && lower_name.compare(pos - 2, 2, "ry") == 0) continue;
    return true;
  }
  return false;
}

struct TableRow {
  std::initializer_list<std::string_view> keys;
  const char* result;
};

// Returns the result of the first row with a matching key, so row order is priority and specific
// keys must stand above general ones. Keys must be written in lower case because only the name is
// lowered. The table lists live just for the call, but the returned pointer refers to a string
// literal and outlives them. Null means an empty name or no match.
const char* Lookup(const std::string& name, std::initializer_list<TableRow> table) {
  if (name.empty()) return nullptr;
  const std::string lower = text::ToLower(name);
  for (const TableRow& row : table) {
    for (std::string_view key : row.keys) {
      if (ContainsKey(lower, key)) return row.result;
    }
  }
  return nullptr;
}

// Replaces the "Unknown" placeholder with the first item and joins later ones with commas:
// "Unknown" becomes "A", then "A, B".
void AddItem(std::string& text, const std::string& item) {
  if (text == "Unknown") {
    text = item;
  } else {
    text += ", " + item;
  }
}

}  // namespace

// The static is built on the first call and shared afterwards; its initializers follow the field
// order, CPUID source first.
const CpuIdentitySources& CpuIdentitySources::Machine() {
  static const CpuIdentitySources machine{platform::MachineCpuid(), platform::MachineProcessorInfo()};
  return machine;
}

// Megabytes are whole numbers, rounded down: 512 gives "512 KB" and 32768 gives "32 MB". Zero
// stands for no size known.
std::string FormatCacheSize(std::int32_t kb) {
  if (kb == 0) return "N/A";
  if (kb >= 1024) return std::to_string(kb / 1024) + " MB";
  return std::to_string(kb) + " KB";
}

void DetectCacheInfo(CpuInfo& info, const CpuIdentitySources& sources) {
  // Below leaf 4 nothing is written, so the cache fields keep what the caller put there.
  if (HighestBasicLeaf(sources) < 4) return;
  if (Vendor(sources) == "AuthenticAMD") {
    DetectAmdCacheInfo(info, sources);
  } else {
    // Any vendor other than AMD takes this path, not only Intel.
    DetectIntelCacheInfo(info, sources);
  }
}

// Walks the subleaves of leaf 4, each describing one cache, until type 0 marks the end. The limit
// of 10 stops the loop if a source never reports that end. The size fields are stored minus one:
// raw values 7, 0, 63 and 63 mean 8 ways, 1 partition, 64-byte lines and 64 sets, which is 32768
// bytes or "32 KB".
void DetectIntelCacheInfo(CpuInfo& info, const CpuIdentitySources& sources) {
  for (std::uint32_t subleaf = 0; subleaf < 10; ++subleaf) {
    const CpuidRegisters r = Leaf(sources, 4, subleaf);
    const std::uint32_t type = r.eax & 0x1F;
    if (type == 0) break;
    const std::uint32_t level = (r.eax >> 5) & 0x7;
    // ways x partitions x line size x sets, in 64 bits: a damaged answer
    // must not overflow into a negative size.
    const std::uint64_t bytes = static_cast<std::uint64_t>((r.ebx >> 22) + 1) *
                                (((r.ebx >> 12) & 0x3FF) + 1) * ((r.ebx & 0xFFF) + 1) *
                                (static_cast<std::uint64_t>(r.ecx) + 1);
    const std::string size = FormatCacheSize(ToKb(bytes / 1024));
    if (level == 1) {
      if (type == 1) {
        info.l1_cache = size + " (Data)";
      } else if (type == 2) {
        // With a data cache already recorded, the instruction size goes in front, giving text such
        // as "32 KB I + 32 KB (Data)".
        info.l1_cache = info.l1_cache == "N/A" ? size + " (Instruction)" : size + " I + " + info.l1_cache;
      } else if (type == 3) {
        info.l1_cache = size;
      }
    } else if (level == 2) {
      info.l2_cache = size;
    } else if (level == 3) {
      info.l3_cache = size;
    }
  }
}

// Reads sizes directly from two extended leaves instead of computing them. Each leaf is checked
// against the highest supported one, and a zero size leaves its field unchanged.
void DetectAmdCacheInfo(CpuInfo& info, const CpuIdentitySources& sources) {
  const std::uint32_t highest = HighestExtendedLeaf(sources);
  if (highest >= 0x80000005u) {
    const CpuidRegisters r = Leaf(sources, 0x80000005u);
    // The top byte holds the size in KB, so ECX 0x20000000 means 32 KB of data cache.
    const std::int32_t data_kb = static_cast<std::int32_t>(r.ecx >> 24);
    const std::int32_t instruction_kb = static_cast<std::int32_t>(r.edx >> 24);
    if (data_kb != 0 && instruction_kb != 0) {
      info.l1_cache = FormatCacheSize(instruction_kb) + " I + " + FormatCacheSize(data_kb) + " D";
    } else if (data_kb != 0) {
      info.l1_cache = FormatCacheSize(data_kb);
    } else if (instruction_kb != 0) {
      info.l1_cache = FormatCacheSize(instruction_kb);
    }
  }
  if (highest >= 0x80000006u) {
    const CpuidRegisters r = Leaf(sources, 0x80000006u);
    const std::uint32_t l2_kb = r.ecx >> 16;
    if (l2_kb != 0) info.l2_cache = FormatCacheSize(static_cast<std::int32_t>(l2_kb));
    // This field counts 512 KB units.
    const std::uint32_t l3_units = r.edx >> 18;
    // A count of 64 units is 32768 KB, shown as "32 MB". The field has 14 bits, so the largest
    // product, 8388096, fits in 32 bits.
    if (l3_units != 0) info.l3_cache = FormatCacheSize(static_cast<std::int32_t>(l3_units * 512));
  }
}

// info.name must be set before this call, as both lookups read it; an empty name matches no row.
// The socket and stepping come from the sources instead.
void FillCpuIdentity(CpuInfo& info, const CpuIdentitySources& sources) {
  info.socket_designation = DetectSocket(sources);
  info.manufacturing_process = LookupManufacturingProcess(info);
  info.die_size = LookupDieSize(info);
  info.stepping = GetCpuSignatureText(sources);
}

std::string DetectSocket(const CpuIdentitySources& sources) {
  // The system's description first: it names the model exactly.
  if (auto identifier = ProcessorInfo(sources).ReadIdentifier();
      identifier && identifier->size() <= 255 && identifier->find("Intel") != std::string::npos) {
    // The lambda reads the identifier through a reference, so it is usable only inside this block,
    // where the optional is known to hold a value.
    auto has = [&](const char* text) { return identifier->find(text) != std::string::npos; };
    if (has("Model 151") || has("Model 167")) return "LGA1700";
    if (has("Model 142") || has("Model 158")) return "LGA1151";
    if (has("Model 85")) return "LGA2066";
  }

  // Reached when the identifier is missing, too long, not Intel or names none of the models above;
  // the registers then decide.
  const std::string vendor = Vendor(sources);
  const Signature s = ReadSignature(sources);
  if (vendor == "GenuineIntel") {
    if (s.family != 6) return "Intel Socket";
    if (s.model >= 151 && s.model <= 167) return "LGA1700";
    if (s.model >= 142 && s.model <= 150) return "LGA1151";
    if (s.model >= 85 && s.model <= 86) return "LGA2066";
    if (s.model >= 79 && s.model <= 84) return "LGA2011-3";
    return "Intel Socket";
  }
  if (vendor == "AuthenticAMD") {
    if (s.family == 25) {
      if (s.model >= 33 && s.model <= 144) return "AM4";
      if (s.model >= 160) return "AM5";
      return "AMD Socket";
    }
    if (s.family == 23) return "AM4";
    if (s.family == 21) return "AM3+";
    return "AMD Socket";
  }
  return "Unknown";
}

// Matches generation and code names first and short model prefixes last. The bare "zen" key sits
// below "zen 4", "zen 3", "zen 2" and "zen+", which it would otherwise shadow. "AMD Ryzen 7 5800X"
// matches no generation key, and its "zen" is rejected as part of "ryzen", so it reaches "ryzen 7
// 5" and gives "7nm (TSMC)".
std::string LookupManufacturingProcess(const CpuInfo& info) {
  const char* result = Lookup(info.name, {
      {{"13th gen", "raptor lake", "12th gen", "alder lake"}, "Intel 7 (10nm)"},
      {{"11th gen", "tiger lake", "rocket lake"}, "10nm / 14nm"},
      {{"10th gen", "comet lake", "ice lake"}, "14nm / 10nm"},
      {{"9th gen", "coffee lake"}, "14nm++"},
      {{"8th gen", "7th gen", "kaby lake"}, "14nm+"},
      {{"6th gen", "skylake"}, "14nm"},
      {{"7000", "zen 4"}, "5nm (TSMC)"},
      {{"5000", "zen 3", "4000", "3000", "zen 2"}, "7nm (TSMC)"},
      {{"2000", "zen+", "zen +"}, "12nm (TSMC)"},
      {{"1000", "zen"}, "14nm (GlobalFoundries)"},
      {{"i9-13", "i7-13", "i5-13", "i9-12", "i7-12", "i5-12"}, "Intel 7 (10nm)"},
      {{"ryzen 7 7", "ryzen 5 7", "ryzen 9 7"}, "5nm (TSMC)"},
      {{"ryzen 7 5", "ryzen 5 5", "ryzen 9 5"}, "7nm (TSMC)"},
  });
  return result ? result : "Unknown";
}

// Keys stop at the model number, so suffixed variants share a row: "AMD Ryzen 9 5950X" contains
// "ryzen 9 5950" and gives "2x 81mm²".
std::string LookupDieSize(const CpuInfo& info) {
  const char* result = Lookup(info.name, {
      {{"ryzen 9 7950", "ryzen 9 7900"}, "2x 71mm²"},
      {{"ryzen 7 7700", "ryzen 5 7600"}, "71mm²"},
      {{"ryzen 9 5950", "ryzen 9 5900"}, "2x 81mm²"},
      {{"ryzen 7 5800", "ryzen 5 5600"}, "81mm²"},
      {{"ryzen 9 3950", "ryzen 9 3900"}, "2x 74mm²"},
      {{"ryzen 7 3700", "ryzen 7 3800", "ryzen 5 3600"}, "74mm²"},
      {{"i9-13900", "i7-13700", "i5-13600"}, "257mm²"},
      {{"i9-12900", "i7-12700", "i5-12600"}, "215mm²"},
      {{"i9-11900", "i7-11700"}, "276mm²"},
      {{"i9-10900", "i7-10700"}, "206mm²"},
  });
  return result ? result : "";
}

std::string GetCpuSignatureText(const CpuIdentitySources& sources) {
  const Signature s = ReadSignature(sources);
  return "Family " + std::to_string(s.family) + " Model " + std::to_string(s.model) + " Stepping " +
         std::to_string(s.stepping);
}

// Gathers power features from CPUID leaves and the system's power capabilities, then fills in
// fallback texts. Each leaf is read only if the processor reports support for it.
void DetectPowerFeatures(CpuInfo& info, const CpuIdentitySources& sources) {
  const std::uint32_t highest = HighestBasicLeaf(sources);
  if (highest >= 5) {
    const CpuidRegisters r = Leaf(sources, 5);
    if (r.ecx & 0x1) info.c_states = "C1 supported";
    if (r.ecx & 0x2) AddItem(info.c_states, "C2 supported");
    if (r.ecx & 0x4) AddItem(info.c_states, "C3 supported");
    if (static_cast<std::int32_t>(r.edx) > 0) AddItem(info.c_states, "Deep C-states available");
  }
  if (highest >= 6) {
    const CpuidRegisters r = Leaf(sources, 6);
    if (r.eax & 0x1) info.p_states = "Enhanced Intel SpeedStep supported";
    if (r.eax & 0x2) {
      info.turbo_boost_enabled = true;
      info.turbo_boost_status = "Intel Turbo Boost supported";
    }
    if (r.ecx & 0x1) AddItem(info.p_states, "Hardware coordination feedback");
    if (r.ecx & 0x8) AddItem(info.p_states, "Energy performance bias");
  }
  // An empty answer adds nothing, and a minimum throttle of 0 is left out of the text.
  if (auto power = ProcessorInfo(sources).ReadPowerCapabilities()) {
    if (power->processor_throttle) AddItem(info.p_states, "Processor throttling available");
    if (power->min_throttle_percent != 0) {
      AddItem(info.p_states, "Min throttle: " + std::to_string(power->min_throttle_percent) + "%");
    }
  }
  if (Vendor(sources) == "AuthenticAMD" && HighestExtendedLeaf(sources) >= 0x80000007u) {
    const std::uint32_t edx = Leaf(sources, 0x80000007u).edx;
    if (edx & (1u << 1)) info.p_states = "AMD PowerNow! supported";
    if (edx & (1u << 9)) {
      info.turbo_boost_enabled = true;
      info.turbo_boost_status = "AMD Turbo Core supported";
    }
    // AddItem extends a status already set, giving "AMD Turbo Core supported, Precision Boost
    // available", or replaces "Unknown" when there is none.
    if (edx & (1u << 10)) AddItem(info.turbo_boost_status, "Precision Boost available");
  }
  // These fallbacks must come last. Set earlier, they would replace the placeholder that AddItem
  // looks for, and detected features would be appended to the fallback text.
  if (info.c_states == "Unknown") info.c_states = "Basic C-states (C0, C1)";
  if (info.p_states == "Unknown") info.p_states = "Basic P-states available";
  if (info.turbo_boost_status == "Unknown") info.turbo_boost_status = "No turbo mode detected";
}

}  // namespace brenmoor::hardware
