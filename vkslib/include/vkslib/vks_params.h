/*
 * Parameters of a key-store operation: a DER dictionary builder behind a
 * handle. Callers name parameters by small integer ids; each id maps to one
 * short key and one kind (data or integer).
 */
#ifndef VKSLIB_VKS_PARAMS_H
#define VKSLIB_VKS_PARAMS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vkslib/vks_der.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter ids. */
enum {
  VKS_PARAM_AG = 1,      /* "ag"     data: ready DER beginning with a SEQUENCE */
  VKS_PARAM_ED = 2,      /* "ed"     data: ready DER beginning with a SET */
  VKS_PARAM_ACMH = 3,    /* "acmh"   data: credential-context external form */
  VKS_PARAM_SALT = 4,    /* "salt"   data: attestation nonce */
  VKS_PARAM_D = 5,       /* "d"      data */
  VKS_PARAM_ECDHS = 6,   /* "ecdhs"  data */
  VKS_PARAM_ECDHI = 7,   /* "ecdhi"  data */
  VKS_PARAM_RO = 8,      /* "ro"     integer */
  VKS_PARAM_RKO = 9,     /* "rko"    integer */
  VKS_PARAM_SI = 10,     /* "si"     data: shared info */
  VKS_PARAM_SI2 = 11,    /* "si2"    data: symmetric AAD */
  VKS_PARAM_TSI = 12,    /* "tsi"    data: recrypt shared info */
  VKS_PARAM_TSI2 = 13,   /* "tsi2"   data: recrypt symmetric AAD */
  VKS_PARAM_TECDHS = 14, /* "tecdhs" data */
  VKS_PARAM_PRSN = 15,   /* "prsn"   data */
  VKS_PARAM_SKAT = 16,   /* "skat"   integer */
  VKS_PARAM_TF = 100     /* "tf"     integer */
};

typedef struct vks_params_s {
  vks_der_dict_t dict; /* owned */
} vks_params_s;
typedef vks_params_s *vks_params_t;

/* A new record, empty or loaded from an encoded dictionary (a malformed one
 * loads the entries before its first bad element). NULL when out of memory. */
vks_params_t vks_params_new(const uint8_t *der, size_t len);

/* Removes the id's integer key, then adds *value when value is not NULL.
 * 0, or 0xE00002C2 for an id without an integer key or a failed add. */
int vks_params_put_integer(vks_params_t params, int id, const int64_t *value);

/* Removes the id's data key, then stores the bytes when given: ids 1 and 2 as
 * the raw item (must begin with SEQUENCE / SET), the others as an octet string.
 * 0, or 0xE00002C2 for an unknown id, a wrong first tag or a failed add. */
int vks_params_put_bytes(vks_params_t params, int id, const void *bytes, size_t len);

/* True when the id's integer key is present; the value goes to *out. */
bool vks_params_get_integer(vks_params_t params, int id, int64_t *out);

/* Pointer into the record (whole item for ids 1 and 2, else the octet-string
 * content) and its length; NULL when absent. */
const uint8_t *vks_params_get_bytes(vks_params_t params, int id, size_t *len);

/* Encodes the record into a new buffer (caller frees). 0, or -1 for a missing
 * argument, an empty record or no memory. */
int vks_params_encode(vks_params_t params, uint8_t **out, size_t *out_len);

/* Sets *params to NULL, wipes and frees the record. 0, or 0xE00002C2 when the
 * pointer or the record is NULL. */
int vks_params_release(vks_params_t *params);

/* One-off dictionary from parts: "ag" and "ed" (each kept only when exactly
 * one DER item, stored raw) and the context under "acmh". 0, or -1. */
int vks_params_build(const uint8_t *ag, size_t ag_len, const uint8_t *ed, size_t ed_len, const uint8_t *context,
                     size_t context_len, uint8_t **out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
