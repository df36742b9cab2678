// gtest main that first moves the test process into a network namespace of
// its own with only the loopback interface up, so servers on fixed ports
// (the lab simulator's 4000, sshd's 2222 and 22) never collide between tests
// that ctest runs in parallel. Needs root; without it the tests share the
// host's network and must not run in parallel.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool IsolateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!IsolateNetwork())
    std::fprintf(stderr, "warning: no private network namespace (not root?); fixed ports may collide\n");
  return RUN_ALL_TESTS();
}
