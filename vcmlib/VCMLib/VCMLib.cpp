#include "VCMLib/VCMLib.h"

#include "foundation/ByteReader.h"
#include "VCMLib/KernelPort.h"
#include "VCMLib/VCMLibTesting.h"
#include "common/LibCall.h"
#include "common/LibSupport.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr const char *kPrefix = "VCMLib";
constexpr const char *kServiceName = "VelmoCredentialManager";
constexpr uint8_t kInitialLogLevel = 40;

constexpr int kLevelTrace = 30;
constexpr int kLevelCommand = 40;
constexpr int kLevelFailure = 70;

constexpr uint32_t kSelectorCommand = 0;
constexpr uint32_t kSelectorLogLevel = 2;

constexpr size_t kImportReplySize = sizeof(uint32_t) + sizeof(uint8_t);

std::atomic<bool> gServiceOpen{false};
std::mutex gOpenMutex;
std::atomic<uint8_t> gLogLevel{kInitialLogLevel};

// Traces are written only when their level reaches the kernel's log level.
void trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char *format, ...) {
  if (level < gLogLevel.load(std::memory_order_relaxed)) {
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
  velmo::vcm::writeLogLine(std::string_view(line, length));
}

void traceCalled(const char *function) { trace(kLevelTrace, "%s: %s: called.\n", kPrefix, function); }

void traceReturning(const char *function, VCMError err) {
  trace(err == kVCMErrorSuccess ? kLevelTrace : kLevelFailure, "%s: %s: returning, err = %ld.\n", kPrefix, function,
        static_cast<long>(err));
}

void traceReturningVoid(const char *function) { trace(kLevelTrace, "%s: %s: returning.\n", kPrefix, function); }

void setLogLevel(uint8_t level, const char *function) {
  gLogLevel.store(level, std::memory_order_relaxed);
  if (level <= kLevelTrace) {
    trace(kLevelTrace, "%s: %s: log level set to %d.\n", kPrefix, function, level);
  }
}

// A field at an offset the caller has checked.
uint32_t readU32(const uint8_t *p) { return velmo::loadLittleEndian<uint32_t>(p); }

}  // namespace

using velmo::vcm::allocate;
using velmo::vcm::release;

// A refused argument: the failed check, logged at its own line.
#define REFUSE(condition)                    \
  do {                                       \
    VCM_CHECK_FAILED(kPrefix, condition, 0); \
    return kVCMErrorBadArgument;             \
  } while (0)

extern "C" VCMError init(void) {
  VCMError err = kVCMErrorSuccess;
  traceCalled("init");
  if (!gServiceOpen.load(std::memory_order_acquire)) {
    // Concurrent first commands open one connection, not two.
    std::lock_guard<std::mutex> lock(gOpenMutex);
    if (!gServiceOpen.load(std::memory_order_relaxed)) {
      bool found = false;
      err = velmo::vcm::port::openService(kServiceName, &found);
      if (!found) {
        VCM_CHECK_FAILED(kPrefix, "service", 0);
        err = kVCMErrorUnavailable;
      } else if (err != kVCMErrorSuccess) {
        VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
      } else {
        gServiceOpen.store(true, std::memory_order_release);
      }
    }
  }
  traceReturning("init", err);
  return err;
}

extern "C" VCMError performCommand(uint8_t code, uint8_t flags, const void *data, size_t dataSize, void *output,
                                   size_t *outputSize) {
  VCMError err = kVCMErrorSuccess;
  size_t cmdSize = 0;
  vcm_command_t *cmd = nullptr;
  traceCalled("performCommand");

  cmd = LibCall_BuildCommand(code, 0, flags, data, dataSize, &cmdSize);
  if (cmd == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "cmd", 0);
    err = kVCMErrorUnavailable;
    traceReturning("performCommand", err);
    return err;
  }
  if (outputSize != nullptr && output == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "!outSize || outData", 0);
    err = kVCMErrorBadArgument;
  } else {
    const size_t capacity = outputSize != nullptr ? *outputSize : 0;
    size_t replyLength = capacity;
    int32_t kr =
        velmo::vcm::port::callStruct(kSelectorCommand, cmd, cmdSize, capacity != 0 ? output : nullptr, &replyLength);
    trace(kLevelCommand, "%s: %s: cmd(%u) -> %x (%d).\n", kPrefix, "performCommand", static_cast<unsigned>(code),
          static_cast<unsigned>(kr), kr);
    if (kr != 0) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", kr);
      err = kr;
    } else if (replyLength > capacity) {
      // A reply can never be longer than the buffer it was written into.
      VCM_CHECK_FAILED(kPrefix, "replySize <= *outSize", 0);
      err = kVCMErrorUnavailable;
    } else if (outputSize != nullptr) {
      *outputSize = replyLength;
    }
  }
  release(cmd, cmdSize);
  traceReturning("performCommand", err);
  return err;
}

