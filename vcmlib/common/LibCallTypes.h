// Types shared by both layers of the credential-manager client: status codes,
// handles, the command header and the transport signature.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status of every call: signed 32 bits, 0 is success; any other value not
// listed here is the kernel's own return code, passed through unchanged.
typedef int32_t VCMError;
enum {
  kVCMErrorSuccess = 0,
  kVCMErrorBadArgument = -3,  // an argument or record failed a check
  kVCMErrorNoMemory = -4,     // an allocation failed
  kVCMErrorUnavailable = -5,  // no service, unbuildable command, reply of the wrong size
  kVCMErrorNotFound = -7,     // a "contains" query found no such credential
};

// A context's kernel handle; its external form is exactly these 16 bytes.
typedef struct VCMHandle {
  uint8_t bytes[16];
} VCMHandle;

typedef uint32_t VCMScope;
enum {
  kVCMScopeContext = 1,  // the context's own credentials
  kVCMScopeGlobal = 2,   // the global credentials; the context may be absent
};

typedef uint32_t VCMPassphrasePurpose;
typedef uint32_t VCMCredentialType;

// Command header, 8 bytes, little-endian on the wire.
#define VCM_COMMAND_MAGIC 0x53435244u  // the bytes "DRCS"
typedef struct vcm_command_t {
  uint32_t magic;
  uint8_t code;
  uint8_t reserved;  // header byte 5, always 0 from this library
  uint8_t flags;
  uint8_t padding;
  // payload follows
} vcm_command_t;

// Command codes the context operations send.
enum {
  kVCMCommandCreateContext = 0x01,
  kVCMCommandDeleteContext = 0x02,
  kVCMCommandVerifyPolicy = 0x03,
  kVCMCommandContainsCredentialType = 0x04,
  kVCMCommandAddCredential = 0x05,
  kVCMCommandRemoveCredentialsByValue = 0x06,
  kVCMCommandRemoveCredentialsByTypeAndScope = 0x09,
  kVCMCommandVerifyAclConstraint = 0x0b,
  kVCMCommandContainsPassphraseWithPurpose = 0x0d,
  kVCMCommandReplacePassphraseWithScope = 0x0f,
  kVCMCommandRemovePassphraseByPurposeAndScope = 0x10,
  kVCMCommandCreateContextWithExternalForm = 0x12,
  kVCMCommandGetExternalForm = 0x13,
  kVCMCommandParseAcl = 0x14,
  kVCMCommandSetEnvironmentVariable = 0x18,
  kVCMCommandGetEnvironmentVariable = 0x19,
  kVCMCommandKernelControl = 0x1a,
  kVCMCommandGlobalCredentialGetProperty = 0x1b,
  kVCMCommandDoubleClickNotify = 0x1c,
  kVCMCommandPing = 0x1d,
  kVCMCommandGetAclAuthMethod = 0x1f,
  kVCMCommandVerifyAclConstraintForOperation = 0x20,
  kVCMCommandContextCredentialGetProperty = 0x21,
};

// The common layer reaches the kernel only through this function. On entry
// *outputLength is the output capacity, on success the reply's length; with no
// reply both output arguments are absent.
typedef VCMError (*VCMTransport)(void *transportContext, uint8_t code, uint8_t flags, const void *input,
                                 size_t inputLength, void *output, size_t *outputLength);

// Bytes the library currently holds on the heap.
extern uint64_t gAllocatedBytes;
// Exported for compatibility; the library never changes it.
extern uint64_t gLastAllocatedBytes;

#ifdef __cplusplus
}

#include <functional>

struct VCMRequirement;

// Blocks of the credential-manager functions. Data handed to a block lives in
// the caller's buffers and is valid only during the call.
using VCMDataBlock = std::function<void(const void *data, size_t length)>;
using VCMStatusDataBlock = std::function<void(int32_t status, const void *data, size_t length)>;
using VCMPropertyBlock = std::function<void(uint32_t property, const void *data, size_t length)>;
using VCMSubrequirementBlock = std::function<void(VCMRequirement *subrequirement)>;
using VCMPolicyBlock = std::function<void(bool satisfied, VCMRequirement *requirement)>;
using VCMPolicyStatusBlock = std::function<void(int32_t status, bool satisfied, VCMRequirement *requirement)>;
#endif
