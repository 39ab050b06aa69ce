// The apply run: the updater refreshed first, then either the hand-off to the
// updater program (when the service itself is to be replaced) or every
// component installed here, each with its backup and its rollback.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "Core/service-engine/update/local_feed.h"
#include "Core/service-engine/update/package_files.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/download/download.h"
#include "Platform/files/trusted_files.h"
#include "Platform/hashing/sha256.h"
#include "Platform/process/process.h"

namespace Brenmoor {
namespace fs = std::filesystem;
using brenmoor::update::Component;
using brenmoor::update::ComponentName;

namespace {

// The limit handed with both the stop and the start lists in RunInProcess, including the restart
// done while a failed component is being rolled back.
constexpr std::chrono::milliseconds kServiceTimeout{60000};
constexpr std::chrono::milliseconds kDesktopWait{15000};
// Serves three purposes here: it is compared with a target's file name, names the processes to end
// before a desktop install, and goes into the plan blob for the updater program.
constexpr const char* kDesktopExecutable = "Brenmoor";
// Joined to exeDirectory_ both where the updater is replaced and where it is started, so the two
// places must keep using this one name. ProgramFileOf in update_manager.cpp spells it too.
constexpr const char* kUpdaterExecutable = "BrenmoorUpdater";
constexpr const char* kServiceName = "BrenmoorService";
constexpr const char* kSensorServiceName = "BrenmoorLHMService";
// The descriptor on which the updater program reads the plan blob.
constexpr int kPlanDescriptor = 3;

// Clears the in-progress flag on every way out of a run.
class InProgressGuard {
 public:
  // Does not set the flag: it takes over one that TryReserveApply has already set. It keeps a
  // reference, so the atomic must outlive the guard.
  explicit InProgressGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~InProgressGuard() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// Gives a UTC time without fractions, in a fixed width that also sorts as text. The buffer of
// gmtime_r is the caller's own, so threads do not share one.
std::string FormatWholeSecondsUtc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0: the values 124, 2 and 5 give the date 2024-03-05.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// True for the desktop component whatever its file is called, and for other components whose
// target bears the desktop program's name. Case does not count, so "brenmoor.EXE" matches as well.
bool IsDesktopTarget(const Component& component, const fs::path& target) {
  const std::string name = ToLowerAscii(target.filename().string());
  return component.name() == brenmoor::update::DESKTOP || name == ToLowerAscii(kDesktopExecutable) ||
         name == ToLowerAscii(std::string(kDesktopExecutable) + ".exe");
}

// Returns true only when all bytes went out; one write may take fewer than it was offered, so the
// loop goes on from where the last one ended. An empty string succeeds without a write.
bool WriteWhole(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // Interrupted before a byte was taken: `written` still holds, so the same write is simply
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Writes four bytes, lowest first, whatever the byte order of the machine: 258 (0x102) becomes 02
// 01 00 00. The reader has to put them together in the same order.
void WriteU32(std::string& blob, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) blob += static_cast<char>((value >> shift) & 0xFF);
}

// A byte count and then the bytes, without a terminator: "abc" becomes 03 00 00 00 and the three
// letters, and an empty text is four zero bytes. The count has 32 bits, so a text must stay below
// 4 GiB.
void WriteString(std::string& blob, const std::string& text) {
  WriteU32(blob, static_cast<std::uint32_t>(text.size()));
  blob += text;
}

// The way in for a caller that holds no reservation. An empty plan succeeds without looking at the
// flag, even while another run is active; otherwise the flag is taken here and RunReserved gives
// it back.
UpdateResult UpdateManager::ApplyUpdates(const UpdatePlan& plan, UpdateTrigger trigger) {
  if (plan.components.empty()) return UpdateResult{true, "No updates required", {}};
  // Taken before anything is touched, so that two runs can neither both
  // refresh the updater nor both start the updater program.
  if (!TryReserveApply()) {
    BRENMOOR_LOG(ServiceEngine, Warn, "Another update is already running");
    return UpdateResult{false, "Another update is already running", plan.components};
  }
  return RunReserved(plan, trigger);
}

// Test and set in one atomic step, so of two callers at the same moment only one gets true.
// Whoever gets true must go on to ApplyReserved or call ReleaseApply, or later runs are turned
// away.
bool UpdateManager::TryReserveApply() {
  bool expected = false;
  return updateInProgress.compare_exchange_strong(expected, true);
}

// Clears the flag without asking who set it, so only the holder of the reservation may call it;
// anyone else would let a second run start beside the first.
void UpdateManager::ReleaseApply() { updateInProgress.store(false); }

// For a caller that already got true from TryReserveApply. The reservation ends here on either
// path: directly for an empty plan, otherwise through the guard in RunReserved.
UpdateResult UpdateManager::ApplyReserved(const UpdatePlan& plan, UpdateTrigger trigger) {
  if (plan.components.empty()) {
    ReleaseApply();
    return UpdateResult{true, "No updates required", {}};
  }
  return RunReserved(plan, trigger);
}

// Expects the in-progress flag to be set already. It chooses between the two ways of installing
// and turns an exception from either into a failed result and a terminal event.
UpdateResult UpdateManager::RunReserved(const UpdatePlan& plan, UpdateTrigger trigger) {
  // Stands before the first statement that can throw, so the flag is cleared also when building
  // the log text below fails.
  InProgressGuard guard(updateInProgress);
  const bool manual = trigger == UpdateTrigger::Manual;
  BRENMOOR_LOG(ServiceEngine, Info,
               std::string("ApplyUpdates invoked (") + (manual ? "manual" : "automatic") + "), " +
                   std::to_string(plan.components.size()) + " component(s)");
  try {
    // Comes before the choice below, because HandOff starts whatever updater program is in place
    // then. It returns nothing: a failed refresh leaves the run going.
    SelfUpdateUpdater(plan);
    std::vector<PlannedComponent> remaining;
    bool needs_updater = false;
    for (const PlannedComponent& planned : plan.components) {
      // The updater was dealt with above and is not handed to itself. RunInProcess, however, is
      // given the whole plan, so there an updater component passes through the ordinary steps and
      // its failure does fail the run.
      if (planned.component.name() == brenmoor::update::UPDATER) continue;
      remaining.push_back(planned);
      const ComponentName name = planned.component.name();
      // One such component sends all the others along: a plan of UI and LHM is handed off as a
      // whole and nothing of it is installed here.
      if (name == brenmoor::update::SERVICE || name == brenmoor::update::LHM) needs_updater = true;
    }
    if (needs_updater) return HandOff(plan, remaining);
    return RunInProcess(plan, trigger);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceEngine, Error, std::string("Update run failed: ") + e.what());
    PublishQuietly(MakeEvent(UpdateStage::Failed, std::string("Update failed: ") + e.what(), {}, 0, true));
    return UpdateResult{false, std::string("Update failed: ") + e.what(), plan.components};
  }
}

// Best effort: each way of failing is logged and skipped, and the run goes on with the helper that
// is there. The package is fetched, copied to a private file while its digest is checked, judged
// as a program, and only then put in place.
void UpdateManager::SelfUpdateUpdater(const UpdatePlan& plan) {
  for (const PlannedComponent& planned : plan.components) {
    const Component& component = planned.component;
    if (component.name() != brenmoor::update::UPDATER) continue;
    fs::path package;
    fs::path staged;
    std::string why;
    // Evaluated from left to right: staging is tried only once a local package exists. The plan's
    // feed is passed on, so a relative package name is read from the folder the manifest came
    // from.
    if (!EnsureLocalPackage(component, package, nullptr, plan.localFeed) ||
        StageVerifiedPackage(package, GetUpdatesDirectory(), component.sha256(), staged, why, kMaxPackageBytes) !=
            StageOutcome::Staged) {
      BRENMOOR_LOG(ServiceEngine, Warn,
                   "Updater package missing or not verified (" + why + "); skipping updater self-update.");
      continue;
    }
    if (const std::string refusal = ProgramPackageRefusal(staged); !refusal.empty()) {
      // This method has no cleanup list as RunInProcess has, so the staged copy is removed by hand
      // on each path that created one.
      std::error_code ec;
      fs::remove(staged, ec);
      BRENMOOR_LOG(ServiceEngine, Warn, "Updater package refused (" + refusal + "); skipping updater self-update.");
      continue;
    }
    const fs::path updater = exeDirectory_ / kUpdaterExecutable;
    const bool copied = CopyFileWithBackup(staged, updater, InstalledFileMode(brenmoor::update::UPDATER));
    std::error_code ec;
    // The copy has served its purpose whether or not the install worked. The error code overload
    // keeps a failed removal from throwing and ending the run.
    fs::remove(staged, ec);
    // Recorded only when the program that is now in place can be started.
    if (copied && ::access(updater.c_str(), X_OK) == 0) {
      WriteInstalledVersion(registry_, brenmoor::update::UPDATER, component.version());
      BRENMOOR_LOG(ServiceEngine, Info, "Updated BrenmoorUpdater in-process.");
    } else {
      // Only a copy that was made has to be undone. Without this step a program that cannot be
      // started would be the one HandOff tries to spawn.
      if (copied) RestoreFromBackup(updater, true);
      BRENMOOR_LOG(ServiceEngine, Warn, "Failed to update BrenmoorUpdater in-process; continuing with existing helper.");
    }
  }
}

// Installs the components one after another in plan order and ends at the first failure.
// Components finished before it stay installed with their versions recorded; only the failing one
// is put back. The time of the update is written only when all have succeeded.
UpdateResult UpdateManager::RunInProcess(const UpdatePlan& plan, UpdateTrigger trigger) {
  const bool manual = trigger == UpdateTrigger::Manual;
  UpdateServiceSteps steps(services_, options_.runtime, [this](const UpdateEvent& event) { Publish(event); },
                           options_.ownServiceName);
  std::vector<fs::path> temporary;
  // Removes staged copies and unpacked folders on every return below. It refers to the vector, so
  // paths added later are covered, and it is declared after it, so it runs while the vector still
  // exists.
  struct TemporaryCleanup {
    std::vector<fs::path>& paths;
    ~TemporaryCleanup() { RemovePathsQuietly(paths); }
  } cleanup{temporary};

  PublishQuietly(MakeEvent(UpdateStage::Preparing, manual ? "Preparing manual update" : "Preparing automatic update",
                           {}, 0, false));
  const fs::path updates = GetUpdatesDirectory();
  std::error_code ec;
  // Only the service writes here: what is verified here is what is installed.
  if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(updates, 0700)) {
    const std::string text = "Cannot prepare " + updates.string() + ": " + error.message();
    PublishQuietly(MakeEvent(UpdateStage::Failed, text, {}, 0, true));
    return UpdateResult{false, text, plan.components};
  }
  // Must run before the loop: it renames every noted staging folder that still exists, and would
  // pull away one that this run had just made and noted.
  RemoveLeftoverStaging();
  {
    std::lock_guard lock(mutex_);
    // Forgets the page of an earlier run, so that InstalledUiFolder names a folder only if this
    // run installed one.
    installedUiFolder_.clear();
  }
  // A plan of pages alone leaves the services running: its stop lists are passed over further
  // down. One component of another kind is enough for the stop lists of the UI components to count
  // too.
  bool all_ui = true;
  for (const PlannedComponent& planned : plan.components) {
    if (planned.component.name() != brenmoor::update::UI) all_ui = false;
  }

