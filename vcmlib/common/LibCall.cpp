#include "common/LibCall.h"

#include "common/LibSupport.h"

#include <cstring>

namespace {

constexpr const char *kPrefix = "VCM";
constexpr size_t kHeaderSize = 8;
static_assert(sizeof(vcm_command_t) == kHeaderSize);
static_assert(sizeof(VCMHandle) == 16);

constexpr size_t kCreateReplySize = sizeof(VCMHandle) + 1;
constexpr size_t kImportReplySize = sizeof(uint32_t) + sizeof(uint8_t);

uint32_t readU32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

using velmo::vcm::allocate;
using velmo::vcm::release;
using velmo::vcm::wipe;

extern "C" vcm_command_t *LibCall_BuildCommand(uint8_t code, uint8_t byte5, uint8_t flags,
                                               const void *data, size_t dataSize,
                                               size_t *outSize) {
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

extern "C" VCMError LibCall_VCMContextCreate(VCMTransport transport, VCMHandle **context,
                                             uint8_t *logLevel) {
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

    err = transport(nullptr, kVCMCommandCreateContext, 0, nullptr, 0, outputBuffer,
                    &outputBufferSize);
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
        VCMError deleteErr = transport(nullptr, kVCMCommandDeleteContext, 0, outputBuffer,
                                       sizeof(VCMHandle), nullptr, nullptr);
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
    wipe(outputBuffer, sizeof(outputBuffer));
    if (err != kVCMErrorSuccess) {
        velmo::vcm::printReturning(kPrefix, "LibCall_VCMContextCreate", err);
    }
    return err;
}

extern "C" VCMError LibCall_VCMContextDelete(VCMTransport transport, VCMHandle *context,
                                             bool destroy) {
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
        err = transport(nullptr, kVCMCommandDeleteContext, 0, context->bytes, sizeof(VCMHandle),
                        nullptr, nullptr);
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

extern "C" VCMHandle *LibCall_VCMContextCreateWithExternalForm(VCMTransport transport,
                                                               const void *externalForm,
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

    err = transport(nullptr, kVCMCommandCreateContextWithExternalForm, 0, externalForm,
                    sizeof(VCMHandle), outputBuffer, &outputBufferSize);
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
    wipe(outputBuffer, sizeof(outputBuffer));
    if (ref == nullptr) {
        velmo::vcm::printReturningRef(kPrefix, "LibCall_VCMContextCreateWithExternalForm", ref);
    }
    return ref;
}
