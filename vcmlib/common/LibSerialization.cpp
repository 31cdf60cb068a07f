#include "common/LibSerialization.h"

#include "foundation/ByteReader.h"
#include "common/LibSupport.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

// Records are identical in memory and on the wire: the host must be
// little-endian.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(VCMCredential) == 32);
static_assert(sizeof(VCMRequirement) == 16);
static_assert(sizeof(VCMCredentialDataPasscodeValidated) == 28);
static_assert(sizeof(VCMCredentialDataPassphraseEntered) == 136);
static_assert(sizeof(VCMCredentialDataBiometryMatched) == 88);
static_assert(sizeof(VCMCredentialDataUserOutputDisplayed) == 56);
static_assert(sizeof(VCMCredentialDataPrenvikUnlock) == 24);
static_assert(sizeof(VCMCredentialDataPasscodeValidated2) == 36);
static_assert(sizeof(VCMCredentialDataKernxDenyList) == 8);
static_assert(sizeof(VCMCredentialDataPassphraseExtractable) == 132);

using velmo::vcm::allocate;
using velmo::vcm::release;

namespace {

constexpr const char *kPrefix = "VCM";
constexpr size_t kHandleSize = sizeof(VCMHandle);
constexpr size_t kCredentialHeaderSize = sizeof(VCMCredential);
constexpr size_t kRequirementHeaderSize = sizeof(VCMRequirement);
constexpr size_t kReferenceSize = sizeof(VCMRequirement *);
constexpr size_t kParameterEntryHeader = sizeof(VCMParameterType) + sizeof(uint32_t);

#define FAIL(condition, code)                \
  do {                                       \
    VCM_CHECK_FAILED(kPrefix, condition, 0); \
    return (code);                           \
  } while (0)
#define CHECK(expr, condition)                          \
  do {                                                  \
    if (!(expr)) FAIL(condition, kVCMErrorBadArgument); \
  } while (0)
// A nested step failed: log its status and pass it on.
#define CHECK_ERR(err, condition)               \
  do {                                          \
    VCMError e_ = (err);                        \
    if (e_ != kVCMErrorSuccess) {               \
      VCM_CHECK_FAILED(kPrefix, condition, e_); \
      return e_;                                \
    }                                           \
  } while (0)
// A nested step failed and logged why: pass its status on.
#define PASS_ON(err)                       \
  do {                                     \
    VCMError e_ = (err);                   \
    if (e_ != kVCMErrorSuccess) return e_; \
  } while (0)

// A field at an offset the caller has checked.
uint32_t readU32(const uint8_t *p) { return velmo::loadLittleEndian<uint32_t>(p); }

void writeU32(uint8_t *p, uint32_t v) { velmo::storeLittleEndian<uint32_t>(p, v); }

uint8_t *bytesOf(void *p) { return static_cast<uint8_t *>(p); }
const uint8_t *bytesOf(const void *p) { return static_cast<const uint8_t *>(p); }

// ---- parameters ----

// The validity rule of an entry's type for its data length.
VCMError validateParameterShape(VCMParameterType type, uint32_t length) {
  switch (type) {
    case 0: CHECK(length == 0, "!param->parameterDataLength"); break;
    case 1:
    case 5: CHECK(length == sizeof(int32_t), "param->parameterDataLength == sizeof(int32_t)"); break;
    case 2:
    case 6:
    case 7: CHECK(length == 16, "param->parameterDataLength == 16"); break;
    case 3:
      CHECK(length != 0 && length <= 1000, "param->parameterDataLength && (param->parameterDataLength <= 1000)");
      break;
    case 4: CHECK(length == sizeof(uint32_t), "param->parameterDataLength == sizeof(uid_t)"); break;
    default: FAIL("0", kVCMErrorBadArgument);
  }
  return kVCMErrorSuccess;
}

VCMError validateParameter(const VCMParameter *param) {
  CHECK(param != nullptr, "param");
  VCMError err = validateParameterShape(param->parameterType, param->parameterDataLength);
  if (err != kVCMErrorSuccess) return err;
  // A length without its bytes would be read from nowhere.
  CHECK(param->parameterDataLength == 0 || param->parameterData != nullptr,
        "!param->parameterDataLength || param->parameterData");
  return kVCMErrorSuccess;
}

// Sum of 8 + data length over the list, in 32 bits.
VCMError getParametersLength(const VCMParameter *parameters, uint32_t count, uint32_t *paramsLength) {
  CHECK(paramsLength != nullptr, "paramsLength");
  uint32_t parametersLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const VCMParameter *param = &parameters[i];
    uint32_t entry = 0;
    if (__builtin_add_overflow(static_cast<uint32_t>(kParameterEntryHeader), param->parameterDataLength, &entry) ||
        __builtin_add_overflow(parametersLength, entry, &parametersLength)) {
      FAIL("parametersLength + param->parameterDataLength > parametersLength", kVCMErrorBadArgument);
    }
  }
  *paramsLength = parametersLength;
  return kVCMErrorSuccess;
}

VCMError checkParameterPair(const VCMParameter *parameters, uint32_t parametersCount) {
  CHECK((parameters != nullptr && parametersCount != 0) || (parameters == nullptr && parametersCount == 0),
        "(parameters && parametersCount) || (!parameters && !parametersCount)");
  CHECK(parametersCount <= VCM_MAX_PARAMETERS, "parametersCount <= 10");
  return kVCMErrorSuccess;
}

// Appends u32 count and the validated entries at out[*offset].
VCMError writeParameters(const VCMParameter *parameters, uint32_t count, uint8_t *out, size_t *offset) {
  writeU32(out + *offset, count);
  *offset += sizeof(uint32_t);
  for (uint32_t i = 0; i < count; ++i) {
    CHECK_ERR(validateParameter(&parameters[i]), "err == 0 ");
    writeU32(out + *offset, parameters[i].parameterType);
    writeU32(out + *offset + 4, parameters[i].parameterDataLength);
    *offset += kParameterEntryHeader;
    if (parameters[i].parameterDataLength != 0) {
      std::memcpy(out + *offset, parameters[i].parameterData, parameters[i].parameterDataLength);
      *offset += parameters[i].parameterDataLength;
    }
  }
  return kVCMErrorSuccess;
}

