/*
 * Reads firmware and sensor facts from the management source and the BIOS values, and answers with
 * a marker where a value is missing. QueryWMIProperty and ReadBiosRegistryValue give "Unknown",
 * ReadWmiInt64 gives kNoWmiInt64 and ReadWmiDouble gives NaN, so callers must test for the marker
 * before they calculate. DcimSensorCollector::Collect takes the class name out of a query text,
 * fetches the rows and passes each to AddObject, which uses these readers to sort the object into
 * the fan, temperature or voltage list. NormalizeBiosDate stands apart and only reorders date
 * text.
 */
#include "Core/hardware-monitoring/motherboard/motherboard_data_access.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::hardware {
namespace {

// The variant type a management value would arrive as: 32-bit integers as
// VT_I4 (3), reals as VT_R8 (5), flags as VT_BOOL (11).
int VariantTypeNumber(const platform::WmiValue& value) {
  // Kinds other than double and bool all report 3. Texts do not get this far, since
  // QueryWMIProperty returns them first, and the number serves only its warning.
  if (std::holds_alternative<double>(value)) return 5;
  if (std::holds_alternative<bool>(value)) return 11;
  return 3;
}

// The class named by "SELECT ... FROM <class> [WHERE ...]".
std::string QueriedClass(const std::string& query) {
  // The keyword is searched in a lowercased copy, but the name is cut from the original to keep
  // its case. That works only because both have the same length.
  const std::string lower = text::ToLower(query);
  size_t from = lower.find(" from ");
  if (from == std::string::npos) return {};
  // " from " is six characters long, so the search starts right behind it; "SELECT * FROM DCIM_Fan
  // WHERE ..." gives "DCIM_Fan".
  size_t begin = query.find_first_not_of(' ', from + 6);
  if (begin == std::string::npos) return {};
  size_t end = query.find_first_of(" \t\r\n", begin);
  return query.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The leading decimal number of a date part, as a C conversion reads it
// (blanks and a sign allowed); empty when there is none or it does not fit.
std::optional<long> LeadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // Where long has 64 bits, strtol accepts more than an int holds; the explicit limits give the
  // same answer on platforms of either width.
  if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Fetches the class and reads the property from its first instance only; further instances are
// ignored.
std::string QueryWMIProperty(const platform::Wmi& wmi, const std::string& class_name, const std::string& property) {
  const std::string what = class_name + "." + property;
  std::vector<platform::WmiRow> rows;
  try {
    rows = wmi.QueryClass(platform::kWmiCimv2Namespace, class_name);
  } catch (const std::exception&) {
    BRENMOOR_LOG(Sensors, Warn, "QueryWMIProperty: ExecQuery failed for query: SELECT " + property + " FROM " + class_name);
    return "Unknown";
  }
  // A class without instances or a property without a value is a firmware
  // fact this machine does not give (a virtual machine without DMI tables,
  // a serial number only root may read): not worth a warning.
  if (rows.empty()) {
    BRENMOOR_LOG(Sensors, Debug, "QueryWMIProperty: No results returned for " + what);
    return "Unknown";
  }
  const platform::WmiValue* value = rows.front().Find(property);
  if (value == nullptr) {
    BRENMOOR_LOG(Sensors, Debug, "QueryWMIProperty: Property " + what + " is NULL");
    return "Unknown";
  }
  // Only a text counts as an answer, and it is returned as stored, without trimming; an empty one
  // stays empty rather than becoming "Unknown".
  if (const auto* text = std::get_if<std::string>(value)) {
    BRENMOOR_LOG(Sensors, Info, "QueryWMIProperty: Successfully retrieved " + what + " = " + *text);
    return *text;
  }
  BRENMOOR_LOG(Sensors, Warn,
               "QueryWMIProperty: Property " + what + " has unexpected type: " +
                   std::to_string(VariantTypeNumber(*value)));
  return "Unknown";
}

DcimSensorCollector::DcimSensorCollector(const platform::Wmi& wmi, std::vector<FanSensorInfo>& fans,
                                         std::vector<TemperatureSensorInfo>& temperatures,
                                         std::vector<VoltageSensorInfo>& voltages)
    : wmi_(wmi), fans_(fans), temperatures_(temperatures), voltages_(voltages) {}

void DcimSensorCollector::Collect(const std::string& query) {
  const std::string class_name = QueriedClass(query);
  if (class_name.empty()) return;
  std::vector<platform::WmiRow> rows;
  try {
    rows = wmi_.QueryClass(platform::kWmiDcimSysmanNamespace, class_name);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& row : rows) AddObject(row, class_name);
}

void DcimSensorCollector::AddObject(const platform::WmiRow& row, const std::string& queried_class) {
  // An object names its own class; one that does not is of the class asked
  // for.
  std::string object_class = ReadWmiString(row, "__CLASS");
  if (object_class.empty()) object_class = queried_class;
  // The first of the three properties with a text names the sensor. If all are empty, the entry
  // gets a generic name such as "Fan".
  std::string name = ReadWmiString(row, "Name");
  if (name.empty()) name = ReadWmiString(row, "ElementName");
  if (name.empty()) name = ReadWmiString(row, "Caption");

  auto add_fan = [&](std::int64_t rpm) {
    FanSensorInfo fan;
    fan.name = name.empty() ? "Fan" : name;
    // Both callers limit the speed to 0 to 99999 first, so this narrowing loses nothing.
    fan.rpm = static_cast<std::int32_t>(rpm);
    fan.is_valid = true;
    fan.location = "Motherboard";
    fan.data_source = DataSource::PDH;
    fans_.push_back(std::move(fan));
  };
  auto add_temperature = [&](double celsius) {
    TemperatureSensorInfo temperature;
    temperature.name = name.empty() ? "Temperature" : name;
    temperature.temperature_celsius = celsius;
    temperature.data_source = DataSource::PDH;
    temperature.is_valid = true;
    temperatures_.push_back(std::move(temperature));
  };

  // Matches the text anywhere in the class name. The return at the end of the branch keeps a fan
  // without a usable reading from reaching the temperature fallback at the bottom.
  if (object_class.find("DCIM_Fan") != std::string::npos) {
    std::int64_t reading = kNoWmiInt64;
    // Stops at the first property that holds a number. The range is checked only afterwards, so an
    // out-of-range "Reading" drops the fan instead of moving on to "Speed".
    for (const char* property : {"Reading", "CurrentReading", "Speed"}) {
      reading = ReadWmiInt64(row, property);
      if (reading != kNoWmiInt64) break;
    }
    if (reading != kNoWmiInt64 && reading >= 0 && reading < 100000) add_fan(reading);
    return;
  }

  if (object_class.find("DCIM_NumericSensor") != std::string::npos) {
    std::string units = ReadWmiString(row, "BaseUnits");
    if (units.empty()) units = ReadWmiString(row, "Units");
    double value = ReadWmiDouble(row, "CurrentReading");
    // NaN is the marker for a missing reading and compares unequal even to itself, so only isnan
    // can detect it.
    if (std::isnan(value)) {
      const std::int64_t reading = ReadWmiInt64(row, "Reading");
      if (reading != kNoWmiInt64) value = static_cast<double>(reading);
    }
    if (std::isnan(value)) return;
    units = text::ToLower(units);
    // Units are matched by substring in this order, after lowercasing: "RPM" is a fan, "Degrees C"
    // a temperature and "Volts" a voltage. An object whose unit fits none of them adds nothing.
    if (units.find("rpm") != std::string::npos) {
      if (value >= 0 && value < 100000) add_fan(static_cast<std::int64_t>(value));
    } else if (units.find('c') != std::string::npos) {
      if (value > -40 && value < 130) add_temperature(value);
    } else if (units.find('v') != std::string::npos) {
      if (value > -0.5 && value < 20) {
        VoltageSensorInfo voltage;
        voltage.name = name.empty() ? "Voltage" : name;
        voltage.rail = voltage.name;
        // Only one reading is available here, so it also fills the minimum, maximum and nominal
        // fields.
        voltage.voltage_volts = value;
        voltage.min_voltage = value;
        voltage.max_voltage = value;
        voltage.nominal_voltage = value;
        voltage.is_valid = true;
        voltage.data_source = DataSource::PDH;
        voltages_.push_back(std::move(voltage));
      }
    }
    return;
  }

  // An object of any other class is taken as a temperature if its whole-number reading lies
  // between -40 and 130, both excluded: 45 is kept, 1200 is dropped.
  std::int64_t reading = ReadWmiInt64(row, "CurrentReading");
  if (reading == kNoWmiInt64) reading = ReadWmiInt64(row, "Reading");
  if (reading != kNoWmiInt64 && reading > -40 && reading < 130) add_temperature(static_cast<double>(reading));
}

std::string ReadWmiString(const platform::WmiRow& row, std::string_view property) {
  return row.GetString(property).value_or("");
}

// Reals and flags count as no number here, so a property stored as a double gives the marker;
// ReadWmiDouble is the reader that accepts it.
std::int64_t ReadWmiInt64(const platform::WmiRow& row, std::string_view property) {
  const platform::WmiValue* value = row.Find(property);
  if (value == nullptr) return kNoWmiInt64;
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number;
  if (const auto* number = std::get_if<std::uint64_t>(value)) {
    // An unsigned number above the signed maximum would turn negative in the cast, so it is
    // reported as missing.
    return *number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(*number)
               : kNoWmiInt64;
  }
  if (const auto* text = std::get_if<std::string>(value)) {
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    // Text after the number is ignored: "1200 rpm" gives 1200, while "rpm" converts nothing,
    // leaves `end` at `begin` and gives the marker.
    const long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return kNoWmiInt64;
    return parsed;
  }
  return kNoWmiInt64;
}

double ReadWmiDouble(const platform::WmiRow& row, std::string_view property) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  const platform::WmiValue* value = row.Find(property);
  if (value == nullptr) return none;
  if (const auto* number = std::get_if<double>(value)) return *number;
  if (const auto* number = std::get_if<std::int64_t>(value)) return static_cast<double>(*number);
  if (const auto* number = std::get_if<std::uint64_t>(value)) return static_cast<double>(*number);
  // Text is converted under the same rules as in ReadWmiInt64: errno is cleared first, trailing
  // text is ignored, and a text without a leading number counts as missing.
  if (const auto* text = std::get_if<std::string>(value)) {
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return none;
    return parsed;
  }
  return none;
}

std::string ReadBiosRegistryValue(const platform::MachineFacts& facts, const std::string& value_name) {
  std::optional<platform::BiosDescriptionValue> value;
  try {
    value = facts.ReadBiosValue(value_name);
  } catch (const std::exception&) {
    return "Unknown";
  }
  if (!value) return "Unknown";
  std::string text;
  // The value is either a text or a 32-bit number, which is written in decimal. A text that starts
  // with a NUL is cut to nothing and so ends as "Unknown" below.
  if (const auto* stored = std::get_if<std::string>(&*value)) {
    // Stored texts end at their first NUL.
    text = stored->substr(0, stored->find('\0'));
  } else {
    text = std::to_string(std::get<std::uint32_t>(*value));
  }
  return text.empty() ? "Unknown" : text;
}

std::string NormalizeBiosDate(const std::string& date) {
  if (date.find('/') == std::string::npos) return date;
  std::vector<std::string> parts;
  size_t begin = 0;
  // Empty parts are dropped, so "01//02/2020" still yields three. For the last part `end` is the
  // text's size, which moves `begin` past it and ends the loop.
  while (begin <= date.size()) {
    size_t end = date.find('/', begin);
    if (end == std::string::npos) end = date.size();
    if (end > begin) parts.push_back(date.substr(begin, end - begin));
    begin = end + 1;
  }
  if (parts.size() != 3) return date;
  // A part that is no number cannot be ordered; the firmware's text is
  // shown as it is rather than failing the whole record.
  auto first = LeadingNumber(parts[0]);
  auto second = LeadingNumber(parts[1]);
  if (!first || !second) return date;
  // A first part below 13 is read as the month and swapped behind the day: "03/15/2021" becomes
  // "15/03/2021", and "05/04/2021" becomes "04/05/2021". "15/03/2021" already has the day first
  // and stays. The parts are moved as text, so leading zeros survive.
  if (*first < 13 || *second > 12) return parts[1] + "/" + parts[0] + "/" + parts[2];
  return parts[0] + "/" + parts[1] + "/" + parts[2];
}

}  // namespace brenmoor::hardware
