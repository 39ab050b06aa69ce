/*
 * Sends a crash report to the local syslog socket as one datagram, over a socket that is connected
 * ahead of time. OpenCrashSystemLog publishes the connected descriptor through an atomic, so
 * ReportCrashToSystemLog has only to load it, format the message in a fixed buffer and send it.
 * While no descriptor is stored, a report is dropped silently.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Platform/crash/crash_clock.h"
#include "Platform/crash/crash_signals.h"
#include "Platform/crash/crash_system_log.h"
#include "Platform/crash/fixed_text.h"

namespace brenmoor::platform {
namespace {

std::atomic<int> log_socket{-1};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void OpenCrashSystemLog(const char* socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A null or overlong path returns before the exchange below, so an earlier socket stays in use.
  // The >= keeps room for the terminating zero.
  if (socket_path == nullptr || std::strlen(socket_path) >= sizeof(address.sun_path)) return;
  std::strcpy(address.sun_path, socket_path);

  int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(descriptor);
    descriptor = -1;
  }
  // After a failed connect this stores -1, which turns reporting off and still closes the earlier
  // socket.
  const int previous = log_socket.exchange(descriptor);
  if (previous >= 0) ::close(previous);
}

void ReportCrashToSystemLog(std::string_view source, std::string_view text) {
  const int descriptor = log_socket.load();
  if (descriptor < 0) return;

  // The classic syslog datagram: "<priority>Mmm dd hh:mm:ss source[pid]: text".
  const LocalTime now = CurrentLocalTime();
  FixedText<16384> message;
  message.Append('<').AppendUnsigned(LOG_DAEMON | LOG_ERR).Append('>');
  // Months count from 1, so month 3 takes index 2, "Mar".
  message.Append(kMonths[(now.month - 1) % 12]).Append(' ');
  if (now.day < 10) message.Append(' ');
  message.AppendUnsigned(static_cast<std::uint64_t>(now.day)).Append(' ');
  message.AppendUnsigned(static_cast<std::uint64_t>(now.hour), 2).Append(':');
  message.AppendUnsigned(static_cast<std::uint64_t>(now.minute), 2).Append(':');
  message.AppendUnsigned(static_cast<std::uint64_t>(now.second), 2).Append(' ');
  message.Append(source).Append('[').AppendUnsigned(CurrentProcessId()).Append("]: ").Append(text);
  ::send(descriptor, message.c_str(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace brenmoor::platform
