/*
 * Remembers attribute texts per folder, and trusts them only while the folder keeps its device and
 * inode numbers. The first Read of a folder in a round calls stat; later ones in that round go
 * straight to the stored texts.
 */
#include "LHMService/sensor-service/static_attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

std::optional<std::string> StaticAttributes::Read(const std::filesystem::path& folder, const std::string& name) {
  auto known = folders_.find(folder.native());
  if (known == folders_.end() || known->second.checked_round != round_) {
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0) {
      if (known != folders_.end()) folders_.erase(known);
      return std::nullopt;
    }
    const Identity identity{facts.st_dev, facts.st_ino};
    if (known == folders_.end()) known = folders_.emplace(folder.native(), Folder{}).first;
    // A newly added entry has a zero identity, so it normally takes this branch too and gets its
    // real one.
    if (!(known->second.identity == identity)) {
      known->second.texts.clear();
      known->second.identity = identity;
    }
    known->second.checked_round = round_;
  }
  auto& texts = known->second.texts;
  // A stored nullopt is also an answer: the attribute is known to be absent and the file is not
  // tried again.
  if (const auto text = texts.find(name); text != texts.end()) return text->second;
  const std::filesystem::path path = folder / name;
  auto text = platform::proc_text::ReadAttribute(path);
  // A device's attribute files come with it: one it lacks stays lacking.
  // A read that failed otherwise is tried again next time.
  if (text || (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)) texts.emplace(name, text);
  return text;
}

}  // namespace brenmoor::sensor_service
