/*
 * Starts a child through posix_spawn with a controlled set of descriptors, signals, arguments and
 * environment. SpawnProcess checks the descriptor mapping, copies the sources out of the way, then
 * queues file actions that the child runs in the order they were added. Signal attributes and the
 * argv and envp arrays follow, and last the spawn itself. A failing step returns through Failure
 * with an error number, and the owning objects close what was opened so far.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/process/process.h"

namespace brenmoor::platform {
namespace {

SpawnResult Failure(int error, const std::string& what) {
  SpawnResult result;
  result.error = error;
  result.detail = what + ": " + std::strerror(error);
  return result;
}

// posix_spawn's action and attribute lists, released on every path.
class SpawnActions {
 public:
  // These calls return their error instead of setting errno; it is kept for init_error, and the
  // list is destroyed only if its init succeeded.
  SpawnActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
};

bool IsMapped(const std::vector<ChildDescriptor>& mapping, int child_fd) {
  return std::any_of(mapping.begin(), mapping.end(),
                     [child_fd](const ChildDescriptor& d) { return d.child_fd == child_fd; });
}

// Returns 0 or an errno value: EBADF for a negative target or a parent descriptor that is not
// open, EINVAL when two entries name the same target, where the later would silently replace the
// earlier.
int CheckMapping(const std::vector<ChildDescriptor>& mapping) {
  for (size_t i = 0; i < mapping.size(); ++i) {
    if (mapping[i].child_fd < 0 || ::fcntl(mapping[i].parent_fd, F_GETFD) < 0) return EBADF;
    for (size_t j = 0; j < i; ++j) {
      if (mapping[j].child_fd == mapping[i].child_fd) return EINVAL;
    }
  }
  return 0;
}

}  // namespace

SpawnResult SpawnProcess(const std::filesystem::path& program, const SpawnOptions& options) {
  const std::string program_text = program.string();
  const std::string what = "cannot start " + program_text;
  if (program_text.empty()) return Failure(EINVAL, what);

  std::vector<ChildDescriptor> mapping = options.descriptors;
  UniqueFd stdout_read;
  UniqueFd stdout_write;
  if (options.capture_stdout) {
    if (IsMapped(mapping, STDOUT_FILENO)) return Failure(EINVAL, what + " (standard output given twice)");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Failure(errno, what);
    stdout_read.Reset(ends[0]);
    stdout_write.Reset(ends[1]);
    mapping.push_back({STDOUT_FILENO, stdout_write.get()});
  }
  if (int error = CheckMapping(mapping)) return Failure(error, what + " (descriptor list)");

  // Starts at 2, so the copies also stay clear of the standard three. With targets 1 and 5,
  // highest is 5: copies go to 6 and up, 3 and 4 are closed, and closing everything from 6
  // follows.
  int highest = STDERR_FILENO;
  for (const auto& d : mapping) highest = std::max(highest, d.child_fd);

  // Copy every source above all target numbers first, so that placing one
  // descriptor never overwrites the source of another (the parent's 3 going
  // to the child's 4 while the parent's 4 goes to the child's 3). The copies
  // close at exec.
  std::vector<UniqueFd> sources;
  sources.reserve(mapping.size());
  for (const auto& d : mapping) {
    int copy = ::fcntl(d.parent_fd, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return Failure(errno, what);
    sources.emplace_back(copy);
  }

  SpawnActions actions;
  if (actions.init_error() != 0) return Failure(actions.init_error(), what);
  int error = 0;
  for (size_t i = 0; i < mapping.size() && error == 0; ++i) {
    // Source and target always differ here, so dup2 makes a real duplicate, and that one has no
    // close-on-exec flag and survives exec.
    error = ::posix_spawn_file_actions_adddup2(actions.get(), sources[i].get(), mapping[i].child_fd);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && error == 0; ++fd) {
    if (IsMapped(mapping, fd)) continue;
    error = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                               fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Descriptors this process opened without close-on-exec (by us or by a
  // library) must not leak into the child: close every number not given.
  for (int fd = STDERR_FILENO + 1; fd <= highest && error == 0; ++fd) {
    if (!IsMapped(mapping, fd)) error = ::posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  // Must come after the dup2 actions, as the copies they read from lie in this range.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1);
  if (error == 0 && !options.working_folder.empty()) {
    // The folder changes before exec, so a relative program path with a slash is resolved from the
    // new folder.
    error = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder.c_str());
  }
  if (error != 0) return Failure(error, what);

  // The service blocks its stop signals and ignores SIGPIPE; a child must
  // start with the defaults, or it could neither be stopped nor notice a
  // closed pipe.
  SpawnAttributes attributes;
  if (attributes.init_error() != 0) return Failure(attributes.init_error(), what);
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Without these flags posix_spawn ignores the mask and the default set given below.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  error = ::posix_spawnattr_setflags(attributes.get(), flags);
  if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (error != 0) return Failure(error, what);

  std::vector<std::string> arguments_text;
  arguments_text.reserve(options.arguments.size() + 1);
  arguments_text.push_back(program_text);
  arguments_text.insert(arguments_text.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once arguments_text is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& argument : arguments_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment =
      options.environment ? *options.environment : CurrentEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // smartctl is looked up on PATH, ./smartctl is used as it stands.
  const bool search_path = program_text.find('/') == std::string::npos;
  error = search_path
              ? ::posix_spawnp(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())
              : ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (error != 0) return Failure(error, what);

  SpawnResult result;
  // On return the parent's write end and the copies close, so reading stdout_read can reach end of
  // file once the child's side closes.
  result.child = ChildProcess(pid, std::move(stdout_read));
  return result;
}

}  // namespace brenmoor::platform
