/*
 * Turns stop signals into something a thread can sleep on. BlockStopSignals keeps the signals
 * pending instead of delivered, Open builds one descriptor that reads them and one that Wake
 * writes to, and Wait polls both. Blocking has to come before the signals can arrive, and threads
 * started afterwards inherit the mask.
 */
#include "Platform/service_control/stop_signal_source.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "Platform/service_control/service_dispatcher.h"

namespace brenmoor::platform {

void StopSignalSet(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // The terminal of a run in the foreground closed (an ssh session dropped):
  // the same stop, whose saves would otherwise be lost with the process.
  sigaddset(&set, SIGHUP);
}

void BlockStopSignals() {
  sigset_t set;
  StopSignalSet(set);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<StopSignalSource> StopSignalSource::Open(int& error) {
  sigset_t set;
  StopSignalSet(set);
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) {
    error = errno;
    return std::nullopt;
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    error = errno;
    return std::nullopt;
  }
  return StopSignalSource(std::move(signals), std::move(wake));
}

// Sets `arrived` only when it returns StopSignal; the other results leave the caller's value
// alone.
StopSignalSource::Event StopSignalSource::Wait(const Runtime& clock, SteadyTime& arrived) {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Event::Failed;
    }
    const SteadyTime seen = clock.SteadyNow();
    // The wake-up is checked first. If a signal is pending too, it stays unread in its descriptor
    // and the next Wait returns it.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter to 0, so three Wake calls before this point end one Wait, not
      // three.
      [[maybe_unused]] auto ignored = ::read(wake_.get(), &count, sizeof count);
      return Event::Woken;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t got = ::read(signals_.get(), &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) {
        arrived = seen;
        return Event::StopSignal;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return Event::Failed;
    }
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return Event::Failed;
  }
}

void StopSignalSource::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace brenmoor::platform
