/*
 * Shares file texts among the readers of one collection: a scope sets a thread-local pointer, and
 * ReadCollected goes through it or, when it is null, straight to the file.
 */
#include "Platform/proc_text/collection_files.h"

#include <atomic>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform::proc_text {
namespace {

std::atomic<std::uint64_t> last_collection{0};

thread_local CollectionFiles* current_collection = nullptr;

}  // namespace

CollectionFiles::CollectionFiles() : id_(++last_collection) {}

std::optional<std::string> CollectionFiles::Read(const std::filesystem::path& path) {
  std::lock_guard lock(lock_);
  const auto known = texts_.find(path.native());
  if (known != texts_.end()) return known->second;
  // Reading under the lock makes a second reader wait for this text. A failed read is stored too,
  // so the file is not tried again in this collection.
  auto text = ReadFile(path);
  texts_.emplace(path.native(), text);
  return text;
}

CollectionScope::CollectionScope(std::shared_ptr<CollectionFiles> files)
    : files_(std::move(files)), previous_(current_collection) {
  current_collection = files_.get();
}

// Scopes on a thread must end in reverse order, as each puts back the pointer it found.
CollectionScope::~CollectionScope() { current_collection = previous_; }

std::optional<std::string> ReadCollected(const std::filesystem::path& path) {
  if (current_collection == nullptr) return ReadFile(path);
  return current_collection->Read(path);
}

std::uint64_t CurrentCollection() { return current_collection == nullptr ? 0 : current_collection->id(); }

std::shared_ptr<CollectionFiles> CurrentCollectionFiles() {
  return current_collection == nullptr ? nullptr : current_collection->shared_from_this();
}

}  // namespace brenmoor::platform::proc_text
