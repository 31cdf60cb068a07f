#include "common/LibCall.h"

#include "foundation/ByteReader.h"
#include "common/LibSupport.h"

#include <cstring>

namespace {

constexpr const char *kPrefix = "VCM";
constexpr size_t kHeaderSize = 8;
static_assert(sizeof(vcm_command_t) == kHeaderSize);
static_assert(sizeof(VCMHandle) == 16);

constexpr size_t kCreateReplySize = sizeof(VCMHandle) + 1;
constexpr size_t kImportReplySize = sizeof(uint32_t) + sizeof(uint8_t);

// A field at an offset the caller has checked.
uint32_t readU32(const uint8_t *p) { return velmo::loadLittleEndian<uint32_t>(p); }

}  // namespace

using velmo::secureWipe;
using velmo::vcm::allocate;
using velmo::vcm::release;

extern "C" vcm_command_t *LibCall_BuildCommand(uint8_t code, uint8_t byte5, uint8_t flags, const void *data,
                                               size_t dataSize, size_t *outSize) {
  size_t cmdSize = 0;
  uint8_t *cmd = nullptr;
  if (dataSize != 0 && data == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "!dataSize || data", 0);
    return nullptr;
  }
  if (outSize == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "commandSize", 0);
    return nullptr;
  }
  if (__builtin_add_overflow(kHeaderSize, dataSize, &cmdSize)) {
    VCM_CHECK_FAILED(kPrefix,
                     "__os_warn_unused(__builtin_add_overflow((sizeof(vcm_command_t)), "
                     "(dataSize), (&cmdSize))) == 0 ",
                     0);
    return nullptr;
  }
  cmd = static_cast<uint8_t *>(allocate(cmdSize));
  if (cmd == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "cmd = (vcm_command_t *)custom_malloc(cmdSize)", 0);
    return nullptr;
  }
  // Written byte by byte so the wire form does not depend on the host.
  cmd[0] = 'D';
  cmd[1] = 'R';
  cmd[2] = 'C';
  cmd[3] = 'S';
  cmd[4] = code;
  cmd[5] = byte5;
  cmd[6] = flags;
  cmd[7] = 0;
  if (dataSize != 0) {
    std::memcpy(cmd + kHeaderSize, data, dataSize);
  }
  *outSize = cmdSize;
  return reinterpret_cast<vcm_command_t *>(cmd);
}

extern "C" VCMError LibCall_VCMContextCreate(VCMTransport transport, VCMHandle **context, uint8_t *logLevel) {
  VCMError err = kVCMErrorSuccess;
  uint8_t outputBuffer[kCreateReplySize] = {};
  size_t outputBufferSize = sizeof(outputBuffer);
  VCMHandle *record = nullptr;

  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    err = kVCMErrorBadArgument;
    goto exit;
  }
  if (context == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
    goto exit;
  }

  err = transport(nullptr, kVCMCommandCreateContext, 0, nullptr, 0, outputBuffer, &outputBufferSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    goto exit;
  }
  if (outputBufferSize != sizeof(outputBuffer)) {
    VCM_CHECK_FAILED(kPrefix, "outputBufferSize == sizeof(outputBuffer)", 0);
    err = kVCMErrorUnavailable;
    goto exit;
  }

  record = static_cast<VCMHandle *>(allocate(sizeof(VCMHandle)));
  if (record == nullptr) {
    *context = nullptr;
    VCM_CHECK_FAILED(kPrefix, "*context", 0);
    err = kVCMErrorNoMemory;
    // The kernel made a context that nobody can name any more: end it.
    VCMError deleteErr =
        transport(nullptr, kVCMCommandDeleteContext, 0, outputBuffer, sizeof(VCMHandle), nullptr, nullptr);
    if (deleteErr != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", deleteErr);
    }
    goto exit;
  }
  std::memcpy(record->bytes, outputBuffer, sizeof(VCMHandle));
  *context = record;
  if (logLevel != nullptr) {
    *logLevel = outputBuffer[sizeof(VCMHandle)];
  }

exit:
  secureWipe(outputBuffer, sizeof(outputBuffer));
  if (err != kVCMErrorSuccess) {
    velmo::vcm::printReturning(kPrefix, "LibCall_VCMContextCreate", err);
  }
  return err;
}