// Reads u32 count and the entries from in[*offset]; on failure frees what it
// allocated and returns nothing.
VCMError readParameters(const uint8_t *in, size_t size, size_t *offset, VCMParameter **out, uint32_t *outCount) {
  CHECK((size - *offset) >= sizeof(uint32_t), "(size - offset) >= sizeof(uint32_t)");
  const uint32_t paramsCount = readU32(in + *offset);
  *offset += sizeof(uint32_t);
  CHECK(paramsCount <= VCM_MAX_PARAMETERS, "paramsCount <= 10");
  if (paramsCount == 0) {
    *out = nullptr;
    *outCount = 0;
    return kVCMErrorSuccess;
  }
  // Every entry has at least its 8-byte header: refuse a count the buffer
  // cannot hold before allocating for it.
  CHECK((size - *offset) >= paramsCount * kParameterEntryHeader,
        "(size - offset) >= paramsCount * (sizeof(VCMParameterType) + sizeof(uint32_t))");
  const size_t arraySize = paramsCount * sizeof(VCMParameter);
  auto *params = static_cast<VCMParameter *>(allocate(arraySize));
  if (params == nullptr) FAIL("params", kVCMErrorNoMemory);
  std::memset(params, 0, arraySize);
  VCMError err = kVCMErrorSuccess;
  for (uint32_t i = 0; i < paramsCount; ++i) {
    if ((size - *offset) < kParameterEntryHeader) {
      VCM_CHECK_FAILED(kPrefix, "(size - offset) >= sizeof(VCMParameterType) + sizeof(uint32_t)", 0);
      err = kVCMErrorBadArgument;
      break;
    }
    params[i].parameterType = readU32(in + *offset);
    params[i].parameterDataLength = readU32(in + *offset + 4);
    *offset += kParameterEntryHeader;
    if ((size - *offset) < params[i].parameterDataLength) {
      VCM_CHECK_FAILED(kPrefix, "(size - offset) >= params[i].parameterDataLength", 0);
      params[i].parameterDataLength = 0;
      err = kVCMErrorBadArgument;
      break;
    }
    // Validated on the length alone: the data is not copied yet.
    err = validateParameterShape(params[i].parameterType, params[i].parameterDataLength);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
      params[i].parameterDataLength = 0;
      break;
    }
    if (params[i].parameterDataLength != 0) {
      params[i].parameterData = allocate(params[i].parameterDataLength);
      if (params[i].parameterData == nullptr) {
        VCM_CHECK_FAILED(kPrefix, "params[i].parameterData", 0);
        params[i].parameterDataLength = 0;
        err = kVCMErrorNoMemory;
        break;
      }
      std::memcpy(params[i].parameterData, in + *offset, params[i].parameterDataLength);
      *offset += params[i].parameterDataLength;
    }
  }
  if (err != kVCMErrorSuccess) {
    velmo::vcm::releaseParameters(params, paramsCount);
    return err;
  }
  *out = params;
  *outCount = paramsCount;
  return kVCMErrorSuccess;
}

// Copies `length` bytes at in[*offset] into a new buffer (none for 0).
VCMError readBlob(const uint8_t *in, size_t size, size_t *offset, uint32_t length, const char *lengthCheck,
                  const char *allocName, void **out) {
  CHECK((size - *offset) >= length, lengthCheck);
  *out = nullptr;
  if (length == 0) return kVCMErrorSuccess;
  void *copy = allocate(length);
  if (copy == nullptr) FAIL(allocName, kVCMErrorNoMemory);
  std::memcpy(copy, in + *offset, length);
  *offset += length;
  *out = copy;
  return kVCMErrorSuccess;
}

void writeHandle(const VCMHandle *handle, uint8_t *out) {
  if (handle != nullptr) {
    std::memcpy(out, handle->bytes, kHandleSize);
  } else {
    std::memset(out, 0, kHandleSize);
  }
}

// The parameters' length as a record's size computation takes it.
VCMError sizedParametersLength(const VCMParameter *parameters, uint32_t count, uint32_t *length) {
  VCMError err = getParametersLength(parameters, count, length);
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == kVCMErrorSuccess", err);
  return err;
}

// The checks every record writer makes first: somewhere to write, and room
// for what `sizeOf` says the record takes.
template <class SizeOf>
VCMError checkRoom(const void *outBuffer, const size_t *outSize, SizeOf sizeOf) {
  CHECK(outBuffer != nullptr, "outBuffer");
  CHECK(outSize != nullptr, "outSize");
  size_t requiredSize = 0;
  CHECK_ERR(sizeOf(&requiredSize), "err == 0 ");
  CHECK(*outSize >= requiredSize, "*outSize >= requiredSize");
  return kVCMErrorSuccess;
}

// A u32 length, then its bytes.
void writeBlob(const void *bytes, size_t length, uint8_t *out, size_t *offset) {
  writeU32(out + *offset, static_cast<uint32_t>(length));
  *offset += 4;
  if (length != 0) std::memcpy(out + *offset, bytes, length);
  *offset += length;
}

// The tail of the verify and ACL records: the preflight byte (where the
// record has one), the credential age, the parameters.
VCMError writeTail(const bool *preflight, uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                   uint32_t parametersCount, uint8_t *out, size_t *offset) {
  if (preflight != nullptr) out[(*offset)++] = *preflight ? 1 : 0;
  writeU32(out + *offset, maxGlobalCredentialAge);
  *offset += 4;
  return writeParameters(parameters, parametersCount, out, offset);
}

VCMError readHandle(const uint8_t *in, size_t size, size_t *offset, VCMHandle *handle) {
  CHECK((size - *offset) >= kHandleSize, "(size - offset) >= sizeof(VCMHandle)");
  std::memcpy(handle->bytes, in + *offset, kHandleSize);
  *offset += kHandleSize;
  return kVCMErrorSuccess;
}

VCMError readField(const uint8_t *in, size_t size, size_t *offset, uint32_t *value) {
  CHECK((size - *offset) >= sizeof(uint32_t), "(size - offset) >= sizeof(uint32_t)");
  *value = readU32(in + *offset);
  *offset += 4;
  return kVCMErrorSuccess;
}

// The reading twin of writeTail; on failure nothing is left allocated.
VCMError readTail(const uint8_t *in, size_t size, size_t *offset, bool *preflight, uint32_t *maxGlobalCredentialAge,
                  VCMParameter **parameters, uint32_t *parametersCount) {
  if (preflight != nullptr) {
    CHECK((size - *offset) >= sizeof(uint8_t), "(size - offset) >= sizeof(uint8_t)");
    *preflight = in[(*offset)++] != 0;
  }
  PASS_ON(readField(in, size, offset, maxGlobalCredentialAge));
  return readParameters(in, size, offset, parameters, parametersCount);
}

// What the ACL-carrying records differ in: whether the operation and the
// preflight byte travel, and the names their failed checks give.
struct AclLayout {
  bool operation;
  bool preflight;
  const char *aclLengthCheck;
  const char *aclName;
  const char *opLengthCheck;
};

constexpr AclLayout kAclConstraintLayout = {false, true, "(size - offset) >= constraintLength", "constraint",
                                            "(size - offset) >= opLength"};
constexpr AclLayout kAclConstraintForOperationLayout = {true, true, "(size - offset) >= constraintLength", "constraint",
                                                        "(size - offset) >= opLength"};
constexpr AclLayout kProcessAclLayout = {true, false, "(size - offset) >= tmpAclLength", "tmpAcl",
                                         "(size - offset) >= opLen"};

struct AclRecord {
  VCMHandle handle;
  void *acl = nullptr;
  uint32_t aclLength = 0;
  void *op = nullptr;
  uint32_t opLength = 0;
  bool preflight = false;
  uint32_t age = 0;
  VCMParameter *params = nullptr;
  uint32_t count = 0;
};

// Handle, the ACL or constraint, [the operation,] then the tail; on failure
// nothing is left allocated.
VCMError readAclRecord(const uint8_t *in, size_t size, const AclLayout &layout, AclRecord *r) {
  size_t offset = 0;
  PASS_ON(readHandle(in, size, &offset, &r->handle));
  PASS_ON(readField(in, size, &offset, &r->aclLength));
  CHECK_ERR(readBlob(in, size, &offset, r->aclLength, layout.aclLengthCheck, layout.aclName, &r->acl), "err == 0 ");
  VCMError err = kVCMErrorSuccess;
  do {
    if (layout.operation) {
      err = readField(in, size, &offset, &r->opLength);
      if (err != kVCMErrorSuccess) break;
      err = readBlob(in, size, &offset, r->opLength, layout.opLengthCheck, "op", &r->op);
      if (err != kVCMErrorSuccess) {
        r->opLength = 0;
        break;
      }
    }
    err = readTail(in, size, &offset, layout.preflight ? &r->preflight : nullptr, &r->age, &r->params, &r->count);
  } while (false);
  if (err != kVCMErrorSuccess) {
    release(r->acl, r->aclLength);
    release(r->op, r->opLength);
  }
  return err;
}

}  // namespace