  const std::size_t n = plan.components.size();
  for (std::size_t j = 0; j < n; ++j) {
    const Component& c = plan.components[j].component;
    const std::string label = ComponentLabel(c);
    // Filled by StopServiceList for this component, and read by `fail` to know what has to be
    // started again.
    std::vector<std::string> stopped;
    fs::path target;
    // True from the moment the payload is in place until its version is recorded. Within that span
    // `fail` rolls back; outside it there is nothing to undo.
    bool installed = false;
    bool had_original = false;

    // Puts the component back as it was, starts what was stopped for it,
    // and only then tells the listeners.
    const auto fail = [&](const std::string& text, bool log) {
      if (log) BRENMOOR_LOG(ServiceEngine, Error, text);
      // The old files come back before the services start, so that these do not come up on the
      // payload that has just been given up.
      if (installed && !RestoreFromBackup(target, had_original)) {
        BRENMOOR_LOG(ServiceEngine, Error, "Could not roll back " + target.string());
      }
      if (!stopped.empty()) steps.StartServiceList(stopped, kServiceTimeout, label);
      PublishQuietly(MakeEvent(UpdateStage::Failed, text, label, 0, true));
      return UpdateResult{false, text, plan.components};
    };

    try {
      // At this stage the progress is the share of the plan already done: the third of four
      // components reports 2/4 = 0.5. The later stages report fixed marks for the component itself
      // instead.
      PublishQuietly(MakeEvent(UpdateStage::Downloading, AppendComponentLabel("Validating update package", label), label,
                               static_cast<double>(j) / static_cast<double>(n), false));
      fs::path package;
      std::string failure;
      if (!EnsureLocalPackage(c, package, &failure, plan.localFeed)) {
        // A package that is simply missing from a local feed leaves `failure` empty, hence the
        // general text for that case.
        return fail(failure.empty() ? "Package not found for component " + label : failure, true);
      }
      // Verified and installed from one private copy: the feed's file may
      // change after this without changing what is installed.
      fs::path staged;
      std::string why;
      // Both failures end the run before a service is stopped or a file touched, so for them
      // `fail` has nothing to restore.
      switch (StageVerifiedPackage(package, updates, c.sha256(), staged, why, kMaxPackageBytes)) {
        case StageOutcome::Staged:
          break;
        case StageOutcome::DigestMismatch:
          return fail("SHA256 mismatch for component " + label, true);
        case StageOutcome::Failed:
          return fail("Failed to stage package for component " + label + ": " + why, true);
      }
      // Registered as soon as it exists, so each later return removes it.
      temporary.push_back(staged);
      package = staged;

      // An empty target would resolve to the install root itself and be reported as outside it;
      // asking first gives the message that fits.
      if (c.install().target().empty()) return fail("Install target missing for component " + label, false);
      const std::optional<fs::path> resolved = ResolveInstallTarget(c.install().target());
      if (!resolved) return fail("Install target outside the install root for component " + label, true);
      const std::string& type = c.install().type();
      // Checked before services are stopped: further down, whatever is not "replace" is treated as
      // an archive.
      if (type != "replace" && type != "unzip-replace") {
        return fail("Unsupported install type '" + type + "' for component " + label, false);
      }
      // Lying inside the install root is not enough: each kind of component has places of its own.
      // The check gets the resolved path, because it compares paths as text.
      if (const std::string refusal = TargetRefusal(c, *resolved); !refusal.empty()) {
        return fail("Install target not allowed for component " + label + ": " + refusal, true);
      }
      target = *resolved;
      // A program is installed only as a program: a file the system can start.
      if ((InstalledFileMode(c.name()) & 0100) != 0) {
        // 0100 is the owner's execute bit: a mode such as 0755 has it and 0644 does not, so data
        // components skip this check. It looks at the staged copy, the same bytes that are
        // installed below.
        if (const std::string refusal = ProgramPackageRefusal(package); !refusal.empty()) {
          return fail("Package for component " + label + " is not a program: " + refusal, true);
        }
      }

      const std::vector<std::string> stop_list(c.install().stop_services().begin(), c.install().stop_services().end());
      const std::vector<std::string> start_list(c.install().start_services().begin(),
                                                c.install().start_services().end());
      if (!stop_list.empty() && !all_ui) {
        eventsSuppressed.store(true, std::memory_order_release);
        Publish(MakeEvent(UpdateStage::StoppingServices, AppendComponentLabel("Stopping services", label), label, 0.25,
                          false));
        const bool ok = steps.StopServiceList(stop_list, kServiceTimeout, label, &stopped);
        // Cleared before the result is looked at: Publish drops events while the flag is set, and
        // the Failed event sent by `fail` has to reach the listeners.
        eventsSuppressed.store(false, std::memory_order_release);
        if (!ok) return fail("Failed to stop services for " + label, false);
        PublishQuietly(MakeEvent(UpdateStage::Preparing, AppendComponentLabel("Services stopped", label), label, 0.3,
                                 false));
      }

      // New folders above the target get their mode whatever the umask: one
      // that others could write would let them swap what is installed.
      if (const std::error_code error = brenmoor::platform::CreateMissingFoldersWithMode(target.parent_path(), 0755)) {
        return fail("Cannot create the folder of " + target.string() + " for component " + label + ": " +
                        error.message(),
                    true);
      }
      if (IsDesktopTarget(c, target)) {
        PublishQuietly(MakeEvent(UpdateStage::StoppingServices,
                                 AppendComponentLabel("Stopping desktop application", label), label, 0.2, false));
        steps.TerminateProcessesByName(kDesktopExecutable, kDesktopWait);
      }

      // Has to be asked before the payload goes in, since afterwards something stands at the
      // target in any case. The answer tells RestoreFromBackup whether there was an original.
      had_original = fs::exists(target, ec);
      bool ok = false;
      if (type == "replace") {
        const mode_t mode = InstalledFileMode(c.name());
        ok = CopyFileWithBackup(package, target, mode);
        // Set before the check that follows, so that a program which cannot be started is rolled
        // back like any other failed install.
        installed = ok;
        // A program that cannot be started is no installed program.
        if (ok && (mode & 0100) != 0 && ::access(target.c_str(), X_OK) != 0) {
          return fail("Installed program is not executable for component " + label, true);
        }
      } else {
        // Made in the target's own parent folder, so that the finished folder can take the
        // target's place by a rename.
        const fs::path folder = MakeUniqueTempDirectory(target.parent_path());
        temporary.push_back(folder);
        // Noted before anything is unpacked. If the service is killed halfway, the cleanup object
        // never runs, and this line lets the next RemoveLeftoverStaging find the folder.
        NoteStagingFolder(folder);
        std::string why;
        if (!ExtractPackage(runtime(), package, folder, &why)) {
          return fail("Failed to apply payload for component " + label + (why.empty() ? "" : ": " + why), true);
        }
        // A page without its index would replace the page served with nothing.
        if (c.name() == brenmoor::update::UI && !fs::is_regular_file(fs::symlink_status(folder / "index.html"))) {
          // The status is taken without following links, so an index.html that is itself a link is
          // refused as well. The target has not been touched yet.
          return fail("UI package has no index.html for component " + label, true);
        }
        // A library is loaded, never started: nothing it brings may be run.
        if (c.name() == brenmoor::update::DLLS) MakeFilesNotExecutable(folder);
        // The target changes only here, once the whole archive is unpacked and checked; a broken
        // package costs no more than the staging folder.
        ok = ReplaceDirectoryWithBackup(folder, target);
        installed = ok;
      }
      if (!ok) return fail("Failed to apply payload for component " + label, true);

      PublishQuietly(MakeEvent(UpdateStage::Applying, AppendComponentLabel("Component updated to " + c.version(), label),
                               label, 0.75, false));
      if (!start_list.empty()) {
        PublishQuietly(MakeEvent(UpdateStage::RestartingServices, AppendComponentLabel("Restarting services", label),
                                 label, 0.9, false));
        // An install counts only if its services come up again. If they do not, `fail` restores
        // the old files and starts what was stopped before them.
        if (!steps.StartServiceList(start_list, kServiceTimeout, label)) {
          return fail("Failed to restart services for " + label, false);
        }
      }
      // Recorded at once, so that a later component's failure never leaves
      // this one installed under its old version.
      if (!WriteInstalledVersion(registry_, c.name(), c.version())) {
        // The files go back too, so that what is installed and what is recorded keep agreeing.
        return fail("Failed to record installed versions", true);
      }
      if (c.name() == brenmoor::update::UI) {
        std::lock_guard lock(mutex_);
        installedUiFolder_ = target;
      }
      // From here the component is final. Should something below still throw, `fail` finds nothing
      // to roll back and no service to start.
      installed = false;
      stopped.clear();
      PublishQuietly(MakeEvent(UpdateStage::Applying, AppendComponentLabel("Component update complete", label), label,
                               1.0, false));
    } catch (const std::exception& e) {
      BRENMOOR_LOG(ServiceEngine, Error, "Update of " + label + " failed: " + e.what());
      return fail("Failed to apply payload for component " + label + ": " + e.what(), false);
    }
  }

