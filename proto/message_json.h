#pragma once

#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace brenmoor {

// The one set of print options for every message the service turns into JSON:
// compact, fields without presence printed at their default (so empty lists
// print as [] and empty maps as {}), enums by value name, lowerCamelCase
// member names, and 64-bit integers as quoted decimal strings (the library's
// proto3 mapping does that by itself).
google::protobuf::util::JsonPrintOptions MessageJsonPrintOptions();

// Prints a message as JSON with MessageJsonPrintOptions(). Returns the text,
// or std::nullopt when the library refuses the message (for example a
// timestamp outside the range that RFC 3339 can express); the library's reason
// then goes to *error when it is given. Callers turn a failure into their own
// {"error": ...} object. Safe to call from several threads on one message as
// long as none of them changes it.
std::optional<std::string> MessageToJson(const google::protobuf::Message& message,
                                         std::string* error = nullptr);

}  // namespace brenmoor
