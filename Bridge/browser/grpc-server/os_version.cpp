/*
 * Fills an OsVersion from the first Win32_OperatingSystem row, leaving the defaults wherever a
 * value is missing.
 */
#include "Bridge/browser/grpc-server/os_version.h"

namespace brenmoor::service {

OsVersion ReadOsVersion(const platform::Wmi& wmi) {
  OsVersion os;
  const auto rows = wmi.QueryClass(platform::kWmiCimv2Namespace, "Win32_OperatingSystem");
  if (rows.empty()) return os;
  const auto& row = rows.front();
  if (auto caption = row.GetString("Caption"); caption && !caption->empty()) os.version = *caption;
  if (auto release = row.GetString("Version")) os.build = *release;
  // Only the exact text "32-bit" gives "x86"; any other text present gives "x64".
  if (auto bits = row.GetString("OSArchitecture")) os.architecture = *bits == "32-bit" ? "x86" : "x64";
  return os;
}

}  // namespace brenmoor::service