namespace velmo::vcm {

long credentialDataLength(uint32_t type) {
  switch (type) {
    case kVCMCredentialTypePasscodeValidated: return sizeof(VCMCredentialDataPasscodeValidated);
    case kVCMCredentialTypePassphraseEntered: return sizeof(VCMCredentialDataPassphraseEntered);
    case kVCMCredentialTypeBiometryMatched: return sizeof(VCMCredentialDataBiometryMatched);
    case 4:
    case 5:
    case 6:
    case 8: return 0;
    case kVCMCredentialTypeUserOutputDisplayed: return sizeof(VCMCredentialDataUserOutputDisplayed);
    case kVCMCredentialTypePrenvikUnlock: return sizeof(VCMCredentialDataPrenvikUnlock);
    case kVCMCredentialTypePasscodeValidated2: return sizeof(VCMCredentialDataPasscodeValidated2);
    case kVCMCredentialTypeKernxDenyList: return sizeof(VCMCredentialDataKernxDenyList);
    case kVCMCredentialTypePassphraseExtractable: return sizeof(VCMCredentialDataPassphraseExtractable);
    default: return -1;
  }
}

void releaseParameters(VCMParameter *parameters, uint32_t count) {
  if (parameters == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    release(parameters[i].parameterData, parameters[i].parameterDataLength);
  }
  release(parameters, count * sizeof(VCMParameter));
}

}  // namespace velmo::vcm

// ---- VerifyPolicy ----

extern "C" VCMError GetSerializedVerifyPolicySize(const VCMHandle *handle, const char *policyId, bool, uint32_t,
                                                  const VCMParameter *parameters, uint32_t parametersCount,
                                                  size_t *outSize) {
  CHECK(handle != nullptr, "handle");
  CHECK(policyId != nullptr, "policyId");
  CHECK(outSize != nullptr, "outSize");
  const size_t policyLength = strnlen(policyId, 129);
  CHECK(policyLength <= 128, "policyLength <= 128");
  CHECK_ERR(checkParameterPair(parameters, parametersCount), "err == 0 ");
  uint32_t parametersLength = 0;
  PASS_ON(sizedParametersLength(parameters, parametersCount, &parametersLength));
  uint32_t total = 0;
  if (__builtin_add_overflow(static_cast<uint32_t>(kHandleSize + policyLength + 1 + 1 + 4 + 4), parametersLength,
                             &total)) {
    FAIL(
        "sizeof(VCMHandle) + policyLength + 1 + sizeof(uint8_t) + sizeof(uint32_t) + "
        "sizeof(uint32_t) + parametersLength > parametersLength",
        kVCMErrorBadArgument);
  }
  *outSize = total;
  return kVCMErrorSuccess;
}

extern "C" VCMError SerializeVerifyPolicy(const VCMHandle *handle, const char *policyId, bool preflight,
                                          uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                                          uint32_t parametersCount, void *outBuffer, size_t *outSize) {
  CHECK_ERR(checkParameterPair(parameters, parametersCount), "err == 0 ");
  PASS_ON(checkRoom(outBuffer, outSize, [&](size_t *required) {
    return GetSerializedVerifyPolicySize(handle, policyId, preflight, maxGlobalCredentialAge, parameters,
                                         parametersCount, required);
  }));
  uint8_t *out = bytesOf(outBuffer);
  size_t offset = 0;
  writeHandle(handle, out);
  offset += kHandleSize;
  const size_t policyLength = std::strlen(policyId);
  std::memcpy(out + offset, policyId, policyLength + 1);
  offset += policyLength + 1;
  CHECK_ERR(writeTail(&preflight, maxGlobalCredentialAge, parameters, parametersCount, out, &offset), "err == 0 ");
  *outSize = offset;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeVerifyPolicy(const void *buffer, size_t size, VCMHandle *handle, char **policyId,
                                            bool *preflight, uint32_t *maxGlobalCredentialAge,
                                            VCMParameter **parameters, uint32_t *parametersCount) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(policyId != nullptr, "policyId");
  CHECK(preflight != nullptr, "preflight");
  CHECK(maxGlobalCredentialAge != nullptr, "maxGlobalCredentialAge");
  CHECK(parameters != nullptr, "parameters");
  CHECK(parametersCount != nullptr, "parametersCount");
  const uint8_t *in = bytesOf(buffer);
  size_t offset = 0;
  VCMHandle h;
  PASS_ON(readHandle(in, size, &offset, &h));
  const size_t remaining = size - offset;
  const size_t policyLength = strnlen(reinterpret_cast<const char *>(in + offset), remaining < 129 ? remaining : 129);
  CHECK(policyLength <= 128, "(policyLength <= 128)");
  CHECK((size - offset) >= (policyLength + 1), "(size - offset) >= (policyLength + 1)");
  // The terminating zero is the first byte strnlen stopped at.
  auto *policy = static_cast<char *>(allocate(policyLength + 1));
  if (policy == nullptr) FAIL("policy", kVCMErrorNoMemory);
  std::memcpy(policy, in + offset, policyLength + 1);
  offset += policyLength + 1;
  uint32_t age = 0;
  bool flag = false;
  VCMParameter *params = nullptr;
  uint32_t count = 0;
  VCMError err = readTail(in, size, &offset, &flag, &age, &params, &count);
  if (err != kVCMErrorSuccess) {
    release(policy, policyLength + 1);
    return err;
  }
  *handle = h;
  *policyId = policy;
  *preflight = flag;
  *maxGlobalCredentialAge = age;
  *parameters = params;
  *parametersCount = count;
  return kVCMErrorSuccess;
}

// ---- VerifyAclConstraint ----

extern "C" VCMError GetSerializedVerifyAclConstraintSize(uint8_t commandCode, const VCMHandle *,
                                                         const void *aclConstraint, size_t aclConstraintLength,
                                                         const void *operation, size_t operationLength, bool, uint32_t,
                                                         const VCMParameter *parameters, uint32_t parametersCount,
                                                         size_t *outSize) {
  CHECK(commandCode == kVCMCommandVerifyAclConstraint || commandCode == kVCMCommandVerifyAclConstraintForOperation,
        "0");
  CHECK(aclConstraint != nullptr, "aclConstraint");
  CHECK(outSize != nullptr, "outSize");
  CHECK_ERR(checkParameterPair(parameters, parametersCount), "err == 0 ");
  const bool withOperation = commandCode == kVCMCommandVerifyAclConstraintForOperation;
  if (withOperation) CHECK(operation != nullptr || operationLength == 0, "operation || !operationLength");
  uint32_t parametersLength = 0;
  PASS_ON(sizedParametersLength(parameters, parametersCount, &parametersLength));
  // Lengths travel as u32: anything larger cannot be described.
  CHECK(aclConstraintLength <= UINT32_MAX, "aclConstraintLength <= UINT32_MAX");
  CHECK(operationLength <= UINT32_MAX, "operationLength <= UINT32_MAX");
  size_t dynamicLength = withOperation ? 33 : 29;
  if (__builtin_add_overflow(dynamicLength, aclConstraintLength, &dynamicLength)) {
    FAIL(
        "__os_warn_unused(__builtin_add_overflow((dynamicLength), (aclConstraintLength), "
        "(&dynamicLength))) == 0 ",
        kVCMErrorBadArgument);
  }
  if (__builtin_add_overflow(dynamicLength, static_cast<size_t>(parametersLength), &dynamicLength)) {
    FAIL(
        "__os_warn_unused(__builtin_add_overflow((dynamicLength), (parametersLength), "
        "(&dynamicLength))) == 0 ",
        kVCMErrorBadArgument);
  }
  if (withOperation && __builtin_add_overflow(dynamicLength, operationLength, &dynamicLength)) {
    FAIL(
        "__os_warn_unused(__builtin_add_overflow((dynamicLength), (operationLength), "
        "(&dynamicLength))) == 0 ",
        kVCMErrorBadArgument);
  }
  *outSize = dynamicLength;
  return kVCMErrorSuccess;
}