extern "C" VCMError LibCall_VCMContextDelete(VCMTransport transport, VCMHandle *context, bool destroy) {
  VCMError err = kVCMErrorSuccess;
  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    err = kVCMErrorBadArgument;
    goto exit;
  }
  if (context == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
    goto exit;
  }
  if (destroy) {
    err = transport(nullptr, kVCMCommandDeleteContext, 0, context->bytes, sizeof(VCMHandle), nullptr, nullptr);
    if (err != kVCMErrorSuccess) {
      // The reference stays valid so the caller can try again.
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
      goto exit;
    }
  }
  release(context, sizeof(VCMHandle));

exit:
  if (err != kVCMErrorSuccess) {
    velmo::vcm::printReturning(kPrefix, "LibCall_VCMContextDelete", err);
  }
  return err;
}

extern "C" VCMHandle *LibCall_VCMContextCreateWithExternalForm(VCMTransport transport, const void *externalForm,
                                                               size_t length, uint8_t *logLevel) {
  VCMError err = kVCMErrorSuccess;
  uint8_t outputBuffer[kImportReplySize] = {};
  size_t outputBufferSize = sizeof(outputBuffer);
  VCMHandle *ref = nullptr;

  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    goto exit;
  }
  if (externalForm == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "externalForm", 0);
    goto exit;
  }
  if (length != sizeof(VCMHandle)) {
    VCM_CHECK_FAILED(kPrefix, "dataLength == sizeof(VCMHandle)", 0);
    goto exit;
  }

  err = transport(nullptr, kVCMCommandCreateContextWithExternalForm, 0, externalForm, sizeof(VCMHandle), outputBuffer,
                  &outputBufferSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    goto exit;
  }
  if (outputBufferSize != sizeof(outputBuffer)) {
    VCM_CHECK_FAILED(kPrefix, "outputBufferSize == sizeof(outputBuffer)", 0);
    goto exit;
  }
  if (readU32(outputBuffer) == 0) {
    goto exit;
  }
  ref = static_cast<VCMHandle *>(allocate(sizeof(VCMHandle)));
  if (ref == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "ref", 0);
    goto exit;
  }
  std::memcpy(ref->bytes, externalForm, sizeof(VCMHandle));
  if (logLevel != nullptr) {
    *logLevel = outputBuffer[sizeof(uint32_t)];
  }

exit:
  secureWipe(outputBuffer, sizeof(outputBuffer));
  if (ref == nullptr) {
    velmo::vcm::printReturningRef(kPrefix, "LibCall_VCMContextCreateWithExternalForm", ref);
  }
  return ref;
}

// ---- credential and policy commands ----

namespace {

constexpr size_t kScopedPayloadSize = sizeof(VCMHandle) + 2 * sizeof(uint32_t);
constexpr size_t kPolicyReplyCapacity = 4096;
constexpr size_t kMaxEnvironmentData = 64;
constexpr size_t kMaxControlData = 256;

void writeU32(uint8_t *p, uint32_t v) { velmo::storeLittleEndian<uint32_t>(p, v); }

VCMError failed(const char *function, VCMError err) {
  if (err != kVCMErrorSuccess) velmo::vcm::printReturning(kPrefix, function, err);
  return err;
}

// A refused argument: the failed check, logged at its own line, then the
// report as `function`'s.
#define REFUSE(function, condition)                \
  do {                                             \
    VCM_CHECK_FAILED(kPrefix, condition, 0);       \
    return failed(function, kVCMErrorBadArgument); \
  } while (0)

// A failed check of a record or its arguments: logged, then refused.
VCMError fail(const char *condition) {
  VCM_CHECK_FAILED(kPrefix, condition, 0);
  return kVCMErrorBadArgument;
}

using RecordSize = VCMError (*)(const VCMHandle *, const VCMCredential *, VCMScope, size_t *);
using RecordWrite = VCMError (*)(const VCMHandle *, const VCMCredential *, VCMScope, void *, size_t *);

}  // namespace

