/*
 * One wrapper per further kernel method of the key-store service, the records
 * some of them decode, and passcode-derived keys.
 *
 * Every wrapper gets the shared connection (0xE00002BC without one), checks
 * its pointers (0xE00002C2 for a required one that is null), makes exactly one
 * call and returns the kernel's code. Integer arguments go out as 64-bit
 * scalars in parameter order, the keybag first. Buffers handed out belong to
 * the caller (free with vks_free_wiped or free). Every buffer the library
 * fills on the way (requests, packed lists, replies, derived keys) is wiped
 * before it is freed.
 *
 * Methods whose meaning is the service's own, beyond their argument layout,
 * keep a name by their selector: vks_kcall_<selector>. Buffers named by
 * address and length in scalars are exposed to the service for the call.
 */
#ifndef VKSLIB_VKS_KERNEL_H
#define VKSLIB_VKS_KERNEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vkslib/vks_client.h"
#include "vkslib/vks_der.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VKS_ERR_REPLY_TOO_LARGE ((int32_t)0xE007C00A)

/* ---- Records ---- */

/* Keybag state, decoded from a reply dictionary (42 bytes, packed). */
typedef struct __attribute__((packed)) vks_state_s {
  uint32_t ss; /* lock state */
  uint32_t sls;
  uint64_t sb;  /* backoff */
  uint32_t sfa; /* failed attempts */
  uint32_t sgs; /* grace state */
  uint8_t sas;
  uint8_t sgpe;
  uint64_t srcd;
  uint64_t sr;
} vks_state_s;

/* Key information, decoded from a reply dictionary (88 bytes). */
typedef struct vks_key_info_s {
  uint32_t key_type;    /* "kt" */
  uint8_t key_id[16];   /* "kid" */
  uint8_t id[16];       /* "id" */
  uint32_t flags;       /* "f" */
  uint32_t key_version; /* "kv" */
  uint32_t sfa;
  uint32_t sfao;
  uint32_t sb;
  uint32_t sbo;
  uint32_t mua;
  uint8_t sr[8];
  uint64_t cap;  /* only with flags bit 0x400 */
  uint64_t refc; /* only with flags bit 0x800 */
} vks_key_info_s;

#define VKS_KEY_INFO_HAS_CAP 0x400u
#define VKS_KEY_INFO_HAS_REFC 0x800u

/* Zeroes *out, then fills it from an encoded reply dictionary: 0, or -1 for
 * a missing argument or dictionary. */
int vks_state_decode(const uint8_t *der, size_t len, vks_state_s *out);
/* The nine state keys as INTEGERs, in a new buffer. 0 or -1. */
int vks_state_encode(const vks_state_s *state, uint8_t **out, size_t *out_len);
/* Zeroes *out, then fills it: -1 without "kid", "id" or "sr", or with a "kid"
 * or "id" longer than 16 bytes, or "sr" shorter than 8. */
int vks_key_info_decode(const uint8_t *der, size_t len, vks_key_info_s *out);

/* An octet-string SEQUENCE reply: the reply bytes and pointers into them. */
#define VKS_OCTET_LIST_MAX 16
typedef struct vks_octet_list_s {
  uint8_t *reply; /* owned */
  size_t reply_length;
  size_t count;
  const uint8_t *items[VKS_OCTET_LIST_MAX];
  size_t lengths[VKS_OCTET_LIST_MAX];
} vks_octet_list_s;
/* Parses a SEQUENCE of at most VKS_OCTET_LIST_MAX octet strings into list
 * (taking reply). 0, or 0xE00002C2 (reply wiped and freed). */
int vks_octet_list_parse(uint8_t *reply, size_t len, vks_octet_list_s *list);
void vks_octet_list_free(vks_octet_list_s *list);

/* ---- Passcode-derived keys ---- */

#define VKS_PASSCODE_MARKER 0x766B7370u /* "vksp" */
#define VKS_PASSCODE_KIND_STRONG 1      /* 10000000 iterations */
#define VKS_PASSCODE_KIND_FAST 2        /* 1000 iterations */
#define VKS_PASSCODE_SALT_SIZE 20
#define VKS_DERIVED_KEY_SIZE 32

