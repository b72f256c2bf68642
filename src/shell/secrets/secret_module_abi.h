/* The C interface between the application and the secrets module, which is
 * loaded with dlopen so that the executable itself never links libsecret
 * (and GLib). Plain C types only. */
#ifndef CORVANTA_SECRET_MODULE_ABI_H
#define CORVANTA_SECRET_MODULE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANTA_SECRET_ABI_VERSION 1

int corvanta_secret_abi_version(void);

/* Each returns -1 and writes a NUL-terminated message to `error` when the
 * Secret Service could not be used. All block on D-Bus: call them from a
 * worker thread. */

/* Stores `value` under `key` (replacing it): 0. */
int corvanta_secret_store(const char* key, const char* value, char* error, size_t error_size);
/* 1 with `found(context, value)` called once; 0 when nothing is stored. */
int corvanta_secret_lookup(const char* key, void (*found)(void* context, const char* value), void* context,
                           char* error, size_t error_size);
/* Removes `key`: 0, also when nothing was stored. */
int corvanta_secret_clear(const char* key, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