namespace velmo::vcm {

// One AddCredential-layout record (0x05, 0x06, 0x0f) sent without reply.
VCMError sendCredentialRecord(VCMTransport transport, uint8_t code, RecordSize sizeOf, RecordWrite write,
                              const VCMHandle *context, const VCMCredential *credential, VCMScope scope,
                              const char *prefix) {
  return sendRecordForReply(
      transport, code, [&](size_t *size) { return sizeOf(context, credential, scope, size); },
      [&](void *buffer, size_t *written) { return write(context, credential, scope, buffer, written); }, 0, nullptr, {},
      prefix);
}

VCMError sendRecordForReply(VCMTransport transport, uint8_t code, const std::function<VCMError(size_t *)> &sizeOf,
                            const std::function<VCMError(void *, size_t *)> &write, size_t replyCapacity,
                            const char *replyName, const std::function<VCMError(const uint8_t *, size_t)> &useReply,
                            const char *prefix) {
  size_t inputSize = 0;
  VCMError err = sizeOf(&inputSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(prefix, "err == 0 ", err);
    return err;
  }
  auto *inputBuffer = static_cast<uint8_t *>(allocate(inputSize));
  if (inputBuffer == nullptr) {
    VCM_CHECK_FAILED(prefix, "inputBuffer", 0);
    return kVCMErrorNoMemory;
  }
  uint8_t *reply = nullptr;
  size_t written = inputSize;
  err = write(inputBuffer, &written);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(prefix, "err == 0 ", err);
  } else if (replyCapacity == 0) {
    err = transport(nullptr, code, 0, inputBuffer, written, nullptr, nullptr);
    if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(prefix, "err == 0 ", err);
  } else if ((reply = static_cast<uint8_t *>(allocate(replyCapacity))) == nullptr) {
    VCM_CHECK_FAILED(prefix, replyName, 0);
    err = kVCMErrorNoMemory;
  } else {
    size_t replyLength = replyCapacity;
    err = transport(nullptr, code, 0, inputBuffer, written, reply, &replyLength);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(prefix, "err == 0 ", err);
    } else {
      err = useReply(reply, replyLength);
    }
  }
  release(inputBuffer, inputSize);
  release(reply, replyCapacity);
  return err;
}

VCMError sendScopedPayload(VCMTransport transport, uint8_t code, const VCMHandle *context, uint32_t first,
                           uint32_t second, void *reply, size_t *replyLength, const char *prefix) {
  auto *inputBuffer = static_cast<uint8_t *>(allocate(kScopedPayloadSize));
  if (inputBuffer == nullptr) {
    VCM_CHECK_FAILED(prefix, "inputBuffer", 0);
    return kVCMErrorNoMemory;
  }
  if (context != nullptr) {
    std::memcpy(inputBuffer, context->bytes, sizeof(VCMHandle));
  } else {
    std::memset(inputBuffer, 0, sizeof(VCMHandle));
  }
  writeU32(inputBuffer + 16, first);
  writeU32(inputBuffer + 20, second);
  VCMError err = transport(nullptr, code, 0, inputBuffer, kScopedPayloadSize, reply, replyLength);
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(prefix, "err == 0 ", err);
  // The payload carries the handle: wiped like every other command buffer.
  release(inputBuffer, kScopedPayloadSize);
  return err;
}

}  // namespace velmo::vcm

extern "C" VCMError LibCall_VCMContexAddCredentialWithScope(VCMTransport transport, VCMHandle *context,
                                                            const VCMCredential *credential, VCMScope scope) {
  constexpr const char *kFunction = "LibCall_VCMContexAddCredentialWithScope";
  if (transport == nullptr) REFUSE(kFunction, "transport");
  if (context == nullptr && scope != kVCMScopeGlobal) REFUSE(kFunction, "context || scope == kVCMScopeGlobal");
  if (credential == nullptr) REFUSE(kFunction, "credential");
  return failed(kFunction,
                velmo::vcm::sendCredentialRecord(transport, kVCMCommandAddCredential, GetSerializedAddCredentialSize,
                                                 SerializeAddCredential, context, credential, scope, kPrefix));
}

