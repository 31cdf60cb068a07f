/*
 * Kernel-service access: find a kernel service by registry path or by name,
 * open a user client on it, wait for it to appear, and make method calls
 * with scalar and structure arguments.
 *
 * Plain C so that the C client libraries can call it directly. Which backend
 * answers (velmo-kerneld over its socket by default, or services hosted in
 * this process for unit tests) is chosen through KernelBackend.h.
 *
 * Every function is thread-safe.
 */
#ifndef VELMO_KERNEL_KERNELSERVICE_H
#define VELMO_KERNEL_KERNELSERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a kernel call: 0 for success, else one of the codes below or a
 * code chosen by the service itself, passed through unchanged. */
typedef int32_t kernel_return_t;

/* A registry entry, a service or an iterator. 0 is "no object". */
typedef uint32_t kernel_object_t;
/* An open user client. 0 is "no connection". */
typedef uint32_t kernel_connect_t;

typedef struct kernel_notification_port_s *kernel_notification_port_t;
typedef struct kernel_run_loop_source_s *kernel_run_loop_source_t;

#define KERNEL_RETURN_SUCCESS ((kernel_return_t)0)
#define KERNEL_RETURN_ERROR ((kernel_return_t)0xE00002BC) /* general failure */
#define KERNEL_RETURN_NO_MEMORY ((kernel_return_t)0xE00002BD)
#define KERNEL_RETURN_BAD_ARGUMENT ((kernel_return_t)0xE00002C2)
#define KERNEL_RETURN_NO_SPACE ((kernel_return_t)0xE00002C4)    /* output larger than its capacity */
#define KERNEL_RETURN_UNSUPPORTED ((kernel_return_t)0xE00002C7) /* unknown selector */
#define KERNEL_RETURN_NOT_OPEN ((kernel_return_t)0xE00002CD)    /* connection unknown or closed */
#define KERNEL_RETURN_TIMEOUT ((kernel_return_t)0xE00002D6)
#define KERNEL_RETURN_NOT_PERMITTED ((kernel_return_t)0xE00002E2) /* the caller lacks an entitlement */
#define KERNEL_RETURN_NOT_FOUND ((kernel_return_t)0xE00002F0)     /* no such service */
#define KERNEL_RETURN_IPC_ERROR ((kernel_return_t)0xE00002D8)     /* velmo-kerneld unreachable or gone */

/* Bounds every backend enforces. */
#define KERNEL_MAX_SCALARS 16u
#define KERNEL_MAX_STRUCT_SIZE (1024u * 1024u)
#define KERNEL_MAX_NAME_LENGTH 255u

/* Notification type for kernel_service_add_matching_notification. */
#define KERNEL_FIRST_MATCH_NOTIFICATION "ServiceFirstMatch"

/* Registry lookup by path, e.g. "Service:/Resources/VelmoKeyStore".
 * Returns a new reference (release with kernel_object_release) or 0. */
kernel_object_t kernel_registry_entry_from_path(const char *path);

/* The first service whose name matches. New reference, or 0. */
kernel_object_t kernel_service_get_matching_service(const char *name);

/* Releases a reference of any kind. Releasing 0 or an unknown object is a no-op. */
kernel_return_t kernel_object_release(kernel_object_t object);

/* The name of a service object, copied into buf (always terminated). Returns
 * KERNEL_RETURN_BAD_ARGUMENT when the object is not a service or buf is too small. */
kernel_return_t kernel_object_get_name(kernel_object_t object, char *buf, size_t size);

/* Opens a user client of the given type on a service, for this process. */
kernel_return_t kernel_service_open(kernel_object_t service, uint32_t type, kernel_connect_t *connect);
kernel_return_t kernel_service_close(kernel_connect_t connect);

/*
 * One method call. Inputs: scalar_in[0..scalar_in_count), struct_in of
 * struct_in_size bytes. Outputs:
 *   scalar_out / *scalar_out_count: capacity on entry, number written on return;
 *   struct_out / *struct_out_size:  capacity on entry, bytes written on return.
 * The service never writes more than the capacity; a reply that would not fit
 * fails with KERNEL_RETURN_NO_SPACE and writes nothing. On failure the output
 * counts are left unchanged. Either output may be absent (null pointers).
 */