extern "C" VCMError SerializeVerifyAclConstraint(uint8_t commandCode, const VCMHandle *handle,
                                                 const void *aclConstraint, size_t aclConstraintLength,
                                                 const void *operation, size_t operationLength, bool preflight,
                                                 uint32_t maxGlobalCredentialAge, const VCMParameter *parameters,
                                                 uint32_t parametersCount, void *outBuffer, size_t *outSize) {
  PASS_ON(checkRoom(outBuffer, outSize, [&](size_t *required) {
    return GetSerializedVerifyAclConstraintSize(commandCode, handle, aclConstraint, aclConstraintLength, operation,
                                                operationLength, preflight, maxGlobalCredentialAge, parameters,
                                                parametersCount, required);
  }));
  uint8_t *out = bytesOf(outBuffer);
  size_t offset = 0;
  writeHandle(handle, out);
  offset += kHandleSize;
  writeBlob(aclConstraint, aclConstraintLength, out, &offset);
  if (commandCode == kVCMCommandVerifyAclConstraintForOperation) writeBlob(operation, operationLength, out, &offset);
  CHECK_ERR(writeTail(&preflight, maxGlobalCredentialAge, parameters, parametersCount, out, &offset), "err == 0 ");
  *outSize = offset;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeVerifyAclConstraint(uint8_t commandCode, const void *buffer, size_t size,
                                                   VCMHandle *handle, void **aclConstraint, size_t *aclConstraintLength,
                                                   void **operation, size_t *operationLength, bool *preflight,
                                                   uint32_t *maxGlobalCredentialAge, VCMParameter **parameters,
                                                   uint32_t *parametersCount) {
  CHECK(commandCode == kVCMCommandVerifyAclConstraint || commandCode == kVCMCommandVerifyAclConstraintForOperation,
        "0");
  const bool withOperation = commandCode == kVCMCommandVerifyAclConstraintForOperation;
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(aclConstraint != nullptr, "aclConstraint");
  CHECK(aclConstraintLength != nullptr, "aclConstraintLength");
  if (withOperation) {
    CHECK(operation != nullptr, "operation");
    CHECK(operationLength != nullptr, "operationLength");
  }
  CHECK(preflight != nullptr, "preflight");
  CHECK(maxGlobalCredentialAge != nullptr, "maxGlobalCredentialAge");
  CHECK(parameters != nullptr, "parameters");
  CHECK(parametersCount != nullptr, "parametersCount");
  AclRecord r;
  PASS_ON(readAclRecord(bytesOf(buffer), size, withOperation ? kAclConstraintForOperationLayout : kAclConstraintLayout,
                        &r));
  *handle = r.handle;
  *aclConstraint = r.acl;
  *aclConstraintLength = r.aclLength;
  if (withOperation) {
    *operation = r.op;
    *operationLength = r.opLength;
  }
  *preflight = r.preflight;
  *maxGlobalCredentialAge = r.age;
  *parameters = r.params;
  *parametersCount = r.count;
  return kVCMErrorSuccess;
}

// ---- ProcessAcl ----

extern "C" VCMError GetSerializedProcessAclSize(const VCMHandle *, const void *acl, size_t aclLength,
                                                const void *operation, size_t operationLength, uint32_t,
                                                const VCMParameter *parameters, uint32_t parametersCount,
                                                size_t *outSize) {
  CHECK(acl != nullptr && aclLength != 0, "acl && aclLength");
  CHECK(outSize != nullptr, "outSize");
  CHECK_ERR(checkParameterPair(parameters, parametersCount), "err == 0 ");
  CHECK(operation != nullptr || operationLength == 0, "operation || !operationLength");
  uint32_t parametersLength = 0;
  PASS_ON(sizedParametersLength(parameters, parametersCount, &parametersLength));
  CHECK(aclLength <= UINT32_MAX && operationLength <= UINT32_MAX,
        "aclLength <= UINT32_MAX && operationLength <= UINT32_MAX");
  size_t total = kHandleSize + sizeof(uint64_t) + sizeof(uint32_t) + sizeof(uint32_t) + sizeof(uint32_t);
  if (__builtin_add_overflow(total, operationLength, &total) || __builtin_add_overflow(total, aclLength, &total) ||
      __builtin_add_overflow(total, static_cast<size_t>(parametersLength), &total)) {
    FAIL(
        "sizeof(VCMHandle) + sizeof(uint64_t) + sizeof(uint32_t) + operationLength + "
        "sizeof(uint32_t) + sizeof(uint32_t) > operationLength && sizeof(VCMHandle) + "
        "sizeof(uint64_t) + aclLength + sizeof(uint32_t) + operationLength + sizeof(uint32_t) "
        "+ sizeof(uint32_t) > aclLength && sizeof(VCMHandle) + sizeof(uint64_t) + aclLength "
        "+ sizeof(uint32_t) + operationLength + sizeof(uint32_t) + sizeof(uint32_t) + "
        "parametersLength > parametersLength",
        kVCMErrorBadArgument);
  }
  *outSize = total;
  return kVCMErrorSuccess;
}

extern "C" VCMError SerializeProcessAcl(const VCMHandle *handle, const void *acl, size_t aclLength,
                                        const void *operation, size_t operationLength, uint32_t maxGlobalCredentialAge,
                                        const VCMParameter *parameters, uint32_t parametersCount, void *outBuffer,
                                        size_t *outSize) {
  PASS_ON(checkRoom(outBuffer, outSize, [&](size_t *required) {
    return GetSerializedProcessAclSize(handle, acl, aclLength, operation, operationLength, maxGlobalCredentialAge,
                                       parameters, parametersCount, required);
  }));
  uint8_t *out = bytesOf(outBuffer);
  size_t offset = 0;
  writeHandle(handle, out);
  offset += kHandleSize;
  writeBlob(acl, aclLength, out, &offset);
  writeBlob(operation, operationLength, out, &offset);
  CHECK_ERR(writeTail(nullptr, maxGlobalCredentialAge, parameters, parametersCount, out, &offset), "err == 0 ");
  *outSize = offset;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeProcessAcl(const void *buffer, size_t size, VCMHandle *handle, void **acl,
                                          size_t *aclLength, void **operation, size_t *operationLength,
                                          uint32_t *maxGlobalCredentialAge, VCMParameter **parameters,
                                          uint32_t *parametersCount) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(acl != nullptr, "acl");
  CHECK(aclLength != nullptr, "aclLength");
  CHECK(operation != nullptr, "operation");
  CHECK(operationLength != nullptr, "operationLength");
  CHECK(maxGlobalCredentialAge != nullptr, "maxGlobalCredentialAge");
  CHECK(parameters != nullptr, "parameters");
  CHECK(parametersCount != nullptr, "parametersCount");
  AclRecord r;
  PASS_ON(readAclRecord(bytesOf(buffer), size, kProcessAclLayout, &r));
  *handle = r.handle;
  *acl = r.acl;
  *aclLength = r.aclLength;
  *operation = r.op;
  *operationLength = r.opLength;
  *maxGlobalCredentialAge = r.age;
  *parameters = r.params;
  *parametersCount = r.count;
  return kVCMErrorSuccess;
}

// ---- requirements ----

namespace {

bool isContainer(uint32_t type) {
  return type == kVCMRequirementTypeAnd || type == kVCMRequirementTypeOr || type == kVCMRequirementTypeKofN;
}

// Bytes before the reference array in a container's data: count, or K and count.
size_t containerPrefix(uint32_t type) { return type == kVCMRequirementTypeKofN ? 8 : 4; }

uint32_t containerCount(const VCMRequirement *r) {
  return readU32(bytesOf(r) + kRequirementHeaderSize + containerPrefix(r->type) - 4);
}

VCMRequirement *subrequirement(const VCMRequirement *r, uint32_t i) {
  VCMRequirement *sub = nullptr;
  std::memcpy(&sub, bytesOf(r) + kRequirementHeaderSize + containerPrefix(r->type) + i * kReferenceSize, sizeof(sub));
  return sub;
}

void setSubrequirement(VCMRequirement *r, uint32_t i, VCMRequirement *sub) {
  std::memcpy(bytesOf(r) + kRequirementHeaderSize + containerPrefix(r->type) + i * kReferenceSize, &sub, sizeof(sub));
}

// Data length a leaf of this type must have; -1 for any length (carried
// unread), -2 for an invalid type.
long leafDataLength(uint32_t type) {
  switch (type) {
    case 1:
    case 2: return 4;
    case kVCMRequirementTypeBiometryMatched: return 4 + 16 + 16 + 32;
    case kVCMRequirementTypeUserOutputDisplayed: return 32;
    case 6:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 14:
    case 15: return -1;
    default: return -2;
  }
}

// The reference array of a container must exactly match its count, or the
// walk would read past the node.
bool containerConsistent(const VCMRequirement *r) {
  const size_t prefix = containerPrefix(r->type);
  if (r->dataLength < prefix) return false;
  return r->dataLength == prefix + static_cast<size_t>(containerCount(r)) * kReferenceSize;
}

VCMError requirementSize(const VCMRequirement *requirement, size_t *outSize, unsigned depth) {
  CHECK(requirement != nullptr, "requirement");
  CHECK(outSize != nullptr, "outSize");
  CHECK(depth <= VCM_MAX_REQUIREMENT_DEPTH, "depth <= VCM_MAX_REQUIREMENT_DEPTH");
  const uint32_t type = requirement->type;
  if (!isContainer(type)) {
    CHECK(leafDataLength(type) != -2, "0");
    *outSize = kRequirementHeaderSize + requirement->dataLength;
    return kVCMErrorSuccess;
  }
  CHECK(containerConsistent(requirement), "requirement->dataLength == prefix + count * sizeof(VCMRequirement *)");
  size_t total = kRequirementHeaderSize + containerPrefix(type);
  const uint32_t count = containerCount(requirement);
  for (uint32_t i = 0; i < count; ++i) {
    size_t sub = 0;
    CHECK_ERR(requirementSize(subrequirement(requirement, i), &sub, depth + 1), "err == 0 ");
    CHECK(!__builtin_add_overflow(total, sub, &total), "reqLen + subLen > reqLen");
  }
  *outSize = total;
  return kVCMErrorSuccess;
}

VCMError writeRequirement(const VCMRequirement *requirement, uint8_t *out, size_t capacity, size_t *written) {
  size_t reqLen = 0;
  CHECK_ERR(requirementSize(requirement, &reqLen, 1), "err == 0 ");
  CHECK(reqLen <= capacity, "reqLen <= *bufferSize");
  if (!isContainer(requirement->type)) {
    std::memcpy(out, requirement, reqLen);
    *written = reqLen;
    return kVCMErrorSuccess;
  }
  // The in-memory header: its data length is that of the reference array.
  const size_t prefix = containerPrefix(requirement->type);
  std::memcpy(out, requirement, kRequirementHeaderSize + prefix);
  size_t offset = kRequirementHeaderSize + prefix;
  const uint32_t count = containerCount(requirement);
  for (uint32_t i = 0; i < count; ++i) {
    size_t sub = 0;
    CHECK_ERR(writeRequirement(subrequirement(requirement, i), out + offset, capacity - offset, &sub), "err == 0 ");
    offset += sub;
  }
  *written = offset;
  return kVCMErrorSuccess;
}

VCMError readRequirement(const uint8_t *in, size_t size, VCMRequirement **requirement, size_t *consumedBytes,
                         unsigned depth) {
  CHECK(size >= kRequirementHeaderSize, "size >= sizeof(VCMRequirement)");
  CHECK(depth <= VCM_MAX_REQUIREMENT_DEPTH, "depth <= VCM_MAX_REQUIREMENT_DEPTH");
  VCMRequirement header;
  std::memcpy(&header, in, kRequirementHeaderSize);
  if (!isContainer(header.type)) {
    const long layout = leafDataLength(header.type);
    CHECK(layout != -2, "0");
    CHECK(layout < 0 || header.dataLength == static_cast<uint32_t>(layout), "reqDataLength == sizeof(layout of type)");
    const size_t reqSize = kRequirementHeaderSize + static_cast<size_t>(header.dataLength);
    CHECK(size >= reqSize, "size >= reqSize");
    auto *req = static_cast<VCMRequirement *>(allocate(reqSize));
    if (req == nullptr) FAIL("req", kVCMErrorNoMemory);
    std::memcpy(req, in, reqSize);
    *requirement = req;
    *consumedBytes = reqSize;
    return kVCMErrorSuccess;
  }
  const size_t prefix = containerPrefix(header.type);
  CHECK(size >= kRequirementHeaderSize + prefix, "size >= reqSize");
  const uint32_t count = readU32(in + kRequirementHeaderSize + prefix - 4);
  // 64-bit arithmetic: a u32 count times 8 cannot overflow it.
  const uint64_t reqSize = kRequirementHeaderSize + prefix + static_cast<uint64_t>(count) * kReferenceSize;
  CHECK(size >= reqSize, "size >= reqSize");
  // Each sub-requirement takes at least its header on the wire.
  CHECK((size - kRequirementHeaderSize - prefix) / kRequirementHeaderSize >= count,
        "size >= reqHeaderSize + count * sizeof(VCMRequirement)");
  const size_t nodeSize = static_cast<size_t>(reqSize);
  auto *req = static_cast<VCMRequirement *>(allocate(nodeSize));
  if (req == nullptr) FAIL("req", kVCMErrorNoMemory);
  std::memset(req, 0, nodeSize);
  std::memcpy(req, in, kRequirementHeaderSize + prefix);
  // The reader sets the in-memory length; the wire's value is ignored.
  req->dataLength = static_cast<uint32_t>(nodeSize - kRequirementHeaderSize);
  size_t offset = kRequirementHeaderSize + prefix;
  for (uint32_t i = 0; i < count; ++i) {
    VCMRequirement *sub = nullptr;
    size_t used = 0;
    VCMError err = readRequirement(in + offset, size - offset, &sub, &used, depth + 1);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
      DeallocRequirement(req);  // the references not yet read are null
      return err;
    }
    setSubrequirement(req, i, sub);
    offset += used;
  }
  *requirement = req;
  *consumedBytes = offset;
  return kVCMErrorSuccess;
}

}  // namespace