extern "C" VCMError LibCall_VCMContexRemoveCredentialsByTypeAndScope(VCMTransport transport, VCMHandle *context,
                                                                     VCMCredentialType type, VCMScope scope) {
  constexpr const char *kFunction = "LibCall_VCMContexRemoveCredentialsByTypeAndScope";
  if (transport == nullptr) REFUSE(kFunction, "transport");
  if (context == nullptr && scope != kVCMScopeGlobal) REFUSE(kFunction, "context || scope == kVCMScopeGlobal");
  return failed(kFunction, velmo::vcm::sendScopedPayload(transport, kVCMCommandRemoveCredentialsByTypeAndScope, context,
                                                         type, scope, nullptr, nullptr, kPrefix));
}

extern "C" VCMError LibCall_VCMContextVerifyPolicyAndCopyRequirementEx(
    VCMTransport transport, VCMHandle *context, const char *policyId, bool preflight, const VCMParameter *parameters,
    uint32_t parametersCount, uint32_t maxGlobalCredentialAge, bool *satisfied, VCMRequirement **requirement) {
  constexpr const char *kFunction = "LibCall_VCMContextVerifyPolicyAndCopyRequirementEx";
  if (transport == nullptr) REFUSE(kFunction, "transport");
  if (context == nullptr) REFUSE(kFunction, "context");
  if (policyId == nullptr) REFUSE(kFunction, "policyId");
  if (satisfied == nullptr) REFUSE(kFunction, "policySatisfied");
  if (!((parametersCount > 0 && parameters != nullptr) || (parametersCount == 0 && parameters == nullptr))) {
    VCM_CHECK_FAILED(kPrefix,
                     "( (parametersCount > 0 && parameters != ((void*)0)) || "
                     "((parametersCount == 0) && parameters == ((void*)0)) )",
                     0);
    return failed(kFunction, kVCMErrorBadArgument);
  }
  *satisfied = false;
  const VCMError err = velmo::vcm::sendRecordForReply(
      transport, kVCMCommandVerifyPolicy,
      [&](size_t *size) {
        return GetSerializedVerifyPolicySize(context, policyId, preflight, maxGlobalCredentialAge, parameters,
                                             parametersCount, size);
      },
      [&](void *buffer, size_t *written) {
        return SerializeVerifyPolicy(context, policyId, preflight, maxGlobalCredentialAge, parameters, parametersCount,
                                     buffer, written);
      },
      kPolicyReplyCapacity, "reqBuffer",
      [&](const uint8_t *reply, size_t length) {
        return velmo::vcm::readPolicyReply(reply, length, satisfied, requirement, kPrefix);
      },
      kPrefix);
  return failed(kFunction, err);
}

namespace velmo::vcm {

// A policy or constraint reply: u32 satisfied flag, then a requirement tree.
// A failed tree read reports not satisfied: the caller gets no half answer.
VCMError readPolicyReply(const uint8_t *reply, size_t length, bool *satisfied, VCMRequirement **requirement,
                         const char *prefix) {
  *satisfied = false;
  if (length < sizeof(uint32_t)) {
    VCM_CHECK_FAILED(prefix, "reqBufferSize >= sizeof(uint32_t)", 0);
    return kVCMErrorUnavailable;
  }
  uint32_t flag = 0;
  std::memcpy(&flag, reply, sizeof(flag));
  if (requirement != nullptr) {
    VCMRequirement *tree = nullptr;
    size_t used = 0;
    VCMError err = DeserializeRequirement(reply + sizeof(uint32_t), length - sizeof(uint32_t), &tree, &used);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(prefix, "err == 0 ", err);
      return err;
    }
    *requirement = tree;
  }
  *satisfied = flag != 0;
  return kVCMErrorSuccess;
}

}  // namespace velmo::vcm

extern "C" VCMError LibCall_VCMRequirementDelete(VCMTransport transport, VCMRequirement *requirement) {
  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    return failed("LibCall_VCMRequirementDelete", kVCMErrorBadArgument);
  }
  if (requirement == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "requirement", 0);
    return failed("LibCall_VCMRequirementDelete", kVCMErrorBadArgument);
  }
  DeallocRequirement(requirement);
  return kVCMErrorSuccess;
}

