// Public layer of the credential-manager client: the kernel transport and the
// context operations over the kernel's credential-manager service.
#pragma once

#include "common/LibCallTypes.h"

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
VCMError performCommand(uint8_t code, uint8_t flags, const void *data, size_t dataSize,
                        void *output, size_t *outputSize);

// The transport the public layer hands to the common layer: init, then
// performCommand. The transport context is ignored.
VCMError kernelServiceTransport(void *context, uint8_t code, uint8_t flags, const void *data,
                                size_t dataSize, void *output, size_t *outputSize);

// Refreshes the log-level byte from the kernel. Does not open the service.
void updateLogLevel(void);

VCMError VCMContextCreate(VCMHandle **context);
VCMHandle *VCMContextCreateWithExternalForm(const void *externalForm, size_t length);
VCMError VCMContextDelete(VCMHandle *context, bool destroy);
VCMError VCMContextRemovePassphraseCredentialsByPurposeAndScope(VCMHandle *context,
                                                                VCMPassphrasePurpose purpose,
                                                                VCMScope scope);

#ifdef __cplusplus
void VCMContextGetExternalForm(VCMHandle *context, VCMExternalFormBlock processExternalForm);
}
#endif
