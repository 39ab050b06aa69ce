#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Sysfs attributes that keep their text while their device exists (a
// thermal zone's type, a hwmon chip's name, a channel's label), read once per
// device instead of once per answer.

namespace brenmoor::sensor_service {

class StaticAttributes {
 public:
  // Starts an answer: each folder's identity is looked at again, once, at
  // its first read of the answer.
  void BeginRound() { ++round_; }

  // ReadAttribute of `folder`/`name`, from memory while `folder` is the
  // folder it was read from. Sysfs makes a device that is removed and added
  // again, or another device under a reused name (hwmonN, thermal_zoneN), a
  // new folder with a new inode number: its files are then read afresh, and
  // a folder that is gone forgets its files and reads as missing.
  std::optional<std::string> Read(const std::filesystem::path& folder, const std::string& name);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Folder {
    Identity identity;
    unsigned long long checked_round = 0;
    std::map<std::string, std::optional<std::string>> texts;
  };

  unsigned long long round_ = 1;
  std::map<std::string, Folder> folders_;
};

}  // namespace brenmoor::sensor_service