namespace {

// u32 value, then 0 to `limit` data bytes, sent from the stack.
VCMError sendValueAndData(VCMTransport transport, void *transportContext, uint8_t code, uint32_t value,
                          const void *data, size_t length, size_t limit, const char *condition, void *output,
                          size_t *outputLength, const char *function) {
  if (transport == nullptr) REFUSE(function, "transport");
  if (!((data != nullptr && length != 0 && length <= limit) || (data == nullptr && length == 0)))
    REFUSE(function, condition);
  uint8_t payload[sizeof(uint32_t) + kMaxControlData];
  writeU32(payload, value);
  if (length != 0) std::memcpy(payload + sizeof(uint32_t), data, length);
  VCMError err = transport(transportContext, code, 0, payload, sizeof(uint32_t) + length, output, outputLength);
  secureWipe(payload, sizeof(payload));
  return failed(function, err);
}

}  // namespace

extern "C" VCMError LibCall_VCMSetEnvironmentVariable(VCMTransport transport, void *transportContext, uint32_t variable,
                                                      const void *data, size_t length) {
  return sendValueAndData(transport, transportContext, kVCMCommandSetEnvironmentVariable, variable, data, length,
                          kMaxEnvironmentData, "(data && dataLength && dataLength <= 64) || (!data && !dataLength)",
                          nullptr, nullptr, "LibCall_VCMSetEnvironmentVariable");
}

extern "C" VCMError LibCall_VCMKernelControl(VCMTransport transport, void *transportContext, uint32_t code,
                                             const void *data, size_t length, void *output, size_t *outputLength) {
  return sendValueAndData(transport, transportContext, kVCMCommandKernelControl, code, data, length, kMaxControlData,
                          "(data && dataLength && dataLength <= 256) || (!data && !dataLength)", output, outputLength,
                          "LibCall_VCMKernelControl");
}

extern "C" VCMError LibCall_VCMContextCredentialGetProperty(VCMTransport transport, void *transportContext,
                                                            VCMHandle *context, VCMCredentialType type,
                                                            VCMCredentialProperty property, void *output,
                                                            size_t *outputLength) {
  constexpr const char *kFunction = "LibCall_VCMContextCredentialGetProperty";
  if (transport == nullptr) REFUSE(kFunction, "transport");
  if (context == nullptr) REFUSE(kFunction, "context");
  if (output == nullptr || outputLength == nullptr) REFUSE(kFunction, "data && dataLength");
  uint8_t commandBuffer[kScopedPayloadSize];
  size_t commandSize = sizeof(commandBuffer);
  VCMError err = LibSer_ContextCredentialGetProperty_Serialize(context, type, property, commandBuffer, &commandSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    return failed(kFunction, err);
  }
  if (commandSize != sizeof(commandBuffer)) {
    VCM_CHECK_FAILED(kPrefix, "commandSize == sizeof(commandBuffer)", 0);
    return failed(kFunction, kVCMErrorUnavailable);
  }
  err = transport(transportContext, kVCMCommandContextCredentialGetProperty, 0, commandBuffer, commandSize, output,
                  outputLength);
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  secureWipe(commandBuffer, sizeof(commandBuffer));
  return failed(kFunction, err);
}

namespace {

VCMError sendBare(VCMTransport transport, uint8_t code, const char *function) {
  if (transport == nullptr) REFUSE(function, "transport");
  VCMError err = transport(nullptr, code, 0, nullptr, 0, nullptr, nullptr);
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  return failed(function, err);
}

}  // namespace

extern "C" VCMError LibCall_VCMPing(VCMTransport transport) {
  return sendBare(transport, kVCMCommandPing, "LibCall_VCMPing");
}

extern "C" VCMError LibCall_VCMKernDoubleClickNotify(VCMTransport transport) {
  return sendBare(transport, kVCMCommandDoubleClickNotify, "LibCall_VCMKernDoubleClickNotify");
}

// ---- credential and requirement records ----