extern "C" VCMError kernelServiceTransport(void * /*context*/, uint8_t code, uint8_t flags, const void *data,
                                           size_t dataSize, void *output, size_t *outputSize) {
  VCMError err = init();
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    return err;
  }
  return performCommand(code, flags, data, dataSize, output, outputSize);
}

extern "C" void updateLogLevel(void) {
  traceCalled("updateLogLevel");
  uint64_t output = 0;
  uint32_t outputCount = 1;
  int32_t kr = velmo::vcm::port::callScalar(kSelectorLogLevel, &output, &outputCount);
  if (kr != 0) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", kr);
  } else if (outputCount != 1) {
    VCM_CHECK_FAILED(kPrefix, "outputCount == 1", 0);
  } else {
    setLogLevel(static_cast<uint8_t>(output & 0xff), "updateLogLevel");
  }
  traceReturningVoid("updateLogLevel");
}

extern "C" VCMError VCMContextCreate(VCMHandle **context) {
  traceCalled("VCMContextCreate");
  uint8_t level = 0;
  VCMError err = LibCall_VCMContextCreate(kernelServiceTransport, context, &level);
  if (err == kVCMErrorSuccess) {
    gLogLevel.store(level, std::memory_order_relaxed);
  } else {
    updateLogLevel();
  }
  traceReturning("VCMContextCreate", err);
  return err;
}

extern "C" VCMError VCMContextDelete(VCMHandle *context, bool destroy) {
  traceCalled("VCMContextDelete");
  VCMError err = LibCall_VCMContextDelete(kernelServiceTransport, context, destroy);
  traceReturning("VCMContextDelete", err);
  return err;
}

extern "C" VCMHandle *VCMContextCreateWithExternalForm(const void *externalForm, size_t length) {
  constexpr const char *kFunction = "VCMContextCreateWithExternalForm";
  VCMError err = kVCMErrorSuccess;
  uint8_t *outBuffer = nullptr;
  size_t outSize = kImportReplySize;
  VCMHandle *ref = nullptr;
  traceCalled(kFunction);

  if (externalForm == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "externalForm", 0);
    goto exit;
  }
  if (length != sizeof(VCMHandle)) {
    VCM_CHECK_FAILED(kPrefix, "dataLength == sizeof(VCMHandle)", 0);
    goto exit;
  }
  err = init();
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    goto exit;
  }
  outBuffer = static_cast<uint8_t *>(allocate(kImportReplySize));
  if (outBuffer == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "outBuffer", 0);
    goto exit;
  }
  err = kernelServiceTransport(nullptr, kVCMCommandCreateContextWithExternalForm, 0, externalForm, sizeof(VCMHandle),
                               outBuffer, &outSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    goto exit;
  }
  if (outSize != kImportReplySize) {
    VCM_CHECK_FAILED(kPrefix, "outSize == sizeof(uint32_t) + sizeof(uint8_t)", 0);
    goto exit;
  }
  if (readU32(outBuffer) != 0) {
    ref = static_cast<VCMHandle *>(allocate(sizeof(VCMHandle)));
    if (ref == nullptr) {
      VCM_CHECK_FAILED(kPrefix, "ref", 0);
      goto exit;
    }
    std::memcpy(ref->bytes, externalForm, sizeof(VCMHandle));
  }
  setLogLevel(outBuffer[sizeof(uint32_t)], kFunction);

exit:
  release(outBuffer, kImportReplySize);
  if (ref == nullptr) {
    updateLogLevel();
  }
  trace(ref != nullptr ? kLevelTrace : kLevelFailure, "%s: %s: returning, ref = %p.\n", kPrefix, kFunction,
        static_cast<void *>(ref));
  return ref;
}

extern "C" void VCMContextGetExternalForm(VCMHandle *context, VCMExternalFormBlock processExternalForm) {
  constexpr const char *kFunction = "VCMContextGetExternalForm";
  VCMError err = kVCMErrorSuccess;
  traceCalled(kFunction);

  if (context == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
  }
  if (!processExternalForm) {
    VCM_CHECK_FAILED(kPrefix, "processExternalForm", 0);
    traceReturningVoid(kFunction);
    return;
  }
  if (err == kVCMErrorSuccess) {
    err = init();
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    }
  }
  if (err == kVCMErrorSuccess) {
    err = kernelServiceTransport(nullptr, kVCMCommandGetExternalForm, 0, context->bytes, sizeof(VCMHandle), nullptr,
                                 nullptr);
    if (err != kVCMErrorSuccess) {
      VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    }
  }
  if (err == kVCMErrorSuccess) {
    processExternalForm(context->bytes, sizeof(VCMHandle));
  } else {
    processExternalForm(nullptr, 0);
  }
  traceReturningVoid(kFunction);
}