kernel_return_t kernel_connect_call_method(kernel_connect_t connect, uint32_t selector, const uint64_t *scalar_in,
                                           uint32_t scalar_in_count, const void *struct_in, size_t struct_in_size,
                                           uint64_t *scalar_out, uint32_t *scalar_out_count, void *struct_out,
                                           size_t *struct_out_size);

/*
 * Some methods take the address and length of a caller's buffer as scalars,
 * which a kernel reads from the caller's memory. The simulated kernel runs in
 * another process, so such a call names the buffers it exposes: the service
 * reads exactly these ranges, by the addresses the scalars carry. At most
 * KERNEL_MAX_MEMORY_RANGES ranges, of KERNEL_MAX_STRUCT_SIZE bytes in all
 * together with the structure input.
 */
typedef struct kernel_memory_range_s {
  const void *address;
  size_t length;
} kernel_memory_range_t;
#define KERNEL_MAX_MEMORY_RANGES 4u

kernel_return_t kernel_connect_call_method_memory(kernel_connect_t connect, uint32_t selector,
                                                  const uint64_t *scalar_in, uint32_t scalar_in_count,
                                                  const kernel_memory_range_t *ranges, uint32_t range_count,
                                                  const void *struct_in, size_t struct_in_size, uint64_t *scalar_out,
                                                  uint32_t *scalar_out_count, void *struct_out,
                                                  size_t *struct_out_size);

/* Struct-only and scalar-only shorthands of kernel_connect_call_method. */
kernel_return_t kernel_connect_call_struct_method(kernel_connect_t connect, uint32_t selector, const void *struct_in,
                                                  size_t struct_in_size, void *struct_out, size_t *struct_out_size);
kernel_return_t kernel_connect_call_scalar_method(kernel_connect_t connect, uint32_t selector,
                                                  const uint64_t *scalar_in, uint32_t scalar_in_count,
                                                  uint64_t *scalar_out, uint32_t *scalar_out_count);

/* Binds a notification port to a connection for the service's asynchronous
 * notifications of the given type. The simulated services send none, so the
 * binding only checks its arguments. */
kernel_return_t kernel_connect_set_notification_port(kernel_connect_t connect, uint32_t type,
                                                     kernel_notification_port_t port, uintptr_t reference);

/* ---- Waiting for a service to appear ---- */

typedef void (*kernel_service_matching_callback_t)(void *refcon, kernel_object_t iterator);

kernel_notification_port_t kernel_notification_port_create(void);
/* Also removes the port's run-loop source from any run loop and ends its registrations. */
void kernel_notification_port_destroy(kernel_notification_port_t port);
kernel_run_loop_source_t kernel_notification_port_get_run_loop_source(kernel_notification_port_t port);

/*
 * Registers for services matching `name`. With KERNEL_FIRST_MATCH_NOTIFICATION
 * (the only type) the iterator first yields the services that already match,
 * then each one that appears later. Whenever new ones are queued the port's
 * source fires and the callback runs on the thread that runs the run loop.
 * The caller must drain the iterator once right after registering to arm it.
 */
kernel_return_t kernel_service_add_matching_notification(kernel_notification_port_t port, const char *notification_type,
                                                         const char *name, kernel_service_matching_callback_t callback,
                                                         void *refcon, kernel_object_t *iterator);

/* Next service of an iterator (new reference), or 0 when none is pending. */
kernel_object_t kernel_iterator_next(kernel_object_t iterator);

/* ---- The calling thread's run loop (only notification-port sources) ---- */

#define KERNEL_RUN_LOOP_FINISHED 1 /* no source in that mode */
#define KERNEL_RUN_LOOP_TIMED_OUT 3
#define KERNEL_RUN_LOOP_HANDLED_SOURCE 4

void kernel_run_loop_add_source(kernel_run_loop_source_t source, const char *mode);
void kernel_run_loop_remove_source(kernel_run_loop_source_t source, const char *mode);
/* Runs the current thread's run loop in `mode` for at most `seconds`. */
int kernel_run_loop_run_in_mode(const char *mode, double seconds, int return_after_source_handled);

#ifdef __cplusplus
}
#endif

#endif
