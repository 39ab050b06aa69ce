#include "Core/hardware-monitoring/process-monitoring/process_security.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "Platform/folder_roles/folder_roles.h"

namespace brenmoor::hardware {
namespace {

using platform::FolderRole;

constexpr double kMaxPlainEntropy = 7.5;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A service host's path holds "service: path" lines; the first service's
// path stands for the host.
std::string TargetPath(const ProcessInfo& info) {
  const std::size_t separator = info.path.find(": ");
  if (!Contains(info.name, "svchost.exe") || separator == std::string::npos) return info.path;
  const std::size_t begin = separator + 2;
  const std::size_t line_end = info.path.find('\n');
  if (line_end == std::string::npos || line_end < begin) return info.path.substr(begin);
  return info.path.substr(begin, line_end - begin);
}

bool SameLetters(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& lower) {
  return std::any_of(lower.begin(), lower.end(), [&](std::string_view item) { return SameLetters(text, item); });
}

// The last two extensions of a name ("pdf" and "exe" of "a.pdf.exe"): the
// text after its last dot, and the text between that dot and the one
// before it; nothing when the name has fewer than two dots.
struct Extensions {
  std::string_view inner;
  std::string_view outer;
};

std::optional<Extensions> LastTwoExtensions(std::string_view name) {
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t before = name.rfind('.', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  return Extensions{name.substr(before + 1, last - before - 1), name.substr(last + 1)};
}

// "name.xy.exe": a runnable extension after one of two to five ASCII
// letters, in any case. Matched by hand: a pattern engine costs several
// microseconds a name, for every process at every listing.
bool HasDoubleExtension(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kRunnable = {"exe", "scr", "bat", "cmd", "com", "pif",
                                                                 "msi", "vbs", "js",  "jar", "dll"};
  const auto extensions = LastTwoExtensions(name);
  if (!extensions || extensions->inner.size() < 2 || extensions->inner.size() > 5) return false;
  const bool letters = std::all_of(extensions->inner.begin(), extensions->inner.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return letters && OneOf(extensions->outer, kRunnable);
}

// The document type a program poses as ("pdf" of "invoice.pdf.exe", as the
// name writes it); empty for any other name.
std::optional<std::string_view> DisguisedDocumentType(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kDocuments = {
      "pdf", "doc", "docx", "xls", "xlsx", "jpg", "jpeg", "png", "gif",
      "txt", "mp3", "mp4",  "avi", "zip",  "rar", "ppt",  "pptx"};
  static constexpr std::array<std::string_view, 6> kRunnable = {"exe", "scr", "bat", "cmd", "com", "pif"};
  const auto extensions = LastTwoExtensions(name);
  if (!extensions || !OneOf(extensions->inner, kDocuments) || !OneOf(extensions->outer, kRunnable)) {
    return std::nullopt;
  }
  return extensions->inner;
}

// The reason a risky folder gives, or null.
const char* RiskyFolderReason(const std::string& lower_path) {
  using platform::IsInFolderOfRole;
  if (Contains(lower_path, "\\temp\\") || Contains(lower_path, "\\tmp\\") ||
      Contains(lower_path, "\\appdata\\local\\temp\\") || IsInFolderOfRole(lower_path, FolderRole::kTemporary)) {
    return "Running from temporary folder - commonly used by malware";
  }
  if (Contains(lower_path, "\\downloads\\") || IsInFolderOfRole(lower_path, FolderRole::kDownloads)) {
    return "Running from Downloads folder - potentially untrusted source";
  }
  if (Contains(lower_path, "\\desktop\\") || IsInFolderOfRole(lower_path, FolderRole::kDesktop)) {
    return "Running from Desktop - unusual for legitimate programs";
  }
  if (Contains(lower_path, "\\users\\public\\") || IsInFolderOfRole(lower_path, FolderRole::kPublic)) {
    return "Running from Public folder - potential security risk";
  }
  return nullptr;
}

bool IsSystemProcessName(const std::string& lower_name) {
  constexpr std::array<const char*, 11> kNames = {"svchost.exe", "csrss.exe",   "winlogon.exe", "lsass.exe",
                                                  "services.exe", "smss.exe",   "wininit.exe",  "explorer.exe",
                                                  "taskhost.exe", "conhost.exe", "spoolsv.exe"};
  for (const char* name : kNames) {
    if (lower_name == name) return true;
  }
  return false;
}

bool InSystemFolder(const std::string& lower_path) {
  return Contains(lower_path, "\\system32\\") || Contains(lower_path, "\\syswow64\\") ||
         Contains(lower_path, "\\windows\\") || platform::IsInFolderOfRole(lower_path, FolderRole::kSystem);
}

}  // namespace

std::string JudgeExecutable(const ExecutableCheckResults& results) {
  int checks = 5;
  int failed = 0;
  if (!results.clean) ++failed;
  if (!results.trusted) ++failed;
  if (results.entropy > kMaxPlainEntropy) ++failed;
  if (results.suspicious_behavior) ++failed;
  if (!results.known_vendor) ++failed;
  if (results.registry != -1) {
    checks = 6;
    if (results.registry == 0) ++failed;
  }
  const bool safe = results.clean && results.entropy <= kMaxPlainEntropy && failed < checks / 2;
  return safe ? "SAFE" : "SUSPICIOUS";
}

ProcessSecurityVerifier::ProcessSecurityVerifier(Options options)
    : runtime_(options.runtime ? std::move(options.runtime) : platform::SystemRuntime()),
      checks_(options.checks ? std::move(*options.checks) : MachineExecutableCheckSources(runtime_)) {
  checks_.stop = stop_signal_;
  worker_ = runtime_->StartThread("security-verify", [this] { WorkerLoop(); });
}

ProcessSecurityVerifier::~ProcessSecurityVerifier() { Stop(); }

void ProcessSecurityVerifier::Stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_requested_ = true;
  }
  stop_signal_.Request();
  queue_cv_.notify_all();
  worker_.Join();
}

void ProcessSecurityVerifier::QueueVerification(std::uint32_t pid, const std::string& name, const std::string& path,
                                                const std::string& reason) {
  if (path.empty()) return;
  {
    std::lock_guard queue_lock(queue_mutex_);
    if (pending_paths_.contains(path)) return;
    {
      std::lock_guard cache_lock(cache_mutex_);
      if (verdict_cache_.contains(path)) return;
    }
    pending_paths_.insert(path);
    queue_.push_back(VerificationRequest{pid, name, path, reason});
  }
  queue_cv_.notify_one();
}

bool ProcessSecurityVerifier::HasCachedVerdict(const std::string& path) const {
  if (path.empty()) return false;
  std::lock_guard lock(cache_mutex_);
  return verdict_cache_.contains(path);
}

std::string ProcessSecurityVerifier::GetCachedVerdict(const std::string& path) const {
  if (path.empty()) return "SAFE";
  std::lock_guard lock(cache_mutex_);
  auto it = verdict_cache_.find(path);
  return it == verdict_cache_.end() ? "SAFE" : it->second;
}

std::string ProcessSecurityVerifier::Verify(const VerificationRequest& request) const {
  return JudgeExecutable(RunExecutableChecks(request.pid, request.path, checks_));
}

ExecutableCheckResults RunExecutableChecks(std::uint32_t pid, const std::string& path,
                                           const ExecutableCheckSources& sources) {
  ExecutableCheckResults results;
  // Opened once: the program's file may be swapped for a link, a fifo or
  // another file while it runs, and a check that opened the name again
  // would judge (or block on) whatever lies there by then. A running
  // program is read through the process itself: a folder above its name
  // may have been turned into a link to anywhere since it started.
  const std::optional<platform::OpenedFile> file =
      pid != 0 ? platform::OpenRunningProgram(pid, path) : platform::OpenRegularFile(path);
  if (!file) {
    // As a file that cannot be opened: clean, untrusted, no vendor, no hash.
    results.suspicious_behavior = CheckProcessBehavior(pid, sources);
    return results;
  }
  // One bounded pass gives both the entropy and the digest.
  // Each check may take seconds on a busy machine (a large file, the package
  // lists, the registry's answer): a stop ends them between two, and the
  // verifier keeps no verdict from a check cut short.
  const FileMeasurement measured = MeasureDescriptor(file->descriptor.get(), kMaxMeasuredFileBytes, sources.stop);
  if (sources.stop.Requested()) return results;
  results.clean = ScanOpenedExecutable(*file, sources);
  if (sources.stop.Requested()) return results;
  const std::optional<platform::PackageOwnership> owner = FindOwningPackage(*file, sources);
  results.trusted = owner && owner->intact;
  results.entropy = measured.entropy;
  if (sources.stop.Requested()) return results;
  results.suspicious_behavior = CheckProcessBehavior(pid, sources);
  results.known_vendor = IsKnownVendor(path, owner);
  if (!measured.sha256.empty() && !sources.stop.Requested()) {
    results.registry = LookupMalwareHashRegistry(measured.sha256, sources);
  }
  return results;
}

void ProcessSecurityVerifier::WorkerLoop() {
  while (!stop_requested_) {
    VerificationRequest request;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !queue_.empty() || stop_requested_; });
      if (stop_requested_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string verdict = Verify(request);
    // A scan cut short by a stop judged nothing: no verdict is kept for it.
    if (stop_requested_) return;
    // The path leaves the queue's set and enters the cache under both locks,
    // in their one order, so that no caller queues it again in between.
    std::lock_guard queue_lock(queue_mutex_);
    {
      std::lock_guard cache_lock(cache_mutex_);
      if (verdict_cache_.emplace(request.path, verdict).second) {
        verdict_order_.push_back(request.path);
        if (verdict_order_.size() > kMaxVerdicts) {
          verdict_cache_.erase(verdict_order_.front());
          verdict_order_.pop_front();
        }
      }
    }
    pending_paths_.erase(request.path);
  }
}