  WriteUpdatedAtNow(registry_, runtime().SystemNow());
  InstalledVersions refreshed;
  // Read back from the registry, so the cache shows what was really recorded. If that fails, the
  // earlier cache stays as it was.
  if (ReadInstalledVersions(registry_, refreshed)) {
    refreshed.updatedAt = FormatWholeSecondsUtc(runtime().SystemNow());
    std::lock_guard lock(mutex_);
    cachedVersions_ = refreshed;
  }
  // The update is complete by now, so trouble with cleaning is logged and does not turn the result
  // into a failure.
  try {
    RemoveUpdateSubfolders(runtime(), updates);
    RemovePathsQuietly(temporary);
    temporary.clear();
    // Staging folders that were moved into place or removed no longer exist under their noted
    // names, so this second call takes them off the list.
    RemoveLeftoverStaging();
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceEngine, Warn, std::string("Could not clean the updates folder: ") + e.what());
  }
  PublishQuietly(MakeEvent(UpdateStage::Completed, "Update completed successfully", {}, 1, true));
  BRENMOOR_LOG(ServiceEngine, Info, "Update applied");
  return UpdateResult{true, "Update applied", plan.components};
}

// Empty until a run in this process has installed a UI component; a hand-off does not set it.
// Returned as a copy taken under the lock.
fs::path UpdateManager::InstalledUiFolder() {
  std::lock_guard lock(mutex_);
  return installedUiFolder_;
}

