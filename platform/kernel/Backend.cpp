/*
 * Supplies the kernel state and socket paths and holds the one backend that the process shares. It
 * is created on first use, unless setBackend() or useInProcessBackend() installed one before.
 */
#include <cstdlib>
#include <mutex>

#include "foundation/NeverDestroyed.h"
#include "foundation/Root.h"
#include "kernel/KernelBackend.h"

namespace velmo::kernel {

std::filesystem::path velmoRoot() { return root::path(); }

std::filesystem::path kernelStateDir() { return root::pathOf(root::Dir::Kernel); }

std::filesystem::path kernelSocketPath() {
  return std::filesystem::path(root::pathOf(root::Dir::Run)) / "velmo-kerneld.sock";
}

namespace {
// Never destroyed, for the same reason as the handle tables.
NeverDestroyed<std::mutex> gBackendMu;
NeverDestroyed<std::shared_ptr<Backend>> gBackend;

std::shared_ptr<Backend> makeDefaultBackend() {
  const char* kind = std::getenv("VELMO_KERNEL_BACKEND");
  // Only the exact value "inprocess" selects the simulation; unset or anything else means the
  // daemon.
  if (kind != nullptr && std::string(kind) == "inprocess") {
    auto b = std::make_shared<InProcessBackend>();
    b->addSimServices();
    return b;
  }
  return makeDaemonBackend();
}
}  // namespace

std::shared_ptr<Backend> currentBackend() {
  std::lock_guard lock(*gBackendMu);
  // Also builds the default anew after setBackend(nullptr). The lock is held throughout, so
  // concurrent first callers get the same backend.
  if (!*gBackend) *gBackend = makeDefaultBackend();
  // Returned as a shared_ptr copy, so a caller's backend outlives its replacement.
  return *gBackend;
}

void setBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(*gBackendMu);
  *gBackend = std::move(backend);
}

std::shared_ptr<InProcessBackend> useInProcessBackend(std::filesystem::path stateDir) {
  auto b = std::make_shared<InProcessBackend>(std::move(stateDir));
  setBackend(b);
  return b;
}

}  // namespace velmo::kernel
