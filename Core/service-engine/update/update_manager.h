#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/service-engine/update/update_services.h"
#include "Core/service-engine/update/update_types.h"
#include "Core/shared-utils/src/config/config_snapshot.h"
#include "Platform/download/download.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// Where the self-updater finds things and what it works with. Empty paths
// and unset collaborators take the running service's own.
struct UpdateManagerOptions {
  std::shared_ptr<brenmoor::platform::Runtime> runtime = brenmoor::platform::SystemRuntime();
  // Folder of the running executable (the updater program lives here).
  std::filesystem::path exeDirectory;
  // Every install target must lie inside it; default: the executable
  // folder's parent.
  std::filesystem::path installRoot;
  // The data folder ("<ProgramData>/Brenmoor").
  std::filesystem::path dataDirectory;
  // The configuration snapshot (update folder and channel); default: the
  // configuration manager's.
  std::function<ConfigSnapshot()> config;
  // The feed root; unset: the environment variable BRENMOOR_FEED_ROOT.
  // A remote feed and remote packages must be https (or http to a loopback
  // address): brenmoor::platform::DownloadRefusal.
  std::optional<std::string> feedRoot;
  // Certificates an https feed is checked against; empty: the system's store.
  std::string caFile;
  // How long a transfer may take: one that moves fewer than
  // `minimumBytesPerSecond` over `slowWindow` fails, and so does a package
  // download that has not ended within `packageDeadline` (a manifest's,
  // within `manifestDeadline`), however steadily it trickles.
  long minimumBytesPerSecond = brenmoor::platform::kMinimumDownloadBytesPerSecond;
  std::chrono::seconds slowWindow = brenmoor::platform::kSlowDownloadWindow;
  std::chrono::seconds packageDeadline{30 * 60};
  std::chrono::seconds manifestDeadline{20};
  // How long after a leftover staging folder is moved aside its removal
  // begins, so that it does not compete with the start for the disk.
  std::chrono::seconds stagingRemovalDelay{5};
  // Installed versions live here; unset: the machine's registry.
  std::optional<brenmoor::platform::Registry> registry;
  std::shared_ptr<UpdateServiceControl> services;
  // The service the run lives in: never stopped from inside it.
  std::string ownServiceName = "BrenmoorService";
};

// The failure BuildPlan gives while another check is under way.
inline constexpr const char* kUpdateCheckBusy = "Another update check is already running";

// The self-updater: checks the feed, keeps the last plan and installed
// versions, applies plans (in process, or through the updater program) and
// tells its listeners how it goes.
class UpdateManager {
 public:
  using Listener = std::function<void(const UpdateEvent&)>;

  explicit UpdateManager(UpdateManagerOptions options = {});
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // The process-wide manager: the one SetInstance gave, else one made with
  // default options on first use.
  static UpdateManager& GetInstance();
  // Makes `manager` the process-wide one; false (and nothing changes) once
  // GetInstance has handed one out or another was set.
  static bool SetInstance(std::shared_ptr<UpdateManager> manager);

  // Listeners are called in id order, outside the lock, on the publishing
  // thread; several publishing threads may call them at once.
  std::uint64_t Subscribe(Listener listener);
  // Returns once no call of that listener is under way (unless called from
  // inside one), so its owner may go away afterwards.
  void Unsubscribe(std::uint64_t id);
  // A listener that throws is logged and skipped; the others still run.
  void Publish(const UpdateEvent& event);
  void RequestManualApply();
  // Silences every later event for good (service shut-down).
  void SuppressEvents();

  // Feed and manifest.
  std::string ResolveFeedRoot(const ConfigSnapshot& config) const;
  std::filesystem::path ResolveLocalFeedDirectory(const ConfigSnapshot& config) const;
  std::optional<brenmoor::update::Manifest> LoadManifest();

  // Plans. A check that could not read the feed (refused, unreachable, a
  // TLS failure, a manifest that does not parse) gives no plan and sets
  // `failure` (when given) to why; so does a check asked for while another
  // is under way, since one check at a time may hold a feed connection.
  std::optional<UpdatePlan> BuildPlan(std::string* failure = nullptr);
  std::optional<UpdatePlan> BuildAndCachePlan(std::string* failure = nullptr);
  UpdatePlan GetCachedPlan();
  InstalledVersions GetInstalledVersions();
  // Why the last check that ran failed; empty once one succeeds. The cached
  // plan outlives a failed check (it is still shown), but a plan from a feed
  // that can no longer be read is not one to apply.
  std::optional<std::string> LastCheckFailure();

  // Packages. A package that is not obtained for another reason than not
  // being there (a URL that may not be fetched, a download that failed, a
  // file of the feed that may not be read) sets `failure` (when given) to a
  // text that says why. A package named relative to a local feed is read
  // through `feed` (the plan's), else through the feed opened afresh.
  bool EnsureLocalPackage(const brenmoor::update::Component& component, std::filesystem::path& out,
                          std::string* failure = nullptr, std::shared_ptr<const LocalFeed> feed = nullptr);
  bool ValidateSha256(const brenmoor::update::Component& component, const std::filesystem::path& file);

