#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

#include "foundation/DescriptorLimit.h"
#include "kernel/KernelBackend.h"
#include "kernel/kerneld/Server.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n  serves the simulated kernel under $VELMO_ROOT\n", argv[0]);
    return 2;
  }
  velmo::raiseDescriptorLimit();
  // Termination arrives through a signalfd so the server loop handles it;
  // block the signals before any thread starts so every thread inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    std::fprintf(stderr, "velmo-kerneld: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  int rc = velmo::kernel::kerneld::serve(velmo::kernel::velmoRoot(), sfd);
  ::close(sfd);
  return rc;
}
