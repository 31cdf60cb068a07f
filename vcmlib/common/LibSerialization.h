// Records of the credential-manager commands: a size function, a writer and a
// reader for each. The readers take bytes from outside the process (kernel
// replies, records from a peer) and trust nothing in them.
#pragma once

#include "common/LibCallTypes.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- parameters -----------------------------------------------------------

typedef uint32_t VCMParameterType;

// One parameter as callers hold it; on the wire: u32 type, u32 length, data.
typedef struct VCMParameter {
  // Type and length come before the data on the wire, so a reader knows how many bytes to take
  // before it touches them.
  VCMParameterType parameterType;
  uint32_t parameterDataLength;
  // A pointer, so this struct cannot be written to the wire as one block: the bytes it refers to
  // go out after the two u32 fields. In an array returned by a reader, each datum is a buffer of
  // its own, which releaseParameters frees before the array.
  void *parameterData;
} VCMParameter;

#define VCM_MAX_PARAMETERS 10

// ---- credentials ----------------------------------------------------------

enum {
  // These numbers are stored in the header's type field and travel in the record, so they must not
  // be renumbered. The gaps are not free for new types either: credentialDataLength knows lengths
  // for 4, 5, 6 and 8 too, though they have no name here.
  kVCMCredentialTypePasscodeValidated = 1,
  kVCMCredentialTypePassphraseEntered = 2,
  kVCMCredentialTypeBiometryMatched = 3,
  kVCMCredentialTypeUserOutputDisplayed = 7,
  kVCMCredentialTypePrenvikUnlock = 9,
  kVCMCredentialTypePasscodeValidated2 = 10,
  kVCMCredentialTypeKernxDenyList = 12,
  kVCMCredentialTypePassphraseExtractable = 13,
};

typedef uint32_t VCMKernxDenyListFormat;
typedef uint32_t VCMKernxDenyListRevision;

// The 32-byte header; the type's data follows it directly, in memory as on
// the wire (little-endian, packed).
typedef struct VCMCredential {
  // Selects which of the packed data structs below follows the header, so it has to be read before
  // the data is interpreted.
  uint32_t type;
  uint32_t property4;  // 1 when created
  uint32_t reserved;   // not used by the library
  uint32_t userId;     // property 5; 0xFFFFFFFF when created
  uint64_t property1;
  uint32_t property2;
  // Counts only the bytes after the header. A deny-list credential has two u32 of data, so this is
  // 8 and the whole record takes 32 + 8 = 40 bytes.
  uint32_t dataLength;
} VCMCredential;

#pragma pack(push, 1)
// Takes 4 + 4 + 4 + 16 = 28 bytes. One-byte packing keeps the in-memory form identical to the wire
// form and lets the struct be laid over data at an unaligned address.
typedef struct VCMCredentialDataPasscodeValidated {
  uint32_t property101;
  int32_t property102;
  uint32_t property100Length;  // 0, or 16 once set
  uint8_t property100[16];
} VCMCredentialDataPasscodeValidated;

// The passphrase array has a fixed size, so the data takes 4 + 4 + 128 = 136 bytes even for a
// passphrase of six characters.
typedef struct VCMCredentialDataPassphraseEntered {
  uint32_t purpose;
  // Needed to find the end of the text: a passphrase of 128 bytes fills the array and leaves no
  // room for a terminating zero.
  uint32_t passphraseLength;  // at most 128
  uint8_t passphrase[128];
} VCMCredentialDataPassphraseEntered;

// Takes 4 + 16 + 16 + 32 + 4 + 16 = 88 bytes. Note that property302 lies before property301, so
// the fields cannot be put into numeric order without changing the wire layout.
typedef struct VCMCredentialDataBiometryMatched {
  uint32_t property101;
  uint8_t property300[16];
  uint8_t property302[16];
  uint8_t property301[32];
  uint32_t property100Length;
  uint8_t property100[16];
} VCMCredentialDataBiometryMatched;

// Two fixed arrays without a length field, 32 + 24 = 56 bytes.
typedef struct VCMCredentialDataUserOutputDisplayed {
  uint8_t property400[32];
  uint8_t property401[24];
} VCMCredentialDataUserOutputDisplayed;