extern "C" VCMError VCMContextRemovePassphraseCredentialsByPurposeAndScope(VCMHandle *context,
                                                                           VCMPassphrasePurpose purpose,
                                                                           VCMScope scope) {
  constexpr const char *kFunction = "VCMContextRemovePassphraseCredentialsByPurposeAndScope";
  VCMError err = kVCMErrorSuccess;
  traceCalled(kFunction);

  if (context == nullptr && scope != kVCMScopeGlobal) {
    VCM_CHECK_FAILED(kPrefix, "context || scope == kVCMScopeGlobal", 0);
    err = kVCMErrorBadArgument;
    goto exit;
  }
  err = init();
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    goto exit;
  }
  err = velmo::vcm::sendScopedPayload(kernelServiceTransport, kVCMCommandRemovePassphraseByPurposeAndScope, context,
                                      purpose, scope, nullptr, nullptr, kPrefix);

exit:
  traceReturning(kFunction, err);
  return err;
}

namespace velmo::vcm {

void resetForTesting() {
  std::lock_guard<std::mutex> lock(gOpenMutex);
  port::closeService();
  gServiceOpen.store(false, std::memory_order_release);
  gLogLevel.store(kInitialLogLevel, std::memory_order_relaxed);
}

uint8_t logLevelForTesting() { return gLogLevel.load(std::memory_order_relaxed); }

void setLogLevelForTesting(uint8_t level) { gLogLevel.store(level, std::memory_order_relaxed); }

}  // namespace velmo::vcm

// ---- credential records ----

namespace {

// Public-layer wrapper of a status call: traces around it.
template <class Fn>
VCMError traced(const char *function, Fn fn) {
  traceCalled(function);
  VCMError err = fn();
  traceReturning(function, err);
  return err;
}

VCMError initLogged() {
  VCMError err = init();
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  return err;
}

constexpr size_t kPolicyReplyCapacity = 4096;
constexpr size_t kPropertyReplyCapacity = 256;

// Hands one property's bytes, as `getData` finds them, to the block;
// `objectName` is what the failed check of a missing object says.
template <class GetData>
VCMError withPropertyData(const void *object, const char *objectName, const VCMDataBlock &processProperty,
                          GetData getData) {
  if (object == nullptr) REFUSE(objectName);
  if (!processProperty) REFUSE("processProperty");
  const void *data = nullptr;
  size_t length = 0;
  VCMError err = getData(&data, &length);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    return err;
  }
  processProperty(data, length);
  return kVCMErrorSuccess;
}

}  // namespace

extern "C" VCMError VCMCredentialCreate(VCMCredentialType type, VCMCredential **credential) {
  return traced("VCMCredentialCreate", [&]() -> VCMError { return LibCall_VCMCredentialCreate(type, credential); });
}

extern "C" void VCMCredentialDelete(VCMCredential *credential) {
  traceCalled("VCMCredentialDelete");
  LibCall_VCMCredentialDelete(credential);
  traceReturningVoid("VCMCredentialDelete");
}

extern "C" VCMCredentialType VCMCredentialGetType(const VCMCredential *credential) {
  return LibCall_VCMCredentialGetType(credential);
}

extern "C" VCMError VCMCredentialSetProperty(VCMCredential *credential, VCMCredentialProperty property,
                                             const void *data, size_t dataLength) {
  return traced("VCMCredentialSetProperty",
                [&]() -> VCMError { return LibCall_VCMCredentialSetProperty(credential, property, data, dataLength); });
}

extern "C" VCMError VCMCredentialGetPropertyData(const VCMCredential *credential, VCMCredentialProperty property,
                                                 const void **data, size_t *length) {
  return traced("VCMCredentialGetPropertyData",
                [&]() -> VCMError { return LibCall_VCMCredentialGetPropertyData(credential, property, data, length); });
}

extern "C" VCMError VCMCredentialGetProperty(const VCMCredential *credential, VCMCredentialProperty property,
                                             VCMDataBlock processProperty) {
  return traced("VCMCredentialGetProperty", [&]() -> VCMError {
    return withPropertyData(credential, "credential", processProperty, [&](const void **data, size_t *length) {
      return VCMCredentialGetPropertyData(credential, property, data, length);
    });
  });
}

// ---- requirements ----

extern "C" uint32_t VCMRequirementGetType(const VCMRequirement *requirement) {
  return LibCall_VCMRequirementGetType(requirement);
}

extern "C" uint32_t VCMRequirementGetState(const VCMRequirement *requirement) {
  return LibCall_VCMRequirementGetState(requirement);
}

