#include "kernel/sim/credman/CredentialManagerService.h"

#include "kernel/sim/credman/CredentialStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace velmo::kernel::sim {
namespace {

constexpr std::uint32_t kSelectorCommand = 0;
constexpr std::uint32_t kSelectorLogLevel = 2;

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kHandleSize = 16;
constexpr std::size_t kCredentialHeaderSize = 32;
constexpr std::size_t kScopedPayloadSize = kHandleSize + 8;
constexpr std::size_t kMaxPassphraseLength = 128;
// The same bound as a serialised credential list.
constexpr std::size_t kMaxCredentialsPerSet = 1000;

constexpr std::uint32_t kScopeContext = 1;
constexpr std::uint32_t kScopeGlobal = 2;
constexpr std::uint32_t kTypePassphraseEntered = 2;
constexpr std::uint32_t kTypePassphraseExtractable = 13;

enum : std::uint8_t {
    kCreate = 0x01,
    kDelete = 0x02,
    kContainsType = 0x04,
    kAdd = 0x05,
    kRemoveByValue = 0x06,
    kRemoveByTypeAndScope = 0x09,
    kContainsPassphrase = 0x0d,
    kReplacePassphrase = 0x0f,
    kRemovePassphrase = 0x10,
    kImport = 0x12,
    kGetExternalForm = 0x13,
    kDoubleClickNotify = 0x1c,
    kPing = 0x1d,
};

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void appendU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Data length of each credential type; -1 for a type that is never accepted.
long credentialDataLength(std::uint32_t type) {
    switch (type) {
        case 1: return 28;
        case 2: return 136;
        case 3: return 88;
        case 4: case 5: case 6: case 8: return 0;
        case 7: return 56;
        case 9: return 24;
        case 10: return 36;
        case 12: return 8;
        case 13: return 132;
        default: return -1;
    }
}

std::uint32_t credentialType(const Bytes& c) { return readU32(c.data()); }
std::uint32_t passphrasePurpose(const Bytes& c) { return readU32(c.data() + 32); }

// Two credentials are the same value when their type data match; the
// passphrase types ignore the header, the others compare the whole record.
bool sameCredential(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || credentialType(a) != credentialType(b)) return false;
    const std::uint32_t type = credentialType(a);
    if (type == kTypePassphraseEntered) {
        const std::uint32_t len = readU32(a.data() + 36);
        return readU32(a.data() + 32) == readU32(b.data() + 32) && len == readU32(b.data() + 36) &&
               std::memcmp(a.data() + 40, b.data() + 40, len) == 0;
    }
    if (type == kTypePassphraseExtractable) {
        const std::uint32_t len = readU32(a.data() + 32);
        return len == readU32(b.data() + 32) && std::memcmp(a.data() + 36, b.data() + 36, len) == 0;
    }
    return std::equal(a.begin(), a.end(), b.begin());
}

// A credential record inside an AddCredential payload (handle, credential,
// scope); false when its size, type or lengths are not acceptable.
bool parseAddCredential(std::span<const std::uint8_t> payload, CredentialManagerService::Handle& handle,
                        Bytes& credential, std::uint32_t& scope) {
    if (payload.size() < kHandleSize + kCredentialHeaderSize + 4) return false;
    const std::uint8_t* cred = payload.data() + kHandleSize;
    const long expected = credentialDataLength(readU32(cred));
    if (expected < 0 || readU32(cred + 28) != static_cast<std::uint32_t>(expected)) return false;
    const std::size_t credSize = kCredentialHeaderSize + static_cast<std::size_t>(expected);
    if (payload.size() != kHandleSize + credSize + 4) return false;
    const std::uint32_t type = readU32(cred);
    if (type == kTypePassphraseEntered && readU32(cred + 36) > kMaxPassphraseLength) return false;
    if (type == kTypePassphraseExtractable && readU32(cred + 32) > kMaxPassphraseLength) return false;
    std::memcpy(handle.data(), payload.data(), kHandleSize);
    credential.assign(cred, cred + credSize);
    scope = readU32(payload.data() + kHandleSize + credSize);
    return true;
}

bool isZero(const CredentialManagerService::Handle& h) {
    return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

MethodReply replyWith(Bytes output) {
    MethodReply r;
    r.output = std::move(output);
    return r;
}

// Live services in this process, for the CredentialStore.h queries. Never
// destroyed: a service held by a backend that lives until static destruction
// still unregisters itself safely.
std::mutex& liveMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<const CredentialManagerService*>& liveServices() {
    static auto* v = new std::vector<const CredentialManagerService*>;
    return *v;
}

}  // namespace

