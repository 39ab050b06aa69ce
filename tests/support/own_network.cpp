// Linked into the test programs that start the service program: before the
// first test, the program moves into a network of its own with only a
// loopback, and every program a test starts is in it too. The service binds
// fixed ports (the telemetry's 50051, the page's 8123 and on), which a
// service the machine runs, or another test, may hold; here nothing else
// does. Needs root, as the tests that mount do; without it the tests share
// the machine's network, and say so.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace brenmoor::testing {
namespace {

class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      std::cerr << "note: not root, so the tests share the machine's network and its ports\n";
      return;
    }
    // The tests run on this thread, and start their programs from it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "no network of the tests' own: " << std::strerror(errno);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(control, 0) << std::strerror(errno);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    const int error = errno;
    ::close(control);
    ASSERT_TRUE(up) << "the loopback of the tests' own network is not up: " << std::strerror(error);
  }
};

[[maybe_unused]] ::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

}  // namespace
}  // namespace brenmoor::testing