extern "C" uint32_t VCMRequirementGetPriority(const VCMRequirement *requirement) {
  return LibCall_VCMRequirementGetPriority(requirement);
}

extern "C" VCMError VCMRequirementGetPropertyData(const VCMRequirement *requirement, uint32_t property,
                                                  const void **data, size_t *dataLength) {
  return traced("VCMRequirementGetPropertyData", [&]() -> VCMError {
    return LibCall_VCMRequirementGetPropertyData(requirement, property, data, dataLength);
  });
}

extern "C" VCMError VCMRequirementGetProperty(const VCMRequirement *requirement, uint32_t property,
                                              VCMDataBlock processProperty) {
  return traced("VCMRequirementGetProperty", [&]() -> VCMError {
    return withPropertyData(requirement, "requirement", processProperty, [&](const void **data, size_t *length) {
      return LibCall_VCMRequirementGetPropertyData(requirement, property, data, length);
    });
  });
}

extern "C" VCMError VCMRequirementGetProperties(const VCMRequirement *requirement, VCMPropertyBlock processProperty) {
  return traced("VCMRequirementGetProperties", [&]() -> VCMError {
    if (requirement == nullptr) REFUSE("requirement");
    if (!processProperty) REFUSE("processProperty");
    std::vector<uint32_t> properties = {1, 2, 3};
    switch (requirement->type) {
      case 1: properties.push_back(100); break;
      case 2: properties.push_back(200); break;
      case kVCMRequirementTypeBiometryMatched: properties.insert(properties.end(), {100, 300, 302, 301}); break;
      case kVCMRequirementTypeKofN: properties.push_back(700); break;
      default: break;
    }
    for (uint32_t property : properties) {
      const void *data = nullptr;
      size_t length = 0;
      // A node shorter than its layout skips what it cannot hold.
      if (LibCall_VCMRequirementGetPropertyData(requirement, property, &data, &length) == 0) {
        processProperty(property, data, length);
      }
    }
    return kVCMErrorSuccess;
  });
}

extern "C" void VCMRequirementGetSubrequirements(const VCMRequirement *requirement,
                                                 VCMSubrequirementBlock processSubrequirement) {
  constexpr const char *kFunction = "VCMRequirementGetSubrequirements";
  traceCalled(kFunction);
  if (requirement == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "requirement", 0);
  } else if (!processSubrequirement) {
    VCM_CHECK_FAILED(kPrefix, "processSubrequirement", 0);
  } else if (requirement->type == kVCMRequirementTypeAnd || requirement->type == kVCMRequirementTypeOr ||
             requirement->type == kVCMRequirementTypeKofN) {
    const size_t prefix = requirement->type == kVCMRequirementTypeKofN ? 8 : 4;
    const auto *node = reinterpret_cast<const uint8_t *>(requirement);
    uint32_t count = 0;
    std::memcpy(&count, node + sizeof(VCMRequirement) + prefix - 4, sizeof(count));
    // Only a node whose reference array matches its count is walked.
    if (requirement->dataLength == prefix + static_cast<size_t>(count) * sizeof(VCMRequirement *)) {
      for (uint32_t i = 0; i < count; ++i) {
        VCMRequirement *sub = nullptr;
        std::memcpy(&sub, node + sizeof(VCMRequirement) + prefix + i * sizeof(sub), sizeof(sub));
        processSubrequirement(sub);
      }
    }
  }
  traceReturningVoid(kFunction);
}

// ---- credentials of a context ----

namespace {

VCMError credentialRecordCommand(const char *function, uint8_t code,
                                 VCMError (*sizeOf)(const VCMHandle *, const VCMCredential *, VCMScope, size_t *),
                                 VCMError (*write)(const VCMHandle *, const VCMCredential *, VCMScope, void *,
                                                   size_t *),
                                 VCMHandle *context, const VCMCredential *credential, VCMScope scope) {
  return traced(function, [&]() -> VCMError {
    if (context == nullptr && scope != kVCMScopeGlobal) REFUSE("context || scope == kVCMScopeGlobal");
    if (credential == nullptr) REFUSE("credential");
    VCMError err = initLogged();
    if (err != kVCMErrorSuccess) return err;
    return velmo::vcm::sendCredentialRecord(kernelServiceTransport, code, sizeOf, write, context, credential, scope,
                                            kPrefix);
  });
}

// 24 bytes: handle or zeros, two u32.
VCMError scopedCommand(uint8_t code, const VCMHandle *context, uint32_t first, uint32_t second, void *reply,
                       size_t *replyLength) {
  return velmo::vcm::sendScopedPayload(kernelServiceTransport, code, context, first, second, reply, replyLength,
                                       kPrefix);
}

VCMError containsQuery(const char *function, uint8_t code, VCMHandle *context, uint32_t first, uint32_t second) {
  return traced(function, [&]() -> VCMError {
    if (context == nullptr) REFUSE("context");
    VCMError err = initLogged();
    if (err != kVCMErrorSuccess) return err;
    uint8_t reply[sizeof(uint32_t)] = {};
    size_t replyLength = sizeof(reply);
    err = scopedCommand(code, context, first, second, reply, &replyLength);
    if (err != kVCMErrorSuccess) return err;
    // Anything but the 4-byte flag is not an answer.
    if (replyLength != sizeof(reply)) {
      VCM_CHECK_FAILED(kPrefix, "outSize == sizeof(uint32_t)", 0);
      return kVCMErrorUnavailable;
    }
    return readU32(reply) != 0 ? kVCMErrorSuccess : kVCMErrorNotFound;
  });
}

}  // namespace

