#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/http/http_client.h"

namespace Brenmoor::Database {
class DbOperationsHandler;
}

// What every call to the cloud backend shares: where the backend is, the
// HTTP client that reaches it, and the helpers that build the hardware bucket
// key the backend groups machines by.

namespace Brenmoor::CHE {

// A host that never resolves: until a backend is configured, every cloud
// call fails quickly and the service goes on without it.
inline constexpr char kDefaultCloudBackendUrl[] = "https://cloud.brenmoor.invalid";

struct CloudConnection {
  // Scheme and host (and port), e.g. "https://cloud.example.org"; the
  // function paths are added to it.
  std::string base_url;
  std::shared_ptr<brenmoor::platform::HttpClient> http;

  // base_url without trailing "/" + path.
  std::string Url(const std::string& path) const;
};

// The backend of the configuration (CLOUD_BACKEND_URL, certificates from
// CLOUD_CA_FILE or the system's store), read afresh at each call.
std::shared_ptr<const CloudConnection> CloudConnectionFromConfig();

// The slug of one hardware name: lower-case letters and digits, blanks, "-"
// and "_" as one "_" (none leading), at most 12 characters; "unk" when
// nothing is left.
std::string MakeBucketSlug(const std::string& text);

// The member's text when `object` is an object holding a string there, else "".
std::string GetJsonStringMember(const Json::Value& object, const char* name);

// The member's value when it is a finite number, else 0.
double GetJsonNumberMember(const Json::Value& object, const char* name);

// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string HashKey64(const std::string& text);

// The slugs of a machine's hardware bucket; "unk" for a part not known.
struct HardwareBucketParts {
  std::string cpu = "unk";
  std::string gpu = "unk";
  std::string disk = "unk";
  // "cpu_<slug>_gpu_<slug>_<disk slug>".
  std::string Key() const;
};

// The machine's hardware as the newest component rows give it, for what an
// inventory snapshot leaves unknown. Never throws.
struct HardwareFallback {
  std::string cpuModel;
  std::string gpuModel;
  double totalRamGb = 0.0;
  std::string diskModel;
  std::string diskType;
  std::int32_t gpuCount = 0;
  std::int32_t diskCount = 0;
};
HardwareFallback QueryHardwareFallback(Database::DbOperationsHandler* database);

// The parts named by the newest inventory snapshot. Never throws.
HardwareBucketParts ReadHardwareBucketParts(Database::DbOperationsHandler* database);
// The key of those parts, each part the snapshot leaves unknown taken from
// the component rows. The rollups, the priors and the advice all ask with
// this one key, so a machine reports to the bucket it asks.
std::string BuildHardwareBucketKey(Database::DbOperationsHandler* database);

// JSON without white space between tokens.
std::string CompactJson(const Json::Value& value);

// A number for a payload: non-finite figures (a sensor that failed, a rate
// over a zero interval) go out as 0.
inline double FiniteOrZero(double value) { return value - value == 0.0 ? value : 0.0; }

}  // namespace Brenmoor::CHE
