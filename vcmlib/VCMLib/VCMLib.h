// Public layer of the credential-manager client: the kernel transport and the
// context operations over the kernel's credential-manager service.
#pragma once

#include "common/LibCallTypes.h"
#include "common/LibSerialization.h"

#include <stdbool.h>

#ifdef __cplusplus
#include <functional>

// Receives a context's external form: the bytes are the live record (valid
// while the context exists); NULL and 0 report a failure.
using VCMExternalFormBlock = std::function<void(const void *bytes, size_t length)>;

extern "C" {
#endif

// Opens the kernel service once per process; a failed open is retried by the
// next call.
VCMError init(void);

// Builds one command and sends it to the open service. On success *outputSize
// becomes the reply's length; on a kernel failure it is left unchanged.
VCMError performCommand(uint8_t code, uint8_t flags, const void *data, size_t dataSize, void *output,
                        size_t *outputSize);

// The transport the public layer hands to the common layer: init, then
// performCommand. The transport context is ignored.
VCMError kernelServiceTransport(void *context, uint8_t code, uint8_t flags, const void *data, size_t dataSize,
                                void *output, size_t *outputSize);

// Refreshes the log-level byte from the kernel. Does not open the service.
void updateLogLevel(void);

VCMError VCMContextCreate(VCMHandle **context);
VCMHandle *VCMContextCreateWithExternalForm(const void *externalForm, size_t length);
VCMError VCMContextDelete(VCMHandle *context, bool destroy);
VCMError VCMContextRemovePassphraseCredentialsByPurposeAndScope(VCMHandle *context, VCMPassphrasePurpose purpose,
                                                                VCMScope scope);

// ---- credential records ----
VCMError VCMCredentialCreate(VCMCredentialType type, VCMCredential **credential);
void VCMCredentialDelete(VCMCredential *credential);
VCMCredentialType VCMCredentialGetType(const VCMCredential *credential);
VCMError VCMCredentialSetProperty(VCMCredential *credential, VCMCredentialProperty property, const void *data,
                                  size_t dataLength);
// The data points into the record and stays valid while the record lives.
VCMError VCMCredentialGetPropertyData(const VCMCredential *credential, VCMCredentialProperty property,
                                      const void **data, size_t *length);

// ---- requirements ----
uint32_t VCMRequirementGetType(const VCMRequirement *requirement);
uint32_t VCMRequirementGetState(const VCMRequirement *requirement);
uint32_t VCMRequirementGetPriority(const VCMRequirement *requirement);
VCMError VCMRequirementGetPropertyData(const VCMRequirement *requirement, uint32_t property, const void **data,
                                       size_t *dataLength);

// ---- credentials of a context (scope 1 unless given) ----
VCMError VCMContextAddCredential(VCMHandle *context, const VCMCredential *credential);
VCMError VCMContextAddCredentialWithScope(VCMHandle *context, const VCMCredential *credential, VCMScope scope);
VCMError VCMContextRemoveCredentialsByValue(VCMHandle *context, const VCMCredential *credential);
VCMError VCMContextRemoveCredentialsByValueAndScope(VCMHandle *context, const VCMCredential *credential,
                                                    VCMScope scope);
VCMError VCMContextRemoveCredentialsByType(VCMHandle *context, VCMCredentialType type);
VCMError VCMContextRemoveCredentialsByTypeAndScope(VCMHandle *context, VCMCredentialType type, VCMScope scope);
// 0 when the context holds such a credential, -7 when not.
VCMError VCMContextContainsCredentialType(VCMHandle *context, VCMCredentialType type);
VCMError VCMContextContainsCredentialTypeEx(VCMHandle *context, VCMCredentialType type, uint32_t selector);
VCMError VCMContextReplacePassphraseCredentialsWithScope(VCMHandle *context, const VCMCredential *credential,
                                                         VCMScope scope);
VCMError VCMContextContainsPassphraseCredentialWithPurpose(VCMHandle *context, VCMPassphrasePurpose purpose,
                                                           VCMScope scope);
// Through a temporary context, in the global scope.
VCMError VCMGlobalContextAddCredential(const VCMCredential *credential);
VCMError VCMGlobalContextRemoveCredentialsByType(VCMCredentialType type);

// ---- kernel services ----
VCMError VCMSetEnvironmentVariable(uint32_t variable, const void *data, size_t length);
VCMError VCMPing(void);

#ifdef __cplusplus
void VCMContextGetExternalForm(VCMHandle *context, VCMExternalFormBlock processExternalForm);

VCMError VCMCredentialGetProperty(const VCMCredential *credential, VCMCredentialProperty property,
                                  VCMDataBlock processProperty);
VCMError VCMRequirementGetProperty(const VCMRequirement *requirement, uint32_t property, VCMDataBlock processProperty);
// Properties 1, 2 and 3, then those of the requirement's type.
VCMError VCMRequirementGetProperties(const VCMRequirement *requirement, VCMPropertyBlock processProperty);
void VCMRequirementGetSubrequirements(const VCMRequirement *requirement, VCMSubrequirementBlock processSubrequirement);

// The requirement handed to a block is freed when the block returns.
VCMError VCMContextVerifyPolicy(VCMHandle *context, const char *policyId, VCMPolicyBlock processRequirement);
VCMError VCMContextVerifyPolicyWithPreflight(VCMHandle *context, const char *policyId, bool preflight,
                                             VCMPolicyBlock processRequirement);
void VCMContextVerifyPolicyEx(VCMHandle *context, const char *policyId, bool preflight, const VCMParameter *parameters,
                              uint32_t parametersCount, uint32_t maxGlobalCredentialAge,
                              VCMPolicyStatusBlock processRequirement);
void VCMGlobalContextVerifyPolicy(const char *policyId, bool preflight, const VCMParameter *parameters,
                                  uint32_t parametersCount, VCMPolicyStatusBlock processRequirement);
void VCMContextVerifyAclConstraint(VCMHandle *context, const void *aclConstraint, size_t aclConstraintLength,
                                   bool preflight, const VCMParameter *parameters, uint32_t parametersCount,
                                   uint32_t maxGlobalCredentialAge, VCMPolicyStatusBlock processRequirement);
void VCMContextVerifyAclConstraintForOperation(VCMHandle *context, const void *aclConstraint,
                                               size_t aclConstraintLength, const void *operation,
                                               size_t operationLength, bool preflight, const VCMParameter *parameters,
                                               uint32_t parametersCount, uint32_t maxGlobalCredentialAge,
                                               VCMPolicyStatusBlock processRequirement);
VCMError VCMParseAclAndCopyConstraintCharacteristics(const void *acl, size_t aclLength,
                                                     VCMStatusDataBlock processConstraintCharacteristics);
void VCMGetAclAuthMethod(const VCMHandle *handle, VCMStatusDataBlock processAuthMethod);

VCMError VCMGetEnvironmentVariable(uint32_t variable, VCMDataBlock processVariable);
VCMError VCMKernelControl(uint32_t code, const void *data, size_t length, VCMDataBlock processOutput);
void VCMGlobalContextCredentialGetProperty(VCMCredentialType type, VCMCredentialProperty property,
                                           VCMStatusDataBlock processProperty);
void VCMContextCredentialGetProperty(VCMHandle *context, VCMCredentialType type, VCMCredentialProperty property,
                                     VCMStatusDataBlock processProperty);
}
#endif