namespace {

struct Field {
  size_t offset;
  size_t length;
};

// Where the 16-byte property 100 sits in a credential type, or none.
bool property100Field(uint32_t type, Field *field) {
  switch (type) {
    case kVCMCredentialTypePasscodeValidated: *field = {44, 16}; return true;
    case kVCMCredentialTypeBiometryMatched: *field = {104, 16}; return true;
    case kVCMCredentialTypePrenvikUnlock: *field = {40, 16}; return true;
    default: return false;
  }
}

// The types with a u32 property 101 at offset 32.
bool carriesProperty101(uint32_t type) {
  return type == kVCMCredentialTypePasscodeValidated || type == kVCMCredentialTypeBiometryMatched ||
         type == kVCMCredentialTypePrenvikUnlock || type == kVCMCredentialTypePasscodeValidated2;
}

bool allZero(const uint8_t *p, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return any == 0;
}

uint32_t readU32At(const void *record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof(v));
  return v;
}

// The field of a typed property (200 to 701): type check text, expected type,
// length check text, exact length (0 for the variable passphrases).
struct TypedProperty {
  uint32_t property;
  uint32_t type;
  const char *typeCheck;
  size_t offset;
  size_t length;  // 0: up to 128 bytes, length field 4 bytes before
  const char *lengthCheck;
};

constexpr TypedProperty kTypedProperties[] = {
    {200, kVCMCredentialTypePassphraseEntered, "credential->type == kVCMCredentialTypePassphraseEntered", 40, 0,
     "dataLength <= 128"},
    {201, kVCMCredentialTypePassphraseEntered, "credential->type == kVCMCredentialTypePassphraseEntered", 32, 4,
     "dataLength == sizeof(VCMPassphrasePurpose)"},
    {300, kVCMCredentialTypeBiometryMatched, "credential->type == kVCMCredentialTypeBiometryMatched", 36, 16,
     "dataLength == 16"},
    {301, kVCMCredentialTypeBiometryMatched, "credential->type == kVCMCredentialTypeBiometryMatched", 68, 32,
     "dataLength == 32"},
    {302, kVCMCredentialTypeBiometryMatched, "credential->type == kVCMCredentialTypeBiometryMatched", 52, 16,
     "dataLength == 16"},
    {400, kVCMCredentialTypeUserOutputDisplayed, "credential->type == kVCMCredentialTypeUserOutputDisplayed", 32, 32,
     "dataLength == 32"},
    {401, kVCMCredentialTypeUserOutputDisplayed, "credential->type == kVCMCredentialTypeUserOutputDisplayed", 64, 24,
     "dataLength == 24"},
    {501, kVCMCredentialTypePasscodeValidated2, "credential->type == kVCMCredentialTypePasscodeValidated2", 36, 16,
     "dataLength == sizeof(uuid_t)"},
    {502, kVCMCredentialTypePasscodeValidated2, "credential->type == kVCMCredentialTypePasscodeValidated2", 52, 16,
     "dataLength == sizeof(uuid_t)"},
    {601, kVCMCredentialTypeKernxDenyList, "credential->type == kVCMCredentialTypeKernxDenyList", 32, 4,
     "dataLength == sizeof(VCMKernxDenyListFormat)"},
    {602, kVCMCredentialTypeKernxDenyList, "credential->type == kVCMCredentialTypeKernxDenyList", 36, 4,
     "dataLength == sizeof(VCMKernxDenyListRevision)"},
    {701, kVCMCredentialTypePassphraseExtractable, "credential->type == kVCMCredentialTypePassphraseExtractable", 36, 0,
     "dataLength <= 128"},
};

const TypedProperty *typedProperty(uint32_t property) {
  for (const auto &p : kTypedProperties) {
    if (p.property == property) return &p;
  }
  return nullptr;
}

}  // namespace

extern "C" VCMError LibCall_VCMCredentialCreate(VCMCredentialType type, VCMCredential **credential) {
  const long dataLength = velmo::vcm::credentialDataLength(type);
  if (dataLength < 0) {
    VCM_CHECK_FAILED(kPrefix, "0", 0);
    return kVCMErrorBadArgument;
  }
  if (credential == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credential", 0);
    return kVCMErrorBadArgument;
  }
  const size_t size = sizeof(VCMCredential) + static_cast<size_t>(dataLength);
  auto *cred = static_cast<VCMCredential *>(allocate(size));
  if (cred == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "cred", 0);
    return kVCMErrorNoMemory;
  }
  std::memset(cred, 0, size);
  cred->type = type;
  cred->property4 = 1;
  cred->userId = 0xFFFFFFFFu;
  cred->dataLength = static_cast<uint32_t>(dataLength);
  *credential = cred;
  return kVCMErrorSuccess;
}

