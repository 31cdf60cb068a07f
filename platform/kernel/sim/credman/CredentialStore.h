// Questions other simulated services (the key store) ask the simulated
// credential manager about its contexts.
//
// A context is named by its 16-byte handle, which is also its external form.
// Contexts live in the credential-manager service of this process (in
// velmo-kerneld: the one every client process talks to; in a unit test: every
// instance hosted by an in-process backend). The functions are thread-safe
// and may be called from inside any service's call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::sim {

inline constexpr std::size_t kCredentialHandleSize = 16;

// Credential types the key store cares about.
inline constexpr std::uint32_t kCredentialTypePassphraseEntered = 2;

// True when `handle` (exactly 16 bytes) names a live context that holds a
// credential of `credentialType`, either in its own scope or in the global
// scope, whose credentials apply to every context. False for a handle of any
// other length, an unknown context or an absent credential.
bool credentialContextHasCredential(std::span<const std::uint8_t> handle,
                                    std::uint32_t credentialType);

// True when `handle` (exactly 16 bytes) names a live context.
bool credentialContextExists(std::span<const std::uint8_t> handle);

}  // namespace velmo::sim
