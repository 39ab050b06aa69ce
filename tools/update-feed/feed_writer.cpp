/*
 * Turns a list of components into a feed folder that ends with one serialized manifest. Each pass
 * of the loop puts a package in the folder, then hashes and measures that same file, so the entry
 * describes what the feed holds rather than the source. The manifest is written last: an exception
 * before that leaves an existing manifest.pb untouched, though packages may already have been
 * replaced.
 */
#include "tools/update-feed/feed_writer.h"

#include <stdexcept>

#include "Platform/archive/archive.h"
#include "Platform/files/files.h"
#include "Platform/hashing/sha256.h"

namespace brenmoor::tools {
namespace fs = std::filesystem;

brenmoor::update::Manifest WriteFeed(const fs::path& folder, const std::vector<FeedComponent>& components,
                                     const FeedOptions& options) {
  fs::create_directories(folder);
  brenmoor::update::Manifest manifest;
  manifest.set_channel(options.channel);
  manifest.set_timestamp_unix(options.timestamp_unix);
  for (const FeedComponent& component : components) {
    const bool packed = fs::is_directory(component.source);
    std::string name = component.package_name;
    // An explicit package_name is taken as given; the suffix is added only to the default, so the
    // folder "ui-build" becomes "ui-build.zip".
    if (name.empty()) name = component.source.filename().string() + (packed ? ".zip" : "");
    const fs::path package = folder / name;
    if (packed) {
      // Clears an archive left by an earlier run, so packing starts with no file at this path; a
      // missing file is not an error here.
      fs::remove(package);
      const auto written = brenmoor::platform::WriteZipArchive(component.source, package);
      if (!written.ok) throw std::runtime_error("cannot pack " + component.source.string() + ": " + written.detail);
    } else if (fs::absolute(component.source) != fs::absolute(package)) {
      // Skipped when the source already is the package, because copy_file fails on a file copied
      // to itself.
      fs::copy_file(component.source, package, fs::copy_options::overwrite_existing);
    }
    brenmoor::platform::Sha256Digest digest{};
    if (!brenmoor::platform::Sha256OfFile(package, digest)) throw std::runtime_error("cannot hash " + package.string());

    brenmoor::update::Component* entry = manifest.add_components();
    entry->set_name(component.name);
    entry->set_id(component.id);
    entry->set_version(component.version);
    entry->set_package_url(options.base_url.empty() ? name : options.base_url + "/" + name);
    // Stores the raw digest bytes, not hex text.
    entry->set_sha256(std::string(digest.begin(), digest.end()));
    entry->set_size(fs::file_size(package));
    brenmoor::update::InstallSpec* install = entry->mutable_install();
    install->set_target(component.target);
    install->set_type(!component.type.empty() ? component.type : (packed ? "unzip-replace" : "replace"));
    for (const auto& service : component.stop_services) install->add_stop_services(service);
    for (const auto& service : component.start_services) install->add_start_services(service);
    install->set_reload_ui(component.reload_ui);
  }
  std::string bytes;
  if (!manifest.SerializeToString(&bytes)) throw std::runtime_error("cannot encode the manifest");
  if (auto error = brenmoor::platform::WriteFileAtomically(folder / "manifest.pb", bytes)) {
    throw std::runtime_error("cannot write the manifest: " + error.message());
  }
  return manifest;
}

}  // namespace brenmoor::tools
