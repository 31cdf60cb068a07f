// Common layer of the credential-manager client: builds commands and runs the
// context operations over a transport that the caller passes in.
#pragma once

#include "common/LibCallTypes.h"
#include "common/LibSerialization.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Allocates 8 + dataSize bytes holding the header and a copy of the data,
// stores the total length in *outSize and counts it in gAllocatedBytes. The
// caller owns the command (wipe, free, subtract). Returns NULL on failure.
vcm_command_t *LibCall_BuildCommand(uint8_t code, uint8_t byte5, uint8_t flags, const void *data, size_t dataSize,
                                    size_t *outSize);

// Creates a kernel context; the reply's log-level byte goes to *logLevel
// when given.
VCMError LibCall_VCMContextCreate(VCMTransport transport, VCMHandle **context, uint8_t *logLevel);

// Frees the reference; with `destroy` set the kernel context is deleted first,
// and a failed kernel delete leaves the reference allocated.
VCMError LibCall_VCMContextDelete(VCMTransport transport, VCMHandle *context, bool destroy);

// Imports a 16-byte external form; NULL when the kernel does not know it or
// anything fails.
VCMHandle *LibCall_VCMContextCreateWithExternalForm(VCMTransport transport, const void *externalForm, size_t length,
                                                    uint8_t *logLevel);

// Credential commands. The context may be absent only for kVCMScopeGlobal
// (16 zero bytes stand in for its handle).
VCMError LibCall_VCMContexAddCredentialWithScope(VCMTransport transport, VCMHandle *context,
                                                 const VCMCredential *credential, VCMScope scope);
VCMError LibCall_VCMContexRemoveCredentialsByTypeAndScope(VCMTransport transport, VCMHandle *context,
                                                          VCMCredentialType type, VCMScope scope);

// Sends command 0x03. With `requirement` given, the reply's tree goes to the
// caller, who frees it with LibCall_VCMRequirementDelete.
VCMError LibCall_VCMContextVerifyPolicyAndCopyRequirementEx(VCMTransport transport, VCMHandle *context,
                                                            const char *policyId, bool preflight,
                                                            const VCMParameter *parameters, uint32_t parametersCount,
                                                            uint32_t maxGlobalCredentialAge, bool *satisfied,
                                                            VCMRequirement **requirement);
VCMError LibCall_VCMRequirementDelete(VCMTransport transport, VCMRequirement *requirement);

VCMError LibCall_VCMSetEnvironmentVariable(VCMTransport transport, void *transportContext, uint32_t variable,
                                           const void *data, size_t length);
VCMError LibCall_VCMKernelControl(VCMTransport transport, void *transportContext, uint32_t code, const void *data,
                                  size_t length, void *output, size_t *outputLength);
VCMError LibCall_VCMContextCredentialGetProperty(VCMTransport transport, void *transportContext, VCMHandle *context,
                                                 VCMCredentialType type, VCMCredentialProperty property, void *output,
                                                 size_t *outputLength);
VCMError LibCall_VCMPing(VCMTransport transport);
VCMError LibCall_VCMKernDoubleClickNotify(VCMTransport transport);

// Record accessors behind the public credential and requirement functions;
// they send nothing.
VCMError LibCall_VCMCredentialCreate(VCMCredentialType type, VCMCredential **credential);
void LibCall_VCMCredentialDelete(VCMCredential *credential);
VCMCredentialType LibCall_VCMCredentialGetType(const VCMCredential *credential);
VCMError LibCall_VCMCredentialSetProperty(VCMCredential *credential, VCMCredentialProperty property, const void *data,
                                          size_t dataLength);
// The data points into the record itself.
VCMError LibCall_VCMCredentialGetPropertyData(const VCMCredential *credential, VCMCredentialProperty property,
                                              const void **data, size_t *length);
uint32_t LibCall_VCMRequirementGetType(const VCMRequirement *requirement);
uint32_t LibCall_VCMRequirementGetState(const VCMRequirement *requirement);
uint32_t LibCall_VCMRequirementGetPriority(const VCMRequirement *requirement);
VCMError LibCall_VCMRequirementGetPropertyData(const VCMRequirement *requirement, uint32_t property, const void **data,
                                               size_t *dataLength);

#ifdef __cplusplus
}

// Block forms: the reply lives in the function's own buffer and is valid only
// during the block; an empty reply or a failure is passed as no data and 0.
extern "C" {
void LibCall_VCMGetAclAuthMethod_Block(VCMTransport transport, void *transportContext, const VCMHandle *handle,
                                       VCMStatusDataBlock processAuthMethod);
VCMError LibCall_VCMGetEnvironmentVariable_Block(VCMTransport transport, void *transportContext, uint32_t variable,
                                                 VCMDataBlock processVariable);
VCMError LibCall_VCMKernelControl_Block(VCMTransport transport, void *transportContext, uint32_t code, const void *data,
                                        size_t length, VCMDataBlock processOutput);
void LibCall_VCMGlobalContextCredentialGetProperty_Block(VCMTransport transport, void *transportContext,
                                                         VCMCredentialType type, VCMCredentialProperty property,
                                                         VCMStatusDataBlock processProperty);
}
#endif
