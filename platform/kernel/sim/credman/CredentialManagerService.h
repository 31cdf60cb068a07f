// The simulated "VelmoCredentialManager" kernel service.
//
// Selector 0 (struct): one command, an 8-byte header ("DRCS", code, 0, flags,
// 0) and its payload; the reply is the struct output. Selector 2 (scalar, no
// inputs): the current log level as one 64-bit output.
//
// Commands served: 0x01 create context, 0x02 delete, 0x04 contains credential
// type, 0x05 add credential, 0x06 remove by value, 0x09 remove by type and
// scope, 0x0d contains passphrase with purpose, 0x0f replace passphrase, 0x10
// remove passphrase by purpose and scope, 0x12 import external form, 0x13 get
// external form, 0x1c double-click notify and 0x1d ping. Every other code
// answers KERNEL_RETURN_UNSUPPORTED. A short command, bad magic or a payload
// of the wrong size answers KERNEL_RETURN_BAD_ARGUMENT; an unknown context
// kCredentialManagerNoContext. Replies have exactly the size of their layout,
// and a command whose reply would not fit changes nothing.
//
// Contexts are kept in memory, keyed by random handles, and shared by every
// client; they end when deleted or when the service goes away. Scope 1 is a
// context's own credential set, scope 2 the global set (its handle may be 16
// zero bytes). 0x04 counts the context's own and the global credentials and
// does not use its selector; 0x0d looks in the set its scope names. The
// passphrase commands (0x0d, 0x0f, 0x10) concern PassphraseEntered (type 2)
// credentials of one purpose. A set holds at most 1000 credentials.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "kernel/sim/SimService.h"

namespace velmo::kernel::sim {

inline constexpr kernel_return_t kCredentialManagerNoContext = KERNEL_RETURN_NOT_FOUND;
inline constexpr std::uint8_t kCredentialManagerDefaultLogLevel = 40;

class CredentialManagerService : public SimService {
public:
    explicit CredentialManagerService(const ServiceEnvironment& env);
    ~CredentialManagerService() override;

    std::string name() const override { return "VelmoCredentialManager"; }
    MethodReply call(const CallContext&, const MethodCall&) override;

    // The level reported in replies and through selector 2.
    void setLogLevel(std::uint8_t level);
    std::uint8_t logLevel() const;

    // Queries behind CredentialStore.h.
    bool hasContext(std::span<const std::uint8_t, 16> handle) const;
    bool hasCredential(std::span<const std::uint8_t, 16> handle, std::uint32_t type) const;
    std::size_t contextCount() const;

    using Handle = std::array<std::uint8_t, 16>;

private:
    using Credential = Bytes;  // a whole credential record: 32-byte header and its data
    using CredentialSet = std::vector<Credential>;
    using ContextMap = std::map<Handle, CredentialSet, std::less<Handle>,
                                WipingAllocator<std::pair<const Handle, CredentialSet>>>;

    MethodReply command(const MethodCall& call);
    CredentialSet* setFor(const Handle& handle, std::uint32_t scope, kernel_return_t& err);

    mutable std::mutex mu_;
    ContextMap contexts_;
    CredentialSet global_;
    std::uint8_t logLevel_ = kCredentialManagerDefaultLogLevel;
};

}  // namespace velmo::kernel::sim
