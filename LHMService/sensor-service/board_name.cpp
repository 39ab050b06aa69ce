#include "LHMService/sensor-service/board_name.h"

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

std::string ReadBoardName(const std::filesystem::path& root) {
  using platform::proc_text::ReadAttribute;
  const auto folder = platform::proc_text::UnderRoot(root, "/sys/class/dmi/id");
  const std::string vendor = ReadAttribute(folder / "board_vendor").value_or("");
  const std::string product = ReadAttribute(folder / "board_name").value_or("");
  std::string name = platform::proc_text::Trim(vendor + " " + product);
  // Without firmware names the board stays unnamed, so the board record shows
  // "Unknown" rather than a made-up model.
  return name.empty() ? "Unknown" : name;
}

}  // namespace brenmoor::sensor_service
