#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CloudBackend/cloud_store.h"

// Reading what the machines send. Every reader checks the whole document
// before anything is stored: a payload is taken as a whole or refused with a
// message that says what is wrong with it.

namespace brenmoor::cloud {

template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

// Strict JSON (no comments, no trailing text, no duplicate keys) whose every
// number is finite. JSON has no NaN or infinity, but an exponent such as
// 1e999 reads as infinity and would poison every figure it reaches.
// At most `max_values` values (arrays, objects and the values in them), told
// from the text before the parser builds anything, so that what a document
// costs to read is bounded by the function's own payload, not by its size.
Parsed<Json::Value> ParseJsonDocument(const std::string& body, std::size_t max_values = SIZE_MAX);

// The most values each payload holds: a rollup has 17 members and a summary
// of about 20; a signatures payload 20 objects of 11; an advice request 10.
inline constexpr std::size_t kRollupValues = 128;
inline constexpr std::size_t kSignaturesValues = 20 * 16 + 1;
inline constexpr std::size_t kAdviceValues = 64;

struct RollupPayload {
  Rollup rollup;
  // The machine summary the rollup carried, reduced to its hardware and
  // version members; the machine's and its users' names are not kept.
  std::optional<std::string> summary_json;
};

Parsed<RollupPayload> ParseRollup(const std::string& body, std::int64_t received_ms);
// At most 20 signatures, all of one bucket and state (those of the rollup
// the machine has just sent).
Parsed<std::vector<Signature>> ParseSignatures(const std::string& body, std::int64_t received_ms);

struct AdviceRequest {
  std::string machine_hash;  // may be empty
  std::string bucket_key;
  std::string state;
  std::string component;
  std::string metric;
  double value = 0;
  double baseline = 0;
};

Parsed<AdviceRequest> ParseAdviceRequest(const std::string& body);

// The hardware bucket key as the machines build it: lower-case letters,
// digits and "_", at most 64 characters.
bool IsValidBucketKey(const std::string& key);

// The usage states a machine reports in.
bool IsKnownState(const std::string& state);

// Compact JSON text; non-ASCII characters stay UTF-8, because the machines
// read answer texts as they stand, without decoding escapes; numbers in
// plain decimals, which is all the machines read.
std::string WriteCompactJson(const Json::Value& value);

}  // namespace brenmoor::cloud