// Takes 24 bytes; property100 again has its length in front of it, as in the passcode and biometry
// data.
typedef struct VCMCredentialDataPrenvikUnlock {
  uint32_t property101;
  uint32_t property100Length;
  uint8_t property100[16];
} VCMCredentialDataPrenvikUnlock;

// Takes 4 + 16 + 16 = 36 bytes and, unlike type 1, has no length field, so its size alone tells
// the two passcode layouts apart.
typedef struct VCMCredentialDataPasscodeValidated2 {
  uint32_t property101;
  uint8_t property501[16];
  uint8_t property502[16];
} VCMCredentialDataPasscodeValidated2;

typedef struct VCMCredentialDataKernxDenyList {
  VCMKernxDenyListFormat format;
  VCMKernxDenyListRevision revision;
} VCMCredentialDataKernxDenyList;

// Takes 4 + 128 = 132 bytes. It lacks the purpose field of the entered passphrase, so the length
// is at offset 0 here and at offset 4 there; the two structs cannot be used for each other.
typedef struct VCMCredentialDataPassphraseExtractable {
  uint32_t length;  // at most 128
  uint8_t bytes[128];
} VCMCredentialDataPassphraseExtractable;
#pragma pack(pop)

// Must stay equal to the array sizes in the two passphrase structs above, which spell out 128
// themselves.
#define VCM_MAX_PASSPHRASE_LENGTH 128
#define VCM_MAX_CREDENTIAL_LIST_COUNT 1000

// ---- requirements ---------------------------------------------------------

enum {
  // A numbering separate from the credential types. Biometry is 3 in both, but displayed user
  // output is 7 as a credential and 13 as a requirement, where 7 means KofN, so a value of one
  // kind must not be passed as the other.
  kVCMRequirementTypeBiometryMatched = 3,
  kVCMRequirementTypeAnd = 4,   // the And layout: count, then sub-requirements
  kVCMRequirementTypeOr = 5,    // the same layout as type 4
  kVCMRequirementTypeKofN = 7,  // K, count, then sub-requirements
  kVCMRequirementTypeUserOutputDisplayed = 13,
};

// The 16-byte header of a requirement node. In memory a container's data is
// its count (K and count for KofN) followed by an array of references to its
// sub-requirements; on the wire the sub-requirements follow serialised.
typedef struct VCMRequirement {
  // Decides how the data after the header is read: types 4 and 5 start with the count, type 7 has
  // K in front of it, so the sub-requirements begin one u32 later on the wire.
  uint32_t type;
  uint32_t state;
  uint32_t priority;
  // A container holds pointers in memory but whole serialised children on the wire, so the two
  // forms of one tree differ in size. Take a buffer size from GetSerializedRequirementSize, not
  // from the in-memory node.
  uint32_t dataLength;
} VCMRequirement;

// Deepest tree the reader and the size function accept (the root is depth 1).
#define VCM_MAX_REQUIREMENT_DEPTH 16

// ---- families -------------------------------------------------------------

VCMError GetSerializedVerifyPolicySize(const VCMHandle *handle, const char *policyId, bool preflight,
                                       uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                                       uint32_t parametersCount, size_t *outSize);
// The record's length depends on policyId and on the parameters, so pass the same values here as
// to the size function that determined the buffer.
VCMError SerializeVerifyPolicy(const VCMHandle *handle, const char *policyId, bool preflight,
                               uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                               uint32_t parametersCount, void *outBuffer, size_t *outSize);
// *policyId is a zero-terminated copy; *parameters an array (none for 0).
VCMError DeserializeVerifyPolicy(const void *buffer, size_t size, VCMHandle *handle, char **policyId, bool *preflight,
                                 uint32_t *maxGlobalCredentialAge, VCMParameter **parameters,
                                 uint32_t *parametersCount);

// commandCode is 0x0b (no operation) or 0x20 (with the operation).
VCMError GetSerializedVerifyAclConstraintSize(uint8_t commandCode, const VCMHandle *handle, const void *aclConstraint,
                                              size_t aclConstraintLength, const void *operation, size_t operationLength,
                                              bool preflight, uint32_t maxGlobalCredentialAge,
                                              const VCMParameter *parameters, uint32_t parametersCount,
                                              size_t *outSize);
