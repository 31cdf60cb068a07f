#include "VCMLib/VCMLib.h"

#include "VCMLib/KernelPort.h"
#include "VCMLib/VCMLibTesting.h"
#include "common/LibCall.h"
#include "common/LibSupport.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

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
constexpr size_t kScopedPayloadSize = sizeof(VCMHandle) + 2 * sizeof(uint32_t);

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

void traceCalled(const char *function) {
    trace(kLevelTrace, "%s: %s: called.\n", kPrefix, function);
}

void traceReturning(const char *function, VCMError err) {
    trace(err == kVCMErrorSuccess ? kLevelTrace : kLevelFailure, "%s: %s: returning, err = %ld.\n",
          kPrefix, function, static_cast<long>(err));
}

void traceReturningVoid(const char *function) {
    trace(kLevelTrace, "%s: %s: returning.\n", kPrefix, function);
}

void setLogLevel(uint8_t level, const char *function) {
    gLogLevel.store(level, std::memory_order_relaxed);
    if (level <= kLevelTrace) {
        trace(kLevelTrace, "%s: %s: log level set to %d.\n", kPrefix, function, level);
    }
}

void writeU32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t readU32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

using velmo::vcm::allocate;
using velmo::vcm::release;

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

extern "C" VCMError performCommand(uint8_t code, uint8_t flags, const void *data, size_t dataSize,
                                   void *output, size_t *outputSize) {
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
        int32_t kr = velmo::vcm::port::callStruct(kSelectorCommand, cmd, cmdSize,
                                                  capacity != 0 ? output : nullptr, &replyLength);
        trace(kLevelCommand, "%s: %s: cmd(%u) -> %x (%d).\n", kPrefix, "performCommand",
              static_cast<unsigned>(code), static_cast<unsigned>(kr), kr);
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

extern "C" VCMError kernelServiceTransport(void * /*context*/, uint8_t code, uint8_t flags,
                                           const void *data, size_t dataSize, void *output,
                                           size_t *outputSize) {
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
    err = kernelServiceTransport(nullptr, kVCMCommandCreateContextWithExternalForm, 0,
                                 externalForm, sizeof(VCMHandle), outBuffer, &outSize);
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
    trace(ref != nullptr ? kLevelTrace : kLevelFailure, "%s: %s: returning, ref = %p.\n", kPrefix,
          kFunction, static_cast<void *>(ref));
    return ref;
}

extern "C" void VCMContextGetExternalForm(VCMHandle *context,
                                          VCMExternalFormBlock processExternalForm) {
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
        err = kernelServiceTransport(nullptr, kVCMCommandGetExternalForm, 0, context->bytes,
                                     sizeof(VCMHandle), nullptr, nullptr);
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

extern "C" VCMError VCMContextRemovePassphraseCredentialsByPurposeAndScope(
    VCMHandle *context, VCMPassphrasePurpose purpose, VCMScope scope) {
    constexpr const char *kFunction = "VCMContextRemovePassphraseCredentialsByPurposeAndScope";
    VCMError err = kVCMErrorSuccess;
    uint8_t *inputBuffer = nullptr;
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
    inputBuffer = static_cast<uint8_t *>(allocate(kScopedPayloadSize));
    if (inputBuffer == nullptr) {
        VCM_CHECK_FAILED(kPrefix, "inputBuffer", 0);
        err = kVCMErrorNoMemory;
        goto exit;
    }
    if (context != nullptr) {
        std::memcpy(inputBuffer, context->bytes, sizeof(VCMHandle));
    } else {
        std::memset(inputBuffer, 0, sizeof(VCMHandle));
    }
    writeU32(inputBuffer + 16, purpose);
    writeU32(inputBuffer + 20, scope);
    err = kernelServiceTransport(nullptr, kVCMCommandRemovePassphraseByPurposeAndScope, 0,
                                 inputBuffer, kScopedPayloadSize, nullptr, nullptr);
    if (err != kVCMErrorSuccess) {
        VCM_CHECK_FAILED(kPrefix, "err == 0 ", err);
    }

exit:
    // The payload carries the handle: wiped like every other command buffer.
    release(inputBuffer, kScopedPayloadSize);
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

uint8_t logLevelForTesting() {
    return gLogLevel.load(std::memory_order_relaxed);
}

void setLogLevelForTesting(uint8_t level) {
    gLogLevel.store(level, std::memory_order_relaxed);
}

}  // namespace velmo::vcm