typedef struct vks_passcode_s {
  uint32_t marker;
  uint32_t iterations;
  uint8_t *salt; /* owned */
  size_t salt_length;
  uint32_t kind;
} vks_passcode_s;

/* A record with a fresh random salt; NULL for another kind or no memory. */
vks_passcode_s *vks_passcode_create(uint32_t kind);
/* Wipes and frees a record; 0xE00002C2 for NULL or a record without the marker. */
int vks_passcode_free(vks_passcode_s *record);
/* PBKDF2-HMAC-SHA256 over the passcode with the record's salt and iterations. */
int vks_passcode_derive(const vks_passcode_s *record, const void *passcode, size_t len,
                        uint8_t key[VKS_DERIVED_KEY_SIZE]);
/* Selector 30: "pdps" salt, "pdp" key, "pdpi" iterations, "pdpt" kind, and "p"
 * when p_len is above 0. */
int vks_passcode_store(int32_t keybag, const void *p, size_t p_len, const uint8_t key[VKS_DERIVED_KEY_SIZE],
                       const vks_passcode_s *record);
/* Selector 31: the keybag's record (caller frees), or NULL. */
vks_passcode_s *vks_passcode_load(int32_t keybag);
/* Derives the key and unlocks the keybag with it (selector 12). */
int vks_passcode_unlock(int32_t keybag, const void *passcode, size_t len, const vks_passcode_s *record);
/* A new record of the kind; stores its key with the passcode as "p". */
int vks_passcode_setup(int32_t keybag, const void *passcode, size_t len, uint32_t kind, vks_passcode_s **record_out);
/* A new record of the old one's kind for the new passcode; the old derived
 * key goes as "p". *record_out gets the new record. */
int vks_passcode_change(int32_t keybag, const void *old_passcode, size_t old_len, const void *new_passcode,
                        size_t new_len, const vks_passcode_s *record, vks_passcode_s **record_out);

/* ---- Persona and options dictionaries ---- */

#define VKS_PERSONA_HAS_UUID 0x1u
#define VKS_ERR_ENCODING (-23)

typedef struct vks_persona_s {
  uint32_t flags;
  uint8_t uuid[16];
} vks_persona_s;

/* {"persona_uuid"} when the flag is set; flags 0 give NULL and 0. -23 on failure. */
int vks_persona_encode(const vks_persona_s *persona, uint8_t **out, size_t *out_len);
int vks_persona_decode(const uint8_t *der, size_t len, vks_persona_s *out);
/* {"options": 8 bytes, little-endian}. */
int vks_options_encode(uint64_t options, uint8_t **out, size_t *out_len);
int vks_options_decode(const uint8_t *der, size_t len, uint64_t *out);
/* True when the UUID is not all zero. */
bool vks_uuid_is_set(const uint8_t uuid[16]);

/* ---- Wrappers with a meaning of their own ---- */

/* Selector 12: unlocks with a passcode or a derived key (keybag, address, length). */
int vks_keybag_unlock(int32_t keybag, const void *secret, size_t len);
/* Selector 13: locks the keybag. */
int vks_keybag_lock(int32_t keybag);
/* Selector 23: the keybag's 16-byte UUID. */
int vks_keybag_uuid(int32_t keybag, uint8_t uuid[16]);
/* Selector 85: key information of a reference-key blob. */
int vks_key_info(const uint8_t *blob, size_t len, vks_key_info_s *info);
/* The state family: one scalar, a 4096-byte reply decoded into the record. */
#define VKS_SELECTOR_KEYBAG_STATE 45u
int vks_get_state(uint32_t selector, int32_t keybag, vks_state_s *state);
/* The other family: three scalars and a 15360-byte reply (caller frees). */
int vks_get_large(uint32_t selector, int32_t keybag, uint64_t a, uint64_t b, uint8_t **out, size_t *out_len);
/* Binds a notification port to the connection. */
int vks_set_notification_port(uint32_t type, kernel_notification_port_t port);

