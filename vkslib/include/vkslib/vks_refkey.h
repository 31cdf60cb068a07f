/*
 * Key-store reference keys: an opaque blob handed out by the key store (a DER
 * dictionary whose "rk" holds the metadata and whose "ed", else "ad", holds
 * the external data), and one function per key-store operation.
 *
 * Every operation sends one DER request through vks_der_call:
 *   "o" the operation, the merged parameters (the key's stored parameters,
 *   then the caller's, which win; "ed" dropped on requests about an existing
 *   key), the operation's own fields, and "rk" the key's whole blob.
 * Buffers handed out (replies, *out) belong to the caller, who frees them.
 *
 * Public keys: type 4 keys may carry a compact "pub" of 32 bytes, the x
 * coordinate of the point whose y is even; vks_refkey_public_bytes expands it
 * to the 65-byte uncompressed point 04 || x || y. Other keys carry the
 * 65-byte point itself.
 */
#ifndef VKSLIB_VKS_REFKEY_H
#define VKSLIB_VKS_REFKEY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vkslib/vks_client.h"
#include "vkslib/vks_der.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VKS_ERR_NO_METADATA ((int32_t)0xE007C00A) /* no memory, or a blob without "rk" */
#define VKS_ERR_INVALID_SIGNATURE ((int32_t)0xE007C006)
#define VKS_ERR_NEEDS_CREDENTIAL ((int32_t)0xE007C008)
#define VKS_ERR_CONTEXT_LACKS_CREDENTIAL ((int32_t)0xE00002CE)
#define VKS_ERR_NOT_PERMITTED ((int32_t)0xE00002E2)
#define VKS_ERR_NOT_READY ((int32_t)0xE007C009)

/* Key types ("kt"). */
#define VKS_KEY_TYPE_ED25519 3
#define VKS_KEY_TYPE_P256 4
#define VKS_KEY_TYPE_P256_PKA 5
#define VKS_KEY_TYPE_ATTESTATION 6

/* System keys (skt, skg) and lifetime operations (sko). */
#define VKS_SKT_SIK 1
#define VKS_SKT_UIK 2
#define VKS_SKT_GID 3
#define VKS_SKO_BUMP 1
#define VKS_SKO_COMMIT 2

typedef struct vks_ref_key_s {
  uint8_t *blob; /* owned */
  uint64_t blob_length;
  const uint8_t *blob_end;
  const uint8_t *external_data; /* value item of "ed", else "ad"; NULL when neither */
  const uint8_t *metadata;      /* value item of "rk" */
  int32_t keybag;
  uint8_t *params; /* stored parameters, owned, merged into every request */
  size_t params_length;
  uint8_t *public_key; /* expanded public key, owned, made on first use */
  size_t public_key_length;
} vks_ref_key_s;
typedef vks_ref_key_s *vks_ref_key_t;

/* ---- Records ---- */

int vks_refkey_from_blob(int32_t keybag, const uint8_t *blob, size_t len, vks_ref_key_t *out);
int vks_refkey_release(vks_ref_key_t *key);
const uint8_t *vks_refkey_blob(vks_ref_key_t key, size_t *len);
const uint8_t *vks_refkey_external_data(vks_ref_key_t key, size_t *len);
int64_t vks_refkey_type(vks_ref_key_t key);
uint32_t vks_refkey_key_class(vks_ref_key_t key); /* "bc" & 0x1F */
int64_t vks_refkey_class_bits(vks_ref_key_t key); /* the whole "bc" */
int64_t vks_refkey_version(vks_ref_key_t key);    /* "kv" */
const uint8_t *vks_refkey_public_bytes(vks_ref_key_t key, size_t *len);
/* Replaces the stored parameters with a copy of an encoded dictionary (NULL clears). */
int vks_refkey_set_params(vks_ref_key_t key, const uint8_t *params, size_t len);