extern "C" VCMError VCMContextAddCredentialWithScope(VCMHandle *context, const VCMCredential *credential,
                                                     VCMScope scope) {
  return credentialRecordCommand("VCMContextAddCredentialWithScope", kVCMCommandAddCredential,
                                 GetSerializedAddCredentialSize, SerializeAddCredential, context, credential, scope);
}

extern "C" VCMError VCMContextAddCredential(VCMHandle *context, const VCMCredential *credential) {
  return VCMContextAddCredentialWithScope(context, credential, kVCMScopeContext);
}

extern "C" VCMError VCMContextRemoveCredentialsByValueAndScope(VCMHandle *context, const VCMCredential *credential,
                                                               VCMScope scope) {
  return credentialRecordCommand("VCMContextRemoveCredentialsByValueAndScope", kVCMCommandRemoveCredentialsByValue,
                                 GetSerializedRemoveCredentialSize, SerializeRemoveCredential, context, credential,
                                 scope);
}

extern "C" VCMError VCMContextRemoveCredentialsByValue(VCMHandle *context, const VCMCredential *credential) {
  return VCMContextRemoveCredentialsByValueAndScope(context, credential, kVCMScopeContext);
}

extern "C" VCMError VCMContextReplacePassphraseCredentialsWithScope(VCMHandle *context, const VCMCredential *credential,
                                                                    VCMScope scope) {
  return credentialRecordCommand("VCMContextReplacePassphraseCredentialsWithScope",
                                 kVCMCommandReplacePassphraseWithScope, GetSerializedReplacePassphraseCredentialSize,
                                 SerializeReplacePassphraseCredential, context, credential, scope);
}

extern "C" VCMError VCMContextRemoveCredentialsByTypeAndScope(VCMHandle *context, VCMCredentialType type,
                                                              VCMScope scope) {
  return traced("VCMContextRemoveCredentialsByTypeAndScope", [&]() -> VCMError {
    if (context == nullptr && scope != kVCMScopeGlobal) REFUSE("context || scope == kVCMScopeGlobal");
    VCMError err = initLogged();
    if (err != kVCMErrorSuccess) return err;
    return scopedCommand(kVCMCommandRemoveCredentialsByTypeAndScope, context, type, scope, nullptr, nullptr);
  });
}

extern "C" VCMError VCMContextRemoveCredentialsByType(VCMHandle *context, VCMCredentialType type) {
  return VCMContextRemoveCredentialsByTypeAndScope(context, type, kVCMScopeContext);
}

extern "C" VCMError VCMContextContainsCredentialTypeEx(VCMHandle *context, VCMCredentialType type, uint32_t selector) {
  return containsQuery("VCMContextContainsCredentialTypeEx", kVCMCommandContainsCredentialType, context, type,
                       selector);
}

extern "C" VCMError VCMContextContainsCredentialType(VCMHandle *context, VCMCredentialType type) {
  return VCMContextContainsCredentialTypeEx(context, type, 0);
}

extern "C" VCMError VCMContextContainsPassphraseCredentialWithPurpose(VCMHandle *context, VCMPassphrasePurpose purpose,
                                                                      VCMScope scope) {
  return containsQuery("VCMContextContainsPassphraseCredentialWithPurpose", kVCMCommandContainsPassphraseWithPurpose,
                       context, purpose, scope);
}

namespace {

// Runs `operation` on a temporary context that is deleted afterwards.
template <class Fn>
VCMError withTemporaryContext(Fn operation) {
  VCMHandle *temporary = nullptr;
  VCMError err = VCMContextCreate(&temporary);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    return err;
  }
  err = operation(temporary);
  VCMError deleteErr = VCMContextDelete(temporary, true);
  if (deleteErr != kVCMErrorSuccess) {
    // The kernel keeps it until this connection closes; the reference goes now.
    VCMContextDelete(temporary, false);
  }
  return err;
}

}  // namespace

