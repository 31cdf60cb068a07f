/*
 * DER dictionaries of the key-store client: a SET (0x31) of
 * SEQUENCE { UTF8String key, value }, keys in ascending byte order, each once.
 *
 * Keys are passed as ready-encoded UTF8Strings (0x0C, length, text) taken
 * from the short-key table: VKS_KEY(rk) is the entry for "rk".
 *
 * Builder functions return 0 on success and -1 on failure unless said
 * otherwise. Every buffer that held entry bytes is wiped before it is freed.
 */
#ifndef VKSLIB_VKS_DER_H
#define VKSLIB_VKS_DER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VKS_DER_TAG_BOOLEAN 0x01
#define VKS_DER_TAG_INTEGER 0x02
#define VKS_DER_TAG_OCTET_STRING 0x04
#define VKS_DER_TAG_UTF8_STRING 0x0C
#define VKS_DER_TAG_SEQUENCE 0x30
#define VKS_DER_TAG_SET 0x31

/* ---- Single items ---- */

typedef struct vks_der_item_s {
  uint8_t tag;
  const uint8_t *item; /* start of the tag */
  size_t item_length;  /* tag + length + content */
  const uint8_t *content;
  size_t content_length;
} vks_der_item_s;

/*
 * Parses the DER item at [p, end). Never reads at or past end. Refuses the
 * high-tag-number form, indefinite lengths, more than 8 length bytes, and
 * lengths that overflow or run past end. Returns true on success.
 */
bool vks_der_item_parse(const uint8_t *p, const uint8_t *end, vks_der_item_s *out);
/* True when [p, p+len) is exactly one DER item. */
bool vks_der_is_single_item(const uint8_t *p, size_t len);

/* ---- Short keys ---- */

