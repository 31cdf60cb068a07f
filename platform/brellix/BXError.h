// The token framework's error domain and the codes its components use.
#pragma once

#include <cstdint>

namespace velmo {

inline constexpr const char* BXErrorDomain = "com.velmo.brellix";

namespace BXErrorCode {
inline constexpr int64_t NotImplemented = -1;        // instance or system key needs the secure coprocessor
inline constexpr int64_t AuthenticationFailed = -2;  // credential context could not be made or exported
inline constexpr int64_t TokenFailure = -3;          // key-store failure, bad object ID or no public key
inline constexpr int64_t AccessDenied = -5;          // the peer may not touch this token class
inline constexpr int64_t MissingEntitlement = -6;    // missing attestation entitlement
inline constexpr int64_t ObjectNotFound = -7;        // no token, driver or request context found
inline constexpr int64_t BadParameter = -8;          // bad parameters or attributes
inline constexpr int64_t AuthenticationNeeded = -9;  // the key store needs a credential
}  // namespace BXErrorCode

}  // namespace velmo
