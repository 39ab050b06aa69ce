/*
 * Finds the feed, reads its manifest, compares it with the installed versions and keeps the
 * resulting plan; it also tells the apply run where a package lies and which targets a component
 * may write. A check goes from the configuration to a feed root, then to the manifest, the plan
 * and the listeners. mutex_ guards the listeners and the cached results and is let go before
 * listeners are called, so they may call back. Staging folders left by a broken run are noted in a
 * file under stagingMutex_, renamed aside at once and deleted by a background thread, which
 * StopBackgroundWork ends.
 */
#include "Core/service-engine/update/update_manager.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string_view>

#include "Core/service-engine/update/feed_transfer.h"
#include "Core/service-engine/update/local_feed.h"
#include "Core/service-engine/update/package_files.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/hashing/sha256.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"
#include "Platform/process/unique_fd.h"

namespace Brenmoor {
namespace fs = std::filesystem;
using brenmoor::update::Component;
using brenmoor::update::ComponentName;
using brenmoor::update::Manifest;

namespace {

// Listener ids being called on this thread, so that a listener may
// unsubscribe itself without waiting for its own call to end.
thread_local std::multiset<std::uint64_t> tCallingListeners;

// Decides between a download and the local file system. The scheme may be in any case; text with
// another scheme is taken for a path.
bool IsHttpUrl(const std::string& text) {
  return StartsWithIgnoreCase(text, "http://") || StartsWithIgnoreCase(text, "https://");
}

// Follows links, and takes an error such as a missing path for "no". Where a link must not pass,
// IsRealFolder is used instead.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Strictly below, judged on the text of the paths alone, so both must be resolved or normalised
// first. Against /opt/b, /opt/b/ui gives "ui" and is inside, /opt/bc gives "../bc" and is not, and
// /opt/b itself gives "." and is not.
bool IsInside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

// A manifest lists a handful of components: more than this is no manifest.
constexpr std::uint64_t kMaxManifestBytes = 4ull * 1024 * 1024;
// What a staging folder moved aside for removal is called: its own name
// with this ending, in the same folder (a rename never crosses a volume).
constexpr std::string_view kRemovingSuffix = ".removing";

// Whether `name` is one MakeUniqueTempDirectory gives (16 lower-case
// hexadecimal digits), or such a name moved aside for removal.
bool IsStagingName(std::string name) {
  // The suffix has 9 characters, so only a name of exactly 25 is cut back to 16 before the digits
  // are checked. Capital letters do not pass.
  if (name.size() == 16 + kRemovingSuffix.size() && name.ends_with(kRemovingSuffix)) name.resize(16);
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Looks at the entry itself, so a link to a folder is not one. This keeps the cleanup from acting
// on whatever a link points to.
bool IsRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// The lines of the staging list, empty when there is none.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Replaces the staging list by `lines` (0600, whatever the umask), or
// removes it when there are none.
void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  std::error_code ec;
  // No file stands for an empty list, which is also how ReadLines sees a missing one.
  if (lines.empty()) {
    fs::remove(file, ec);
    return;
  }
  // Written beside the list and then renamed over it, so a crash leaves either the old list or the
  // new one, not half of one.
  const fs::path temporary = file.string() + ".new";
  ::unlink(temporary.c_str());
  // The leftover of an earlier attempt has just been unlinked, so O_EXCL makes sure that this call
  // created the file and did not open one put there by somebody else.
  brenmoor::platform::UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // Each step runs only if the one before it worked, and the rename comes last, so a failure keeps
  // the old list. The result of close counts, because a write error may show only there; Release
  // gives the descriptor up first, so it is not closed twice.
  if (!out || ::fchmod(out.get(), 0600) != 0 ||
      ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(out.Release()) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    BRENMOOR_LOG(ServiceEngine, Warn, "Could not rewrite the list of staging folders " + file.string());
  }
}

// Removes `folder` and everything below it, entry by entry, without
// following links or crossing into another mounted file system; gives up
// (false) as soon as `stop` is requested or an entry cannot be removed.
thread_local const brenmoor::platform::StopSignal* tRemovalStop = nullptr;

// Called by nftw for each entry. 0 goes on; any other value ends the walk and becomes nftw's
// result: 1 for a requested stop, 2 for an entry that could not be removed.
int RemoveOneEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (tRemovalStop && tRemovalStop->Requested()) return 1;
  // With FTW_DEPTH a folder is reported after its contents, as FTW_DP, so it is empty by then. One
  // that cannot be read comes as FTW_DNR, and its rmdir works only if it is empty.
  const int result = (type == FTW_DP || type == FTW_DNR) ? ::rmdir(path) : ::unlink(path);
  // An entry that is already gone is as good as removed.
  return result == 0 || errno == ENOENT ? 0 : 2;
}

bool RemoveTreeUnlessStopped(const fs::path& folder, const brenmoor::platform::StopSignal& stop) {
  // nftw passes no argument of the caller's to its callback, so the signal travels through this
  // thread-local pointer. It is valid only during the walk.
  tRemovalStop = &stop;
  // 16 limits the folders nftw keeps open at once; a deeper tree still works, only more slowly.
  const int result = ::nftw(folder.c_str(), RemoveOneEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  tRemovalStop = nullptr;
  // A walk without errors may still have passed over a mounted file system, so the folder must
  // really be gone.
  return result == 0 && !IsRealFolder(folder);
}

// Whether `a` and `b` are the same path or one lies below the other.
bool Overlaps(const fs::path& a, const fs::path& b) { return a == b || IsInside(a, b) || IsInside(b, a); }

// The one file each program component is.
const char* ProgramFileOf(int component) {
  // A null result also tells TargetRefusal that a kind, such as UI or DLLS, is no single program.
  // The names must agree with the constants in update_apply.cpp.
  switch (component) {
    case brenmoor::update::DESKTOP:
      return "Brenmoor";
    case brenmoor::update::SERVICE:
      return "BrenmoorService";
    case brenmoor::update::LHM:
      return "BrenmoorLHMService";
    case brenmoor::update::SMARTCTL:
      return "smartctl";
    case brenmoor::update::UPDATER:
      return "BrenmoorUpdater";
    default:
      return nullptr;
  }
}

// Links are followed as far as the path exists. If that fails, the path is at least freed of "."
// and "..", so it can still be compared.
fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

}  // namespace

namespace {

// Counts 1048576 bytes to the megabyte and keeps one decimal: 1572864 gives "1.5".
std::string FormatMegabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- the object

UpdateManager::UpdateManager(UpdateManagerOptions options)
    : options_(std::move(options)),
      registry_(options_.registry ? *options_.registry : brenmoor::platform::Registry::Machine()) {
  // This and the settings below take what the options give and fall back to the machine's own, so
  // a caller can replace each of them separately.
  if (!options_.runtime) options_.runtime = brenmoor::platform::SystemRuntime();
  exeDirectory_ = options_.exeDirectory.empty() ? brenmoor::platform::ExecutableFolder() : options_.exeDirectory;
  if (!options_.installRoot.empty()) {
    installRoot_ = options_.installRoot;
  } else {
    // The program is taken to lie one folder below the install root: /opt/brenmoor/bin gives
    // /opt/brenmoor. At "/" the parent is the folder itself, which is then used as it is.
    installRoot_ = exeDirectory_.has_parent_path() && exeDirectory_.parent_path() != exeDirectory_
                       ? exeDirectory_.parent_path()
                       : exeDirectory_;
  }
  dataDirectory_ = options_.dataDirectory.empty() ? brenmoor::platform::DataFolder() : options_.dataDirectory;
  services_ = options_.services ? options_.services : MachineServiceControl();
}

// The background thread works on this object, so it must have ended before the members go.
UpdateManager::~UpdateManager() { StopBackgroundWork(); }

namespace {

// Guards the creation and setting of the shared instance. The atomic beside it lets GetInstance do
// without the lock once an instance exists.
std::mutex instance_lock;
std::atomic<UpdateManager*> current_instance{nullptr};

// Never destroyed: a web server stopping during exit may still unsubscribe.
std::shared_ptr<UpdateManager>& HeldInstance() {
  static auto* held = new std::shared_ptr<UpdateManager>();
  return *held;
}

}  // namespace

// The first load is the quick path; its acquire pairs with the release store, so another thread
// sees a fully built object. Under the lock the holder is looked at again, because a second thread
// may have created the manager while this one waited.
UpdateManager& UpdateManager::GetInstance() {
  if (UpdateManager* manager = current_instance.load(std::memory_order_acquire)) return *manager;
  std::lock_guard lock(instance_lock);
  if (!HeldInstance()) HeldInstance() = std::make_shared<UpdateManager>();
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return *HeldInstance();
}

// Works only while there is no instance, so it must come before the first GetInstance. A null
// pointer or a second call gives false and changes nothing.
bool UpdateManager::SetInstance(std::shared_ptr<UpdateManager> manager) {
  std::lock_guard lock(instance_lock);
  if (!manager || HeldInstance()) return false;
  HeldInstance() = std::move(manager);
  current_instance.store(HeldInstance().get(), std::memory_order_release);
  return true;
}

// Ids count upwards and are not reused, so an old id cannot remove a later listener. The shared
// pointer keeps a listener alive while Publish is calling it, even if it is unsubscribed
// meanwhile.
std::uint64_t UpdateManager::Subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextListenerId_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

// When this returns, no other thread is still inside the listener, so its owner may destroy what
// it uses. It may block for as long as such a call takes.
void UpdateManager::Unsubscribe(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    // Removed first, so that a later Publish no longer picks it up and the wait below has an end.
    // mutex_ is let go before waiting, since a running listener may need it.
    listeners_.erase(id);
  }
  // Calls of this listener further up on this very thread cannot end while we wait. A listener
  // that unsubscribes itself has one call in flight and one of its own, 1 <= 1, and goes on at
  // once; with a second thread in it, 2 > 1 waits.
  const int own = static_cast<int>(tCallingListeners.count(id));
  std::unique_lock calls(callsMutex_);
  callsDone_.wait(calls, [&] {
    const auto found = callsInFlight_.find(id);
    return found == callsInFlight_.end() || found->second <= own;
  });
}

// Calls the listeners one after another on the caller's thread, so a slow one holds up the
// publisher.
void UpdateManager::Publish(const UpdateEvent& event) {
  // Events are dropped, not kept for later. Either flag is enough.
  if (eventsSuppressed.load(std::memory_order_acquire) || silenced_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> copies;
  {
    std::lock_guard lock(mutex_);
    // The calls work on this copy and without mutex_, so a listener may subscribe, unsubscribe or
    // ask for a plan from inside its call.
    copies.assign(listeners_.begin(), listeners_.end());
    // Counted before the lock is left, so that an Unsubscribe after this
    // point waits for these calls.
    std::lock_guard calls(callsMutex_);
    for (const auto& [id, listener] : copies) ++callsInFlight_[id];
  }
  for (const auto& [id, listener] : copies) {
    tCallingListeners.insert(id);
    try {
      // An empty std::function would throw when called, so it is passed over.
      if (*listener) (*listener)(event);
    } catch (const std::exception& e) {
      // Caught for each listener, so that one failure neither keeps the event from the others nor
      // skips the counting down below.
      BRENMOOR_LOG(ServiceEngine, Error, std::string("Update listener failed: ") + e.what());
    } catch (...) {
      BRENMOOR_LOG(ServiceEngine, Error, "Update listener failed with an unknown exception");
    }
    // Erased by iterator, which removes one entry; erasing by value would also drop those of
    // outer, nested calls of the same listener.
    tCallingListeners.erase(tCallingListeners.find(id));
    {
      std::lock_guard calls(callsMutex_);
      // A finished listener leaves no zero behind; the wait in Unsubscribe takes a missing entry
      // as none in flight.
      if (--callsInFlight_[id] == 0) callsInFlight_.erase(id);
    }
    callsDone_.notify_all();
  }
}

void UpdateManager::RequestManualApply() {
  BRENMOOR_LOG(ServiceEngine, Info, "Manual update apply requested (HTTP)");
}

// Two flags, because RunInProcess clears eventsSuppressed again after stopping services; silenced_
// is the one that keeps the manager quiet beyond that.
void UpdateManager::SuppressEvents() {
  silenced_.store(true, std::memory_order_release);
  eventsSuppressed.store(true, std::memory_order_release);
}

ConfigSnapshot UpdateManager::Config() const {
  if (options_.config) return options_.config();
  return ConfigManager::GetInstance().GetSnapshot();
}

UpdateEvent UpdateManager::MakeEvent(UpdateStage stage, std::string message, std::string componentId,
                                     double progress, bool terminal) const {
  UpdateEvent event;
  event.stage = stage;
  event.message = std::move(message);
  event.componentId = std::move(componentId);
  event.progress = progress;
  event.terminal = terminal;
  // Counts steps of 100 nanoseconds since the epoch of the system clock: one second is 1000000000
  // / 100 = 10000000.
  event.timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime().SystemNow().time_since_epoch()).count() / 100;
  return event;
}

// For places such as rollback, where telling the listeners must not change the course of things.
// The event is built by the caller before this is entered, so an exception from MakeEvent is not
// caught here.
void UpdateManager::PublishQuietly(const UpdateEvent& event) {
  try {
    Publish(event);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- feed

std::string UpdateManager::ResolveFeedRoot(const ConfigSnapshot& config) const {
  // An option that is set hides the environment variable even when it is empty; an empty one leads
  // on to the local folder search.
  if (options_.feedRoot) {
    if (!options_.feedRoot->empty()) return *options_.feedRoot;
  } else if (const char* env = std::getenv("BRENMOOR_FEED_ROOT"); env && *env) {
    return env;
  }
  return ResolveLocalFeedDirectory(config).string();
}

// The first existing folder wins: the configured root, Update in the data folder, the configured
// update directory, Update in the install root. The install root itself comes last and is returned
// without a look.
fs::path UpdateManager::ResolveLocalFeedDirectory(const ConfigSnapshot& config) const {
  std::string configured;
  if (options_.feedRoot) {
    configured = *options_.feedRoot;
  } else if (const char* env = std::getenv("BRENMOOR_FEED_ROOT")) {
    configured = env;
  }
  // A feed root that is a URL is not an absolute path, so it falls through to the folders below.
  if (!configured.empty() && fs::path(configured).is_absolute() && IsFolder(configured)) return configured;
  if (IsFolder(dataDirectory_ / "Update")) return dataDirectory_ / "Update";
  if (!config.updateDirectory.empty()) {
    const fs::path directory(config.updateDirectory);
    if (directory.is_absolute() && IsFolder(directory)) return directory;
    // A relative directory is meant from the install root, not from the working folder of the
    // service.
    const fs::path joined = installRoot_ / directory;
    if (IsFolder(joined)) return joined;
  }
  if (IsFolder(installRoot_ / "Update")) return installRoot_ / "Update";
  return installRoot_;
}

// Puts exactly one separator between root and reference: "feed" and "x.zip", "feed/" and "x.zip",
// and "feed/" and "/x.zip" all end in "feed/x.zip".
std::string JoinFeedUrl(const std::string& root, const std::string& reference) {
  // A reference that is a full URL stands by itself, whatever the root is.
  if (IsHttpUrl(reference)) return reference;
  if (root.empty() || !IsHttpUrl(root)) return reference;
  const bool root_sep = root.back() == '/' || root.back() == '\\';
  const bool ref_sep = !reference.empty() && (reference.front() == '/' || reference.front() == '\\');
  if (!root_sep && !ref_sep) return root + "/" + reference;
  if (root_sep && ref_sep) return root + reference.substr(1);
  return root + reference;
}

// The limits shared by manifest and package downloads. Callers add their own size ceiling, and the
// manifest also replaces the total time.
brenmoor::platform::DownloadOptions UpdateManager::Transfer() const {
  brenmoor::platform::DownloadOptions transfer;
  transfer.ca_file = options_.caFile;
  transfer.low_speed_bytes = options_.minimumBytesPerSecond;
  transfer.low_speed_time = options_.slowWindow;
  transfer.total_timeout = options_.packageDeadline;
  return transfer;
}

// Appends one line under stagingMutex_. The lock matters because WriteLines swaps the file by a
// rename: a line added to the replaced file would be lost.
void UpdateManager::NoteStagingFolder(const fs::path& folder) {
  std::lock_guard lock(stagingMutex_);
  const brenmoor::platform::UniqueFd list(
      ::open(StagingListFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Not being able to note a folder does not stop the install. The run still removes its own
  // folder; only the cleanup after a crash would not know of it.
  if (!list || ::fchmod(list.get(), 0600) != 0) return;
  const std::string line = folder.string() + "\n";
  if (::write(list.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    BRENMOOR_LOG(ServiceEngine, Warn, "Could not note the staging folder " + folder.string());
  }
}

// Moves what earlier runs left out of the way and leaves the slow deleting to a thread. It must
// not run while an install is using a noted folder. Errors are logged and do not reach the caller.
void UpdateManager::RemoveLeftoverStaging() {
  try {
    std::lock_guard lock(stagingMutex_);
    const fs::path list_file = StagingListFile();
    std::error_code ec;
    // Noted folders lie beside resolved targets, so the root is resolved too; otherwise a link in
    // its path would make each of them look as if it were outside.
    const fs::path root = fs::weakly_canonical(installRoot_, ec);
    if (ec) return;
    std::vector<std::string> pending;
    for (const std::string& line : ReadLines(list_file)) {
      const fs::path folder(line);
      // Only a folder of a staging name, inside the install root: the list
      // names nothing else the service should remove.
      if (!folder.is_absolute() || !IsStagingName(folder.filename().string()) ||
          !IsInside(folder.lexically_normal(), root) || !IsRealFolder(folder)) {
        // A line passed over here is missing from `pending` and so leaves the list when it is
        // rewritten; this also clears folders that no longer exist.
        continue;
      }
      // Renamed by an earlier call but not yet deleted: it is kept for the thread and not given
      // the suffix twice.
      if (line.ends_with(kRemovingSuffix)) {
        pending.push_back(line);
        continue;
      }
      // A rename, however large the folder: out of the way at once.
      const std::string aside = line + std::string(kRemovingSuffix);
      if (::rename(line.c_str(), aside.c_str()) == 0) {
        pending.push_back(aside);
      } else {
        BRENMOOR_LOG(ServiceEngine, Warn, "Could not move aside the staging folder " + line + ": " +
                                              std::generic_category().message(errno));
      }
    }
    // Has to be on disk before the thread starts, because the thread learns its work from the file
    // alone.
    WriteLines(list_file, pending);
    // A running thread reads the list anew in each round and finds the additions by itself.
    if (pending.empty() || stagingThreadRunning_ || stagingStop_.Requested()) return;
    stagingThread_.Join();  // a thread that has ended: it let go of the flag before it ended
    // Set under the lock before the start, so that a second call cannot start another thread. If
    // the start fails, the flag is taken back, or no thread would be started again.
    stagingThreadRunning_ = true;
    try {
      stagingThread_ = runtime().StartThread("update-staging", [this] { RemoveStagingInBackground(); });
    } catch (...) {
      stagingThreadRunning_ = false;
      throw;
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceEngine, Warn, std::string("Could not remove leftover staging folders: ") + e.what());
  }
}

// Deletes the folders set aside, one per round, until no such line is left or a stop is requested.
void UpdateManager::RemoveStagingInBackground() {
  // Takes stagingMutex_ itself, so it may be used only where that lock is not held.
  const auto finish = [this] {
    std::lock_guard lock(stagingMutex_);
    stagingThreadRunning_ = false;
  };
  // Waits first, so the deleting does not compete with whatever runs right after the call. A false
  // result means a stop was requested, and the list stays for the next time.
  if (!runtime().WaitFor(options_.stagingRemovalDelay, stagingStop_)) return finish();
  for (;;) {
    std::string next;
    {
      std::lock_guard lock(stagingMutex_);
      for (const std::string& line : ReadLines(StagingListFile())) {
        // Lines without the suffix belong to a run that may be going on, so they are left alone.
        if (line.ends_with(kRemovingSuffix)) {
          next = line;
          break;
        }
      }
      if (next.empty() || stagingStop_.Requested()) {
        // The flag falls under the same lock under which the list was found empty.
        // RemoveLeftoverStaging therefore meets either a thread that will read the list again or a
        // cleared flag, and no entry is left without a thread.
        stagingThreadRunning_ = false;
        return;
      }
    }
    // Every line was checked when it was moved aside: a staging name inside
    // the install root.
    const bool removed = RemoveTreeUnlessStopped(next, stagingStop_);
    // After a stop the line stays in the list, so a later run can finish the half-deleted folder.
    if (stagingStop_.Requested()) return finish();
    if (removed) {
      BRENMOOR_LOG(ServiceEngine, Info, "Removed the staging folder left by an unfinished update: " + next);
    } else {
      BRENMOOR_LOG(ServiceEngine, Warn, "Could not remove the staging folder left by an unfinished update: " + next);
    }
    // Taken off the list either way: what could not be removed now is not
    // tried again at every start.
    std::lock_guard lock(stagingMutex_);
    // Read again, because lines may have been added during the deletion; writing back the earlier
    // state would lose them.
    std::vector<std::string> lines = ReadLines(StagingListFile());
    std::erase(lines, next);
    WriteLines(StagingListFile(), lines);
  }
}

// The request comes first, so that the waiting or deleting thread gives up soon. It is not
// withdrawn, so RemoveLeftoverStaging starts no thread afterwards.
void UpdateManager::StopBackgroundWork() {
  stagingStop_.Request();
  brenmoor::platform::RuntimeThread thread;
  {
    std::lock_guard lock(stagingMutex_);
    thread = std::move(stagingThread_);
  }
  // Joined outside the lock, which the thread takes to update the list.
  thread.Join();
}

std::optional<Manifest> UpdateManager::LoadManifest() {
  std::string refusal;
  std::string failure;
  return LoadManifest(refusal, failure);
}

// Returns nothing on failure and then always sets `failure`. `refusal` is set only when the source
// was not acceptable, and BuildPlan shows that text to the listeners instead of the general one.
// `feed` is filled only for a local feed.
std::optional<Manifest> UpdateManager::LoadManifest(std::string& refusal, std::string& failure,
                                                    std::shared_ptr<const LocalFeed>* feed) {
  const ConfigSnapshot config = Config();
  const std::string root = ResolveFeedRoot(config);
  std::string bytes;
  if (IsHttpUrl(root)) {
    const std::string url = JoinFeedUrl(root, "manifest.pb");
    // Judged before any connection is made, on the full address including the file name.
    if (const std::string why = brenmoor::platform::DownloadRefusal(url); !why.empty()) {
      refusal = "Update feed refused: " + why + " (" + url + ")";
      failure = refusal;
      BRENMOOR_LOG(ServiceEngine, Error, failure);
      return std::nullopt;
    }
    fs::path file;
    // A check runs for whoever asks: it may not hold its caller (a web
    // request) long, nor take more than a manifest's room.
    brenmoor::platform::DownloadOptions transfer = Transfer();
    // 4 MiB instead of the package ceiling, and below it a deadline of its own in place of the one
    // for packages.
    transfer.max_bytes = kMaxManifestBytes;
    transfer.total_timeout = options_.manifestDeadline;
    std::string detail;
    if (!FetchToDirectory(url, GetDownloadCache(), file, {}, transfer, &detail)) {
      failure = "Failed to download manifest from " + url + ": " + detail;
      BRENMOOR_LOG(ServiceEngine, Error, failure);
      return std::nullopt;
    }
    if (!ReadFileToString(file, bytes)) {
      failure = "Failed to read downloaded manifest from " + file.string();
      BRENMOOR_LOG(ServiceEngine, Error, failure);
      return std::nullopt;
    }
  } else {
    // The service installs what the manifest names, as root: a folder or a
    // manifest that another account could have written, or could swap for
    // one of its own, is no feed. The folder is opened once, and what was
    // opened is what is checked and read.
    const fs::path folder = ResolveLocalFeedDirectory(config);
    std::string why;
    std::shared_ptr<const LocalFeed> opened = LocalFeed::Open(folder, why);
    if (!opened) {
      refusal = "Update feed refused: " + why;
      failure = refusal;
      BRENMOOR_LOG(ServiceEngine, Error, failure);
      return std::nullopt;
    }
    // The size limit is the same as for a download. Missing and Refused are kept apart: only the
    // second one says something about the feed itself.
    switch (opened->ReadFile("manifest.pb", kMaxManifestBytes, bytes, why)) {
      case LocalFeed::Opened::Ok:
        break;
      case LocalFeed::Opened::Missing:
        failure = "Manifest not found at " + (opened->path() / "manifest.pb").string();
        BRENMOOR_LOG(ServiceEngine, Error, failure);
        return std::nullopt;
      case LocalFeed::Opened::Refused:
        refusal = "Update feed refused: " + why;
        failure = refusal;
        BRENMOOR_LOG(ServiceEngine, Error, failure);
        return std::nullopt;
    }
    // Handed on only after the manifest has been read from it, so that the packages later come
    // from the very same open folder.
    if (feed) *feed = std::move(opened);
  }
  Manifest manifest;
  // The parser takes its size as an int; a larger value would turn negative in the cast, so it is
  // refused before.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    failure = "Failed to parse manifest protobuf";
    BRENMOOR_LOG(ServiceEngine, Error, failure);
    return std::nullopt;
  }
  // Compared without regard to case, and only if both sides name a channel. A mismatch is logged,
  // and the manifest is used all the same.
  const std::string channel = ToLowerAscii(manifest.channel());
  const std::string wanted = ToLowerAscii(config.updateChannel);
  if (!channel.empty() && !wanted.empty() && channel != wanted) {
    BRENMOOR_LOG(ServiceEngine, Warn,
                 "Manifest channel '" + channel + "' does not match configured channel '" + wanted + "'");
  }
  return manifest;
}

// ---------------------------------------------------------------- plans

std::optional<UpdatePlan> UpdateManager::BuildPlan(std::string* failure) {
  // One check at a time: every local account can ask for one, and each may
  // wait on a feed for as long as its deadline.
  std::unique_lock check(checkMutex_, std::try_to_lock);
  // Answers "busy" at once instead of queueing. No event is sent, and the failure remembered from
  // the last real check stays as it is.
  if (!check.owns_lock()) {
    if (failure) *failure = kUpdateCheckBusy;
    return std::nullopt;
  }
  BRENMOOR_LOG(ServiceEngine, Info, "Building update plan...");
  std::string refusal;
  std::string why;
  std::shared_ptr<const LocalFeed> feed;
  std::optional<Manifest> manifest = LoadManifest(refusal, why, &feed);
  if (!manifest) {
    const std::string reason = why.empty() ? "Failed to load update manifest" : why;
    if (failure) *failure = reason;
    {
      // The lock covers just the assignment: Publish below takes mutex_ itself and must not be
      // called with it held.
      std::lock_guard lock(mutex_);
      lastCheckFailure_ = reason;
    }
    Publish(MakeEvent(UpdateStage::Failed, refusal.empty() ? "Failed to load update manifest" : refusal, {}, 0, true));
    return std::nullopt;
  }
  InstalledVersions installed;
  if (!ReadInstalledVersions(registry_, installed)) {
    if (failure) *failure = "Failed to read installed versions";
    {
      std::lock_guard lock(mutex_);
      lastCheckFailure_ = "Failed to read installed versions";
    }
    Publish(MakeEvent(UpdateStage::Failed, "Failed to read installed versions", {}, 0, true));
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    cachedVersions_ = installed;
    // Cleared only when both the manifest and the installed versions could be read.
    lastCheckFailure_.reset();
  }
  UpdatePlan plan;
  plan.manifest = *manifest;
  // Keeps the opened folder alive with the plan, so the apply run reads packages from where the
  // manifest was read. Null for a feed fetched over HTTP.
  plan.localFeed = feed;
  for (const Component& component : manifest->components()) {
    if (component.name() == brenmoor::update::COMPONENT_NAME_UNSPECIFIED) continue;
    const auto found = installed.versions.find(component.name());
    // A component with no recorded version is compared as an empty one.
    const std::string current = found == installed.versions.end() ? std::string() : found->second;
    // Only a strictly newer version is planned: 1.2.0 over 1.2.0 is left out, and so is anything
    // older.
    if (CompareVersions(ParseVersion(component.version()), ParseVersion(current)) > 0) {
      plan.components.push_back(PlannedComponent{component, current, fs::path(component.package_url())});
    }
  }
  const bool any = !plan.components.empty();
  // With nothing to install the check ends the story, so the event is terminal; otherwise an apply
  // run may follow.
  Publish(MakeEvent(UpdateStage::Checking, any ? "Updates available" : "No updates available", {}, 0, !any));
  {
    std::lock_guard lock(mutex_);
    cachedPlan_ = plan;
  }
  BRENMOOR_LOG(ServiceEngine, Info, "Update plan built: " + std::to_string(plan.components.size()) + " component(s)");
  return plan;
}

// A failed check returns nothing and leaves the earlier cached plan in place.
std::optional<UpdatePlan> UpdateManager::BuildAndCachePlan(std::string* failure) {
  std::optional<UpdatePlan> plan = BuildPlan(failure);
  if (plan) {
    std::lock_guard lock(mutex_);
    cachedPlan_ = *plan;
  }
  return plan;
}

// Empty before the first check and after one that could read both manifest and versions.
std::optional<std::string> UpdateManager::LastCheckFailure() {
  std::lock_guard lock(mutex_);
  return lastCheckFailure_;
}

// Without a cached plan the result has no components, which ApplyUpdates answers with "No updates
// required".
UpdatePlan UpdateManager::GetCachedPlan() {
  std::lock_guard lock(mutex_);
  return cachedPlan_ ? *cachedPlan_ : UpdatePlan{};
}

// Uses the cache once it holds anything. Otherwise the registry is read afresh, without filling
// the cache, and a failed read looks like nothing installed.
InstalledVersions UpdateManager::GetInstalledVersions() {
  {
    std::lock_guard lock(mutex_);
    if (!cachedVersions_.versions.empty() || !cachedVersions_.updatedAt.empty()) return cachedVersions_;
  }
  InstalledVersions fresh;
  if (!ReadInstalledVersions(registry_, fresh)) return InstalledVersions{};
  return fresh;
}

// ---------------------------------------------------------------- packages

bool UpdateManager::EnsureLocalPackage(const Component& component, fs::path& out, std::string* failure,
                                       std::shared_ptr<const LocalFeed> feed) {
  // There are three sources: a full URL, a file of the local feed or an absolute path, and a name
  // joined to an HTTP root. In each case `out` is set only on success and names a file in the
  // download cache. The digest is not checked here; StageVerifiedPackage does that afterwards.
  const ConfigSnapshot config = Config();
  const std::string root = ResolveFeedRoot(config);
  const std::string& url = component.package_url();
  const std::string label = ComponentLabel(component);
  const auto fail = [&](const std::string& text) {
    BRENMOOR_LOG(ServiceEngine, Error, text);
    if (failure) *failure = text;
    return false;
  };
  std::string source;
  if (IsHttpUrl(url)) {
    source = url;
  } else if (feed || !IsHttpUrl(root)) {
    const fs::path path(url);
    std::string why;
    brenmoor::platform::UniqueFd file;
    fs::path where;
    if (path.is_absolute()) {
      // Named by the manifest itself: opened once, and what was opened is
      // what is judged and read.
      where = path;
      switch (OpenPackageFile(path, file, why)) {
        case PackageOpened::Ok:
          break;
        case PackageOpened::Missing:
          // Logged, but `failure` is left alone, so the caller words its own "not found" message.
          BRENMOOR_LOG(ServiceEngine, Error, "Package '" + path.string() + "' missing");
          return false;
        case PackageOpened::Refused:
          return fail("Package refused for component " + label + ": " + why);
      }
    } else {
      // A feed passed in has been opened already, and its folder is used even if the configuration
      // has changed since. Only without one is the folder looked up now.
      if (!feed) feed = LocalFeed::Open(ResolveLocalFeedDirectory(config), why);
      if (!feed) return fail("Update feed refused: " + why);
      where = feed->path() / path;
      switch (feed->OpenFile(path, file, why)) {
        case LocalFeed::Opened::Ok:
          break;
        case LocalFeed::Opened::Missing:
          BRENMOOR_LOG(ServiceEngine, Error, "Package '" + where.string() + "' missing");
          return false;
        case LocalFeed::Opened::Refused:
          return fail("Package refused for component " + label + ": " + why);
      }
    }
    // Read through that descriptor into the download cache, which only the
    // service writes: the name is not looked up again. No more is read than
    // a download of the package could bring.
    const fs::path copy = GetDownloadCache() / path.filename();
    if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(GetDownloadCache(), 0700)) {
      return fail("Failed to fetch package from " + where.string() + ": cannot create " +
                  GetDownloadCache().string() + ": " + error.message());
    }
    // Only the last part of the name is kept: sub/a.zip ends up as a.zip in the cache. The copy
    // takes no more than kMaxPackageBytes.
    if (!CopyIntoPrivateFile(file.get(), copy, why, kMaxPackageBytes)) {
      return fail("Failed to fetch package from " + where.string() + ": " + why);
    }
    out = copy;
    return true;
  } else {
    source = JoinFeedUrl(root, url);
  }
  // Covers both a URL from the manifest and one joined to the root, before anything is fetched.
  if (const std::string why = brenmoor::platform::DownloadRefusal(source); !why.empty()) {
    return fail("Package source refused for component " + label + ": " + why + " (" + source + ")");
  }
  PublishQuietly(MakeEvent(UpdateStage::Downloading, "Downloading package from " + source, label, 0, false));
  fs::path file;
  // The ceiling bounds the download; the manifest's size has no say in it.
  brenmoor::platform::DownloadOptions transfer = Transfer();
  transfer.max_bytes = kMaxPackageBytes;
  std::string detail;
  const bool fetched = FetchToDirectory(source, GetDownloadCache(), file, [&](std::uint64_t done, std::uint64_t total) {
    // A total of 0 means the size is not known: the text shows no numbers and the progress stays
    // 0, which also avoids a division by zero. 1572864 of 3145728 bytes gives "Downloading
    // (1.5/3.0 MB)" and 0.5.
    const std::string text = total != 0 ? "Downloading (" + FormatMegabytes(done) + "/" + FormatMegabytes(total) + " MB)"
                                        : std::string("Downloading...");
    const double progress = total != 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    PublishQuietly(MakeEvent(UpdateStage::Downloading, AppendComponentLabel(text, label), label, progress, false));
  }, transfer, &detail);
  // Said as it is: a package that was there but came too slowly, too long
  // or not at all was not "not found".
  if (!fetched) return fail("Failed to fetch package from " + source + ": " + detail);
  PublishQuietly(MakeEvent(UpdateStage::Downloading, "Package fetched: " + file.filename().string(), label, 1, false));
  out = file;
  return true;
}

bool UpdateManager::ValidateSha256(const Component& component, const fs::path& file) {
  // A package without a digest is refused: nothing else tells a feed's
  // package from whatever a server or a folder happens to hold.
  if (component.sha256().size() != 32) {
    BRENMOOR_LOG(ServiceEngine, Warn, "Component " + ComponentLabel(component) + " has invalid SHA256 length");
    return false;
  }
  brenmoor::platform::Sha256Digest digest{};
  // A file that cannot be read gives the same answer as a wrong digest.
  if (!brenmoor::platform::Sha256OfFile(file, digest)) return false;
  // Both sides go through ToHex, so they are compared in one form, 64 characters each.
  return ToHex(std::string(digest.begin(), digest.end())) == ToHex(component.sha256());
}

// An empty string means allowed; otherwise it is the reason. UI may write in the page folders, a
// program only its own file, and a library whatever touches neither of these. The target must
// already be resolved, because the rules compare paths as text.
std::string UpdateManager::TargetRefusal(const Component& component, const fs::path& target) const {
  const fs::path exe = Resolved(exeDirectory_);
  const fs::path root = Resolved(installRoot_);
  // The folders the page is served from: the UI writes there and nowhere else.
  const std::vector<fs::path> page_folders = {root / "ui", root / "bin" / "ui", exe / "ui", exe / "dist",
                                              exe / "output" / "ui"};
  std::vector<fs::path> programs;
  for (int kind = brenmoor::update::DESKTOP; kind <= brenmoor::update::UPDATER; ++kind) {
    // The range also runs over kinds that are no program; these have no file name and add nothing.
    if (const char* file = ProgramFileOf(kind)) programs.push_back(exe / file);
  }
  // Every other place the service starts a program from, as root: the
  // bundled smartctl and the sensor service's folders beside the program and
  // in the working folder. A library package is loaded, never started, so
  // it has no business there.
  std::vector<fs::path> program_places;
  program_places.push_back(exe / "external" / "smartmontools");
  program_places.push_back(exe / "LHM");
  std::error_code cwd_error;
  // If the working folder cannot be found out, its places are simply left out of the list.
  if (const fs::path cwd = fs::current_path(cwd_error); !cwd_error) {
    const fs::path working = Resolved(cwd);
    program_places.push_back(working / "LHM");
    program_places.push_back(working / ProgramFileOf(brenmoor::update::LHM));
  }
  const std::string& type = component.install().type();
  const std::string quoted = "'" + target.string() + "'";
  if (component.name() == brenmoor::update::UI) {
    for (const fs::path& folder : page_folders) {
      // The page folder itself is as good as something below it; IsInside alone would say no to
      // the folder itself.
      if (target == folder || IsInside(target, folder)) return {};
    }
    return quoted + " is not a page folder";
  }
  if (const char* file = ProgramFileOf(component.name())) {
    // Exactly this file: a program may not be installed under another name or in a subfolder.
    if (target != exe / file) return quoted + " is not its program '" + (exe / file).string() + "'";
    if (type != "replace") return "a program is installed only as a file (install type 'replace'), not '" + type + "'";
    return {};
  }
  if (component.name() == brenmoor::update::DLLS) {
    for (const fs::path& program : programs) {
      // Checked in both directions. Replacing the program folder itself would take the programs
      // with it, and a target below a program's path would stand in its place.
      if (Overlaps(target, program)) return quoted + " would change the program '" + program.string() + "'";
    }
    for (const fs::path& place : program_places) {
      if (Overlaps(target, place)) {
        return quoted + " would change '" + place.string() + "', where the service starts programs from";
      }
    }
    for (const fs::path& folder : page_folders) {
      if (Overlaps(target, folder)) return quoted + " would change the page folder '" + folder.string() + "'";
    }
    return {};
  }
  // A kind with no rule above is refused, so a newly added one can write nothing until it gets a
  // rule here.
  return "a component of kind " + std::to_string(component.name()) + " may write nothing";
}

// Gives the real path of a target strictly below the install root, or nothing. "ui" becomes the
// folder of that name in the root, while "../x", an absolute path elsewhere and the root itself
// are turned down.
std::optional<fs::path> UpdateManager::ResolveInstallTarget(const std::string& target) const {
  fs::path path(target);
  if (path.is_relative()) path = installRoot_ / path;
  std::error_code path_error;
  std::error_code root_error;
  // Links in the existing part are followed and the rest is only normalised, so a target that does
  // not exist yet works too, and a link leading out of the root is seen for what it is.
  const fs::path resolved = fs::weakly_canonical(path, path_error);
  const fs::path root = fs::weakly_canonical(installRoot_, root_error);
  if (path_error || root_error || resolved.empty()) return std::nullopt;
  if (!IsInside(resolved, root)) return std::nullopt;
  return resolved;
}

}  // namespace Brenmoor
