#pragma once

#include <string>
#include <string_view>
#include <vector>

// The environment every program this service starts should get. The sensor
// service client decides some values (the sensor service's extraction cache
// and temp folders) that later children must see as well. Changing this
// process's own environment with setenv is not safe while other threads may
// read it, so the values are recorded here instead, and whoever starts a
// child passes ChildEnvironment() as the child's envp.

namespace brenmoor::hardware {

// This process's environment with every recorded value applied.
std::vector<std::string> ChildEnvironment();

// Records `name` = `value` for every child started afterwards; a later
// value for the same name replaces the earlier one.
void RecordChildEnvironmentValue(std::string_view name, std::string_view value);

}  // namespace brenmoor::hardware