/* Signature check without the key store. sig is a DER OCTET STRING whose
 * content is the signature (X9.62 DER for P-256, 64 bytes for Ed25519).
 * 0 valid, 0xE007C006 invalid, 0xE00002C2 other key type or malformed input. */
int vks_refkey_verify(vks_ref_key_t key, const uint8_t *digest, size_t digest_len, const uint8_t *sig, size_t sig_len);

/* ---- Operations ---- */

int vks_refkey_generate(int32_t keybag, uint32_t key_class, uint32_t key_type, const uint8_t *params, size_t params_len,
                        vks_ref_key_t *out);
int vks_refkey_generate_with_data(int32_t keybag, uint32_t key_class, uint32_t key_type, const uint8_t *data,
                                  size_t data_len, const uint8_t *params, size_t params_len, vks_ref_key_t *out,
                                  uint8_t **reply, size_t *reply_len);
int vks_refkey_erase(vks_ref_key_t key, const uint8_t *params, size_t params_len);
int vks_refkey_sign_digest(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *digest,
                           size_t digest_len, uint8_t **out, size_t *out_len);
int vks_refkey_ecdh(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *pub, size_t pub_len,
                    uint8_t **out, size_t *out_len);
int vks_refkey_recrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *cert,
                       size_t cert_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_attest_with(vks_ref_key_t attesting, const uint8_t *params, size_t params_len, vks_ref_key_t attested,
                           uint8_t **out, size_t *out_len);
int vks_refkey_attest_by_sik(vks_ref_key_t attested, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len);
int vks_refkey_attest_by_gid(vks_ref_key_t attested, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len);
int vks_refkey_encrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                       size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_decrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                       size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_change_class(vks_ref_key_t key, uint32_t key_class, const uint8_t *params, size_t params_len);
int vks_refkey_wrap(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data, size_t data_len,
                    uint8_t **out, size_t *out_len);
int vks_refkey_unwrap(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data, size_t data_len,
                      uint8_t **out, size_t *out_len);
int vks_refkey_rewrap(vks_ref_key_t key, int64_t dbh, const uint8_t *params, size_t params_len);
int vks_refkey_ecies_encrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *pub,
                             size_t pub_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_ecies_decrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                             size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_verify_key(vks_ref_key_t key, const uint8_t *params, size_t params_len);

/* System keys (keybag -1, except vks_syskey_attest_refkey). */
int vks_syskey_attest_syskey(int64_t skt, int64_t skg, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len);
int vks_syskey_attest_refkey(int64_t skt, int64_t skg, vks_ref_key_t attested, const uint8_t *params, size_t params_len,
                             uint8_t **out, size_t *out_len);
int vks_syskey_lifetime(int64_t skt, int64_t sko, const uint8_t *params, size_t params_len);
int vks_syskey_public_bytes(int64_t skt, int64_t skg, const uint8_t *params, size_t params_len, uint8_t **out,
                            size_t *out_len);

/* Requests that name no key. */
int vks_etk(int32_t keybag, const uint8_t *p, size_t p_len);
int vks_osc(const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len);
int vks_ogss(const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len);

/* Entry points on a blob. Results are remapped: 0xE00002BC and 0xE007C009
 * become 0xE00002BC; 0xE00002CE, 0xE00002E2 and 0xE007C008 become 0xE00002E2. */
int vks_refkey_decrypt_blob(int32_t keybag, const uint8_t *blob, size_t blob_len, const uint8_t *params,
                            size_t params_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len);
int vks_refkey_erase_blob(int32_t keybag, const uint8_t *blob, size_t blob_len, const uint8_t *params,
                          size_t params_len);
int vks_create_and_encrypt(int32_t keybag, uint32_t key_class, const uint8_t *data, size_t data_len,
                           const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len);

/* {"salt": salt, "d": data} for attestation requests; salt at most 32 bytes
 * (else 0xE00002C2). Either part may be absent. */
int vks_attest_params(const uint8_t *salt, size_t salt_len, const uint8_t *data, size_t data_len, uint8_t **out,
                      size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