extern "C" VCMError GetSerializedRequirementSize(const VCMRequirement *requirement, size_t *outSize) {
  return requirementSize(requirement, outSize, 1);
}

extern "C" VCMError SerializeRequirement(const VCMRequirement *requirement, void *buffer, size_t *bufferSize) {
  CHECK(requirement != nullptr, "requirement");
  CHECK(buffer != nullptr, "buffer");
  CHECK(bufferSize != nullptr, "bufferSize");
  size_t written = 0;
  CHECK_ERR(writeRequirement(requirement, bytesOf(buffer), *bufferSize, &written), "err == 0 ");
  *bufferSize = written;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeRequirement(const void *buffer, size_t size, VCMRequirement **requirement,
                                           size_t *consumedBytes) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(size >= kRequirementHeaderSize, "size >= sizeof(VCMRequirement)");
  CHECK(requirement != nullptr, "requirement");
  CHECK(consumedBytes != nullptr, "consumedBytes");
  VCMRequirement *req = nullptr;
  size_t used = 0;
  VCMError err = readRequirement(bytesOf(buffer), size, &req, &used, 1);
  if (err != kVCMErrorSuccess) return err;
  *requirement = req;
  *consumedBytes = used;
  return kVCMErrorSuccess;
}

extern "C" void DeallocRequirement(VCMRequirement *requirement) {
  if (requirement == nullptr) return;
  if (isContainer(requirement->type) && containerConsistent(requirement)) {
    const uint32_t count = containerCount(requirement);
    for (uint32_t i = 0; i < count; ++i) DeallocRequirement(subrequirement(requirement, i));
  }
  release(requirement, kRequirementHeaderSize + requirement->dataLength);
}