extern "C" void LibCall_VCMCredentialDelete(VCMCredential *credential) { DeallocCredential(credential); }

extern "C" VCMCredentialType LibCall_VCMCredentialGetType(const VCMCredential *credential) {
  if (credential == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credential", 0);
    return 0;
  }
  return credential->type;
}

extern "C" VCMError LibCall_VCMCredentialSetProperty(VCMCredential *credential, VCMCredentialProperty property,
                                                     const void *data, size_t dataLength) {
  if (credential == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credential", 0);
    return kVCMErrorBadArgument;
  }
  if (!((data != nullptr && dataLength != 0) || (data == nullptr && dataLength == 0))) {
    VCM_CHECK_FAILED(kPrefix, "(data && dataLength) || (!data && !dataLength)", 0);
    return kVCMErrorBadArgument;
  }
  // Every field written below lies inside the type's data.
  if (velmo::vcm::credentialDataLength(credential->type) != static_cast<long>(credential->dataLength)) {
    VCM_CHECK_FAILED(kPrefix, "0", 0);
    return kVCMErrorBadArgument;
  }
  auto *record = reinterpret_cast<uint8_t *>(credential);
  switch (property) {
    case 5:
      if (dataLength != sizeof(uint32_t)) return fail("dataLength == sizeof(uid_t)");
      std::memcpy(&credential->userId, data, sizeof(uint32_t));
      return kVCMErrorSuccess;
    case 100: {
      if (dataLength != 16) return fail("dataLength == 16");
      Field field;
      if (!property100Field(credential->type, &field)) return fail("0");
      // The length field just before the value says it is set.
      const uint32_t sixteen = 16;
      std::memcpy(record + field.offset - 4, &sixteen, sizeof(sixteen));
      std::memcpy(record + field.offset, data, 16);
      return kVCMErrorSuccess;
    }
    case 101:
      if (dataLength != sizeof(uint32_t)) return fail("dataLength == sizeof(uint32_t)");
      if (!carriesProperty101(credential->type)) return fail("0");
      std::memcpy(record + 32, data, 4);
      return kVCMErrorSuccess;
    case 102:
      if (dataLength != sizeof(int32_t)) return fail("dataLength == sizeof(int32_t)");
      if (credential->type != kVCMCredentialTypePasscodeValidated) return fail("0");
      std::memcpy(record + 36, data, 4);
      return kVCMErrorSuccess;
    default: break;
  }
  const TypedProperty *p = typedProperty(property);
  if (p == nullptr) return fail("0");
  if (credential->type != p->type) return fail(p->typeCheck);
  if (p->length == 0) {
    if (dataLength > VCM_MAX_PASSPHRASE_LENGTH) return fail(p->lengthCheck);
    const uint32_t length = static_cast<uint32_t>(dataLength);
    std::memcpy(record + p->offset - 4, &length, sizeof(length));
    if (dataLength != 0) std::memcpy(record + p->offset, data, dataLength);
    // A shorter passphrase leaves nothing of the longer one behind.
    secureWipe(record + p->offset + dataLength, VCM_MAX_PASSPHRASE_LENGTH - dataLength);
    return kVCMErrorSuccess;
  }
  if (dataLength != p->length) return fail(p->lengthCheck);
  std::memcpy(record + p->offset, data, dataLength);
  return kVCMErrorSuccess;
}

