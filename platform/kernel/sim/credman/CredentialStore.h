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
// credential of `credentialType` in its own scope. False for a handle of any
// other length, an unknown context or an absent credential. A presence check
// only: access control asks credentialContextSatisfiesConstraint.
bool credentialContextHasCredential(std::span<const std::uint8_t> handle, std::uint32_t credentialType);

// True when the context's own credentials meet an access-control constraint,
// a DER value in the credential manager's constraint form (BOOLEAN, or a
// dictionary whose "pp" entry carries the passphrase reference; see
// CredentialManagerService.h). Global credentials never meet a key's
// constraint. False for an unknown context or a malformed constraint.
bool credentialContextSatisfiesConstraint(std::span<const std::uint8_t> handle,
                                          std::span<const std::uint8_t> constraint);

// True when `handle` (exactly 16 bytes) names a live context.
bool credentialContextExists(std::span<const std::uint8_t> handle);

}  // namespace velmo::sim
