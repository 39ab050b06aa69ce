/*
 * Gathers graphics usage from the text and links the kernel shows below the two root folders.
 * ListAdapters names the cards, ListProcessIds the processes, and ReadProcessClients follows one
 * process's descriptors to the graphics devices, where ParseClient turns each matching fdinfo text
 * into busy times and memory sums. The calls share only the root paths and keep nothing in
 * between, so their order is free. A process may end after it was listed, in which case reading
 * its clients gives nothing.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "Platform/gpu_clients/gpu_clients.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

namespace fs = std::filesystem;
using proc_text::ParseUnsigned;
using proc_text::ReadFile;
using proc_text::Trim;

// Gives the last part of the link's target as written; an unreadable link gives an empty string,
// which ListAdapters takes as no known driver or no PCI address.
std::string LinkName(const fs::path& link) {
  std::error_code error;
  fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.filename().string();
}

// The same folder holds connectors ("card0-eDP-1") and render nodes ("renderD128"); asking for
// digits alone after "card", and at least one, leaves only the cards.
bool IsCardName(const std::string& name) {
  return name.size() > 4 && name.starts_with("card") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drivers of display devices that draw nothing themselves: the firmware's
// frame buffer and the kernel's virtual test devices.
bool DrawsNothing(const std::string& driver) {
  return driver == "simpledrm" || driver == "simplefb" || driver == "efifb" || driver == "vkms" ||
         driver == "vgem";
}

// "5112 KiB", "3 MiB", "0" as bytes.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::string value = Trim(text);
  // Without a unit the number counts as bytes; "5112 KiB" becomes 5112 * 1024 = 5234688.
  std::uint64_t scale = 1;
  const std::pair<std::string_view, std::uint64_t> units[] = {{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30}};
  for (const auto& [unit, factor] : units) {
    if (value.ends_with(unit)) {
      value.resize(value.size() - unit.size());
      scale = factor;
      break;
    }
  }
  auto number = ParseUnsigned(value);
  if (!number) return std::nullopt;
  return *number * scale;
}

// Sorts the lines into fields and three maps first and chooses among the maps only after the last
// line, because the lines may come in any order. Text without a "drm-driver" line is no client.
std::optional<GpuClientUsage> ParseClient(const std::string& text) {
  GpuClientUsage client;
  bool is_client = false;
  // Newer drivers give "total" (everything allocated), older ones "memory";
  // "resident" is the last resort.
  std::map<std::string, std::uint64_t> total, memory, resident;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break still counts.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "drm-driver") {
      is_client = true;
    } else if (key == "drm-client-id") {
      client.client_id = Trim(value);
    } else if (key == "drm-pdev") {
      // The capacity keys share the engine prefix but tell how many engines there are, not how
      // long they were busy.
      client.pci_address = Trim(value);
    } else if (key.starts_with("drm-engine-") && !key.starts_with("drm-engine-capacity-")) {
      std::string busy = Trim(value);
      if (!busy.ends_with(" ns")) continue;
      if (auto ns = ParseUnsigned(std::string_view(busy).substr(0, busy.size() - 3))) {
        client.engine_busy_ns[std::string(key.substr(11))] = *ns;
      }
    } else {
      const std::pair<std::string_view, std::map<std::string, std::uint64_t>*> kinds[] = {
          {"drm-total-", &total}, {"drm-memory-", &memory}, {"drm-resident-", &resident}};
      for (const auto& [prefix, into] : kinds) {
        if (!key.starts_with(prefix)) continue;
        // What follows the prefix is the region: "drm-total-vram0" is stored as "vram0". A size
        // that cannot be parsed is not stored, so that region can still take its figure from
        // another kind.
        if (auto bytes = ParseSize(value)) (*into)[std::string(key.substr(prefix.size()))] = *bytes;
      }
    }
  }
  if (!is_client) return std::nullopt;
  // The union of names lets each region add one figure only: with a total of 8 MiB and 3 MiB
  // resident for "vram", 8 MiB is added, not 11.
  std::set<std::string> regions;
  for (const auto* map : {&total, &memory, &resident}) {
    for (const auto& [region, bytes] : *map) regions.insert(region);
  }
  for (const std::string& region : regions) {
    std::uint64_t bytes = 0;
    if (auto it = total.find(region); it != total.end()) bytes = it->second;
    else if (auto it2 = memory.find(region); it2 != memory.end()) bytes = it2->second;
    else bytes = resident.at(region);
    auto kind = ClassifyGpuMemoryRegion(region);
    // A region of unknown kind enters neither sum.
    if (!kind) continue;
    (*kind == GpuMemoryKind::kDedicated ? client.dedicated_bytes : client.shared_bytes) += bytes;
  }
  return client;
}

}  // namespace

std::optional<GpuMemoryKind> ClassifyGpuMemoryRegion(std::string_view region) {
  // Numbered regions ("local0", "system1") name one of several of a kind.
  while (!region.empty() && region.back() >= '0' && region.back() <= '9') region.remove_suffix(1);
  // A name made of digits alone is empty by now and matches nothing.
  if (region == "vram" || region == "local" || region == "stolen-local") return GpuMemoryKind::kDedicated;
  if (region == "gtt" || region == "system" || region == "cpu" || region == "stolen-system") {
    return GpuMemoryKind::kShared;
  }
  return std::nullopt;
}

DrmGpuClients::DrmGpuClients(fs::path sys_root, fs::path proc_root)
    : sys_root_(std::move(sys_root)), proc_root_(std::move(proc_root)) {}

std::vector<GpuAdapterListing> DrmGpuClients::ListAdapters() {
  std::vector<GpuAdapterListing> adapters;
  std::error_code error;
  fs::directory_iterator it(sys_root_ / "class" / "drm", error);
  if (error) return adapters;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string card = it->path().filename().string();
    if (!IsCardName(card)) continue;
    GpuAdapterListing adapter;
    adapter.card = card;
    adapter.driver = LinkName(it->path() / "device" / "driver");
    // A card whose driver link cannot be read has an empty driver name and stays in the list.
    if (DrawsNothing(adapter.driver)) continue;
    std::string device = LinkName(it->path() / "device");
    // A PCI address reads "dddd:bb:dd.f".
    if (device.size() == 12 && device[4] == ':' && device[7] == ':' && device[10] == '.') adapter.pci_address = device;
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(), [](const auto& a, const auto& b) {
    // Shorter names go first, so "card2" comes before "card10", which plain text order would
    // reverse.
    return a.card.size() != b.card.size() ? a.card.size() < b.card.size() : a.card < b.card;
  });
  return adapters;
}

std::vector<std::uint32_t> DrmGpuClients::ListProcessIds() {
  std::vector<std::uint32_t> pids;
  std::error_code error;
  fs::directory_iterator it(proc_root_, error);
  if (error) return pids;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto pid = ParseUnsigned(it->path().filename().string());
    // Drops entries that are not process numbers, such as "self", and values that would not
    // survive the cast to 32 bits.
    if (pid && *pid > 0 && *pid <= UINT32_MAX) pids.push_back(static_cast<std::uint32_t>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<ProcessGpuClients> DrmGpuClients::ReadProcessClients(std::uint32_t pid) {
  const fs::path process = proc_root_ / std::to_string(pid);
  std::error_code error;
  fs::directory_iterator it(process / "fd", error);
  // Nothing at all means the descriptors could not be listed; a process that merely uses no
  // graphics device gives a result with no clients.
  if (error) return std::nullopt;
  ProcessGpuClients result;
  // Address and id together identify a client, as two adapters may give out the same id. A client
  // without an id cannot be matched and is kept.
  std::set<std::pair<std::string, std::string>> seen;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code link_error;
    const std::string target = fs::read_symlink(it->path(), link_error).string();
    // Testing the link first spares reading fdinfo for files and sockets; a descriptor closed
    // since the listing is passed over.
    if (link_error || !target.starts_with("/dev/dri/")) continue;
    // The fdinfo entry bears the same number as the descriptor.
    auto info = ReadFile(process / "fdinfo" / it->path().filename());
    if (!info) continue;
    auto client = ParseClient(*info);
    if (!client) continue;
    // Duplicated descriptors share one client; counting it twice would
    // double its figures.
    if (!client->client_id.empty() && !seen.insert({client->pci_address, client->client_id}).second) continue;
    result.clients.push_back(std::move(*client));
  }
  std::error_code exe_error;
  const fs::path exe = fs::read_symlink(process / "exe", exe_error);
  result.name = exe_error ? "Unknown" : exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends this mark when the running file was removed or replaced, as after an
  // update; without the cut the name would change.
  if (result.name.ends_with(kDeleted)) result.name.resize(result.name.size() - kDeleted.size());
  return result;
}

}  // namespace brenmoor::platform