CredentialManagerService::CredentialManagerService(const ServiceEnvironment&) {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveServices().push_back(this);
}

CredentialManagerService::~CredentialManagerService() {
    std::lock_guard<std::mutex> lock(liveMutex());
    auto& v = liveServices();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void CredentialManagerService::setLogLevel(std::uint8_t level) {
    std::lock_guard<std::mutex> lock(mu_);
    logLevel_ = level;
}

std::uint8_t CredentialManagerService::logLevel() const {
    std::lock_guard<std::mutex> lock(mu_);
    return logLevel_;
}

bool CredentialManagerService::hasContext(std::span<const std::uint8_t, 16> handle) const {
    Handle h;
    std::copy(handle.begin(), handle.end(), h.begin());
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_.count(h) != 0;
}

bool CredentialManagerService::hasCredential(std::span<const std::uint8_t, 16> handle,
                                             std::uint32_t type) const {
    Handle h;
    std::copy(handle.begin(), handle.end(), h.begin());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = contexts_.find(h);
    if (it == contexts_.end()) return false;
    auto ofType = [type](const Credential& c) { return credentialType(c) == type; };
    return std::any_of(it->second.begin(), it->second.end(), ofType) ||
           std::any_of(global_.begin(), global_.end(), ofType);
}

std::size_t CredentialManagerService::contextCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_.size();
}

// The set a scoped command works on. Scope 1 needs a live context; scope 2
// takes a zero handle or a live context.
CredentialManagerService::CredentialSet* CredentialManagerService::setFor(const Handle& handle,
                                                                          std::uint32_t scope,
                                                                          kernel_return_t& err) {
    if (scope != kScopeContext && scope != kScopeGlobal) {
        err = KERNEL_RETURN_BAD_ARGUMENT;
        return nullptr;
    }
    auto it = contexts_.find(handle);
    if (scope == kScopeGlobal) {
        if (it == contexts_.end() && !isZero(handle)) {
            err = kCredentialManagerNoContext;
            return nullptr;
        }
        return &global_;
    }
    if (it == contexts_.end()) {
        err = kCredentialManagerNoContext;
        return nullptr;
    }
    return &it->second;
}

MethodReply CredentialManagerService::call(const CallContext&, const MethodCall& call) {
    if (call.selector == kSelectorLogLevel) {
        if (!call.input.empty() || !call.scalarsIn.empty()) {
            return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
        }
        if (call.scalarOutCapacity < 1) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
        MethodReply r;
        r.scalarsOut.push_back(logLevel());
        return r;
    }
    if (call.selector == kSelectorCommand) {
        if (!call.scalarsIn.empty()) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
        return command(call);
    }
    return MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
}

