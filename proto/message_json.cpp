#include "proto/message_json.h"

namespace brenmoor {

google::protobuf::util::JsonPrintOptions MessageJsonPrintOptions() {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  // Protobuf 3.21's name for printing fields without presence; it covers
  // scalars, strings, enums, repeated fields and maps, never sub-messages.
  options.always_print_primitive_fields = true;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  return options;
}

std::optional<std::string> MessageToJson(const google::protobuf::Message& message,
                                         std::string* error) {
  // MessageToJsonString appends to its output and may leave a partial object
  // behind on failure, so it always writes into a fresh string that is only
  // handed out when the conversion succeeded.
  std::string json;
  const auto status =
      google::protobuf::util::MessageToJsonString(message, &json, MessageJsonPrintOptions());
  if (!status.ok()) {
    if (error != nullptr) {
      *error = std::string(status.message());
    }
    return std::nullopt;
  }
  if (error != nullptr) {
    error->clear();
  }
  return json;
}

}  // namespace brenmoor