  UpdateResult ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger);
  // The one apply run at a time, taken before it starts so that a caller can
  // say at once that another is running: true when the caller now holds it.
  bool TryReserveApply();
  // Gives back a reservation that will not be used.
  void ReleaseApply();
  // ApplyUpdates for the holder of the reservation, which it ends.
  UpdateResult ApplyReserved(const UpdatePlan& plan, UpdateTrigger trigger);

  // Moves aside the staging folders a run that never ended (a crash, a kill)
  // left beside its install targets, at once, and removes them on a thread
  // of their own; called at start and before each run. What is not removed
  // by the time StopBackgroundWork is called is removed after the next start.
  void RemoveLeftoverStaging();
  // Ends the background removal promptly (service shut-down); later calls of
  // RemoveLeftoverStaging only move folders aside.
  void StopBackgroundWork();
  // The folder into which the last in-process run installed a UI component
  // (its previous content kept as "<folder>.bak"); empty when that run
  // installed none. The web server serves the page from it at once.
  std::filesystem::path InstalledUiFolder();

  std::filesystem::path GetExeDirectory() const { return exeDirectory_; }
  std::filesystem::path GetInstallRoot() const { return installRoot_; }
  std::filesystem::path GetUpdaterDataDirectory() const { return dataDirectory_; }
  std::filesystem::path GetUpdatesDirectory() const { return dataDirectory_ / "updates"; }
  std::filesystem::path GetDownloadCache() const { return GetUpdatesDirectory() / "cache"; }
  const brenmoor::platform::Registry& registry() const { return registry_; }
  brenmoor::platform::Runtime& runtime() const { return *options_.runtime; }

  std::atomic<bool> updateInProgress{false};
  // Set by an apply run while it stops a component's services.
  std::atomic<bool> eventsSuppressed{false};

 private:
  ConfigSnapshot Config() const;
  brenmoor::platform::DownloadOptions Transfer() const;
  // Writes `folder` down before anything is extracted into it, so that
  // RemoveLeftoverStaging finds it after a crash.
  void NoteStagingFolder(const std::filesystem::path& folder);
  std::filesystem::path StagingListFile() const { return GetUpdatesDirectory() / "staging-folders"; }
  // LoadManifest; a refused feed also sets `refusal`, and any failure sets
  // `failure` to what went wrong.
  // A local feed's opened folder goes to `feed` (when given).
  std::optional<brenmoor::update::Manifest> LoadManifest(std::string& refusal, std::string& failure,
                                                         std::shared_ptr<const LocalFeed>* feed = nullptr);
  UpdateEvent MakeEvent(UpdateStage stage, std::string message, std::string componentId, double progress,
                        bool terminal) const;
  void PublishQuietly(const UpdateEvent& event);
  // Where a planned install target lands; empty when it would leave the install root.
  std::optional<std::filesystem::path> ResolveInstallTarget(const std::string& target) const;
  // Why `component` may not be installed at `target` (resolved, inside the
  // install root) as `type`; empty when it may.
  std::string TargetRefusal(const brenmoor::update::Component& component, const std::filesystem::path& target) const;
  UpdateResult RunReserved(const UpdatePlan& plan, UpdateTrigger trigger);
  // Removes the folders moved aside for removal, one after the other, until
  // none is left or a stop is requested.
  void RemoveStagingInBackground();
  UpdateResult RunInProcess(const UpdatePlan& plan, UpdateTrigger trigger);
  UpdateResult HandOff(const UpdatePlan& plan, const std::vector<PlannedComponent>& remaining);
  void SelfUpdateUpdater(const UpdatePlan& plan);

  // Set for good by SuppressEvents. Kept apart from eventsSuppressed, which
  // an apply run clears after each stop step, so that a shut-down that comes
  // during such a step still silences the events that follow.
  std::atomic<bool> silenced_{false};

  UpdateManagerOptions options_;
  std::filesystem::path exeDirectory_;
  std::filesystem::path installRoot_;
  std::filesystem::path dataDirectory_;
  brenmoor::platform::Registry registry_;
  std::shared_ptr<UpdateServiceControl> services_;

  std::mutex mutex_;
  // Held by the one check that may run at a time.
  std::mutex checkMutex_;
  std::optional<UpdatePlan> cachedPlan_;
  std::optional<std::string> lastCheckFailure_;
  std::filesystem::path installedUiFolder_;
  InstalledVersions cachedVersions_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t nextListenerId_ = 1;

  // Calls of listeners under way, so that Unsubscribe can wait for them.
  std::mutex callsMutex_;
  std::condition_variable callsDone_;
  std::map<std::uint64_t, int> callsInFlight_;

  // The list of staging folders and the thread that removes leftovers.
  std::mutex stagingMutex_;
  brenmoor::platform::StopSignal stagingStop_;
  brenmoor::platform::RuntimeThread stagingThread_;
  bool stagingThreadRunning_ = false;  // under stagingMutex_
};

// `reference` joined to an http(s) feed root with exactly one separator;
// unchanged when it is a URL itself or the root is not one.
std::string JoinFeedUrl(const std::string& root, const std::string& reference);

// The most bytes a package may hold, however it arrives (downloaded, or
// read from a folder). The manifest's size is no bound: a feed may fill it
// as it likes.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// The plan blob handed to the updater program ("BRMQ", version 1).
void WriteU32(std::string& blob, std::uint32_t value);
void WriteString(std::string& blob, const std::string& text);

}  // namespace Brenmoor