/* ---- Wrappers by selector ---- */

/* 2: type, integer, (buffer, length) twice; one 32-bit handle out. */
int vks_kcall_2(uint32_t type, int64_t value, const void *b1, size_t l1, const void *b2, size_t l2, uint32_t *handle);
/* The fixed forms: type 2, or 0x8000002 with extended; value -1 for unowned. */
int vks_kcall_2_fixed(bool extended, int64_t value, const void *b1, size_t l1, const void *b2, size_t l2,
                      uint32_t *handle);
int vks_kcall_2_unowned(bool extended, const void *b1, size_t l1, const void *b2, size_t l2, uint32_t *handle);
int vks_kcall_3(int32_t keybag, uint8_t **out, size_t *out_len);
int vks_kcall_4(int32_t keybag);
int vks_kcall_5(int32_t keybag, uint64_t a, uint64_t b, uint64_t c);
int vks_kcall_6(const void *in, size_t in_len, uint64_t *result);
int vks_kcall_7(int32_t keybag, uint64_t *result);
/* 32 when flag, else 8. */
int vks_kcall_8(int32_t keybag, bool flag);
int vks_kcall_9(int32_t keybag, uint64_t a, uint64_t b);
int vks_kcall_10(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len,
                 uint64_t *result);
int vks_kcall_11(int32_t keybag, uint64_t a, const void *in, size_t in_len, void *out, size_t *out_len);
/* The scalar is sent only when keybag is given. */
int vks_kcall_14(const int32_t *keybag, uint64_t *result);
int vks_kcall_15(const uint64_t scalars[11], uint64_t *result);
/* 16, 19, 37, 66, 92, 95: no arguments. */
int vks_kcall_none(uint32_t selector);
int vks_kcall_18(int32_t keybag, const vks_pack_item_s *items, size_t count);
int vks_kcall_20(int32_t keybag, uint8_t **out, size_t *out_len);
/* The reply is fetched only when out and out_len are given. */
int vks_kcall_21(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint8_t **out, size_t *out_len);
int vks_kcall_22(int32_t keybag);
int vks_kcall_24(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, const void *in, size_t in_len, void *out,
                 size_t *out_len);
int vks_kcall_26(int32_t keybag, uint64_t a, uint64_t b);
/* 27 and 100. */
int vks_kcall_two(uint32_t selector, int32_t keybag, uint64_t a);
int vks_kcall_30(int32_t keybag, const void *der, size_t len);
int vks_kcall_31(int32_t keybag, uint8_t **out, size_t *out_len);
int vks_kcall_33(int32_t keybag, uint64_t a, uint64_t b, uint64_t c);
int vks_kcall_34(int32_t keybag, uint64_t a, uint64_t *result);
/* 36, 51, 53, 55, 60, 71, 73, 91, 94, 101: the keybag only. */
int vks_kcall_one(uint32_t selector, int32_t keybag);
int vks_kcall_38(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, void *out, size_t *out_len);
int vks_kcall_40(int32_t keybag, uint64_t a, uint64_t *result);
int vks_kcall_41(const void *in, size_t in_len, void *out, size_t *out_len);
/* Null items go as empty ones. */
int vks_kcall_42(int32_t keybag, const vks_pack_item_s *items, size_t count);
/* results: capacity in *result_count, number written out. */
int vks_kcall_44(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count, uint64_t *results,
                 uint32_t *result_count);
/* 49, 50, 59, 62: a fixed record of record_size bytes. */
int vks_kcall_49(int32_t keybag, uint64_t a, void *record, size_t record_size);
int vks_kcall_50(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count, void *record,
                 size_t record_size);
int vks_kcall_54(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, const void *in, size_t in_len, void *out,
                 size_t *out_len);