// ---- credentials ----

namespace {

// The length fields inside a credential's data (of the type's full length),
// checked before anything reads the bytes they describe.
VCMError checkCredentialInnerLengths(uint32_t type, const uint8_t *data) {
  switch (type) {
    case kVCMCredentialTypePassphraseEntered:
      CHECK(readU32(data + 4) <= VCM_MAX_PASSPHRASE_LENGTH, "passphraseLength <= 128");
      break;
    case kVCMCredentialTypePassphraseExtractable:
      CHECK(readU32(data) <= VCM_MAX_PASSPHRASE_LENGTH, "length <= 128");
      break;
    case kVCMCredentialTypePasscodeValidated:
    case kVCMCredentialTypeBiometryMatched:
    case kVCMCredentialTypePrenvikUnlock: {
      const size_t at = type == kVCMCredentialTypePasscodeValidated ? 8
                        : type == kVCMCredentialTypeBiometryMatched ? 68
                                                                    : 4;
      const uint32_t length = readU32(data + at);
      CHECK(length == 0 || length == 16, "property100Length == 0 || property100Length == 16");
      break;
    }
    default: break;
  }
  return kVCMErrorSuccess;
}

VCMError checkCredentialLayout(const VCMCredential *c) {
  const long expected = velmo::vcm::credentialDataLength(c->type);
  CHECK(expected >= 0, "0");
  CHECK(c->dataLength == static_cast<uint32_t>(expected), "dataLength == sizeof(type data)");
  return checkCredentialInnerLengths(c->type, bytesOf(c) + kCredentialHeaderSize);
}

const char *dataLengthCheckText(uint32_t type) {
  switch (type) {
    case 1: return "dataLength == sizeof(VCMCredentialDataPasscodeValidated)";
    case 2: return "dataLength == sizeof(VCMCredentialDataPassphraseEntered)";
    case 3: return "dataLength == sizeof(VCMCredentialDataBiometryMatched)";
    case 7: return "dataLength == sizeof(VCMCredentialDataUserOutputDisplayed)";
    case 9: return "dataLength == sizeof(VCMCredentialDataPrenvikUnlock)";
    case 10: return "dataLength == sizeof(VCMCredentialDataPasscodeValidated2)";
    case 12: return "dataLength == sizeof(VCMCredentialDataKernxDenyList)";
    case 13: return "dataLength == sizeof(VCMCredentialDataPassphraseExtractable)";
    default: return "dataLength == 0";
  }
}

size_t credentialSize(const VCMCredential *c) { return kCredentialHeaderSize + c->dataLength; }

}  // namespace

extern "C" VCMError GetSerializedCredentialSize(const VCMCredential *credential, size_t *outSize) {
  CHECK(credential != nullptr, "credential");
  CHECK(outSize != nullptr, "outSize");
  CHECK_ERR(checkCredentialLayout(credential), "err == 0 ");
  *outSize = credentialSize(credential);
  return kVCMErrorSuccess;
}

extern "C" VCMError SerializeCredential(const VCMCredential *credential, void *outBuffer, size_t *outSize) {
  CHECK(credential != nullptr, "credential");
  CHECK(outBuffer != nullptr, "outBuffer");
  CHECK(outSize != nullptr, "outSize");
  size_t credLen = 0;
  CHECK_ERR(GetSerializedCredentialSize(credential, &credLen), "err == 0 ");
  CHECK(credLen <= *outSize, "credLen <= *outSize");
  uint8_t *out = bytesOf(outBuffer);
  std::memcpy(out, credential, credLen);
  // Bytes past a passphrase's length never leave the process.
  if (credential->type == kVCMCredentialTypePassphraseEntered) {
    const uint32_t length = readU32(out + kCredentialHeaderSize + 4);
    std::memset(out + kCredentialHeaderSize + 8 + length, 0, VCM_MAX_PASSPHRASE_LENGTH - length);
  } else if (credential->type == kVCMCredentialTypePassphraseExtractable) {
    const uint32_t length = readU32(out + kCredentialHeaderSize);
    std::memset(out + kCredentialHeaderSize + 4 + length, 0, VCM_MAX_PASSPHRASE_LENGTH - length);
  }
  *outSize = credLen;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeCredential(const void *buffer, size_t size, VCMCredential **credential,
                                          size_t *consumedBytes) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(credential != nullptr, "credential");
  CHECK(consumedBytes != nullptr, "consumedBytes");
  CHECK(size >= kCredentialHeaderSize, "size >= sizeof(VCMCredential)");
  VCMCredential header;
  std::memcpy(&header, buffer, kCredentialHeaderSize);
  const long expected = velmo::vcm::credentialDataLength(header.type);
  CHECK(expected >= 0, "0");
  CHECK(header.dataLength == static_cast<uint32_t>(expected), dataLengthCheckText(header.type));
  const size_t credSize = kCredentialHeaderSize + header.dataLength;
  // Checked before allocating, so a bad record costs nothing.
  CHECK(size >= credSize, "size >= credSize");
  CHECK_ERR(checkCredentialInnerLengths(header.type, bytesOf(buffer) + kCredentialHeaderSize), "err == 0 ");
  auto *cred = static_cast<VCMCredential *>(allocate(credSize));
  if (cred == nullptr) FAIL("cred", kVCMErrorNoMemory);
  std::memcpy(cred, buffer, credSize);
  *credential = cred;
  *consumedBytes = credSize;
  return kVCMErrorSuccess;
}

extern "C" void DeallocCredential(VCMCredential *credential) {
  if (credential == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credential", 0);
    return;
  }
  release(credential, credentialSize(credential));
}

extern "C" VCMError CopyCredential(const VCMCredential *credential, VCMCredential **copy) {
  CHECK(credential != nullptr, "credential");
  CHECK(copy != nullptr, "copy");
  const size_t size = credentialSize(credential);
  auto *cred = static_cast<VCMCredential *>(allocate(size));
  if (cred == nullptr) FAIL("cred", kVCMErrorNoMemory);
  std::memcpy(cred, credential, size);
  *copy = cred;
  return kVCMErrorSuccess;
}

