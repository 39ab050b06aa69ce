#pragma once

#include <cctype>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/wmi/wmi.h"

namespace brenmoor::platform {

// A row with the given properties, in the order given.
inline WmiRow MakeWmiRow(std::initializer_list<std::pair<const char*, WmiValue>> properties) {
  WmiRow row;
  for (const auto& [name, value] : properties) row.Set(name, value);
  return row;
}

// Rows set by the test, answered as they are; every other class has none.
class FakeWmi final : public Wmi {
 public:
  void SetRows(std::string_view wmi_namespace, std::string_view class_name,
               std::vector<WmiRow> rows) {
    std::lock_guard lock(mutex_);
    // Replaces the rows set earlier for this class; it does not append.
    rows_[Key(wmi_namespace, class_name)] = std::move(rows);
  }

  std::vector<WmiRow> QueryClass(std::string_view wmi_namespace,
                                 std::string_view class_name) const override {
    std::lock_guard lock(mutex_);
    auto found = rows_.find(Key(wmi_namespace, class_name));
    return found != rows_.end() ? found->second : std::vector<WmiRow>{};
  }

 private:
  static std::string Key(std::string_view wmi_namespace, std::string_view class_name) {
    std::string key;
    // Case and slash style do not matter: "ROOT/CIMV2" with "Win32_BIOS" becomes
    // "root\cimv2:win32_bios".
    for (char c : wmi_namespace) key += c == '/' ? '\\' : text::ToLower(c);
    key += ':';
    key += text::ToLower(class_name);
    return key;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<WmiRow>> rows_;
};

}  // namespace brenmoor::platform