enum {
  VKS_DER_KEY_o = 0,
  VKS_DER_KEY_bh = 1,
  VKS_DER_KEY_bc = 2,
  VKS_DER_KEY_d = 3,
  VKS_DER_KEY_ad = 4,
  VKS_DER_KEY_acl = 5,
  VKS_DER_KEY_pd = 6,
  VKS_DER_KEY_ed = 7,
  VKS_DER_KEY_pad = 8,
  VKS_DER_KEY_tag = 9,
  VKS_DER_KEY_wk = 10,
  VKS_DER_KEY_acmh = 11,
  VKS_DER_KEY_ag = 12,
  VKS_DER_KEY_p = 13,
  VKS_DER_KEY_salt = 14,
  VKS_DER_KEY_iter = 15,
  VKS_DER_KEY_f = 16,
  VKS_DER_KEY_id = 17,
  VKS_DER_KEY_pub = 18,
  VKS_DER_KEY_kt = 19,
  VKS_DER_KEY_kv = 20,
  VKS_DER_KEY_kid = 21,
  VKS_DER_KEY_bid = 22,
  VKS_DER_KEY_rk = 23,
  VKS_DER_KEY_rkm = 24,
  VKS_DER_KEY_cpo = 25,
  VKS_DER_KEY_ckon = 26,
  VKS_DER_KEY_cup = 27,
  VKS_DER_KEY_cbio = 28,
  VKS_DER_KEY_cob = 29,
  VKS_DER_KEY_cag = 30,
  VKS_DER_KEY_pcma = 31,
  VKS_DER_KEY_pkofn = 32,
  VKS_DER_KEY_prp = 33,
  VKS_DER_KEY_dacl = 34,
  VKS_DER_KEY_oe = 35,
  VKS_DER_KEY_oe_2 = 36,
  VKS_DER_KEY_ocwe = 37,
  VKS_DER_KEY_od = 38,
  VKS_DER_KEY_os = 39,
  VKS_DER_KEY_odel = 40,
  VKS_DER_KEY_oc = 41,
  VKS_DER_KEY_osgn = 42,
  VKS_DER_KEY_oskc = 43,
  VKS_DER_KEY_ow = 44,
  VKS_DER_KEY_ouw = 45,
  VKS_DER_KEY_ock = 46,
  VKS_DER_KEY_oa = 47,
  VKS_DER_KEY_orwk = 48,
  VKS_DER_KEY_ovk = 49,
  VKS_DER_KEY_oece = 50,
  VKS_DER_KEY_oecd = 51,
  VKS_DER_KEY_oect = 52,
  VKS_DER_KEY_etk = 53,
  VKS_DER_KEY_dbh = 54,
  VKS_DER_KEY_gp = 55,
  VKS_DER_KEY_bd = 56,
  VKS_DER_KEY_mua = 57,
  VKS_DER_KEY_epp = 58,
  VKS_DER_KEY_etp = 59,
  VKS_DER_KEY_cf = 60,
  VKS_DER_KEY_osc = 61,
  VKS_DER_KEY_osa = 62,
  VKS_DER_KEY_ogss = 63,
  VKS_DER_KEY_oga = 64,
  VKS_DER_KEY_oska = 65,
  VKS_DER_KEY_oskc2 = 66,
  VKS_DER_KEY_oskgp = 67,
  VKS_DER_KEY_osko = 68,
  VKS_DER_KEY_osks = 69,
  VKS_DER_KEY_skt = 70,
  VKS_DER_KEY_skat = 71,
  VKS_DER_KEY_skg = 72,
  VKS_DER_KEY_sko = 73,
  VKS_DER_KEY_sikp = 74,
  VKS_DER_KEY_uikp = 75,
  VKS_DER_KEY_gidp = 76,
  VKS_DER_KEY_gidap = 77,
  VKS_DER_KEY_ss = 78,
  VKS_DER_KEY_sls = 79,
  VKS_DER_KEY_sb = 80,
  VKS_DER_KEY_sbo = 81,
  VKS_DER_KEY_sfa = 82,
  VKS_DER_KEY_sfao = 83,
  VKS_DER_KEY_sgs = 84,
  VKS_DER_KEY_sas = 85,
  VKS_DER_KEY_sgpe = 86,
  VKS_DER_KEY_srcd = 87,
  VKS_DER_KEY_puts = 88,
  VKS_DER_KEY_puers = 89,
  VKS_DER_KEY_pwers = 90,
  VKS_DER_KEY_ps = 91,
  VKS_DER_KEY_sr = 92,
  VKS_DER_KEY_sesu = 93,
  VKS_DER_KEY_seuu = 94,
  VKS_DER_KEY_sav = 95,
  VKS_DER_KEY_sam = 96,
  VKS_DER_KEY_sac = 97,
  VKS_DER_KEY_sasp = 98,
  VKS_DER_KEY_saep = 99,
  VKS_DER_KEY_sba = 100,
  VKS_DER_KEY_sbe = 101,
  VKS_DER_KEY_sbt = 102,
  VKS_DER_KEY_sbdp = 103,
  VKS_DER_KEY_sbiv = 104,
  VKS_DER_KEY_iv = 105,
  VKS_DER_KEY_pdp = 106,
  VKS_DER_KEY_pdps = 107,
  VKS_DER_KEY_pdpi = 108,
  VKS_DER_KEY_pdpt = 109,
  VKS_DER_KEY_sert = 110,
  VKS_DER_KEY_ses = 111,
  VKS_DER_KEY_uuuid = 112,
  VKS_DER_KEY_ecdhi = 113,
  VKS_DER_KEY_ecdhs = 114,
  VKS_DER_KEY_prsn = 115,
  VKS_DER_KEY_ro = 116,
  VKS_DER_KEY_rko = 117,
  VKS_DER_KEY_tf = 118,
  VKS_DER_KEY_guuid = 119,
  VKS_DER_KEY_bk = 120,
  VKS_DER_KEY_ri = 121,
  VKS_DER_KEY_rf = 122,
  VKS_DER_KEY_rti = 123,
  VKS_DER_KEY_pss = 124,
  VKS_DER_KEY_pmks = 125,
  VKS_DER_KEY_pcmks = 126,
  VKS_DER_KEY_si = 127,
  VKS_DER_KEY_si2 = 128,
  VKS_DER_KEY_tsi = 129,
  VKS_DER_KEY_tsi2 = 130,
  VKS_DER_KEY_tecdhs = 131,
  VKS_DER_KEY_sv = 132,
  VKS_DER_KEY_sst = 133,
  VKS_DER_KEY_ssst = 134,
  VKS_DER_KEY_srs = 135,
  VKS_DER_KEY_cap = 136,
  VKS_DER_KEY_pcclao = 137,
  VKS_DER_KEY_pcdkm = 138,
  VKS_DER_KEY_pcum = 139,
  VKS_DER_KEY_pcub = 140,
  VKS_DER_KEY_pcuc = 141,
  VKS_DER_KEY_pcdbm = 142,
  VKS_DER_KEY_pcsbm = 143,
  VKS_DER_KEY_kbv = 144,
  VKS_DER_KEY_dkk = 145,
  VKS_DER_KEY_refc = 146,
  VKS_DER_KEY_mkk = 147,
  VKS_DER_KEY_pcmkm = 148,
  VKS_DER_KEY_COUNT = 149
};