void CheckProcessSecurity(ProcessInfo& info, ProcessSecurityVerifier* verifier) {
  const std::string target = TargetPath(info);
  const std::string lower_path = Lower(target);
  const std::string lower_name = Lower(info.name);

  if (verifier && !target.empty() && verifier->HasCachedVerdict(target)) {
    info.security_status = verifier->GetCachedVerdict(target);
    return;
  }
  auto queue = [&] {
    if (verifier && !target.empty()) verifier->QueueVerification(info.pid, info.name, target, info.security_reason);
  };

  if (HasDoubleExtension(info.name)) {
    info.security_reason = Contains(lower_name, ".net.exe")
                               ? "Suspicious .NET.EXE double extension - common malware pattern"
                               : "Double file extension detected - common malware disguise";
    queue();
    info.security_status = "CHECKING";
    return;
  }

  bool flagged = false;
  if (const auto document = DisguisedDocumentType(info.name)) {
    info.security_reason = "Executable disguised as " + std::string(*document) + " file - likely malware";
    flagged = true;
  } else if (const char* reason = RiskyFolderReason(lower_path)) {
    info.security_reason = reason;
    flagged = true;
  }
  if (flagged) {
    queue();
    info.security_status = "CHECKING";
    return;
  }

  if (IsSystemProcessName(lower_name)) {
    if (target.empty()) {
      info.security_status = "SAFE";
      return;
    }
    if (!InSystemFolder(lower_path)) {
      info.security_reason = "CRITICAL: System process running from non-system location!";
      queue();
      info.security_status = "CHECKING";
      return;
    }
  }

  constexpr std::array<const char*, 13> kKeywords = {"cryptolocker", "ransomware", "trojan",  "keylogger", "backdoor",
                                                     "rootkit",      "virus",      "malware", "exploit",   "payload",
                                                     "dropper",      "bot.exe",    "miner.exe"};
  for (const char* keyword : kKeywords) {
    if (Contains(lower_name, keyword)) {
      info.security_reason = std::string("Process name contains suspicious keyword: ") + keyword;
      queue();
      info.security_status = "CHECKING";
      return;
    }
  }
  info.security_status = "SAFE";
}

}  // namespace brenmoor::hardware
