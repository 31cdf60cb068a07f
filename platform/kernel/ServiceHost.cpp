#include <map>
#include <mutex>

#include "foundation/Log.h"
#include "ipc/Entitlements.h"
#include "kernel/ServiceHost.h"

namespace velmo::kernel::sim {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, SimServiceFactory> factories;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

bool registerSimService(const std::string& id, SimServiceFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.factories[id] = std::move(factory);
  return true;
}

std::vector<std::pair<std::string, SimServiceFactory>> registeredSimServices() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return {r.factories.begin(), r.factories.end()};
}

std::vector<std::unique_ptr<SimService>> makeSimServices(const ServiceEnvironment& env) {
  std::vector<std::unique_ptr<SimService>> out;
  for (auto& [id, factory] : registeredSimServices()) {
    if (auto s = factory(env)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velmo::kernel::sim

namespace velmo::kernel::sim {

MethodReply invokeService(SimService& service, const CallContext& ctx, const MethodCall& call) {
  if (call.scalarsIn.size() > KERNEL_MAX_SCALARS || call.scalarOutCapacity > KERNEL_MAX_SCALARS ||
      call.input.size() > KERNEL_MAX_STRUCT_SIZE || call.outputCapacity > KERNEL_MAX_STRUCT_SIZE ||
      call.memory.size() > KERNEL_MAX_MEMORY_RANGES)
    return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
  MethodReply reply;
  try {
    reply = service.call(ctx, call);
  } catch (...) {
    return MethodReply::error(KERNEL_RETURN_ERROR);
  }
  if (reply.code != KERNEL_RETURN_SUCCESS) return MethodReply::error(reply.code);
  if (reply.output.size() > call.outputCapacity || reply.scalarsOut.size() > call.scalarOutCapacity)
    return MethodReply::error(KERNEL_RETURN_NO_SPACE);
  return reply;
}

std::optional<std::span<const std::uint8_t>> readUserMemory(const MethodCall& call, std::uint64_t address,
                                                            std::uint64_t length) {
  for (const auto& m : call.memory) {
    if (address < m.address) continue;
    const std::uint64_t offset = address - m.address;
    if (offset > m.bytes.size() || length > m.bytes.size() - offset) continue;
    return m.bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  return std::nullopt;
}

}  // namespace velmo::kernel::sim

namespace velmo::kernel::sim {

kernel_return_t requireEntitlement(const CallContext& ctx, const char* entitlement) {
  if (ctx.hostProcess) return KERNEL_RETURN_SUCCESS;
  if (ctx.entitlements) {
    auto it = ctx.entitlements->find(entitlement);
    if (it != ctx.entitlements->end() && ipc::entitlementIsTrue(it->second)) return KERNEL_RETURN_SUCCESS;
  }
  static const Log log("com.velmo.kernel", "entitlements");
  log.error("%{public}s refused pid %lld (%{public}s): missing entitlement %{public}s", ctx.serviceName,
            static_cast<long long>(ctx.pid),
            ctx.executable.empty() ? std::string("unknown executable") : ctx.executable, std::string(entitlement));
  return KERNEL_RETURN_NOT_PERMITTED;
}

}  // namespace velmo::kernel::sim