extern "C" VCMError VCMGlobalContextAddCredential(const VCMCredential *credential) {
  return traced("VCMGlobalContextAddCredential", [&]() -> VCMError {
    if (credential == nullptr) REFUSE("credential");
    return withTemporaryContext([&](VCMHandle *context) -> VCMError {
      return VCMContextAddCredentialWithScope(context, credential, kVCMScopeGlobal);
    });
  });
}

extern "C" VCMError VCMGlobalContextRemoveCredentialsByType(VCMCredentialType type) {
  return traced("VCMGlobalContextRemoveCredentialsByType", [&]() -> VCMError {
    return withTemporaryContext([&](VCMHandle *context) -> VCMError {
      return VCMContextRemoveCredentialsByTypeAndScope(context, type, kVCMScopeGlobal);
    });
  });
}

// ---- policies and constraints ----

namespace {

VCMError verifyPolicyInternal(VCMHandle *context, const char *policyId, bool preflight, const VCMParameter *parameters,
                              uint32_t parametersCount, uint32_t maxGlobalCredentialAge, bool *policySatisfied,
                              VCMRequirement **requirement) {
  traceCalled("verifyPolicyInternal");
  VCMError err = kVCMErrorSuccess;
  if (context == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
  } else if (policyId == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "policyId", 0);
    err = kVCMErrorBadArgument;
  } else if (policySatisfied == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "policySatisfied", 0);
    err = kVCMErrorBadArgument;
  } else {
    err = initLogged();
    if (err == kVCMErrorSuccess) {
      err = LibCall_VCMContextVerifyPolicyAndCopyRequirementEx(kernelServiceTransport, context, policyId, preflight,
                                                               parameters, parametersCount, maxGlobalCredentialAge,
                                                               policySatisfied, requirement);
    }
  }
  traceReturning("verifyPolicyInternal", err);
  return err;
}

VCMError verifyPolicyWithBlock(const char *function, VCMHandle *context, const char *policyId, bool preflight,
                               const VCMPolicyBlock &processRequirement) {
  return traced(function, [&]() -> VCMError {
    if (context == nullptr) REFUSE("context");
    if (policyId == nullptr) REFUSE("policyId");
    if (!processRequirement) REFUSE("processRequirement");
    bool satisfied = false;
    VCMRequirement *requirement = nullptr;
    VCMError err = verifyPolicyInternal(context, policyId, preflight, nullptr, 0, 0, &satisfied, &requirement);
    if (err == kVCMErrorSuccess) {
      processRequirement(satisfied, requirement);
    }
    DeallocRequirement(requirement);
    return err;
  });
}

}  // namespace

extern "C" VCMError VCMContextVerifyPolicy(VCMHandle *context, const char *policyId,
                                           VCMPolicyBlock processRequirement) {
  return verifyPolicyWithBlock("VCMContextVerifyPolicy", context, policyId, false, processRequirement);
}

extern "C" VCMError VCMContextVerifyPolicyWithPreflight(VCMHandle *context, const char *policyId, bool preflight,
                                                        VCMPolicyBlock processRequirement) {
  return verifyPolicyWithBlock("VCMContextVerifyPolicyWithPreflight", context, policyId, preflight, processRequirement);
}

extern "C" void VCMContextVerifyPolicyEx(VCMHandle *context, const char *policyId, bool preflight,
                                         const VCMParameter *parameters, uint32_t parametersCount,
                                         uint32_t maxGlobalCredentialAge, VCMPolicyStatusBlock processRequirement) {
  constexpr const char *kFunction = "VCMContextVerifyPolicyEx";
  traceCalled(kFunction);
  if (!processRequirement) {
    VCM_CHECK_FAILED(kPrefix, "processRequirement", 0);
    traceReturningVoid(kFunction);
    return;
  }
  bool satisfied = false;
  VCMRequirement *requirement = nullptr;
  VCMError err = verifyPolicyInternal(context, policyId, preflight, parameters, parametersCount, maxGlobalCredentialAge,
                                      &satisfied, &requirement);
  processRequirement(err, err == kVCMErrorSuccess && satisfied, requirement);
  DeallocRequirement(requirement);
  traceReturningVoid(kFunction);
}

extern "C" void VCMGlobalContextVerifyPolicy(const char *policyId, bool preflight, const VCMParameter *parameters,
                                             uint32_t parametersCount, VCMPolicyStatusBlock processRequirement) {
  constexpr const char *kFunction = "VCMGlobalContextVerifyPolicy";
  traceCalled(kFunction);
  VCMHandle *temporary = nullptr;
  VCMError err = VCMContextCreate(&temporary);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    if (processRequirement) processRequirement(err, false, nullptr);
  } else {
    VCMContextVerifyPolicyEx(temporary, policyId, preflight, parameters, parametersCount, 0xFFFFFFFFu,
                             processRequirement);
    if (VCMContextDelete(temporary, true) != kVCMErrorSuccess) VCMContextDelete(temporary, false);
  }
  traceReturningVoid(kFunction);
}

