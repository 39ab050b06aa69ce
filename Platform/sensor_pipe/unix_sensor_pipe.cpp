#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"
#include "Platform/process/unique_fd.h"
#include "Platform/sensor_pipe/sensor_pipe.h"

namespace brenmoor::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A wait longer than this is no longer a bounded wait worth the name; the
// cap also keeps `now + timeout` from overflowing.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);

constexpr int kListenBacklog = 8;

SteadyClock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  if (timeout > kLongestWait) timeout = kLongestWait;
  return SteadyClock::now() + timeout;
}

enum class WaitResult { Ready, TimedOut, Failed };

// Waits until `fd` reports one of `events` (or an error or hang-up, which the
// following call then reports), at most until `deadline`.
WaitResult WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    const int wait_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return WaitResult::Ready;
    if (ready == 0) {
      if (SteadyClock::now() >= deadline) return WaitResult::TimedOut;
      continue;
    }
    if (errno != EINTR) return WaitResult::Failed;
  }
}

bool IsPeerGone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

void SetError(PipeError* error, PipeError value) {
  if (error != nullptr) *error = value;
}

// Fills a socket address for `path`; false (ENAMETOOLONG) when the path does
// not fit, since a cut path would name another socket.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A sequenced packet must fit the sender's buffer whole; a reply may take
// 64 KiB. The kernel caps the request at its own maximum.
constexpr int kSendBufferBytes = 256 * 1024;

void EnlargeSendBuffer(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
}

UniqueFd NewSocket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd) EnlargeSendBuffer(fd.get());
  return fd;
}

class UnixSensorPipeConnection final : public SensorPipeConnection {
 public:
  explicit UnixSensorPipeConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  int ReadableFd() const override { return fd_.get(); }

  PipeError Send(std::string_view message, std::chrono::milliseconds timeout) override {
    if (message.empty()) return PipeError::Failed;
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      const ssize_t sent = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A sequenced packet is sent whole or not at all.
      if (sent >= 0) return PipeError::None;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const WaitResult waited = WaitFor(fd_.get(), POLLOUT, deadline);
        if (waited == WaitResult::TimedOut) return PipeError::TimedOut;
        if (waited == WaitResult::Failed) return PipeError::Failed;
        continue;
      }
      if (IsPeerGone(errno)) return PipeError::Broken;
      if (errno == EMSGSIZE || errno == ENOBUFS) return PipeError::TooLarge;
      return PipeError::Failed;
    }
  }

  PipeError Receive(std::string& message, std::size_t max_bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      // Peeking with MSG_TRUNC gives the whole length of the next message
      // without taking it, so a message is either taken whole or, when it
      // is too long, dropped whole.
      const ssize_t length = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (length < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          const WaitResult waited = WaitFor(fd_.get(), POLLIN, deadline);
          if (waited == WaitResult::TimedOut) return PipeError::TimedOut;
          if (waited == WaitResult::Failed) return PipeError::Failed;
          continue;
        }
        return IsPeerGone(errno) ? PipeError::Broken : PipeError::Failed;
      }
      if (length == 0) {
        // End of stream, or an empty message, which no side of this channel
        // sends; take it out of the queue and treat both as a closed peer.
        char ignored;
        ::recv(fd_.get(), &ignored, 0, MSG_DONTWAIT);
        return PipeError::Broken;
      }
      if (static_cast<std::size_t>(length) > max_bytes) {
        char ignored;
        ::recv(fd_.get(), &ignored, 0, MSG_TRUNC | MSG_DONTWAIT);
        return PipeError::TooLarge;
      }
      std::string buffer(static_cast<std::size_t>(length), '\0');
      ssize_t taken;
      do {
        taken = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      } while (taken < 0 && errno == EINTR);
      if (taken < 0) return IsPeerGone(errno) ? PipeError::Broken : PipeError::Failed;
      buffer.resize(static_cast<std::size_t>(taken));
      message = std::move(buffer);
      return PipeError::None;
    }
  }

 private:
  UniqueFd fd_;
};

