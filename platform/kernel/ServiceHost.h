// The service-host interface: what a host of kernel services (velmo-kerneld,
// or a unit test's in-process backend) and the services agree on.
//
// A service is a class derived from SimService that registers a factory with
// VELMO_SIM_SERVICE in any source file under platform/kernel/sim/ (the build
// collects them all into velmo_kernel_sim). velmo-kerneld hosts one instance
// of every registered service for real processes; unit tests can host the same
// services in their own process (InProcessBackend::addSimServices).
//
// Calls arrive concurrently from many connections: a service guards its own
// state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/SecureBytes.h"
#include "foundation/Value.h"
#include "kernel/KernelService.h"

namespace velmo::kernel {

// Byte buffer wiped on release (vector growth included): buffers that held
// key material or commands never leave it behind.
using Bytes = SecureBytes;

inline Bytes toBytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace velmo::kernel

namespace velmo::kernel::sim {

// Where a service keeps state: $VELMO_ROOT/kernel/ (created 0700).
struct ServiceEnvironment {
  std::filesystem::path stateDir;
};

// Who is calling, as the serving side knows it (from the socket and a pidfd
// when the client was opened, never from the request). In-process calls carry
// this process's identity.
struct CallContext {
  std::uint32_t client = 0;  // user-client id, unique within the host
  std::uint32_t type = 0;    // the type the client was opened with
  std::int64_t pid = 0;
  std::int64_t uid = 0;
  std::string serviceName;
  std::string executable;  // empty when the kernel could not name it
  // The opener's grants from the root's entitlements registry, read when
  // the client was opened.
  std::shared_ptr<const Value::Dictionary> entitlements;
  // The caller is the process hosting the services itself (an in-process
  // backend without caller entitlements): there is no boundary to guard.
  bool hostProcess = false;
};

// KERNEL_RETURN_SUCCESS when the caller holds `entitlement` as true; else
// logs the refusal (pid, executable, the missing entitlement) and answers
// KERNEL_RETURN_NOT_PERMITTED.
kernel_return_t requireEntitlement(const CallContext& ctx, const char* entitlement);

// A range of the caller's memory that the call exposes (see
// kernel_connect_call_method_memory), found by the address a scalar carries.
struct UserMemory {
  std::uint64_t address = 0;
  std::span<const std::uint8_t> bytes;  // valid for the duration of the call
};

struct MethodCall {
  std::uint32_t selector = 0;
  std::vector<std::uint64_t> scalarsIn;
  std::span<const std::uint8_t> input;  // valid for the duration of the call
  std::vector<UserMemory> memory;
  std::uint32_t scalarOutCapacity = 0;
  std::size_t outputCapacity = 0;
};

struct MethodReply {
  kernel_return_t code = KERNEL_RETURN_SUCCESS;
  std::vector<std::uint64_t> scalarsOut;
  Bytes output;

  static MethodReply error(kernel_return_t c) {
    MethodReply r;
    r.code = c;
    return r;
  }
};

class SimService {
 public:
  virtual ~SimService() = default;

  // Name matched by kernel_service_get_matching_service.
  virtual std::string name() const = 0;
  // Path found by kernel_registry_entry_from_path.
  virtual std::string registryPath() const { return "Service:/Resources/" + name(); }

  // A new user client. Non-zero refuses it.
  virtual kernel_return_t openUserClient(const CallContext&) { return KERNEL_RETURN_SUCCESS; }
  // The client was closed, or its process went away.
  virtual void closeUserClient(const CallContext&) {}

  // One method call. The host enforces the capacities: a reply with more
  // output or scalars than allowed is turned into KERNEL_RETURN_NO_SPACE.
  virtual MethodReply call(const CallContext&, const MethodCall&) = 0;
};

using SimServiceFactory = std::function<std::unique_ptr<SimService>(const ServiceEnvironment&)>;

// Registers a factory under a unique id (normally the service name). Returns
// true so it can initialise a static.
bool registerSimService(const std::string& id, SimServiceFactory factory);

// Every registered factory, in id order.
std::vector<std::pair<std::string, SimServiceFactory>> registeredSimServices();

// Makes one instance of each registered service.
std::vector<std::unique_ptr<SimService>> makeSimServices(const ServiceEnvironment& env);

// Runs one call the way every host does: checks the bounds of the inputs,
// catches anything the service throws (KERNEL_RETURN_ERROR), and turns a
// reply that exceeds its capacities into KERNEL_RETURN_NO_SPACE. A failed
// reply carries no output.
MethodReply invokeService(SimService& service, const CallContext& ctx, const MethodCall& call);

// The caller's bytes at [address, address + length), when an exposed range
// holds all of them; nothing otherwise (a kernel would fault).
std::optional<std::span<const std::uint8_t>> readUserMemory(const MethodCall& call, std::uint64_t address,
                                                            std::uint64_t length);

// Defined in velmo_kernel_sim. Calling it guarantees that library (and the
// registrations of every service in it) is loaded; returns the service count.
int linkSimServices();

}  // namespace velmo::kernel::sim

#define VELMO_SIM_CONCAT2(a, b) a##b
#define VELMO_SIM_CONCAT(a, b) VELMO_SIM_CONCAT2(a, b)

// VELMO_SIM_SERVICE("VelmoCredentialManager", MyService) registers MyService,
// built as MyService(const ServiceEnvironment&).
#define VELMO_SIM_SERVICE(id, Class)                                                                                   \
  static const bool VELMO_SIM_CONCAT(velmoSimServiceRegistered_, __LINE__) = ::velmo::kernel::sim::registerSimService( \
      id,                                                                                                              \
      [](const ::velmo::kernel::sim::ServiceEnvironment& env) -> std::unique_ptr<::velmo::kernel::sim::SimService> {   \
        return std::make_unique<Class>(env);                                                                           \
      })
