/*
 * Turns one parsed smartctl JSON document into a DriveSmartInfo record for ATA, SCSI and NVMe
 * drives. ParseSmartctlJson leads: it reads identity, health and general temperature, settles
 * whether the drive is NVMe, and hands whole sections to the other parsers, which write into the
 * same record. The order of these steps matters, because a later source overwrites an earlier one
 * and the NVMe steps test is_nvme. Small helpers look up members and convert their values. An
 * absent member usually leaves its field as it was, while a present member of the wrong type
 * usually writes the helper's default.
 */
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/shared-utils/src/text/text.h"
#include "Core/hardware-monitoring/storage/smart_data_provider.h"

// Reading smartctl's JSON answer. Every conversion here is checked: a member
// of an unexpected type or range reads as its default rather than throwing,
// so one odd answer never ends a SMART read.

namespace brenmoor::hardware {
namespace {

// The drive's texts as smartctl passed them on from the firmware: any bytes.
std::string Text(const Json::Value& v) {
  // Only strings need ValidUtf8, since the library itself spells numbers and booleans in ASCII.
  // Null, arrays and objects end in the empty string; asString would throw on the last two.
  if (v.isString()) return brenmoor::text::ValidUtf8(v.asString());
  if (v.isBool() || v.isNumeric()) return v.asString();
  return "";
}

// Whole numbers count as flags too, so 1 reads as true and 0 as false. Text does not: the string
// "true" reads as false.
bool Bool(const Json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isIntegral()) return v.asLargestInt() != 0;
  return false;
}

double Double(const Json::Value& v) { return v.isNumeric() ? v.asDouble() : 0.0; }

std::uint64_t UInt64(const Json::Value& v) {
  // isUInt64 also accepts a real number without a fraction, so 5.0 is read here and 5.7 goes on to
  // the branch below.
  if (v.isUInt64()) return v.asUInt64();
  if (v.isDouble()) {
    const double d = v.asDouble();
    // The bound is 2 to the power 64, the first value that no longer fits. Casting a negative, too
    // large or NaN double to an unsigned integer is undefined, and all three fail this test and
    // give 0. A fraction is cut off: 5.7 becomes 5.
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Saturates instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
// 705032704. Negative and non-numeric values are already 0 when they come back from UInt64.
std::uint32_t UInt(const Json::Value& v) {
  const std::uint64_t wide = UInt64(v);
  return wide > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(wide);
}

// Unlike UInt, a value outside the range becomes 0 and is not held at the limit: 3000000000 reads
// as 0. A fraction inside the range is cut towards zero.
std::int32_t Int(const Json::Value& v) {
  if (v.isInt()) return v.asInt();
  if (v.isNumeric()) {
    const double d = v.asDouble();
    if (d >= std::numeric_limits<std::int32_t>::min() && d <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(d);
    }
  }
  return 0;
}

// The member `name` of `v` when `v` is an object that has it.
const Json::Value* Member(const Json::Value& v, const char* name) {
  // isObject has to be asked first, because isMember and the lookup by name throw on arrays,
  // strings and numbers. The pointer returned leads into the document, so it is valid only while
  // the document lives unchanged. A member holding JSON null still counts as present.
  if (!v.isObject() || !v.isMember(name)) return nullptr;
  return &v[name];
}

double Clamp(double t) { return std::clamp(t, -40.0, 130.0); }

// Compares two exact spellings, not every mix of upper and lower case. ParseSmartctlJson uses the
// answer only to turn is_nvme on, so another type never cancels what the protocol said.
bool IsNvmeType(const Json::Value& device) {
  const Json::Value* type = Member(device, "type");
  if (!type) return false;
  const std::string text = Text(*type);
  return text == "nvme" || text == "NVMe";
}

}  // namespace

// is_nvme is written only when a protocol is given; ParseSmartctlJson settles it again from
// protocol and type before any step that depends on it.
void SmartDataProvider::ParseDeviceInfo(const Json::Value& device, DriveSmartInfo& info) {
  if (const Json::Value* name = Member(device, "name")) info.device = Text(*name);
  if (const Json::Value* protocol = Member(device, "protocol")) info.is_nvme = Text(*protocol) == "NVMe";
}

// Runs after the general temperature member was read, so the log's own temperature replaces that
// one. Its hours and power cycles are in turn replaced by the document's top-level members when
// those exist. Unit and command counts keep 64 bits, while the other counters are held at the
// 32-bit limit by UInt.
void SmartDataProvider::ParseNvmeHealthLog(const Json::Value& log, DriveSmartInfo& info) {
  auto byte = [](const Json::Value& v) { return static_cast<std::uint8_t>(UInt(v) & 0xFF); };
  if (const auto* v = Member(log, "critical_warning")) info.critical_warning = byte(*v);
  if (const auto* v = Member(log, "temperature")) info.temperature_celsius = Double(*v);
  if (const auto* v = Member(log, "available_spare")) info.available_spare = byte(*v);
  if (const auto* v = Member(log, "available_spare_threshold")) info.available_spare_threshold = byte(*v);
  if (const auto* v = Member(log, "percentage_used")) info.percentage_used = byte(*v);
  if (const auto* v = Member(log, "data_units_read")) info.data_units_read = UInt64(*v);
  if (const auto* v = Member(log, "data_units_written")) info.data_units_written = UInt64(*v);
  if (const auto* v = Member(log, "host_reads")) info.host_reads = UInt64(*v);
  if (const auto* v = Member(log, "host_writes")) info.host_writes = UInt64(*v);
  if (const auto* v = Member(log, "controller_busy_time")) info.controller_busy_time = UInt64(*v);
  if (const auto* v = Member(log, "power_cycles")) info.power_cycles = UInt(*v);
  if (const auto* v = Member(log, "power_on_hours")) info.power_on_hours = UInt(*v);
  if (const auto* v = Member(log, "unsafe_shutdowns")) info.unsafe_shutdowns = UInt(*v);
  if (const auto* v = Member(log, "media_errors")) info.media_errors = UInt(*v);
  if (const auto* v = Member(log, "warning_temp_time")) info.warning_temp_time = UInt(*v);
  if (const auto* v = Member(log, "critical_temp_time")) info.critical_temp_time = UInt(*v);
}

// Fills two things from each table row: an entry in info.attributes, and for some ids a direct
// field of the record. If an id occurs twice, both rows are listed and the later one decides the
// direct field.
void SmartDataProvider::ParseAtaAttributes(const Json::Value& attributes, DriveSmartInfo& info) {
  const Json::Value* table = Member(attributes, "table");
  if (!table || !table->isArray()) return;
  for (const Json::Value& element : *table) {
    // Without this test an element that is no object would still be added below as a blank
    // attribute, since Member finds nothing in it.
    if (!element.isObject()) continue;
    SmartAttributeInfo entry;
    if (const auto* v = Member(element, "id")) entry.id = static_cast<std::uint8_t>(UInt(*v) & 0xFF);
    if (const auto* v = Member(element, "name")) entry.name = Text(*v);
    if (const auto* v = Member(element, "value")) entry.current_value = UInt(*v);
    if (const auto* v = Member(element, "worst")) entry.worst_value = UInt(*v);
    if (const auto* v = Member(element, "thresh")) entry.threshold = UInt(*v);
    if (const auto* raw = Member(element, "raw")) {
      if (const auto* v = Member(*raw, "value")) entry.raw_value = UInt64(*v);
    }
    if (const auto* v = Member(element, "when_failed")) {
      const std::string when = Text(*v);
      if (when == "failing_now" || when == "FAILING_NOW") {
        entry.status = "Critical";
      } else if (when == "in_the_past" || when == "In_the_past") {
        entry.status = "Warning";
      } else {
        entry.status = "OK";
      }
    }
    // Some drives pack further data into the upper bytes of a raw value, so counters take the low
    // 32 bits only. A raw value of 0x1200003039 gives 0x3039, which is 12345.
    const auto low = static_cast<std::uint32_t>(entry.raw_value & 0xFFFFFFFFULL);
    switch (entry.id) {
      case 5: info.reallocated_sectors = low; break;
      case 7: info.attr7_current_value = entry.current_value; break;
      case 9: info.power_on_hours = low; break;
      case 12: info.power_cycles = low; break;
      case 187: info.uncorrectable_sectors = low; break;
      case 188: info.attr188_raw = low; break;
      case 191: info.attr191_raw = low; break;
      case 192: info.unsafe_shutdowns = low; break;
      case 193: info.attr193_raw = low; break;
      case 195: info.attr195_raw = low; break;
      case 197: info.pending_sectors = low; break;
      case 199: info.crc_error_count = low; break;
      // These two ids keep the whole raw value, because cutting it to 32 bits would wrap any count
      // above 4294967295.
      case 241: info.attr241_raw = entry.raw_value; break;
      case 242: info.attr242_raw = entry.raw_value; break;
      case 194: {
        double t = static_cast<double>(entry.raw_value);
        // Up to 200 the raw value is the temperature itself. A larger one is read as packed bytes:
        // current in the lowest, minimum in the next, maximum in the third. For example 3609630 is
        // 0x37141E, which gives 30 current, 20 minimum and 55 maximum. A minimum or maximum byte
        // outside 1 to 199 leaves its field alone.
        if (t > 200) {
          const auto b0 = entry.raw_value & 0xFF;
          const auto b1 = (entry.raw_value >> 8) & 0xFF;
          const auto b2 = (entry.raw_value >> 16) & 0xFF;
          if (b0 >= 1 && b0 <= 199) t = static_cast<double>(b0);
          if (b2 >= 1 && b2 <= 199) info.temperature_lifetime_max = static_cast<double>(b2);
          if (b1 >= 1 && b1 <= 199) info.temperature_lifetime_min = static_cast<double>(b1);
        }
        double m = info.temperature_lifetime_max;
        // With no maximum known from the packed bytes or the general temperature member, it is
        // estimated from the normalised values, taking one point as one degree. With current 70,
        // worst 55 and a temperature of 30, the maximum becomes 15 + 30 = 45. The test worst <
        // current also keeps the unsigned subtraction from wrapping.
        if (!(m > 0) && entry.worst_value != 0 && entry.worst_value < entry.current_value) {
          m = static_cast<double>(entry.current_value - entry.worst_value) + t;
        }
        // All three temperatures are held between -40 and 130. That covers lifetime limits taken
        // earlier from the general temperature member, not only those read from this row.
        info.temperature_celsius = Clamp(t);
        info.temperature_lifetime_min = Clamp(info.temperature_lifetime_min);
        info.temperature_lifetime_max = Clamp(m);
        break;
      }
      default: break;
    }
    // Rows whose id the switch ignores are listed as well. The entry is moved from here, so
    // nothing may read it afterwards.
    info.attributes.push_back(std::move(entry));
  }
}

void SmartDataProvider::ParseDeviceStatistics(const Json::Value& document, DriveSmartInfo& info) {
  const Json::Value* statistics = Member(document, "ata_device_statistics");
  const Json::Value* pages = statistics ? Member(*statistics, "pages") : nullptr;
  if (pages && pages->isArray()) {
    std::uint64_t reads = 0;
    std::uint64_t hits = 0;
    for (const Json::Value& page : *pages) {
      const Json::Value* table = Member(page, "table");
      if (!table || !table->isArray()) continue;
      for (const Json::Value& entry : *table) {
        const Json::Value* name_value = Member(entry, "name");
        const Json::Value* value = Member(entry, "value");
        if (!name_value || !value) continue;
        const std::string name = Text(*name_value);
        const std::uint64_t v = UInt64(*value);
        if (name == "Number of Read Commands") {
          reads = v;
        } else if (name == "Read Commands Completed") {
          // The count named "Number of Read Commands" is preferred in either order: it overwrites
          // this one if it comes later, and this line gives way if it came first with a nonzero
          // count.
          if (reads == 0) reads = v;
        } else if (name == "Cache Read Hits" || name == "Number of Cache Read Hits" || name == "Read Cache Hits") {
          hits = v;
        } else if (name == "Write Amplification Factor" || name == "Write Amplification") {
          info.write_amplification = Double(*value);
        }
      }
    }
    // Both totals are needed, and they may stand on different pages, so the division waits until
    // all pages are read. With 250 hits in 1000 reads the result is 25 percent. If either is 0,
    // the field is left untouched.
    if (reads != 0 && hits != 0) {
      info.read_cache_hit_percent = static_cast<double>(hits) / static_cast<double>(reads) * 100.0;
    }
  }
  if (const Json::Value* scsi = Member(document, "scsi_cache_statistics")) {
    if (const Json::Value* cache = Member(*scsi, "cache_statistics")) {
      const Json::Value* from = Member(*cache, "Blocks read from cache");
      const std::uint64_t from_cache = from ? UInt64(*from) : 0;
      if (const Json::Value* sent = Member(*cache, "Blocks sent to initiator")) {
        const std::uint64_t sent_blocks = UInt64(*sent);
        if (sent_blocks != 0 && from_cache != 0) {
          info.read_cache_hit_percent = static_cast<double>(from_cache) / static_cast<double>(sent_blocks) * 100.0;
        }
      }
    }
  }
  if (info.is_nvme) {
    if (const Json::Value* log = Member(document, "nvme_smart_health_information_log")) {
      const Json::Value* written = Member(*log, "data_units_written");
      const Json::Value* host = Member(*log, "host_writes");
      if (written && host) {
        const std::uint64_t units = UInt64(*written);
        const std::uint64_t writes = UInt64(*host);
        if (units != 0 && writes != 0) {
          // Floating point throughout: host_writes below 1000 would divide
          // by zero in whole numbers.
          const double factor = static_cast<double>(units) / (static_cast<double>(writes) / 1000.0);
          info.write_amplification = (factor > 0 && factor < 100) ? factor : 0.0;
        }
      }
    }
  }
  if (const Json::Value* vendor = Member(document, "vendor_specific")) {
    const Json::Value* samsung = Member(*vendor, "samsung");
    const Json::Value* intel = Member(*vendor, "intel");
    // When both keys are present the first one wins. The value replaces any figure found above
    // even when it reads as 0.0, and then the search below gets its turn.
    if (samsung && Member(*samsung, "write_amplification_factor")) {
      info.write_amplification = Double((*samsung)["write_amplification_factor"]);
    } else if (intel && Member(*intel, "write_amplification")) {
      info.write_amplification = Double((*intel)["write_amplification"]);
    }
  }
  // Here 0.0 means that no source has given a figure yet. This second pass matches parts of names,
  // where the first needed exact ones, but only on pages whose own name contains "SSD".
  if (info.write_amplification == 0.0 && pages && pages->isArray()) {
    for (const Json::Value& page : *pages) {
      const Json::Value* name = Member(page, "name");
      const Json::Value* table = Member(page, "table");
      if (!name || Text(*name).find("SSD") == std::string::npos || !table || !table->isArray()) continue;
      for (const Json::Value& entry : *table) {
        const Json::Value* entry_name = Member(entry, "name");
        if (!entry_name) continue;
        const std::string text = Text(*entry_name);
        if (text.find("Write Amplification") != std::string::npos || text.find("WAF") != std::string::npos) {
          if (const Json::Value* value = Member(entry, "value")) info.write_amplification = Double(*value);
          // Leaves only this page's table, and does so even when the matching entry had no value.
          // A later page that matches can still overwrite the figure.
          break;
        }
      }
    }
  }
}

DriveSmartInfo SmartDataProvider::ParseSmartctlJson(const Json::Value& document) {
  DriveSmartInfo info;
  if (!document.isObject()) return info;
  // With this marker set, only the device name and the model are taken and everything else in the
  // document is ignored. smart_health_known is not set here, so smart_passed should not be read as
  // a verdict from the drive.
  if (const auto* v = Member(document, "nvme_detected_from_text"); v && Bool(*v)) {
    info.is_nvme = true;
    info.smart_available = true;
    info.smart_passed = true;
    if (const Json::Value* device = Member(document, "device")) {
      if (const auto* name = Member(*device, "name")) info.device = Text(*name);
    }
    const Json::Value* model = Member(document, "model_name");
    info.model = model ? Text(*model) : "NVMe SSD";
    return info;
  }
  const Json::Value* device = Member(document, "device");
  if (device) ParseDeviceInfo(*device, info);
  if (const Json::Value* status = Member(document, "smart_status")) {
    // The verdict counts as known only if "passed" itself is there; a smart_status without it
    // changes nothing.
    if (const auto* passed = Member(*status, "passed")) {
      info.smart_available = true;
      info.smart_passed = Bool(*passed);
      info.smart_health_known = true;
    }
  }
  const Json::Value* smartctl = Member(document, "smartctl");
  // Messages can only show that SMART is available. They never set smart_passed or
  // smart_health_known.
  if (const Json::Value* messages = smartctl ? Member(*smartctl, "messages") : nullptr; messages && messages->isArray()) {
    bool available = false;
    bool health = false;
    for (const Json::Value& message : *messages) {
      // smartctl writes each message as an object with its text in
      // "string"; a bare string is read as it is.
      const std::string text = message.isObject() ? (Member(message, "string") ? Text(message["string"]) : "")
                                                  : Text(message);
      if (text.find("SMART support is: Available") != std::string::npos) available = true;
      if (text.find("SMART/Health Information") != std::string::npos) health = true;
    }
    if (available || health) info.smart_available = true;
  }
  if (const auto* v = Member(document, "model_family")) info.model_family = Text(*v);
  if (const auto* v = Member(document, "model_name")) info.model = Text(*v);
  if (const auto* v = Member(document, "serial_number")) info.serial_number = Text(*v);
  if (const auto* v = Member(document, "firmware_version")) info.firmware_version = Text(*v);
  if (const Json::Value* capacity = Member(document, "user_capacity")) {
    // Capacity needs 64 bits: a drive of 2000000000000 bytes is far beyond the 32-bit limit.
    if (const auto* v = Member(*capacity, "bytes")) info.capacity_bytes = UInt64(*v);
  }
  if (const auto* v = Member(document, "logical_block_size")) info.logical_block_size = Int(*v);
  if (const auto* v = Member(document, "physical_block_size")) info.physical_block_size = Int(*v);
  // A rate that cannot be read becomes 0, the same value as a reported 0, so the two cannot be
  // told apart later.
  if (const auto* v = Member(document, "rotation_rate")) info.rotation_rate_rpm = Int(*v);
  if (const Json::Value* form = Member(document, "form_factor")) {
    if (const auto* v = Member(*form, "name")) info.form_factor = Text(*v);
  }
  // Has to come before the NVMe log and the ATA attributes. Both may replace the current
  // temperature, and attribute 194 looks at the lifetime maximum stored here before it estimates
  // one.
  if (const Json::Value* temperature = Member(document, "temperature")) {
    if (const auto* v = Member(*temperature, "current")) info.temperature_celsius = Double(*v);
    if (const auto* v = Member(*temperature, "power_cycle_min")) info.temperature_power_cycle_min = Double(*v);
    if (const auto* v = Member(*temperature, "power_cycle_max")) info.temperature_power_cycle_max = Double(*v);
    if (const auto* v = Member(*temperature, "lifetime_min")) info.temperature_lifetime_min = Double(*v);
    if (const auto* v = Member(*temperature, "lifetime_max")) info.temperature_lifetime_max = Double(*v);
  }
  if (device) {
    if (const auto* protocol = Member(*device, "protocol")) info.is_nvme = Text(*protocol) == "NVMe";
    if (IsNvmeType(*device)) info.is_nvme = true;
  }
  const Json::Value* nvme_log = Member(document, "nvme_smart_health_information_log");
  // Needs the final is_nvme from the block above, and must precede the fallback below, which
  // judges health by the critical_warning read here.
  if (info.is_nvme && nvme_log) ParseNvmeHealthLog(*nvme_log, info);
  if (const auto* attributes = Member(document, "ata_smart_attributes")) ParseAtaAttributes(*attributes, info);
  if (const Json::Value* power = Member(document, "power_on_time")) {
    // Read after the attribute table and the NVMe log, so this figure wins over theirs. The power
    // cycle count below follows the same rule.
    if (const auto* v = Member(*power, "hours")) info.power_on_hours = UInt(*v);
  }
  if (const auto* v = Member(document, "power_cycle_count")) info.power_cycles = UInt(*v);
  if (const Json::Value* history = Member(document, "ata_sct_temperature_history")) {
    if (const Json::Value* temperature = Member(*history, "temperature")) {
      if (const Json::Value* table = Member(*temperature, "over_limit_table")) {
        if (const auto* v = Member(*table, "total_time_minutes")) info.over_limit_minutes = UInt(*v);
      }
    }
  }
  // Used when neither smart_status nor the messages showed SMART as available: the health log
  // itself then proves it. A critical_warning of 0 counts as passed; any other value leaves
  // smart_passed as it was.
  if (info.is_nvme && !info.smart_available && nvme_log) {
    info.smart_available = true;
    info.smart_health_known = true;
    if (info.critical_warning == 0) info.smart_passed = true;
  }
  // Bit 3 of the exit status: smartctl's own health check found the disk
  // failing. That verdict stands whatever the members above said.
  if (smartctl) {
    // Only this bit is tested, as others may be set with it. A status of 72 is 64 + 8 and counts
    // as failing, while 64 alone does not. It must stay after every step that can set smart_passed
    // to true.
    if (const auto* status = Member(*smartctl, "exit_status"); status && (Int(*status) & 0x8)) {
      info.smart_available = true;
      info.smart_passed = false;
      info.smart_health_known = true;
    }
  }
  ParseDeviceStatistics(document, info);
  if (const Json::Value* sct = Member(document, "ata_sct_status")) {
    if (const Json::Value* state = Member(*sct, "device_state")) {
      if (const auto* v = Member(*state, "string")) info.device_state = Text(*v);
    }
  }
  // For NVMe drives the power state replaces a device state read just above. Text also accepts a
  // number, so 0 is stored as "0".
  if (info.is_nvme) {
    if (const auto* v = Member(document, "nvme_power_state")) info.device_state = Text(*v);
  }
  if (const Json::Value* history = Member(document, "ata_sct_temperature_history")) {
    if (const Json::Value* table = Member(*history, "table"); table && table->isArray()) {
      for (const Json::Value& element : *table) {
        if (!element.isObject()) continue;
        SmartTemperatureSample sample;
        if (const auto* v = Member(element, "interval")) sample.interval = UInt(*v);
        if (const Json::Value* t = Member(element, "temperature")) {
          if (const auto* v = Member(*t, "current")) sample.temperature_celsius = Double(*v);
        }
        if (const auto* v = Member(element, "minutes_valid")) sample.minutes_valid = UInt(*v);
        info.temperature_history.push_back(sample);
      }
    }
  }
  if (const Json::Value* scan = Member(document, "scsi_background_scan_results")) {
    if (const Json::Value* status = Member(*scan, "status")) {
      if (const auto* v = Member(*status, "string")) info.background_scan_status = Text(*v);
    }
    // UInt drops any fraction, so a progress of 42.7 is stored as 42.
    if (const auto* v = Member(*scan, "progress")) info.background_scan_progress = UInt(*v);
    if (const auto* v = Member(*scan, "errors_found")) info.background_scan_errors = UInt(*v);
  }
  return info;
}

}  // namespace brenmoor::hardware
