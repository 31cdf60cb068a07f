/*
 * Connection to the kernel's key-store service and the DER request call.
 */
#ifndef VKSLIB_VKS_CLIENT_H
#define VKSLIB_VKS_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kernel/KernelService.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vks_status_t;

#define VKS_ERR_NO_CONNECTION ((int32_t)0xE00002BC)
#define VKS_ERR_NO_MEMORY ((int32_t)0xE00002BD)
#define VKS_ERR_BAD_ARGUMENT ((int32_t)0xE00002C2)

#define VKS_SELECTOR_OPEN 0u
#define VKS_SELECTOR_DER_CALL 0x2bu
#define VKS_DER_REPLY_CAPACITY 32768u

#define VKS_KEYBAG_DEFAULT 0
#define VKS_KEYBAG_SYSTEM (-1)

/* Opens a service: registry path, then matching name, then waiting for the
 * name to appear; then the selector-0 handshake. 0 on failure. */
kernel_connect_t vks_open_service(const char *path, const char *name);

/* The process's connections ("VelmoKeyStore" / "VelmoKeyStoreTest"), opened
 * on first use and kept; 0 when the service could not be opened. */
kernel_connect_t vks_connection(void);
kernel_connect_t vks_connection_test(void);

/* How long an open waits for the service to appear. Default 30 seconds, or
 * the environment variable VKS_SERVICE_WAIT_SECONDS. A value <= 0 restores
 * the default. */
void vks_set_service_wait_seconds(double seconds);
double vks_service_wait_seconds(void);

/*
 * Sends one DER request (exactly one item spanning req_len) with the keybag
 * to selector 0x2b. When reply and reply_len are both given and the call
 * succeeds, *reply is a new buffer of *reply_len bytes (caller frees).
 */
int vks_der_call(int32_t keybag, const uint8_t *req, size_t req_len, uint8_t **reply, size_t *reply_len);

/* Restore-bag files. Write: create/truncate, no symlinks, mode 0600. Read:
 * *buf is a new buffer (caller frees) of *size bytes. */
bool vks_write_restore_bag(const char *path, const void *bytes, size_t len);
bool vks_read_restore_bag(const char *path, uint8_t **buf, size_t *size);

/* Largest restore bag vks_read_restore_bag accepts. */
#define VKS_RESTORE_BAG_MAX_SIZE (16u * 1024u * 1024u)

#ifdef __cplusplus
}
#endif

#endif
