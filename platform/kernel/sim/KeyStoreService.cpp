// The key store's frame: handshake, the DER request call, and dispatch to the
// operation handlers that other files register.
#include <map>
#include <mutex>

#include "kernel/sim/KeyStoreOps.h"

namespace velmo::kernel::sim {

namespace {

// Whether the operation signs with the SIK or hands out what belongs to it:
// "osa" attests by it, "oskc2" attests a system key with it, "osc" is its
// certificate, "ogss" holds its public point; "oska" and "oskgp" when they
// select it (skt 1).
bool usesSik(const std::string& op, const DerDict& request) {
  if (op == "osa" || op == "oskc2" || op == "osc" || op == "ogss") return true;
  // A missing skt, or one that is not an integer, counts as 0, so such a request is not treated as
  // using the SIK.
  if (op == "oska" || op == "oskgp") return request.integer("skt").value_or(0) == 1;
  return false;
}

// Handlers and hooks shared by both key-store services; mu guards all three containers.
struct Registry {
  std::mutex mu;
  std::map<std::string, KeyStoreOpHandler> ops;
  std::map<std::uint32_t, KeyStoreSelectorHandler> selectors;
  std::vector<KeyStoreClientHook> hooks;
};

// Built on first use, because the registration macros run during static initialisation of other
// files, in no fixed order between them.
Registry& registry() {
  static Registry r;
  return r;
}

class KeyStoreService : public SimService {
 public:
  KeyStoreService(const ServiceEnvironment& env, std::string name, bool test)
      : env_(env), name_(std::move(name)), test_(test) {}

  std::string name() const override { return name_; }

  kernel_return_t openUserClient(const CallContext& ctx) override {
    // The entitlement comes first, so a refused open runs no hooks.
    if (auto rc = requireEntitlement(ctx, kKeyStoreAccessEntitlement); rc != KERNEL_RETURN_SUCCESS) return rc;
    runHooks(ctx, true);
    return KERNEL_RETURN_SUCCESS;
  }

  void closeUserClient(const CallContext& ctx) override { runHooks(ctx, false); }

  MethodReply call(const CallContext& ctx, const MethodCall& call) override {
    if (call.selector == kKeyStoreSelectorOpen) return {};
    if (call.selector == kKeyStoreSelectorRequest) return request(ctx, call);
    // The handler is copied under the lock and called after its release, so a slow handler holds
    // up no other call and a handler may itself register something.
    KeyStoreSelectorHandler h;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      auto it = r.selectors.find(call.selector);
      if (it != r.selectors.end()) h = it->second;
    }
    if (!h) return MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
    return h(KeyStoreSelectorCall{ctx, env_, test_, call});
  }

 private:
  MethodReply request(const CallContext& ctx, const MethodCall& call) {
    if (call.scalarsIn.size() != 1 || call.input.empty()) return MethodReply::error(kKeyStoreBadArgument);
    // The keybag travels sign-extended; anything outside 32 bits is malformed.
    const auto keybag64 = static_cast<std::int64_t>(call.scalarsIn[0]);
    // A keybag of -1 arrives as 64 one bits and passes; 0x00000000FFFFFFFF reads as 4294967295 and
    // is refused, so the cast to 32 bits below loses nothing.
    if (keybag64 < INT32_MIN || keybag64 > INT32_MAX) return MethodReply::error(kKeyStoreBadArgument);
    auto dict = DerDict::decode(call.input);
    if (!dict) return MethodReply::error(kKeyStoreBadArgument);
    auto op = dict->string("o");
    if (!op) return MethodReply::error(kKeyStoreBadArgument);
    KeyStoreOpHandler h;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      auto it = r.ops.find(*op);
      if (it != r.ops.end()) h = it->second;
    }
    if (!h) return MethodReply::error(kKeyStoreBadArgument);
    // This runs before the handler, so no SIK operation starts without the second entitlement. An
    // unregistered name has already been answered as a bad argument.
    if (usesSik(*op, *dict)) {
      if (auto rc = requireEntitlement(ctx, kKeyStoreSikEntitlement); rc != KERNEL_RETURN_SUCCESS)
        return MethodReply::error(rc);
    }
    // The request refers to ctx, env_ and the local dictionary, so a handler must not keep it
    // after returning.
    KeyStoreResult res = h(KeyStoreRequest{ctx, env_, test_, static_cast<std::int32_t>(keybag64), *op, *dict});
    if (res.code != KERNEL_RETURN_SUCCESS) return MethodReply::error(res.code);
    // The smaller of the caller's buffer and the 32768-byte limit applies; a longer reply becomes
    // an error and is not cut short.
    if (res.reply.size() > std::min(call.outputCapacity, kKeyStoreReplyCapacity))
      return MethodReply::error(KERNEL_RETURN_NO_SPACE);
    MethodReply reply;
    reply.output = std::move(res.reply);
    return reply;
  }

  void runHooks(const CallContext& ctx, bool open) {
    std::vector<KeyStoreClientHook> hooks;
    {
      auto& r = registry();
      std::lock_guard lock(r.mu);
      // A copy lets the hooks run without the registry lock, in the order they were registered.
      hooks = r.hooks;
    }
    for (auto& h : hooks) h(ctx, env_, open);
  }

  ServiceEnvironment env_;
  std::string name_;
  bool test_;
};

// Differs from TestKeyStore just in its name and the flag handed to handlers; both dispatch
// through the same registry.
class MainKeyStore : public KeyStoreService {
 public:
  explicit MainKeyStore(const ServiceEnvironment& env) : KeyStoreService(env, "VelmoKeyStore", false) {}
};

class TestKeyStore : public KeyStoreService {
 public:
  explicit TestKeyStore(const ServiceEnvironment& env) : KeyStoreService(env, "VelmoKeyStoreTest", true) {}
};

}  // namespace

// The last registration of a name wins. The constant true gives VELMO_KEYSTORE_OP a value to
// initialise its static with, which is what runs the call.
bool registerKeyStoreOp(const std::string& operation, KeyStoreOpHandler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ops[operation] = std::move(handler);
  return true;
}

// The names come out sorted, since they are the keys of a map.
std::vector<std::string> keyStoreOps() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (auto& [name, h] : r.ops) out.push_back(name);
  return out;
}

bool registerKeyStoreSelector(std::uint32_t selector, KeyStoreSelectorHandler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.selectors[selector] = std::move(handler);
  return true;
}

// Unlike operations and selectors, hooks add up: registering one twice makes it run twice.
bool registerKeyStoreClientHook(KeyStoreClientHook hook) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.hooks.push_back(std::move(hook));
  return true;
}

int linkSimServices() { return static_cast<int>(registeredSimServices().size()); }

}  // namespace velmo::kernel::sim

VELMO_SIM_SERVICE("VelmoKeyStore", velmo::kernel::sim::MainKeyStore);
VELMO_SIM_SERVICE("VelmoKeyStoreTest", velmo::kernel::sim::TestKeyStore);