namespace {

void verifyAclConstraintInternal(uint8_t code, VCMHandle *context, const void *aclConstraint,
                                 size_t aclConstraintLength, const void *operation, size_t operationLength,
                                 bool preflight, const VCMParameter *parameters, uint32_t parametersCount,
                                 uint32_t maxGlobalCredentialAge, const VCMPolicyStatusBlock &processRequirement) {
  constexpr const char *kOuter = "VCMContextVerifyAclConstraintForOperationCommand";
  constexpr const char *kInner = "verifyAclConstraintInternal";
  traceCalled(kOuter);
  if (!processRequirement) {
    VCM_CHECK_FAILED(kPrefix, "processRequirement", 0);
    traceReturningVoid(kOuter);
    return;
  }
  traceCalled(kInner);
  VCMError err = kVCMErrorSuccess;
  bool satisfied = false;
  VCMRequirement *requirement = nullptr;
  if (context == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
    goto done;
  }
  if (aclConstraint == nullptr || aclConstraintLength == 0) {
    VCM_CHECK_FAILED(kPrefix, "aclConstraint && aclConstraintLength", 0);
    err = kVCMErrorBadArgument;
    goto done;
  }
  err = initLogged();
  if (err != kVCMErrorSuccess) goto done;
  err = velmo::vcm::sendRecordForReply(
      kernelServiceTransport, code,
      [&](size_t *size) {
        return GetSerializedVerifyAclConstraintSize(code, context, aclConstraint, aclConstraintLength, operation,
                                                    operationLength, preflight, maxGlobalCredentialAge, parameters,
                                                    parametersCount, size);
      },
      [&](void *buffer, size_t *written) {
        return SerializeVerifyAclConstraint(code, context, aclConstraint, aclConstraintLength, operation,
                                            operationLength, preflight, maxGlobalCredentialAge, parameters,
                                            parametersCount, buffer, written);
      },
      kPolicyReplyCapacity, "reqBuffer",
      // A tree that cannot be read is a failure, and never "satisfied".
      [&](const uint8_t *reply, size_t length) {
        return velmo::vcm::readPolicyReply(reply, length, &satisfied, &requirement, kPrefix);
      },
      kPrefix);

done:
  traceReturning(kInner, err);
  processRequirement(err, err == kVCMErrorSuccess && satisfied, requirement);
  DeallocRequirement(requirement);
  traceReturningVoid(kOuter);
}

}  // namespace

extern "C" void VCMContextVerifyAclConstraint(VCMHandle *context, const void *aclConstraint, size_t aclConstraintLength,
                                              bool preflight, const VCMParameter *parameters, uint32_t parametersCount,
                                              uint32_t maxGlobalCredentialAge,
                                              VCMPolicyStatusBlock processRequirement) {
  verifyAclConstraintInternal(kVCMCommandVerifyAclConstraint, context, aclConstraint, aclConstraintLength, nullptr, 0,
                              preflight, parameters, parametersCount, maxGlobalCredentialAge, processRequirement);
}

extern "C" void VCMContextVerifyAclConstraintForOperation(VCMHandle *context, const void *aclConstraint,
                                                          size_t aclConstraintLength, const void *operation,
                                                          size_t operationLength, bool preflight,
                                                          const VCMParameter *parameters, uint32_t parametersCount,
                                                          uint32_t maxGlobalCredentialAge,
                                                          VCMPolicyStatusBlock processRequirement) {
  verifyAclConstraintInternal(kVCMCommandVerifyAclConstraintForOperation, context, aclConstraint, aclConstraintLength,
                              operation, operationLength, preflight, parameters, parametersCount,
                              maxGlobalCredentialAge, processRequirement);
}

