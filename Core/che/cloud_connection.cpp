/*
 * Finds the backend and names the hardware bucket a machine belongs to. BuildHardwareBucketKey
 * drives the second part: the newest inventory snapshot is read first, the component rows fill
 * what it left as "unk", and both go through MakeBucketSlug so that one name gives one slug
 * whichever source it came from. The JSON readers turn a missing or mistyped member into an empty
 * text or 0 instead of an error. Nothing is kept between calls; configuration and database are
 * read again each time.
 */
#include "Core/che/cloud_connection.h"

#include <json/writer.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <optional>

#include "Core/database/db_operations_handler.h"
#include "Core/database/inventory_readers.h"
#include "Core/shared-utils/src/config/config_manager.h"

namespace Brenmoor::CHE {

std::string CloudConnection::Url(const std::string& path) const {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + path;
}

std::shared_ptr<const CloudConnection> CloudConnectionFromConfig() {
  // Address and certificate file come from one snapshot, so a configuration change in between
  // cannot mix an old address with a new file.
  const ConfigSnapshot config = ConfigManager::GetInstance().GetSnapshot();
  auto connection = std::make_shared<CloudConnection>();
  connection->base_url = config.cloudBackendUrl.empty() ? kDefaultCloudBackendUrl : config.cloudBackendUrl;
  connection->http = brenmoor::platform::MakeCurlHttpClient({config.cloudCaFile});
  return connection;
}

// "Intel(R) Core(TM) i7" becomes "intelr_coret": brackets vanish without leaving a separator, and
// the twelfth kept character ends the slug. Names that agree up to there share a bucket.
std::string MakeBucketSlug(const std::string& text) {
  constexpr std::size_t kMaxSlug = 12;
  std::string slug;
  for (const char raw : text) {
    if (slug.size() >= kMaxSlug) break;
    const auto c = static_cast<unsigned char>(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ' || c == '-' || c == '_') {
      // A run of separators gives one "_", but one at the end stays: "GeForce RTX 4090" gives
      // "geforce_rtx_".
      if (!slug.empty() && slug.back() != '_') slug.push_back('_');
    }
  }
  // BuildHardwareBucketKey compares with this same "unk", so a name made up of dropped characters
  // counts as unknown and lets the component rows answer.
  return slug.empty() ? "unk" : slug;
}

std::string GetJsonStringMember(const Json::Value& object, const char* name) {
  // The type is tested first because jsoncpp reports an error when a member is looked up in an
  // array or a scalar.
  if (!object.isObject() || !object.isMember(name)) return {};
  const Json::Value& member = object[name];
  return member.isString() ? member.asString() : std::string();
}

double GetJsonNumberMember(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return 0.0;
  const Json::Value& member = object[name];
  // A boolean is not read as 0 or 1, and a number written as text gives 0 as well. Callers cannot
  // tell a missing figure from a real 0.
  if (!member.isNumeric() || member.isBool()) return 0.0;
  return FiniteOrZero(member.asDouble());
}

std::string HashKey64(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of the hash. The multiplication wraps modulo 2^64, as the algorithm wants.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // Sixteen digits and the closing null; leading zeros are kept so that the length never varies.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
  return hex;
}

HardwareBucketParts ReadHardwareBucketParts(Database::DbOperationsHandler* database) {
  HardwareBucketParts parts;
  try {
    const std::optional<Database::InventorySnapshot> snapshot = Database::LoadLatestInventorySnapshot(database);
    if (snapshot) {
      for (const auto& component : snapshot->components) {
        if (component.component_type == "CPU") {
          const std::string name = GetJsonStringMember(component.properties, "name");
          // Of several CPUs the last one with a name decides; one without a name leaves the part
          // as it was. GPUs and disks are handled the same way.
          if (!name.empty()) parts.cpu = MakeBucketSlug(name);
        } else if (component.component_type == "GPU") {
          const std::string name = GetJsonStringMember(component.properties, "name");
          if (!name.empty()) parts.gpu = MakeBucketSlug(name);
        } else if (component.component_type == "Disk") {
          std::string type = GetJsonStringMember(component.properties, "disk_type");
          if (type.empty()) type = GetJsonStringMember(component.properties, "type");
          if (!type.empty()) parts.disk = MakeBucketSlug(type);
        }
      }
    }
  } catch (...) {
    // The parts found so far stand.
  }
  return parts;
}

// The disk slug has no prefix of its own: "intelr_coret", "unk" and "nvme" give
// "cpu_intelr_coret_gpu_unk_nvme".
std::string HardwareBucketParts::Key() const { return "cpu_" + cpu + "_gpu_" + gpu + "_" + disk; }

HardwareFallback QueryHardwareFallback(Database::DbOperationsHandler* database) {
  HardwareFallback out;
  try {
    Database::DbOperationsHandler& db =
        database ? *database : Database::DbOperationsHandler::GetInstance();
    // Gives one column of the first row; a failed query, an empty result or a row too short gives
    // nullopt, and the field concerned keeps its default.
    const auto first = [&db](const std::string& sql, std::size_t column = 0) -> std::optional<std::string> {
      std::vector<std::vector<std::string>> rows;
      if (!db.QueryRows(sql, rows).success || rows.empty() || rows[0].size() <= column) return std::nullopt;
      return rows[0][column];
    };
    if (auto v = first("SELECT model FROM hardware_components WHERE component_type='CPU' ORDER BY id DESC LIMIT 1"))
      out.cpuModel = *v;
    if (auto v = first("SELECT COUNT(*) FROM hardware_components WHERE component_type='GPU'"))
      out.gpuCount = static_cast<std::int32_t>(std::strtol(v->c_str(), nullptr, 10));
    if (auto v = first("SELECT model FROM hardware_components WHERE component_type='GPU' ORDER BY id DESC LIMIT 1"))
      out.gpuModel = *v;
    // std::stod throws on an empty text, and the throw would skip the disk queries below, hence
    // the test before the conversion.
    if (auto v = first("SELECT memory_capacity_gb FROM hardware_components WHERE component_type='Memory' "
                       "ORDER BY id DESC LIMIT 1");
        v && !v->empty()) {
      out.totalRamGb = FiniteOrZero(std::stod(*v));
    }
    if (auto v = first("SELECT COUNT(*) FROM hardware_components WHERE component_type='Disk'"))
      out.diskCount = static_cast<std::int32_t>(std::strtol(v->c_str(), nullptr, 10));
    // Disks go by the lowest component index, not by the newest row. Model and type use the same
    // statement so that both describe the same disk.
    const char* disk_sql =
        "SELECT model, disk_type FROM hardware_components WHERE component_type='Disk' "
        "ORDER BY component_index ASC, id ASC LIMIT 1";
    if (auto v = first(disk_sql)) out.diskModel = *v;
    if (auto v = first(disk_sql, 1)) out.diskType = *v;
  } catch (...) {
  }
  return out;
}

std::string BuildHardwareBucketKey(Database::DbOperationsHandler* database) {
  HardwareBucketParts parts = ReadHardwareBucketParts(database);
  // The component rows are queried just when a part is missing, and a part the snapshot knows is
  // not replaced.
  if (parts.cpu == "unk" || parts.gpu == "unk" || parts.disk == "unk") {
    const HardwareFallback fallback = QueryHardwareFallback(database);
    if (parts.cpu == "unk" && !fallback.cpuModel.empty()) parts.cpu = MakeBucketSlug(fallback.cpuModel);
    if (parts.gpu == "unk" && !fallback.gpuModel.empty()) parts.gpu = MakeBucketSlug(fallback.gpuModel);
    if (parts.disk == "unk" && !fallback.diskType.empty()) parts.disk = MakeBucketSlug(fallback.diskType);
  }
  return parts.Key();
}

// jsoncpp keeps object members sorted by name, so equal content gives equal text; the hash
// CloudExporter::SendSignatures compares relies on that.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace Brenmoor::CHE