/* The table of ready-encoded keys, in table order. */
extern const uint8_t *const vks_der_keys[VKS_DER_KEY_COUNT];
#define VKS_KEY(name) (vks_der_keys[VKS_DER_KEY_##name])

/* ---- Builder ---- */

typedef struct vks_der_node_s {
  struct vks_der_node_s *next;
  uint8_t *entry; /* one complete SEQUENCE { key, value }, owned */
  size_t entry_size;
} vks_der_node_s;

/* A builder is the head pointer of the list; NULL is an empty builder.
 * Functions that change it take its address. */
typedef vks_der_node_s *vks_der_dict_t;

/* Unlinks, wipes and frees every entry with that key. A missing key is no error. */
int vks_der_dict_remove(vks_der_dict_t *dict, const uint8_t *key);
/* The first node whose entry has that key, or NULL. */
vks_der_node_s *vks_der_dict_find(vks_der_dict_t dict, const uint8_t *key);
/* With raw, the whole value item; without, the value's content. False when
 * absent or malformed. */
bool vks_der_dict_get(vks_der_dict_t dict, const uint8_t *key, bool raw, const uint8_t **value, size_t *value_length);
/* INTEGER of 1 to 8 bytes, sign-extended; 0 when missing, wrong tag or bad length. */
int64_t vks_der_dict_get_integer(vks_der_dict_t dict, const uint8_t *key);
/* Copies an octet-string value found by key text into dst; its length must be
 * exactly len. 0; -1 missing argument or text of 128 bytes or more; -3 missing
 * key; -19 length mismatch. */
int vks_der_dict_get_by_name(vks_der_dict_t dict, const char *name, void *dst, size_t len);

int vks_der_dict_add_data(vks_der_dict_t *dict, const uint8_t *key, const void *bytes, size_t len);
/* Key text of at most 127 bytes, else -11. */
int vks_der_dict_add_data_by_name(vks_der_dict_t *dict, const char *name, const void *bytes, size_t len);
int vks_der_dict_add_integer(vks_der_dict_t *dict, const uint8_t *key, int64_t value);
int vks_der_dict_add_bool(vks_der_dict_t *dict, const uint8_t *key, uint8_t value);
int vks_der_dict_add_string(vks_der_dict_t *dict, const uint8_t *key, const char *text);
/* bytes must begin with one complete DER item within len; only that item is stored. */
int vks_der_dict_add_raw(vks_der_dict_t *dict, const uint8_t *key, const void *bytes, size_t len);
/* Encodes other and stores it as the value. */
int vks_der_dict_add_dict(vks_der_dict_t *dict, const uint8_t *key, vks_der_dict_t other);

/* Merges an encoded dictionary: each entry replaces the builder's entry of the
 * same key. Stops silently at the first malformed element. 0 whenever dict
 * is not NULL. */
int vks_der_dict_load(vks_der_dict_t *dict, const uint8_t *der, size_t len);

/* Sorted encoding into a new buffer (caller frees). -1 when empty. */
int vks_der_dict_encode(vks_der_dict_t dict, uint8_t **out, size_t *out_length);
/* The length vks_der_dict_encode will produce (0 when empty). */
size_t vks_der_dict_size(vks_der_dict_t dict);
bool vks_der_dict_is_empty(vks_der_dict_t dict);
/* Wipes and frees every entry and node; sets *dict to NULL. */
void vks_der_dict_free(vks_der_dict_t *dict);

/* ---- Readers of an encoded dictionary ---- */

/* Finds key; on success *value and *value_length give the whole value item.
 * A dictionary holding any key twice has none. */
bool vks_der_lookup(const uint8_t *der, size_t len, const uint8_t *key, const uint8_t **value, size_t *value_length);
int64_t vks_der_lookup_integer(const uint8_t *der, size_t len, const uint8_t *key);
bool vks_der_lookup_bool(const uint8_t *der, size_t len, const uint8_t *key);

/* ---- Packed list ---- */

typedef struct vks_pack_item_s {
  const void *bytes; /* NULL: the item is skipped */
  size_t length;
} vks_pack_item_s;

/* u32 count (little-endian), then per item u32 length, bytes, zero padding
 * to a multiple of 4. New buffer for the caller (wiped before free on failure).
 * 0, or -1 for a missing argument, an item longer than 4 GiB or no memory. */
int vks_pack_list(const vks_pack_item_s *items, size_t count, uint8_t **out, size_t *out_length);

/* Frees a buffer handed out by this library after wiping len bytes of it. */
void vks_free_wiped(void *p, size_t len);

#ifdef __cplusplus
}
#endif

#endif