// commandCode decides whether the operation is part of the record, so the size function, this
// writer and the reader must all be given the same code for one record.
VCMError SerializeVerifyAclConstraint(uint8_t commandCode, const VCMHandle *handle, const void *aclConstraint,
                                      size_t aclConstraintLength, const void *operation, size_t operationLength,
                                      bool preflight, uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                                      uint32_t parametersCount, void *outBuffer, size_t *outSize);
// For 0x0b the operation outputs may be absent and are left alone.
VCMError DeserializeVerifyAclConstraint(uint8_t commandCode, const void *buffer, size_t size, VCMHandle *handle,
                                        void **aclConstraint, size_t *aclConstraintLength, void **operation,
                                        size_t *operationLength, bool *preflight, uint32_t *maxGlobalCredentialAge,
                                        VCMParameter **parameters, uint32_t *parametersCount);

// The size reported is 4 bytes more than the record the writer writes.
VCMError GetSerializedProcessAclSize(const VCMHandle *handle, const void *acl, size_t aclLength, const void *operation,
                                     size_t operationLength, uint32_t maxGlobalCredentialAge,
                                     const VCMParameter *parameters, uint32_t parametersCount, size_t *outSize);
// The buffer sized by the function above is larger than what this fills: a record of 100 bytes is
// announced as 104. The announced size is therefore not the length of the record.
VCMError SerializeProcessAcl(const VCMHandle *handle, const void *acl, size_t aclLength, const void *operation,
                             size_t operationLength, uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                             uint32_t parametersCount, void *outBuffer, size_t *outSize);
// The acl, the operation and the parameters come back as separate results, each with a length or
// count that the caller must keep to release it.
VCMError DeserializeProcessAcl(const void *buffer, size_t size, VCMHandle *handle, void **acl, size_t *aclLength,
                               void **operation, size_t *operationLength, uint32_t *maxGlobalCredentialAge,
                               VCMParameter **parameters, uint32_t *parametersCount);

// The tree's depth counts here: an And holding an Or that holds a biometry node has depth 3, and
// more than 16 levels are refused.
VCMError GetSerializedRequirementSize(const VCMRequirement *requirement, size_t *outSize);
VCMError SerializeRequirement(const VCMRequirement *requirement, void *buffer, size_t *bufferSize);
// *consumedBytes reports how much of the buffer the tree took, which lets a caller continue with
// whatever follows it in the same buffer.
VCMError DeserializeRequirement(const void *buffer, size_t size, VCMRequirement **requirement, size_t *consumedBytes);
// Sub-requirements are reached through pointers, so a tree must be given up through its root here;
// freeing the root's memory alone would lose the children.
void DeallocRequirement(VCMRequirement *requirement);

VCMError GetSerializedCredentialSize(const VCMCredential *credential, size_t *outSize);
VCMError SerializeCredential(const VCMCredential *credential, void *outBuffer, size_t *outSize);
// As with requirements, *consumedBytes gives the position after the record, so credentials can be
// read one after another.
VCMError DeserializeCredential(const void *buffer, size_t size, VCMCredential **credential, size_t *consumedBytes);
void DeallocCredential(VCMCredential *credential);
// Use this instead of struct assignment: the data lies behind the 32-byte header, and assigning a
// VCMCredential would copy the header alone.
VCMError CopyCredential(const VCMCredential *credential, VCMCredential **copy);
// The outcome is in *equal, while the return value is a status, so a caller has to look at both.
VCMError CompareCredentials(const VCMCredential *credential1, const VCMCredential *credential2, bool *equal);

// This signature and that of the writer below are the function-pointer types sendCredentialRecord
// takes. The remove and replace pairs share them, so changing one of them means changing all three
// pairs and that helper.
VCMError GetSerializedAddCredentialSize(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                        size_t *outSize);
VCMError SerializeAddCredential(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                void *outBuffer, size_t *outSize);
VCMError DeserializeAddCredential(const void *buffer, size_t size, VCMHandle *handle, VCMCredential **credential,
                                  VCMScope *scope);