// The pipe folder must be a real folder of this user that nobody else can
// write; a folder made by anybody else could hold a socket posing as ours.
bool PreparePipeFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) ec = CreateMissingFoldersWithMode(folder.parent_path(), 0755);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// Removes a socket file that nobody answers on any more (a server that
// ended without cleaning up). A live server, or a file that is not a socket,
// is left alone and reported.
bool RemoveStaleSocket(const std::filesystem::path& path, const sockaddr_un& address) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode)) {
    errno = EEXIST;
    return false;
  }
  UniqueFd probe = NewSocket();
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN) {
    errno = EADDRINUSE;
    return false;
  }
  if (errno == ENOENT) return true;
  if (errno != ECONNREFUSED) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Held while a server checks, removes or puts the socket file in place. A
// starting server binds before it listens; without the lock a second
// starter could find that bound socket refusing connections, take it for a
// stale one and remove it, leaving the first to serve a name nobody can
// reach. The lock file lies in the owner-only pipe folder. Empty when the
// lock cannot be had.
UniqueFd LockSocketPath(const std::filesystem::path& path) {
  std::error_code ignored;
  return LockFileExclusively(path.native() + ".lock", 0600, std::chrono::seconds(5), ignored);
}

class UnixSensorPipeServer final : public SensorPipeServer {
 public:
  UnixSensorPipeServer(UniqueFd fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(std::move(fd)), path_(std::move(path)), device_(device), inode_(inode) {}

  ~UnixSensorPipeServer() override {
    // Under the lock, so that a server starting now cannot put its socket
    // in place between the check and the removal of ours.
    UniqueFd lock = LockSocketPath(path_);
    fd_.Reset();
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

  int ReadableFd() const override { return fd_.get(); }

  std::unique_ptr<SensorPipeConnection> Accept(std::chrono::milliseconds timeout) override {
    const auto deadline = DeadlineAfter(timeout);
    for (;;) {
      const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        EnlargeSendBuffer(client);
        return std::make_unique<UnixSensorPipeConnection>(UniqueFd(client));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return nullptr;
      if (WaitFor(fd_.get(), POLLIN, deadline) != WaitResult::Ready) return nullptr;
    }
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace

std::filesystem::path SensorPipePath(std::string_view pipe_name) {
  return RunFolder() / "pipe" / std::string(pipe_name);
}

std::unique_ptr<SensorPipeConnection> OpenSensorPipe(const std::filesystem::path& path, PipeError* error) {
  SetError(error, PipeError::Failed);
  sockaddr_un address;
  if (!MakeAddress(path, address)) return nullptr;
  UniqueFd fd = NewSocket();
  if (!fd) return nullptr;
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) SetError(error, PipeError::NotFound);
    return nullptr;
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) return nullptr;
  if (peer.uid != ::geteuid() && peer.uid != 0) {
    errno = EPERM;
    return nullptr;
  }
  SetError(error, PipeError::None);
  return std::make_unique<UnixSensorPipeConnection>(std::move(fd));
}

std::unique_ptr<SensorPipeServer> SensorPipeServer::Listen(const std::filesystem::path& path, PipeError* error) {
  SetError(error, PipeError::Failed);
  sockaddr_un address;
  if (!MakeAddress(path, address)) return nullptr;
  if (!PreparePipeFolder(path.parent_path())) return nullptr;
  // Held from the check for a stale file until the new socket listens.
  UniqueFd lock = LockSocketPath(path);
  if (!lock) return nullptr;
  if (!RemoveStaleSocket(path, address)) return nullptr;
  UniqueFd fd = NewSocket();
  if (!fd) return nullptr;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
  struct stat info {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return nullptr;
  }
  SetError(error, PipeError::None);
  return std::make_unique<UnixSensorPipeServer>(std::move(fd), path, info.st_dev, info.st_ino);
}

}  // namespace brenmoor::platform
