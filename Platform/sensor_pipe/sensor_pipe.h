#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The channel between the service and its sibling sensor service: a Unix
// SOCK_SEQPACKET socket, which keeps message boundaries, so one request is
// one message and one reply is one message. Every read and write has a
// bounded wait, and writes never raise SIGPIPE. The socket lives in
// <run folder>/pipe/<pipe name>, a folder that only the service's user can
// write, so no other user can pose as the sensor service.

namespace brenmoor::platform {

// "<RunFolder()>/pipe/<pipe_name>".
std::filesystem::path SensorPipePath(std::string_view pipe_name);

enum class PipeError {
  None,
  NotFound,      // nobody serves the pipe
  Broken,        // the peer closed its end
  TimedOut,      // the bounded wait ran out
  TooLarge,      // a message did not fit the limit (it is dropped whole)
  Failed,        // any other system error
};

// One connected end of the pipe: the service's after OpenSensorPipe, the
// sibling's after SensorPipeServer::Accept. A negative timeout counts as
// zero: the call then only takes what is ready at once.
class SensorPipeConnection {
 public:
  virtual ~SensorPipeConnection() = default;

  // Sends one request message. An empty message is refused (Failed): the
  // receiving end could not tell it from a closed peer.
  virtual PipeError Send(std::string_view message, std::chrono::milliseconds timeout) = 0;
  // Receives one whole message of at most `max_bytes`; a longer message is
  // consumed and reported as TooLarge, never split across two receives.
  virtual PipeError Receive(std::string& message, std::size_t max_bytes, std::chrono::milliseconds timeout) = 0;
  // The descriptor that turns readable when a message (or the peer's end)
  // waits, for a caller that waits on it beside other events; -1 when there
  // is none.
  virtual int ReadableFd() const { return -1; }
};

// Opens the pipe as its client; empty with `error` set when nobody serves it.
// A server that runs as another user (other than root) is refused (Failed).
std::unique_ptr<SensorPipeConnection> OpenSensorPipe(const std::filesystem::path& path, PipeError* error = nullptr);

// The server's end, served by the sibling sensor service.
class SensorPipeServer {
 public:
  // Binds and listens at `path`, creating its folder with owner-only rights
  // and removing a stale socket file first. Empty on failure, with errno
  // telling why (EADDRINUSE: another server still answers at `path`;
  // EEXIST: something that is not a socket is in the way; EPERM: the folder
  // belongs to another user).
  static std::unique_ptr<SensorPipeServer> Listen(const std::filesystem::path& path, PipeError* error = nullptr);
  // Closes the socket and removes its file, unless another server has since
  // put its own socket there.
  virtual ~SensorPipeServer() = default;

  // Waits for one client, at most `timeout`; empty when none came.
  virtual std::unique_ptr<SensorPipeConnection> Accept(std::chrono::milliseconds timeout) = 0;
  // The descriptor that turns readable when a client waits to be accepted;
  // -1 when there is none.
  virtual int ReadableFd() const { return -1; }
};

}  // namespace brenmoor::platform
