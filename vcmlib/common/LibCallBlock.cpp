// Block forms of four commands: the reply goes to a block instead of a
// caller's buffer. Replies may carry credential properties, so every reply
// buffer is wiped before it goes out of scope.
#include "common/LibCall.h"

#include "common/LibSupport.h"

#include <cstring>

namespace {

constexpr const char *kPrefix = "VCM";
constexpr size_t kSmallReplyCapacity = 256;
constexpr size_t kEnvironmentReplyCapacity = 64;

using velmo::secureWipe;

// Hands a reply to a block: an empty reply is no data and 0.
const void *replyData(const uint8_t *reply, size_t length) { return length != 0 ? reply : nullptr; }

}  // namespace

extern "C" void LibCall_VCMGetAclAuthMethod_Block(VCMTransport transport, void *transportContext,
                                                  const VCMHandle *handle, VCMStatusDataBlock processAuthMethod) {
  VCMError err = kVCMErrorSuccess;
  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    err = kVCMErrorBadArgument;
  } else if (handle == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "context", 0);
    err = kVCMErrorBadArgument;
  }
  if (!processAuthMethod) {
    VCM_CHECK_FAILED(kPrefix, "processAuthMethod", 0);
    return;
  }
  if (err != kVCMErrorSuccess) {
    velmo::vcm::printReturning(kPrefix, "LibCall_VCMGetAclAuthMethod_Block", err);
    processAuthMethod(err, nullptr, 0);
    return;
  }
  uint8_t commandBuffer[sizeof(VCMHandle)];
  size_t commandSize = sizeof(commandBuffer);
  err = LibSer_GetAclAuthMethod_Serialize(handle, commandBuffer, &commandSize);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  } else if (commandSize != sizeof(commandBuffer)) {
    VCM_CHECK_FAILED(kPrefix, "commandSize == sizeof(commandBuffer)", 0);
    err = kVCMErrorUnavailable;
  }
  uint8_t reply[kSmallReplyCapacity];
  size_t replyLength = sizeof(reply);
  if (err == kVCMErrorSuccess) {
    err = transport(transportContext, kVCMCommandGetAclAuthMethod, 0, commandBuffer, commandSize, reply, &replyLength);
    if (err != kVCMErrorSuccess) VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
  }
  if (err == kVCMErrorSuccess) {
    processAuthMethod(0, replyData(reply, replyLength), replyLength);
  } else {
    velmo::vcm::printReturning(kPrefix, "LibCall_VCMGetAclAuthMethod_Block", err);
    processAuthMethod(err, nullptr, 0);
  }
  secureWipe(reply, sizeof(reply));
}

extern "C" VCMError LibCall_VCMGetEnvironmentVariable_Block(VCMTransport transport, void *transportContext,
                                                            uint32_t variable, VCMDataBlock processVariable) {
  constexpr const char *kFunction = "LibCall_VCMGetEnvironmentVariable_Block";
  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    velmo::vcm::printReturning(kPrefix, kFunction, kVCMErrorBadArgument);
    return kVCMErrorBadArgument;
  }
  if (!processVariable) {
    VCM_CHECK_FAILED(kPrefix, "processVariable", 0);
    velmo::vcm::printReturning(kPrefix, kFunction, kVCMErrorBadArgument);
    return kVCMErrorBadArgument;
  }
  uint8_t payload[sizeof(uint32_t)];
  std::memcpy(payload, &variable, sizeof(variable));
  uint8_t reply[kEnvironmentReplyCapacity];
  size_t replyLength = sizeof(reply);
  VCMError err =
      transport(transportContext, kVCMCommandGetEnvironmentVariable, 0, payload, sizeof(payload), reply, &replyLength);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    velmo::vcm::printReturning(kPrefix, kFunction, err);
  } else {
    processVariable(replyData(reply, replyLength), replyLength);
  }
  secureWipe(reply, sizeof(reply));
  return err;
}

extern "C" VCMError LibCall_VCMKernelControl_Block(VCMTransport transport, void *transportContext, uint32_t code,
                                                   const void *data, size_t length, VCMDataBlock processOutput) {
  uint8_t reply[kSmallReplyCapacity];
  size_t replyLength = sizeof(reply);
  VCMError err = LibCall_VCMKernelControl(transport, transportContext, code, data, length, reply, &replyLength);
  if (processOutput) {
    if (err == kVCMErrorSuccess) {
      processOutput(replyData(reply, replyLength), replyLength);
    } else {
      processOutput(nullptr, 0);
    }
  }
  secureWipe(reply, sizeof(reply));
  return err;
}

extern "C" void LibCall_VCMGlobalContextCredentialGetProperty_Block(VCMTransport transport, void *transportContext,
                                                                    VCMCredentialType type,
                                                                    VCMCredentialProperty property,
                                                                    VCMStatusDataBlock processProperty) {
  constexpr const char *kFunction = "LibCall_VCMGlobalContextCredentialGetProperty_Block";
  if (transport == nullptr) {
    VCM_CHECK_FAILED(kPrefix, "transport", 0);
    velmo::vcm::printReturning(kPrefix, kFunction, kVCMErrorBadArgument);
    if (processProperty) processProperty(kVCMErrorBadArgument, nullptr, 0);
    return;
  }
  uint8_t payload[2 * sizeof(uint32_t)];
  std::memcpy(payload, &type, sizeof(type));
  std::memcpy(payload + 4, &property, sizeof(property));
  uint8_t reply[kSmallReplyCapacity];
  size_t replyLength = sizeof(reply);
  VCMError err = transport(transportContext, kVCMCommandGlobalCredentialGetProperty, 0, payload, sizeof(payload), reply,
                           &replyLength);
  if (err != kVCMErrorSuccess) {
    VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    velmo::vcm::printReturning(kPrefix, kFunction, err);
  }
  if (processProperty) {
    if (err == kVCMErrorSuccess) {
      processProperty(err, replyData(reply, replyLength), replyLength);
    } else {
      processProperty(err, nullptr, 0);
    }
  }
  secureWipe(reply, sizeof(reply));
}
