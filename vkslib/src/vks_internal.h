// Library-private hooks (tests use them; not part of the public API).
#pragma once

#include "vkslib/vks_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closes both connections, so the next use opens again. */
void vks_reset_connections(void);

#ifdef __cplusplus
}
#endif
