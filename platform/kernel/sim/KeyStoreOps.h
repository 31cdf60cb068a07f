// The simulated key store ("VelmoKeyStore" and "VelmoKeyStoreTest").
//
// The frame (KeyStoreService.cpp) answers selector 0 (the open handshake) and
// selector 0x2b (the DER request call: one scalar, the keybag as a signed
// 32-bit value; structure input the DER request; structure output at most
// 32768 bytes). It decodes the request, reads its operation name (the UTF8
// string under "o") and hands it to the handler registered for that name.
// Unknown operations answer kKeyStoreBadArgument.
//
// Key operations live in their own files (platform/kernel/sim/keystore/) and
// register with VELMO_KEYSTORE_OP. Further selectors register with
// VELMO_KEYSTORE_SELECTOR.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/sim/Der.h"
#include "kernel/ServiceHost.h"

namespace velmo::kernel::sim {

constexpr std::uint32_t kKeyStoreSelectorOpen = 0;
constexpr std::uint32_t kKeyStoreSelectorRequest = 0x2b;
constexpr std::size_t kKeyStoreReplyCapacity = 32768;
constexpr kernel_return_t kKeyStoreBadArgument = static_cast<kernel_return_t>(0xE00002C2);

// A user client opens only for holders of the first (true); operations that
// use the SIK (attest with it, its certificate, its public key) also need the
// second. Refusals answer KERNEL_RETURN_NOT_PERMITTED.
inline constexpr char kKeyStoreAccessEntitlement[] = "com.velmo.keystore.access-vaultry-keys";
inline constexpr char kKeyStoreSikEntitlement[] = "com.velmo.keystore.sik.access";

// Everything a key-store handler gets.
struct KeyStoreRequest {
  const CallContext& context;
  const ServiceEnvironment& environment;  // stateDir: $VELMO_ROOT/kernel/
  bool testService;                       // "VelmoKeyStoreTest"
  std::int32_t keybag;
  std::string operation;   // value of "o"
  const DerDict& request;  // the whole decoded request, "o" included
};

struct KeyStoreResult {
  kernel_return_t code = KERNEL_RETURN_SUCCESS;
  Bytes reply;  // any DER (normally an encoded dictionary); empty for none

  static KeyStoreResult ok() { return {}; }
  static KeyStoreResult error(kernel_return_t c) { return {c, {}}; }
  static KeyStoreResult dict(const DerDict& d) { return {KERNEL_RETURN_SUCCESS, d.encode()}; }
  static KeyStoreResult bytes(Bytes b) { return {KERNEL_RETURN_SUCCESS, std::move(b)}; }
};

using KeyStoreOpHandler = std::function<KeyStoreResult(const KeyStoreRequest&)>;

// Registers (or replaces) the handler of an operation name such as "osgn".
bool registerKeyStoreOp(const std::string& operation, KeyStoreOpHandler handler);
// The registered operation names.
std::vector<std::string> keyStoreOps();

// Handler of any other selector of the key store (e.g. configuration calls).
struct KeyStoreSelectorCall {
  const CallContext& context;
  const ServiceEnvironment& environment;
  bool testService;
  const MethodCall& call;
};
using KeyStoreSelectorHandler = std::function<MethodReply(const KeyStoreSelectorCall&)>;
bool registerKeyStoreSelector(std::uint32_t selector, KeyStoreSelectorHandler handler);

// Hooks run when a key-store user client opens or closes (optional).
using KeyStoreClientHook = std::function<void(const CallContext&, const ServiceEnvironment&, bool open)>;
bool registerKeyStoreClientHook(KeyStoreClientHook hook);

}  // namespace velmo::kernel::sim

#define VELMO_KEYSTORE_OP(name, fn)                                          \
  static const bool VELMO_SIM_CONCAT(velmoKeyStoreOpRegistered_, __LINE__) = \
      ::velmo::kernel::sim::registerKeyStoreOp(name, fn)

#define VELMO_KEYSTORE_SELECTOR(selector, fn)                                      \
  static const bool VELMO_SIM_CONCAT(velmoKeyStoreSelectorRegistered_, __LINE__) = \
      ::velmo::kernel::sim::registerKeyStoreSelector(selector, fn)