VCMError GetSerializedRemoveCredentialSize(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                           size_t *outSize);
// Has the parameters of SerializeAddCredential, so the compiler accepts either in the other's
// place; the command code sent with the record must belong to the writer chosen.
VCMError SerializeRemoveCredential(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                   void *outBuffer, size_t *outSize);
VCMError DeserializeRemoveCredential(const void *buffer, size_t size, VCMHandle *handle, VCMCredential **credential,
                                     VCMScope *scope);

VCMError GetSerializedReplacePassphraseCredentialSize(const VCMHandle *handle, const VCMCredential *credential,
                                                      VCMScope scope, size_t *outSize);
VCMError SerializeReplacePassphraseCredential(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                              void *outBuffer, size_t *outSize);
VCMError DeserializeReplacePassphraseCredential(const void *buffer, size_t size, VCMHandle *handle,
                                                VCMCredential **credential, VCMScope *scope);

// Unlike the single-record commands, the list has no size function declared beside it. It takes an
// array of pointers, not credentials lying one behind the other.
VCMError SerializeCredentialList(VCMCredential *const *credentialList, uint32_t count, void *outBuffer,
                                 size_t *outSize);
// Returns an array of pointers to separate credentials. Keep *count with it, because
// DeallocCredentialList needs it to release them all.
VCMError DeserializeCredentialList(const void *buffer, size_t size, VCMCredential ***credentialList, uint32_t *count);
void DeallocCredentialList(VCMCredential **credentialList, uint32_t count);

// Both property kinds are plain uint32_t aliases, so the compiler does not notice a context
// property passed where a credential property is meant.
typedef uint32_t VCMContextProperty;
typedef uint32_t VCMCredentialProperty;

// Takes no handle or property because the record has a fixed length. The same holds for the four
// size functions below.
VCMError GetSerializedGetContextPropertySize(size_t *outSize);
VCMError SerializeGetContextProperty(const VCMHandle *handle, VCMContextProperty property, void *outBuffer,
                                     size_t *outSize);
VCMError DeserializeGetContextProperty(const void *buffer, size_t size, VCMHandle *handle,
                                       VCMContextProperty *property);

VCMError LibSer_GetAclAuthMethod_GetSize(size_t *outSize);
VCMError LibSer_GetAclAuthMethod_Serialize(const VCMHandle *handle, void *outBuffer, size_t *outSize);
VCMError LibSer_GetAclAuthMethod_Deserialize(const void *buffer, size_t size, VCMHandle *handle);

VCMError LibSer_ContextCredentialGetProperty_GetSize(size_t *outSize);
// Names one property of one credential type, so it carries one more value than the context
// property record above.
VCMError LibSer_ContextCredentialGetProperty_Serialize(const VCMHandle *handle, VCMCredentialType credentialType,
                                                       VCMCredentialProperty credentialProperty, void *outBuffer,
                                                       size_t *outSize);
VCMError LibSer_ContextCredentialGetProperty_Deserialize(const void *buffer, size_t size, VCMHandle *handle,
                                                         VCMCredentialType *credentialType,
                                                         VCMCredentialProperty *credentialProperty);

VCMError LibSer_RemoveCredentialByType_GetSize(size_t *outSize);
// Selects by type and scope, whereas SerializeRemoveCredential takes a whole credential.
VCMError LibSer_RemoveCredentialByType_Serialize(const VCMHandle *handle, VCMCredentialType credentialType,
                                                 VCMScope scope, void *outBuffer, size_t *outSize);
VCMError LibSer_RemoveCredentialByType_Deserialize(const void *buffer, size_t size, VCMHandle *handle,
                                                   VCMCredentialType *credentialType, VCMScope *scope);

VCMError LibSer_DeleteContext_GetSize(size_t *outSize);
VCMError LibSer_DeleteContext_Serialize(const VCMHandle *handle, void *outBuffer, size_t *outSize);
VCMError LibSer_DeleteContext_Deserialize(const void *buffer, size_t size, VCMHandle *handle);

#ifdef __cplusplus
}

namespace velmo::vcm {

// Data length of a credential type (types 1 to 13 but 11), else -1.
long credentialDataLength(uint32_t type);
// Frees what a parameter reader returned: each datum, then the array.
void releaseParameters(VCMParameter *parameters, uint32_t count);

}  // namespace velmo::vcm
#endif
