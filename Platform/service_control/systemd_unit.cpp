#include "Platform/service_control/systemd_unit.h"

#include <unistd.h>

#include <cerrno>

#include "Platform/files/files.h"

namespace brenmoor::platform {
namespace {

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// systemd expands "%x" specifiers in almost every setting.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a command line or of Environment=: in double quotes, with C
// escapes for '\' and '"', and "$$" for '$' (ExecStart expands variables).
std::string QuoteWord(const std::string& text) {
  std::string out = "\"";
  for (char c : EscapeSpecifiers(text)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> SystemdUnitText(const ServiceDefinition& service,
                                           const std::filesystem::path& working_folder) {
  for (const auto* field : {&service.name, &service.display_name, &service.description}) {
    if (HasControlCharacter(*field)) return std::nullopt;
  }
  if (HasControlCharacter(service.image_path.string()) || HasControlCharacter(working_folder.string())) {
    return std::nullopt;
  }

  std::string unit;
  unit += "# " + service.description + "\n";
  unit += "# Written when the service was installed; the service manager keeps the service's\n";
  unit += "# entry in the registry, this unit only starts it with the machine.\n";
  unit += "[Unit]\n";
  unit += "Description=" + EscapeSpecifiers(service.display_name) + "\n";
  unit += "After=network.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + QuoteWord(service.image_path.string()) + "\n";
  unit += "Environment=" + QuoteWord(std::string(kServiceNameVariable) + "=" + service.name) + "\n";
  // "-": a missing folder does not stop the start; the service creates it.
  unit += "WorkingDirectory=-" + EscapeSpecifiers(working_folder.string()) + "\n";
  // The service's ordered shut-down can run well over a minute (the web
  // server's heartbeat sleep, the database drain); killing it half-way would
  // lose data.
  unit += "TimeoutStopSec=120\n";
  // Only the service gets the stop signal; it takes its own children down in
  // its shut-down order.
  unit += "KillMode=mixed\n";
  // The service sets the mode of every file and folder it makes; what a
  // library it loads creates anyway is for root and its group only.
  unit += "UMask=0027\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

std::error_code InstallSystemdUnit(const std::filesystem::path& unit_folder, const ServiceDefinition& service,
                                   const std::filesystem::path& working_folder) {
  auto text = SystemdUnitText(service, working_folder);
  if (!text) return std::make_error_code(std::errc::invalid_argument);
  std::error_code error;
  std::filesystem::create_directories(unit_folder, error);
  if (error) return error;
  const std::string unit_name = service.name + ".service";
  const auto unit_path = unit_folder / unit_name;
  error = WriteFileAtomically(unit_path, *text);
  if (error || service.start_type != ServiceStartType::Automatic) return error;

  const auto wants = unit_folder / "multi-user.target.wants";
  std::filesystem::create_directories(wants, error);
  if (error) return error;
  const auto link = wants / unit_name;
  if (::symlink(unit_path.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace brenmoor::platform