extern "C" VCMError LibCall_VCMCredentialGetPropertyData(const VCMCredential *credential,
                                                         VCMCredentialProperty property, const void **data,
                                                         size_t *length) {
  if (credential == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "credential", 0);
    return kVCMErrorBadArgument;
  }
  if (data == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "data", 0);
    return kVCMErrorBadArgument;
  }
  if (length == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "length", 0);
    return kVCMErrorBadArgument;
  }
  if (velmo::vcm::credentialDataLength(credential->type) != static_cast<long>(credential->dataLength)) {
    return fail("0");
  }
  const auto *record = reinterpret_cast<const uint8_t *>(credential);
  auto give = [&](size_t offset, size_t n) {
    *data = record + offset;
    *length = n;
    return kVCMErrorSuccess;
  };
  // An unset 16-byte field reads as no data.
  auto giveSixteen = [&](size_t offset) {
    if (allZero(record + offset, 16)) {
      *data = nullptr;
      *length = 0;
      return kVCMErrorSuccess;
    }
    return give(offset, 16);
  };
  switch (property) {
    case 1: return give(16, 8);
    case 2: return give(24, 4);
    case 3: return give(0, 4);
    case 4: return give(4, 4);
    case 5: return give(12, 4);
    case 100: {
      Field field;
      if (!property100Field(credential->type, &field)) return fail("0");
      return giveSixteen(field.offset);
    }
    case 101:
      if (!carriesProperty101(credential->type)) return fail("0");
      return give(32, 4);
    case 102:
      if (credential->type != kVCMCredentialTypePasscodeValidated) return fail("0");
      return give(36, 4);
    default: break;
  }
  const TypedProperty *p = typedProperty(property);
  if (p == nullptr) return fail("0");
  if (credential->type != p->type) return fail(p->typeCheck);
  if (p->length == 0) {
    const uint32_t n = readU32At(record, p->offset - 4);
    if (n > VCM_MAX_PASSPHRASE_LENGTH) return fail(p->lengthCheck);
    return give(p->offset, n);
  }
  if (property == 501 || property == 502) return giveSixteen(p->offset);
  return give(p->offset, p->length);
}

extern "C" uint32_t LibCall_VCMRequirementGetType(const VCMRequirement *requirement) {
  if (requirement == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "requirement", 0);
    return 0;
  }
  return requirement->type;
}

extern "C" uint32_t LibCall_VCMRequirementGetState(const VCMRequirement *requirement) {
  if (requirement == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "requirement", 0);
    return 0;
  }
  return requirement->state;
}

extern "C" uint32_t LibCall_VCMRequirementGetPriority(const VCMRequirement *requirement) {
  if (requirement == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "requirement", 0);
    return 0;
  }
  return requirement->priority;
}

extern "C" VCMError LibCall_VCMRequirementGetPropertyData(const VCMRequirement *requirement, uint32_t property,
                                                          const void **data, size_t *dataLength) {
  if (requirement == nullptr) return fail("requirement");
  if (data == nullptr) return fail("data");
  if (dataLength == nullptr) return fail("dataLength");
  const auto *node = reinterpret_cast<const uint8_t *>(requirement);
  const uint32_t type = requirement->type;
  auto give = [&](size_t offset, size_t n) -> VCMError {
    // A node built by hand may be shorter than its type's layout.
    if (offset + n > sizeof(VCMRequirement) + requirement->dataLength && offset >= sizeof(VCMRequirement)) {
      return fail("requirement->dataLength >= offset + length");
    }
    *data = node + offset;
    *dataLength = n;
    return kVCMErrorSuccess;
  };
  switch (property) {
    case 1: return give(0, 4);
    case 2: return give(4, 4);
    case 3: return give(8, 4);
    case 100:
      if (type != 1 && type != kVCMRequirementTypeBiometryMatched) return fail("0");
      return give(16, 4);
    case 200:
      if (type != kVCMCredentialTypePassphraseEntered) {
        return fail("requirement->type == kVCMCredentialTypePassphraseEntered");
      }
      return give(16, 4);
    case 300:
    case 301:
    case 302:
      if (type != kVCMRequirementTypeBiometryMatched) {
        return fail("requirement->type == kVCMRequirementTypeBiometryMatched");
      }
      return property == 300 ? give(20, 16) : property == 302 ? give(36, 16) : give(52, 32);
    case 400:
      if (type != kVCMRequirementTypeUserOutputDisplayed) {
        return fail("requirement->type == kVCMRequirementTypeUserOutputDisplayed");
      }
      return give(16, 32);
    case 700:
      if (type != kVCMRequirementTypeKofN) return fail("requirement->type == kVCMRequirementTypeKofN");
      return give(16, 4);
    default: return fail("0");
  }
}
