#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The kernel files of one telemetry collection, each read once and handed
// to every reader of that collection: the processor counters, the memory
// counters and the operating system's memory status all want /proc/stat or
// /proc/meminfo within the same few milliseconds, and reading and parsing
// each once keeps the parts of one snapshot in agreement as well.
//
// A collection is tied to the thread that runs it through CollectionScope;
// readers call ReadCollected and get the shared text inside a scope and a
// fresh read outside one, so a request served on another thread never sees
// an older collection's text.

namespace brenmoor::platform::proc_text {

class CollectionFiles : public std::enable_shared_from_this<CollectionFiles> {
 public:
  CollectionFiles();
  CollectionFiles(const CollectionFiles&) = delete;
  CollectionFiles& operator=(const CollectionFiles&) = delete;

  // The file's text as this collection first read it; empty when it could
  // not be read then.
  std::optional<std::string> Read(const std::filesystem::path& path);

  // Distinct for every collection of the process, never 0.
  std::uint64_t id() const { return id_; }

 private:
  const std::uint64_t id_;
  std::mutex lock_;
  std::map<std::string, std::optional<std::string>> texts_;  // by path, under `lock_`
};

// Makes `files` the calling thread's collection until the scope ends, then
// restores the one before it. A null `files` means no collection: reads go
// to the files themselves.
class CollectionScope {
 public:
  explicit CollectionScope(std::shared_ptr<CollectionFiles> files);
  ~CollectionScope();
  CollectionScope(const CollectionScope&) = delete;
  CollectionScope& operator=(const CollectionScope&) = delete;

 private:
  std::shared_ptr<CollectionFiles> files_;
  CollectionFiles* previous_;
};

// The text of `path`: the calling thread's collection's copy inside a
// scope, else read now. Empty when the file cannot be read.
std::optional<std::string> ReadCollected(const std::filesystem::path& path);

// The id of the calling thread's collection; 0 outside a scope.
std::uint64_t CurrentCollection();

// The calling thread's collection; null outside a scope.
std::shared_ptr<CollectionFiles> CurrentCollectionFiles();

}  // namespace brenmoor::platform::proc_text
