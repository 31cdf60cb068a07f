// Common layer of the credential-manager client: builds commands and runs the
// context operations over a transport that the caller passes in.
#pragma once

#include "common/LibCallTypes.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Allocates 8 + dataSize bytes holding the header and a copy of the data,
// stores the total length in *outSize and counts it in gAllocatedBytes. The
// caller owns the command (wipe, free, subtract). Returns NULL on failure.
vcm_command_t *LibCall_BuildCommand(uint8_t code, uint8_t byte5, uint8_t flags, const void *data,
                                    size_t dataSize, size_t *outSize);

// Creates a kernel context; the reply's log-level byte goes to *logLevel
// when given.
VCMError LibCall_VCMContextCreate(VCMTransport transport, VCMHandle **context, uint8_t *logLevel);

// Frees the reference; with `destroy` set the kernel context is deleted first,
// and a failed kernel delete leaves the reference allocated.
VCMError LibCall_VCMContextDelete(VCMTransport transport, VCMHandle *context, bool destroy);

// Imports a 16-byte external form; NULL when the kernel does not know it or
// anything fails.
VCMHandle *LibCall_VCMContextCreateWithExternalForm(VCMTransport transport,
                                                    const void *externalForm, size_t length,
                                                    uint8_t *logLevel);

#ifdef __cplusplus
}
#endif