extern "C" VCMError VCMParseAclAndCopyConstraintCharacteristics(const void *acl, size_t aclLength,
                                                                VCMStatusDataBlock processConstraintCharacteristics) {
  return traced("VCMParseAclAndCopyConstraintCharacteristics", [&]() -> VCMError {
    if (acl == nullptr || aclLength == 0) {
      VCM_CHECK_FAILED(kPrefix, "acl && aclLength", 0);
      if (processConstraintCharacteristics) processConstraintCharacteristics(-3, nullptr, 0);
      return kVCMErrorBadArgument;
    }
    if (!processConstraintCharacteristics) REFUSE("processConstraintCharacteristics");
    VCMError err = initLogged();
    uint8_t *output = nullptr;
    size_t outputLength = 0;
    if (err == kVCMErrorSuccess) {
      err = velmo::vcm::sendRecordForReply(
          kernelServiceTransport, kVCMCommandParseAcl,
          [&](size_t *size) {
            return GetSerializedProcessAclSize(nullptr, acl, aclLength, nullptr, 0, 0, nullptr, 0, size);
          },
          [&](void *buffer, size_t *written) {
            return SerializeProcessAcl(nullptr, acl, aclLength, nullptr, 0, 0, nullptr, 0, buffer, written);
          },
          kPolicyReplyCapacity, "outputBuffer",
          [&](const uint8_t *reply, size_t length) -> VCMError {
            if (length == 0) return kVCMErrorSuccess;
            output = static_cast<uint8_t *>(allocate(length));
            if (output == nullptr) {
              VCM_CHECK_FAILED(kPrefix, "output", 0);
              return kVCMErrorNoMemory;
            }
            std::memcpy(output, reply, length);
            outputLength = length;
            return kVCMErrorSuccess;
          },
          kPrefix);
    }
    if (err == kVCMErrorSuccess) {
      processConstraintCharacteristics(err, output, outputLength);
    } else {
      processConstraintCharacteristics(err, nullptr, 0);
    }
    release(output, outputLength);
    return err;
  });
}

extern "C" void VCMGetAclAuthMethod(const VCMHandle *handle, VCMStatusDataBlock processAuthMethod) {
  traceCalled("VCMGetAclAuthMethod");
  LibCall_VCMGetAclAuthMethod_Block(kernelServiceTransport, nullptr, handle, std::move(processAuthMethod));
  traceReturningVoid("VCMGetAclAuthMethod");
}

// ---- kernel services ----

extern "C" VCMError VCMSetEnvironmentVariable(uint32_t variable, const void *data, size_t length) {
  traceCalled("VCMSetEnvironmentVariable");
  VCMError err = LibCall_VCMSetEnvironmentVariable(kernelServiceTransport, nullptr, variable, data, length);
  trace(err == 0 ? kLevelTrace : kLevelFailure, "%s: %s: returning, err = %ld, var=%u.\n", kPrefix,
        "VCMSetEnvironmentVariable", static_cast<long>(err), variable);
  return err;
}

extern "C" VCMError VCMGetEnvironmentVariable(uint32_t variable, VCMDataBlock processVariable) {
  traceCalled("VCMGetEnvironmentVariable");
  VCMError err =
      LibCall_VCMGetEnvironmentVariable_Block(kernelServiceTransport, nullptr, variable, std::move(processVariable));
  if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  trace(err == 0 ? kLevelTrace : kLevelFailure, "%s: %s: returning, err = %ld, var=%u.\n", kPrefix,
        "VCMGetEnvironmentVariable", static_cast<long>(err), variable);
  return err;
}

extern "C" VCMError VCMKernelControl(uint32_t code, const void *data, size_t length, VCMDataBlock processOutput) {
  traceCalled("VCMKernelControl");
  VCMError err =
      LibCall_VCMKernelControl_Block(kernelServiceTransport, nullptr, code, data, length, std::move(processOutput));
  trace(err == 0 ? kLevelTrace : kLevelFailure, "%s: %s: returning, err = %ld, code=%u.\n", kPrefix, "VCMKernelControl",
        static_cast<long>(err), code);
  return err;
}

extern "C" void VCMGlobalContextCredentialGetProperty(VCMCredentialType type, VCMCredentialProperty property,
                                                      VCMStatusDataBlock processProperty) {
  traceCalled("VCMGlobalContextCredentialGetProperty");
  LibCall_VCMGlobalContextCredentialGetProperty_Block(kernelServiceTransport, nullptr, type, property,
                                                      std::move(processProperty));
  traceReturningVoid("VCMGlobalContextCredentialGetProperty");
}

extern "C" void VCMContextCredentialGetProperty(VCMHandle *context, VCMCredentialType type,
                                                VCMCredentialProperty property, VCMStatusDataBlock processProperty) {
  traceCalled("VCMContextCredentialGetProperty");
  if (processProperty) {
    uint8_t reply[kPropertyReplyCapacity];
    size_t replyLength = sizeof(reply);
    VCMError err = LibCall_VCMContextCredentialGetProperty(kernelServiceTransport, nullptr, context, type, property,
                                                           reply, &replyLength);
    if (err == kVCMErrorSuccess) {
      processProperty(err, replyLength != 0 ? reply : nullptr, replyLength);
    } else {
      processProperty(err, nullptr, 0);
    }
    // The reply may hold a credential's property.
    velmo::secureWipe(reply, sizeof(reply));
  }
  traceReturningVoid("VCMContextCredentialGetProperty");
}

extern "C" VCMError VCMPing(void) {
  return traced("VCMPing", []() -> VCMError { return LibCall_VCMPing(kernelServiceTransport); });
}