extern "C" VCMError CompareCredentials(const VCMCredential *credential1, const VCMCredential *credential2,
                                       bool *equal) {
  CHECK(credential1 != nullptr, "credential1");
  CHECK(credential2 != nullptr, "credential2");
  CHECK(equal != nullptr, "equal");
  if (credential1->type != credential2->type || credential1->dataLength != credential2->dataLength) {
    *equal = false;
    return kVCMErrorSuccess;
  }
  const uint32_t type = credential1->type;
  CHECK(type != 0 && type != 11 && type <= 13, "0");
  CHECK_ERR(checkCredentialLayout(credential1), "err == 0 ");
  CHECK_ERR(checkCredentialLayout(credential2), "err == 0 ");
  const uint8_t *a = bytesOf(credential1);
  const uint8_t *b = bytesOf(credential2);
  const uint8_t *da = a + kCredentialHeaderSize;
  const uint8_t *db = b + kCredentialHeaderSize;
  const bool headers = std::memcmp(a, b, kCredentialHeaderSize) == 0;
  // Constant time over the secret bytes: no early exit on the first difference.
  auto same = [](const uint8_t *x, const uint8_t *y, size_t n) { return n == 0 || CRYPTO_memcmp(x, y, n) == 0; };
  bool result = false;
  switch (type) {
    case kVCMCredentialTypePasscodeValidated: result = headers && same(da + 12, db + 12, 16); break;
    case kVCMCredentialTypeBiometryMatched: result = headers && same(da + 72, db + 72, 16); break;
    case kVCMCredentialTypePrenvikUnlock: result = headers && same(da + 8, db + 8, 16); break;
    case kVCMCredentialTypePassphraseEntered: {
      const uint32_t length = readU32(da + 4);
      result = readU32(da) == readU32(db) && length == readU32(db + 4) && same(da + 8, db + 8, length);
      break;
    }
    case kVCMCredentialTypeUserOutputDisplayed: result = headers && same(da, db, 56); break;
    case kVCMCredentialTypePasscodeValidated2: result = headers && same(da + 4, db + 4, 32); break;
    case kVCMCredentialTypePassphraseExtractable: {
      const uint32_t length = readU32(da);
      result = length == readU32(db) && same(da + 4, db + 4, length);
      break;
    }
    default: result = same(a, b, credentialSize(credential1)); break;
  }
  *equal = result;
  return kVCMErrorSuccess;
}

// ---- AddCredential and its twins ----

extern "C" VCMError GetSerializedAddCredentialSize(const VCMHandle *handle, const VCMCredential *credential,
                                                   VCMScope scope, size_t *outSize) {
  CHECK(handle != nullptr || scope == kVCMScopeGlobal, "handle || scope == kVCMScopeGlobal");
  CHECK(credential != nullptr, "credential");
  CHECK(outSize != nullptr, "outSize");
  size_t credSize = 0;
  CHECK_ERR(GetSerializedCredentialSize(credential, &credSize), "err == 0 ");
  *outSize = credSize + kHandleSize + sizeof(VCMScope);
  return kVCMErrorSuccess;
}

extern "C" VCMError SerializeAddCredential(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope,
                                           void *outBuffer, size_t *outSize) {
  PASS_ON(checkRoom(outBuffer, outSize, [&](size_t *required) {
    return GetSerializedAddCredentialSize(handle, credential, scope, required);
  }));
  uint8_t *out = bytesOf(outBuffer);
  writeHandle(handle, out);
  size_t credSize = *outSize - kHandleSize;
  CHECK_ERR(SerializeCredential(credential, out + kHandleSize, &credSize), "err == 0 ");
  writeU32(out + kHandleSize + credSize, scope);
  *outSize = kHandleSize + credSize + sizeof(VCMScope);
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeAddCredential(const void *buffer, size_t size, VCMHandle *handle,
                                             VCMCredential **credential, VCMScope *scope) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(size >= kHandleSize + kCredentialHeaderSize + sizeof(VCMScope),
        "size >= sizeof(VCMHandle) + sizeof(VCMCredential) + sizeof(VCMScope)");
  CHECK(handle != nullptr, "handle");
  CHECK(credential != nullptr, "credential");
  CHECK(scope != nullptr, "scope");
  const uint8_t *in = bytesOf(buffer);
  VCMCredential *cred = nullptr;
  size_t used = 0;
  CHECK_ERR(DeserializeCredential(in + kHandleSize, size - kHandleSize, &cred, &used), "err == 0 ");
  const size_t offset = kHandleSize + used;
  if (size - offset < sizeof(VCMScope)) {
    VCM_CHECK_FAILED(kPrefix, "size - offset >= sizeof(VCMScope)", 0);
    DeallocCredential(cred);
    return kVCMErrorBadArgument;
  }
  std::memcpy(handle->bytes, in, kHandleSize);
  *scope = readU32(in + offset);
  *credential = cred;
  return kVCMErrorSuccess;
}

#define VCM_ADD_CREDENTIAL_TWIN(Name)                                                                           \
  extern "C" VCMError GetSerialized##Name##Size(const VCMHandle *handle, const VCMCredential *credential,       \
                                                VCMScope scope, size_t *outSize) {                              \
    CHECK_ERR(GetSerializedAddCredentialSize(handle, credential, scope, outSize), "err == 0 ");                 \
    return kVCMErrorSuccess;                                                                                    \
  }                                                                                                             \
  extern "C" VCMError Serialize##Name(const VCMHandle *handle, const VCMCredential *credential, VCMScope scope, \
                                      void *outBuffer, size_t *outSize) {                                       \
    CHECK_ERR(SerializeAddCredential(handle, credential, scope, outBuffer, outSize), "err == 0 ");              \
    return kVCMErrorSuccess;                                                                                    \
  }                                                                                                             \
  extern "C" VCMError Deserialize##Name(const void *buffer, size_t size, VCMHandle *handle,                     \
                                        VCMCredential **credential, VCMScope *scope) {                          \
    CHECK_ERR(DeserializeAddCredential(buffer, size, handle, credential, scope), "err == 0 ");                  \
    return kVCMErrorSuccess;                                                                                    \
  }

VCM_ADD_CREDENTIAL_TWIN(RemoveCredential)
VCM_ADD_CREDENTIAL_TWIN(ReplacePassphraseCredential)

// ---- credential lists ----

extern "C" VCMError SerializeCredentialList(VCMCredential *const *credentialList, uint32_t count, void *outBuffer,
                                            size_t *outSize) {
  CHECK(credentialList != nullptr || count == 0, "credentialList || (count == 0)");
  CHECK(outBuffer != nullptr, "outBuffer");
  CHECK(outSize != nullptr, "outSize");
  CHECK(*outSize >= sizeof(uint32_t), "*outSize >= sizeof(uint32_t)");
  CHECK(count <= VCM_MAX_CREDENTIAL_LIST_COUNT, "count <= 1000");
  uint8_t *out = bytesOf(outBuffer);
  writeU32(out, count);
  size_t offset = sizeof(uint32_t);
  for (uint32_t i = 0; i < count; ++i) {
    CHECK(credentialList[i] != nullptr, "credentialList[i]");
    size_t written = *outSize - offset;
    CHECK_ERR(SerializeCredential(credentialList[i], out + offset, &written), "err == 0 ");
    offset += written;
  }
  *outSize = offset;
  return kVCMErrorSuccess;
}