/* The reply dictionary's "puts" (octet string) is copied to puts (capacity *puts_len). */
int vks_kcall_57(int32_t keybag, const void *in, size_t in_len, size_t reply_capacity, void *puts, size_t *puts_len);
int vks_kcall_58(int32_t keybag, const void *in, size_t in_len);
int vks_kcall_59(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, const void *in, size_t in_len, void *record,
                 size_t record_size);
int vks_kcall_61(int32_t keybag, const void *in, size_t in_len, uint8_t **out, size_t *out_len);
int vks_kcall_62(int32_t keybag, const vks_pack_item_s *items, size_t count, void *record, size_t record_size);
int vks_kcall_63(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, const void *in, size_t in_len);
int vks_kcall_65(int32_t keybag, uint64_t a, const vks_pack_item_s *items, size_t count);
int vks_kcall_67(int32_t keybag, uint64_t a, uint64_t b, const void *in, size_t in_len);
int vks_kcall_68(int32_t keybag, const vks_pack_item_s *items, size_t count, void *out, size_t *out_len);
/* 69 and 88: the input is optional. */
int vks_kcall_opt(uint32_t selector, int32_t keybag, const void *in, size_t in_len);
int vks_kcall_70(int32_t keybag, uint64_t a, uint64_t b);
/* Reply dictionary; its "sert" and "ses" octet strings are copied out. */
int vks_kcall_72(int32_t keybag, size_t reply_capacity, void *sert, size_t *sert_len, void *ses, size_t *ses_len);
/* 74, 77, 99. */
int vks_kcall_74(uint32_t selector, int32_t keybag, uint64_t a, void *out, size_t *out_len);
int vks_kcall_75(int32_t keybag, uint64_t a, uint64_t b, void *out, size_t *out_len);
int vks_kcall_76(int32_t keybag, uint64_t a, uint64_t b, vks_octet_list_s *list);
int vks_kcall_78(int32_t keybag, const void *in, size_t in_len, uint64_t *result);
int vks_kcall_79(int32_t keybag, const void *in, size_t in_len, vks_octet_list_s *list);
/* 80 and 81; null items go as empty ones. */
int vks_kcall_80(uint32_t selector, int32_t keybag, const vks_pack_item_s *items, size_t count, void *out,
                 size_t *out_len);
int vks_kcall_82(int32_t keybag, uint64_t *result);
int vks_kcall_83(int32_t keybag, uint64_t a);
int vks_kcall_84(int32_t keybag, uint64_t a, uint64_t b, uint64_t c, vks_octet_list_s *list);
int vks_kcall_86(int32_t keybag, uint64_t a, uint64_t b, uint64_t *result);
int vks_kcall_87(const void *in, size_t in_len);
/* 89 and 90: the reply is wiped after use; reply_out (capacity *reply_len) gets a copy when given. */
int vks_kcall_89(uint32_t selector, int32_t keybag, void *reply_out, size_t *reply_len);
int vks_kcall_93(int32_t keybag, uint8_t **out, size_t *out_len);
int vks_kcall_96(int32_t keybag, uint64_t a, uint64_t b, const vks_pack_item_s *items, size_t count);
int vks_kcall_97(int32_t keybag, uint8_t **out, size_t *out_len);
int vks_kcall_98(int32_t keybag, const vks_pack_item_s *items, size_t count);

#ifdef __cplusplus
}

#include "foundation/Value.h"

/* Configuration (selector 30 set, 31 get). Keys and kinds:
 *   "GracePeriod" "BackOffDelay" "MaxUnlockAttempts" "EscrowPasscodePeriod"
 *   "EscrowTokenPeriod" (numbers, set and get), "ConfigFlags" (number, get),
 *   "UserUUID" (data, set and get), "GroupUUID" (data, get), "BindKEKToKB"
 *   (data, set), "RecoveryIterations" "RecoveryFlags" "RecoveryTargetIterations"
 *   (numbers, get). */
int vks_set_configuration(int32_t keybag, const void *secret, size_t secret_len, const velmo::Value &configuration);
int vks_get_configuration(int32_t keybag, velmo::Value *configuration);
#endif

#endif
