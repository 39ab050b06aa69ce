#pragma once

#include <optional>
#include <string>

#include <google/protobuf/message.h>

namespace brenmoor {

// Prints a message as the library's printer does with MessageJsonPrintOptions(),
// byte for byte, but from a field table built once per message type instead of
// the library's generic route (binary encoding, type resolver, object tree),
// which costs tens of times more on a telemetry snapshot.
//
// Returns std::nullopt whenever it cannot vouch for the same text: a type it
// does not print itself (enums, bytes, oneofs, fields with presence other
// than sub-messages, maps other than the telemetry's data sources, well-known
// types other than timestamps), a string that is not valid UTF-8 (the
// library drops or rewrites such bytes in its own way and logs them), or a
// timestamp the library refuses. The caller then prints with MessageToJson,
// which gives the library's text or its reason for refusing.
std::optional<std::string> DirectMessageToJson(const google::protobuf::Message& message);

}  // namespace brenmoor