extern "C" VCMError DeserializeCredentialList(const void *buffer, size_t size, VCMCredential ***credentialList,
                                              uint32_t *count) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(credentialList != nullptr, "credentialList");
  CHECK(count != nullptr, "count");
  CHECK(size >= sizeof(uint32_t), "size >= sizeof(uint32_t)");
  const uint8_t *in = bytesOf(buffer);
  const uint32_t credCount = readU32(in);
  CHECK(credCount <= VCM_MAX_CREDENTIAL_LIST_COUNT, "credCount <= 1000");
  if (credCount == 0) {
    *credentialList = nullptr;
    *count = 0;
    return kVCMErrorSuccess;
  }
  // Every credential takes at least its header: a count the buffer cannot
  // hold is refused before the array is allocated.
  CHECK((size - sizeof(uint32_t)) / kCredentialHeaderSize >= credCount,
        "size - sizeof(uint32_t) >= credCount * sizeof(VCMCredential)");
  const size_t arraySize = credCount * sizeof(VCMCredential *);
  auto **list = static_cast<VCMCredential **>(allocate(arraySize));
  if (list == nullptr) FAIL("list", kVCMErrorNoMemory);
  std::memset(list, 0, arraySize);
  size_t offset = sizeof(uint32_t);
  for (uint32_t i = 0; i < credCount; ++i) {
    size_t used = 0;
    VCMError err = DeserializeCredential(in + offset, size - offset, &list[i], &used);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
      DeallocCredentialList(list, credCount);
      return err;
    }
    offset += used;
  }
  *credentialList = list;
  *count = credCount;
  return kVCMErrorSuccess;
}

extern "C" void DeallocCredentialList(VCMCredential **credentialList, uint32_t count) {
  if (credentialList == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credentialList", 0);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (credentialList[i] != nullptr) DeallocCredential(credentialList[i]);
  }
  release(credentialList, count * sizeof(VCMCredential *));
}

// ---- small records ----

namespace {

VCMError writeSmall(const VCMHandle *handle, const uint32_t *fields, size_t fieldCount, void *outBuffer,
                    size_t *outSize) {
  CHECK(handle != nullptr, "handle");
  CHECK(outBuffer != nullptr, "outBuffer");
  CHECK(outSize != nullptr, "outSize");
  const size_t requiredSize = kHandleSize + fieldCount * sizeof(uint32_t);
  CHECK(*outSize >= requiredSize, "*outSize >= requiredSize");
  uint8_t *out = bytesOf(outBuffer);
  std::memcpy(out, handle->bytes, kHandleSize);
  for (size_t i = 0; i < fieldCount; ++i) writeU32(out + kHandleSize + 4 * i, fields[i]);
  *outSize = requiredSize;
  return kVCMErrorSuccess;
}

// The reading twin of writeSmall for two fields; `sizeCheck` is what a short
// buffer's failed check says.
VCMError readSmall(const void *buffer, size_t size, const char *sizeCheck, VCMHandle *handle, uint32_t *first,
                   uint32_t *second) {
  CHECK(size >= kHandleSize + 2 * sizeof(uint32_t), sizeCheck);
  std::memcpy(handle->bytes, buffer, kHandleSize);
  *first = readU32(bytesOf(buffer) + kHandleSize);
  *second = readU32(bytesOf(buffer) + kHandleSize + 4);
  return kVCMErrorSuccess;
}

VCMError fixedSize(size_t *outSize, size_t size) {
  CHECK(outSize != nullptr, "outSize");
  *outSize = size;
  return kVCMErrorSuccess;
}

}  // namespace

extern "C" VCMError GetSerializedGetContextPropertySize(size_t *outSize) {
  return fixedSize(outSize, kHandleSize + sizeof(VCMContextProperty));
}

extern "C" VCMError SerializeGetContextProperty(const VCMHandle *handle, VCMContextProperty property, void *outBuffer,
                                                size_t *outSize) {
  const uint32_t fields[] = {property};
  return writeSmall(handle, fields, 1, outBuffer, outSize);
}

extern "C" VCMError DeserializeGetContextProperty(const void *buffer, size_t size, VCMHandle *handle,
                                                  VCMContextProperty *property) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(property != nullptr, "property");
  size_t offset = 0;
  CHECK((size - offset) >= kHandleSize, "(size - offset) >= sizeof(VCMHandle)");
  offset += kHandleSize;
  CHECK((size - offset) >= sizeof(VCMContextProperty), "(size - offset) >= sizeof(VCMContextProperty)");
  std::memcpy(handle->bytes, buffer, kHandleSize);
  *property = readU32(bytesOf(buffer) + offset);
  return kVCMErrorSuccess;
}

extern "C" VCMError LibSer_GetAclAuthMethod_GetSize(size_t *outSize) { return fixedSize(outSize, kHandleSize); }

extern "C" VCMError LibSer_GetAclAuthMethod_Serialize(const VCMHandle *handle, void *outBuffer, size_t *outSize) {
  return writeSmall(handle, nullptr, 0, outBuffer, outSize);
}

extern "C" VCMError LibSer_GetAclAuthMethod_Deserialize(const void *buffer, size_t size, VCMHandle *handle) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(size >= kHandleSize, "size >= sizeof(VCMHandle)");
  std::memcpy(handle->bytes, buffer, kHandleSize);
  return kVCMErrorSuccess;
}

extern "C" VCMError LibSer_DeleteContext_GetSize(size_t *outSize) { return fixedSize(outSize, kHandleSize); }

extern "C" VCMError LibSer_DeleteContext_Serialize(const VCMHandle *handle, void *outBuffer, size_t *outSize) {
  return writeSmall(handle, nullptr, 0, outBuffer, outSize);
}

extern "C" VCMError LibSer_DeleteContext_Deserialize(const void *buffer, size_t size, VCMHandle *handle) {
  return LibSer_GetAclAuthMethod_Deserialize(buffer, size, handle);
}

extern "C" VCMError LibSer_ContextCredentialGetProperty_GetSize(size_t *outSize) {
  return fixedSize(outSize, kHandleSize + 2 * sizeof(uint32_t));
}

extern "C" VCMError LibSer_ContextCredentialGetProperty_Serialize(const VCMHandle *handle,
                                                                  VCMCredentialType credentialType,
                                                                  VCMCredentialProperty credentialProperty,
                                                                  void *outBuffer, size_t *outSize) {
  const uint32_t fields[] = {credentialType, credentialProperty};
  return writeSmall(handle, fields, 2, outBuffer, outSize);
}

extern "C" VCMError LibSer_ContextCredentialGetProperty_Deserialize(const void *buffer, size_t size, VCMHandle *handle,
                                                                    VCMCredentialType *credentialType,
                                                                    VCMCredentialProperty *credentialProperty) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(credentialType != nullptr, "credentialType");
  CHECK(credentialProperty != nullptr, "credentialProperty");
  return readSmall(buffer, size,
                   "size >= sizeof(VCMHandle) + sizeof(VCMCredentialType) + sizeof(VCMCredentialProperty)", handle,
                   credentialType, credentialProperty);
}

extern "C" VCMError LibSer_RemoveCredentialByType_GetSize(size_t *outSize) {
  return fixedSize(outSize, kHandleSize + 2 * sizeof(uint32_t));
}

extern "C" VCMError LibSer_RemoveCredentialByType_Serialize(const VCMHandle *handle, VCMCredentialType credentialType,
                                                            VCMScope scope, void *outBuffer, size_t *outSize) {
  const uint32_t fields[] = {credentialType, scope};
  return writeSmall(handle, fields, 2, outBuffer, outSize);
}

extern "C" VCMError LibSer_RemoveCredentialByType_Deserialize(const void *buffer, size_t size, VCMHandle *handle,
                                                              VCMCredentialType *credentialType, VCMScope *scope) {
  CHECK(buffer != nullptr, "buffer");
  CHECK(handle != nullptr, "handle");
  CHECK(credentialType != nullptr, "credentialType");
  CHECK(scope != nullptr, "scope");
  return readSmall(buffer, size, "size >= sizeof(VCMHandle) + sizeof(VCMCredentialType) + sizeof(VCMScope)", handle,
                   credentialType, scope);
}