MethodReply CredentialManagerService::command(const MethodCall& call) {
    const std::span<const std::uint8_t> in = call.input;
    if (in.size() < kHeaderSize || std::memcmp(in.data(), "DRCS", 4) != 0) {
        return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    }
    const std::uint8_t code = in[4];
    const std::span<const std::uint8_t> payload = in.subspan(kHeaderSize);
    auto needPayload = [&](std::size_t n) { return payload.size() == n; };
    auto fits = [&](std::size_t n) { return call.outputCapacity >= n; };
    Handle handle{};
    if (payload.size() >= kHandleSize) std::memcpy(handle.data(), payload.data(), kHandleSize);

    std::lock_guard<std::mutex> lock(mu_);
    switch (code) {
        case kCreate: {
            if (!needPayload(0)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            // Checked first: a context the caller cannot learn about would leak.
            if (!fits(kHandleSize + 1)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
            Handle fresh{};
            do {
                if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
                    return MethodReply::error(KERNEL_RETURN_ERROR);
                }
            } while (isZero(fresh) || contexts_.count(fresh) != 0);
            contexts_.emplace(fresh, CredentialSet{});
            Bytes out(fresh.begin(), fresh.end());
            out.push_back(logLevel_);
            wipeMemory(fresh.data(), fresh.size());
            return replyWith(std::move(out));
        }
        case kDelete: {
            if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            auto it = contexts_.find(handle);
            if (it == contexts_.end()) return MethodReply::error(kCredentialManagerNoContext);
            contexts_.erase(it);
            return {};
        }
        case kImport: {
            if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            if (!fits(5)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
            Bytes out;
            appendU32(out, contexts_.count(handle) != 0 ? 1 : 0);
            out.push_back(logLevel_);
            return replyWith(std::move(out));
        }
        case kGetExternalForm: {
            if (!needPayload(kHandleSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            if (contexts_.count(handle) == 0) return MethodReply::error(kCredentialManagerNoContext);
            return {};
        }
        case kContainsType:
        case kContainsPassphrase: {
            if (!needPayload(kScopedPayloadSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            if (!fits(4)) return MethodReply::error(KERNEL_RETURN_NO_SPACE);
            const std::uint32_t value = readU32(payload.data() + 16);
            bool found = false;
            if (code == kContainsType) {
                // The selector (payload bytes 20..23) is not used by this service.
                auto it = contexts_.find(handle);
                if (it == contexts_.end()) return MethodReply::error(kCredentialManagerNoContext);
                auto ofType = [value](const Credential& c) { return credentialType(c) == value; };
                found = std::any_of(it->second.begin(), it->second.end(), ofType) ||
                        std::any_of(global_.begin(), global_.end(), ofType);
            } else {
                kernel_return_t err = 0;
                CredentialSet* set = setFor(handle, readU32(payload.data() + 20), err);
                if (set == nullptr) return MethodReply::error(err);
                found = std::any_of(set->begin(), set->end(), [value](const Credential& c) {
                    return credentialType(c) == kTypePassphraseEntered && passphrasePurpose(c) == value;
                });
            }
            Bytes out;
            appendU32(out, found ? 1 : 0);
            return replyWith(std::move(out));
        }
        case kAdd:
        case kRemoveByValue:
        case kReplacePassphrase: {
            Bytes credential;
            std::uint32_t scope = 0;
            if (!parseAddCredential(payload, handle, credential, scope)) {
                return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            }
            if (code == kReplacePassphrase && credentialType(credential) != kTypePassphraseEntered) {
                return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            }
            kernel_return_t err = 0;
            CredentialSet* set = setFor(handle, scope, err);
            if (set == nullptr) return MethodReply::error(err);
            if (code == kRemoveByValue) {
                std::erase_if(*set, [&](const Credential& c) { return sameCredential(c, credential); });
                return {};
            }
            if (code == kReplacePassphrase) {
                const std::uint32_t purpose = passphrasePurpose(credential);
                std::erase_if(*set, [purpose](const Credential& c) {
                    return credentialType(c) == kTypePassphraseEntered && passphrasePurpose(c) == purpose;
                });
            }
            if (set->size() >= kMaxCredentialsPerSet) return MethodReply::error(KERNEL_RETURN_NO_MEMORY);
            set->push_back(std::move(credential));
            return {};
        }
        case kRemoveByTypeAndScope:
        case kRemovePassphrase: {
            if (!needPayload(kScopedPayloadSize)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            const std::uint32_t value = readU32(payload.data() + 16);
            kernel_return_t err = 0;
            CredentialSet* set = setFor(handle, readU32(payload.data() + 20), err);
            if (set == nullptr) return MethodReply::error(err);
            if (code == kRemoveByTypeAndScope) {
                std::erase_if(*set, [value](const Credential& c) { return credentialType(c) == value; });
            } else {
                std::erase_if(*set, [value](const Credential& c) {
                    return credentialType(c) == kTypePassphraseEntered && passphrasePurpose(c) == value;
                });
            }
            return {};
        }
        case kDoubleClickNotify:
        case kPing:
            if (!needPayload(0)) return MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
            return {};
        default:
            return MethodReply::error(KERNEL_RETURN_UNSUPPORTED);
    }
}

}  // namespace velmo::kernel::sim

namespace velmo::sim {
namespace {

template <class Fn>
bool anyLiveService(std::span<const std::uint8_t> handle, Fn fn) {
    if (handle.size() != kCredentialHandleSize) return false;
    std::span<const std::uint8_t, 16> fixed(handle.data(), 16);
    std::lock_guard<std::mutex> lock(velmo::kernel::sim::liveMutex());
    for (const auto* service : velmo::kernel::sim::liveServices()) {
        if (fn(*service, fixed)) return true;
    }
    return false;
}

}  // namespace

bool credentialContextHasCredential(std::span<const std::uint8_t> handle,
                                    std::uint32_t credentialType) {
    return anyLiveService(handle, [credentialType](const auto& service, auto h) {
        return service.hasCredential(h, credentialType);
    });
}

bool credentialContextExists(std::span<const std::uint8_t> handle) {
    return anyLiveService(handle, [](const auto& service, auto h) { return service.hasContext(h); });
}

}  // namespace velmo::sim

VELMO_SIM_SERVICE("VelmoCredentialManager", velmo::kernel::sim::CredentialManagerService);