// Checks each component as RunInProcess does and writes the whole plan into one blob in memory.
// The updater is started only after the last component has passed, so a refusal halfway leaves
// nothing stopped or replaced. A true result means the plan was delivered, not that it is
// installed.
UpdateResult UpdateManager::HandOff(const UpdatePlan& plan, const std::vector<PlannedComponent>& remaining) {
  // An empty `log` means that nothing is logged here; the event is sent in either case.
  const auto fail = [&](const std::string& text, const std::string& log) {
    if (!log.empty()) BRENMOOR_LOG(ServiceEngine, Error, log);
    PublishQuietly(MakeEvent(UpdateStage::Failed, text, {}, 0, true));
    return UpdateResult{false, text, plan.components};
  };
  try {
    const fs::path updates = GetUpdatesDirectory();
    // The fields carry no names, so their order and widths are the format: any change here needs
    // the same change in the program that reads them.
    std::string blob = "BRMQ";
    WriteU32(blob, 1);
    for (int i = 0; i < 3; ++i) WriteString(blob, updates.string());
    // Written ahead of the records. It holds because each component below either adds exactly one
    // record or ends the hand-off.
    WriteU32(blob, static_cast<std::uint32_t>(remaining.size()));

    // Opened when the first package named relative to it is met, unless the
    // plan holds the folder its manifest was read from.
    std::shared_ptr<const LocalFeed> feed = plan.localFeed;
    if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(updates, 0700)) {
      return fail("Cannot prepare " + updates.string(), "Cannot prepare " + updates.string() + ": " + error.message());
    }

    for (const PlannedComponent& planned : remaining) {
      const Component& c = planned.component;
      const std::string label = ComponentLabel(c);
      if (c.install().target().empty()) return fail("Install target missing for component " + label, {});
      const std::optional<fs::path> target = ResolveInstallTarget(c.install().target());
      if (!target) {
        return fail("Install target outside the install root for component " + label,
                    "Install target outside the install root for component " + label);
      }
      if (const std::string refusal = TargetRefusal(c, *target); !refusal.empty()) {
        const std::string text = "Install target not allowed for component " + label + ": " + refusal;
        return fail(text, text);
      }
      if (c.sha256().size() != 32) {
        BRENMOOR_LOG(ServiceEngine, Warn, "Component " + label + " has invalid SHA256 length");
        return fail("SHA256 mismatch for component " + label, "SHA256 mismatch for component " + label);
      }
      // The updater program would fetch a URL itself: it gets none that this
      // service would not fetch.
      if (StartsWithIgnoreCase(c.package_url(), "http://") || StartsWithIgnoreCase(c.package_url(), "https://")) {
        if (const std::string why = brenmoor::platform::DownloadRefusal(c.package_url()); !why.empty()) {
          const std::string text =
              "Package source refused for component " + label + ": " + why + " (" + c.package_url() + ")";
          return fail(text, text);
        }
      }
      // The path settled in the plan goes first; only without one is the manifest's own text used.
      fs::path package = planned.packagePath.empty() ? fs::path(c.package_url()) : planned.packagePath;
      // A package of a local feed is read through the feed's descriptor: its
      // name is not looked up again.
      brenmoor::platform::UniqueFd opened;
      const bool url = StartsWithIgnoreCase(package.string(), "http://") || StartsWithIgnoreCase(package.string(), "https://");
      if (url) {
        // Written as the path it makes beside the feed folder, as before:
        // nothing is read or staged for it.
        package = (feed ? feed->path() : ResolveLocalFeedDirectory(Config())) / package;
      } else if (package.is_relative()) {
        std::string why;
        if (!feed) feed = LocalFeed::Open(ResolveLocalFeedDirectory(Config()), why);
        if (!feed) return fail("Update feed refused: " + why, "Update feed refused: " + why);
        const fs::path relative = package;
        package = feed->path() / relative;
        if (feed->OpenFile(relative, opened, why) == LocalFeed::Opened::Refused) {
          const std::string text = "Package refused for component " + label + ": " + why;
          return fail(text, text);
        }
      } else {
        std::string why;
        if (OpenPackageFile(package, opened, why) == PackageOpened::Refused) {
          const std::string text = "Package refused for component " + label + ": " + why;
          return fail(text, text);
        }
      }

      PublishQuietly(MakeEvent(UpdateStage::Downloading, AppendComponentLabel("Staging package", label), label, 0, false));
      // Without a descriptor nothing is staged, and the record keeps the path worked out above.
      if (opened) {
        // The updater program gets the private copy whose bytes were hashed,
        // in a folder only the service writes.
        fs::path staged;
        std::string why;
        // Reads from the open descriptor, not by name, so the bytes hashed and copied are those of
        // the file that was judged above.
        switch (StageVerifiedPackage(opened.get(), package, updates, c.sha256(), staged, why, kMaxPackageBytes)) {
          case StageOutcome::Staged:
            break;
          case StageOutcome::DigestMismatch:
            return fail("SHA256 mismatch for component " + label, "SHA256 mismatch for component " + label);
          case StageOutcome::Failed:
            return fail("Failed to stage package for component " + label,
                        "Failed to stage package " + package.string() + " for component " + label + ": " + why);
        }
        package = staged;
        if ((InstalledFileMode(c.name()) & 0100) != 0) {
          if (const std::string refusal = ProgramPackageRefusal(package); !refusal.empty()) {
            const std::string text = "Package for component " + label + " is not a program: " + refusal;
            return fail(text, text);
          }
        }
        PublishQuietly(MakeEvent(UpdateStage::Preparing, AppendComponentLabel("SHA verified", label), label, 0, false));
      }

      WriteU32(blob, static_cast<std::uint32_t>(c.name()));
      // A single byte, unlike the 32-bit numbers around it: 1 for "unzip-replace" and 0 for any
      // other type.
      blob += static_cast<char>(c.install().type() == "unzip-replace" ? 1 : 0);
      WriteString(blob, package.string());
      WriteString(blob, target->string());
      // The 32 raw bytes travel as 64 hexadecimal characters.
      WriteString(blob, ToHex(c.sha256()));
      WriteString(blob, c.version());
      std::vector<std::string> stops(c.install().stop_services().begin(), c.install().stop_services().end());
      std::vector<std::string> starts(c.install().start_services().begin(), c.install().start_services().end());
      // The sensor component needs both services stopped and started whatever the manifest says.
      // Missing names are added at the end and present ones are not repeated: a list of
      // BrenmoorService alone becomes BrenmoorService, BrenmoorLHMService.
      if (c.name() == brenmoor::update::LHM) {
        for (auto* list : {&stops, &starts}) {
          for (const char* name : {kServiceName, kSensorServiceName}) {
            if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
          }
        }
      }
      // The same shape for both lists: a count, then that many strings. It is taken after the
      // additions above, or the reader would lose its place.
      WriteU32(blob, static_cast<std::uint32_t>(stops.size()));
      for (const auto& name : stops) WriteString(blob, name);
      WriteU32(blob, static_cast<std::uint32_t>(starts.size()));
      for (const auto& name : starts) WriteString(blob, name);
      if (c.name() == brenmoor::update::DESKTOP) {
        // The record ends with the program to be closed: 1 and its name for the desktop component,
        // a bare 0 for the rest.
        WriteU32(blob, 1);
        WriteString(blob, kDesktopExecutable);
      } else {
        WriteU32(blob, 0);
      }
    }
    PublishQuietly(MakeEvent(UpdateStage::Preparing, "Ready to stop services", {}, 0, false));

    const fs::path updater = exeDirectory_ / kUpdaterExecutable;
    int ends[2];
    // Close-on-exec from the moment the ends exist, so a program started by another thread in
    // between does not inherit them.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("Pipe creation failed", {});
    // Owned from here on, so both ends are closed on each of the early returns below.
    brenmoor::platform::UniqueFd read_end(ends[0]);
    brenmoor::platform::UniqueFd write_end(ends[1]);

    const fs::path log = dataDirectory_ / "log" / "updater.log";
    brenmoor::platform::SpawnOptions spawn;
    spawn.arguments = {"--plan-handle", std::to_string(kPlanDescriptor), "--log", log.string(), "--service",
                       kServiceName};
    // The one descriptor the updater gets; the spawn helper closes all others.
    spawn.descriptors.push_back({kPlanDescriptor, read_end.get()});
    // In a session of its own the updater does not get the signals sent to the session or terminal
    // of the service.
    spawn.new_session = true;
    // Only for the log: the program is started from the separate arguments, so blanks inside a
    // path do no harm.
    std::string line = updater.string();
    for (const auto& argument : spawn.arguments) line += " " + argument;
    // Nothing of the plan is handed to a program, or through an interpreter,
    // that another user could have put or changed there, judged as they are
    // the moment before the start: once they pass, only root (or the
    // service's user) can change them before the kernel reads them.
    if (const std::string refusal = ProgramTrustRefusal(updater); !refusal.empty()) {
      return fail("Failed to start updater", "Refusing to start BrenmoorUpdater: " + refusal);
    }
    BRENMOOR_LOG(ServiceEngine, Info, "Spawning updater: " + line);
    // Started before the blob is written. A pipe holds a limited amount, so writing a larger plan
    // first would block with nobody reading.
    brenmoor::platform::SpawnResult started = brenmoor::platform::SpawnProcess(updater, spawn);
    // The service's own copy of the read end has to go: while it is open, the pipe still has a
    // reader, and a write after the updater's death could wait forever instead of failing.
    read_end = brenmoor::platform::UniqueFd();
    if (!started.ok()) return fail("Failed to start updater", "Failed to spawn BrenmoorUpdater: " + started.detail);

    // A reader that went away must fail this write, not end the service.
    brenmoor::platform::IgnoreBrokenPipeSignal();
    const bool written = WriteWhole(write_end.get(), blob);
    // Closing the last write end gives the updater its end of file, by which it can tell that the
    // plan is over.
    write_end = brenmoor::platform::UniqueFd();
    if (!written) return fail("Updater delegation failed", "Could not hand the update plan to BrenmoorUpdater");

    // Not marked terminal: the installing is still to come in the updater program, and no version
    // is recorded here.
    PublishQuietly(MakeEvent(UpdateStage::StoppingServices, "Delegated update to helper", {}, 0.9, false));
    return UpdateResult{true, "Update delegated to helper", plan.components};
  } catch (const std::exception& e) {
    return fail("Updater delegation failed", std::string("Exception while delegating to updater: ") + e.what());
  }
}

}  // namespace Brenmoor
