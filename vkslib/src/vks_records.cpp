// Records decoded from key-store replies, passcode-derived keys, persona and
// options dictionaries, and the configuration calls.
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/ByteReader.h"
#include "vkslib/vks_kernel.h"
#include "foundation/SecureBytes.h"

namespace {

struct Dict {
  vks_der_dict_t d = nullptr;
  ~Dict() { vks_der_dict_free(&d); }
};

struct Buffer {
  uint8_t *p = nullptr;
  size_t n = 0;
  ~Buffer() {
    if (p != nullptr) vks_free_wiped(p, n);
  }
};

// A derived key that is wiped when it goes out of scope.
struct DerivedKey {
  uint8_t bytes[VKS_DERIVED_KEY_SIZE] = {};
  ~DerivedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The content of the octet string under key; false when absent or of another kind.
bool octets(const uint8_t *der, size_t len, const uint8_t *key, const uint8_t **content, size_t *content_len) {
  const uint8_t *value = nullptr;
  size_t value_len = 0;
  vks_der_item_s item;
  if (!vks_der_lookup(der, len, key, &value, &value_len) || !vks_der_item_parse(value, value + value_len, &item) ||
      item.tag != VKS_DER_TAG_OCTET_STRING)
    return false;
  *content = item.content;
  *content_len = item.content_length;
  return true;
}

bool validRecord(const vks_passcode_s *r) {
  return r != nullptr && r->marker == VKS_PASSCODE_MARKER &&
         (r->kind == VKS_PASSCODE_KIND_STRONG || r->kind == VKS_PASSCODE_KIND_FAST) && r->salt != nullptr &&
         r->salt_length != 0;
}

uint32_t iterationsFor(uint32_t kind) {
  return kind == VKS_PASSCODE_KIND_STRONG ? 10000000u : kind == VKS_PASSCODE_KIND_FAST ? 1000u : 0u;
}

vks_passcode_s *newRecord(uint32_t kind, uint32_t iterations, const uint8_t *salt, size_t salt_len) {
  auto *r = static_cast<vks_passcode_s *>(calloc(1, sizeof(vks_passcode_s)));
  if (r == nullptr) return nullptr;
  r->salt = static_cast<uint8_t *>(malloc(salt_len));
  if (r->salt == nullptr) {
    free(r);
    return nullptr;
  }
  memcpy(r->salt, salt, salt_len);
  r->salt_length = salt_len;
  r->marker = VKS_PASSCODE_MARKER;
  r->iterations = iterations;
  r->kind = kind;
  return r;
}

}  // namespace

extern "C" {

// ---- state and key-information records ----

static_assert(sizeof(vks_state_s) == 42, "the state record is 42 bytes");
static_assert(sizeof(vks_key_info_s) == 88, "the key-information record is 88 bytes");

int vks_state_decode(const uint8_t *der, size_t len, vks_state_s *out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  if (der == nullptr) return -1;
  out->ss = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(ss)));
  out->sls = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sls)));
  out->sb = static_cast<uint64_t>(vks_der_lookup_integer(der, len, VKS_KEY(sb)));
  out->sfa = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sfa)));
  out->sgs = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sgs)));
  out->sas = static_cast<uint8_t>(vks_der_lookup_integer(der, len, VKS_KEY(sas)));
  out->sgpe = static_cast<uint8_t>(vks_der_lookup_integer(der, len, VKS_KEY(sgpe)));
  out->srcd = static_cast<uint64_t>(vks_der_lookup_integer(der, len, VKS_KEY(srcd)));
  out->sr = static_cast<uint64_t>(vks_der_lookup_integer(der, len, VKS_KEY(sr)));
  return 0;
}

int vks_state_encode(const vks_state_s *state, uint8_t **out, size_t *out_len) {
  if (state == nullptr || out == nullptr || out_len == nullptr) return -1;
  vks_state_s s;
  memcpy(&s, state, sizeof s);  // packed fields, read through an aligned copy
  Dict d;
  const struct {
    const uint8_t *key;
    int64_t value;
  } fields[] = {
      {VKS_KEY(ss), s.ss},
      {VKS_KEY(sls), s.sls},
      {VKS_KEY(sb), static_cast<int64_t>(s.sb)},
      {VKS_KEY(sfa), s.sfa},
      {VKS_KEY(sgs), s.sgs},
      {VKS_KEY(sas), s.sas},
      {VKS_KEY(sgpe), s.sgpe},
      {VKS_KEY(srcd), static_cast<int64_t>(s.srcd)},
      {VKS_KEY(sr), static_cast<int64_t>(s.sr)},
  };
  for (const auto &f : fields)
    if (vks_der_dict_add_integer(&d.d, f.key, f.value) != 0) return -1;
  return vks_der_dict_encode(d.d, out, out_len) == 0 ? 0 : -1;
}

int vks_key_info_decode(const uint8_t *der, size_t len, vks_key_info_s *out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  if (der == nullptr) return -1;
  const uint8_t *kid = nullptr, *id = nullptr, *sr = nullptr;
  size_t kid_len = 0, id_len = 0, sr_len = 0;
  if (!octets(der, len, VKS_KEY(kid), &kid, &kid_len) || kid_len > sizeof out->key_id ||
      !octets(der, len, VKS_KEY(id), &id, &id_len) || id_len > sizeof out->id ||
      !octets(der, len, VKS_KEY(sr), &sr, &sr_len) || sr_len < sizeof out->sr) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  out->key_type = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(kt)));
  memcpy(out->key_id, kid, kid_len);
  memcpy(out->id, id, id_len);
  out->flags = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(f)));
  out->key_version = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(kv)));
  out->sfa = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sfa)));
  out->sfao = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sfao)));
  out->sb = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sb)));
  out->sbo = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(sbo)));
  out->mua = static_cast<uint32_t>(vks_der_lookup_integer(der, len, VKS_KEY(mua)));
  memcpy(out->sr, sr, sizeof out->sr);
  if (out->flags & VKS_KEY_INFO_HAS_CAP)
    out->cap = static_cast<uint64_t>(vks_der_lookup_integer(der, len, VKS_KEY(cap)));
  if (out->flags & VKS_KEY_INFO_HAS_REFC)
    out->refc = static_cast<uint64_t>(vks_der_lookup_integer(der, len, VKS_KEY(refc)));
  return 0;
}

// ---- passcode-derived keys ----

vks_passcode_s *vks_passcode_create(uint32_t kind) {
  const uint32_t iterations = iterationsFor(kind);
  if (iterations == 0) return nullptr;
  uint8_t salt[VKS_PASSCODE_SALT_SIZE];
  if (RAND_bytes(salt, sizeof salt) != 1) return nullptr;
  vks_passcode_s *r = newRecord(kind, iterations, salt, sizeof salt);
  OPENSSL_cleanse(salt, sizeof salt);
  return r;
}

int vks_passcode_free(vks_passcode_s *record) {
  if (record == nullptr || record->marker != VKS_PASSCODE_MARKER) return VKS_ERR_BAD_ARGUMENT;
  if (record->salt != nullptr) vks_free_wiped(record->salt, record->salt_length);
  velmo::secureFree(record, sizeof *record);
  return 0;
}

int vks_passcode_derive(const vks_passcode_s *record, const void *passcode, size_t len,
                        uint8_t key[VKS_DERIVED_KEY_SIZE]) {
  if (!validRecord(record) || (passcode == nullptr && len != 0) || key == nullptr || record->iterations == 0 ||
      len > INT32_MAX)
    return VKS_ERR_BAD_ARGUMENT;
  static const char kEmpty[1] = {0};
  const int ok = PKCS5_PBKDF2_HMAC(passcode != nullptr ? static_cast<const char *>(passcode) : kEmpty,
                                   static_cast<int>(len), record->salt, static_cast<int>(record->salt_length),
                                   static_cast<int>(record->iterations), EVP_sha256(), VKS_DERIVED_KEY_SIZE, key);
  if (ok != 1) {
    OPENSSL_cleanse(key, VKS_DERIVED_KEY_SIZE);
    return VKS_ERR_BAD_ARGUMENT;
  }
  return 0;
}

int vks_passcode_store(int32_t keybag, const void *p, size_t p_len, const uint8_t key[VKS_DERIVED_KEY_SIZE],
                       const vks_passcode_s *record) {
  if (!validRecord(record) || key == nullptr || (p == nullptr && p_len != 0)) return VKS_ERR_BAD_ARGUMENT;
  Dict d;
  if (vks_der_dict_add_data(&d.d, VKS_KEY(pdps), record->salt, record->salt_length) != 0 ||
      vks_der_dict_add_data(&d.d, VKS_KEY(pdp), key, VKS_DERIVED_KEY_SIZE) != 0 ||
      vks_der_dict_add_integer(&d.d, VKS_KEY(pdpi), record->iterations) != 0 ||
      vks_der_dict_add_integer(&d.d, VKS_KEY(pdpt), record->kind) != 0 ||
      (p_len > 0 && vks_der_dict_add_data(&d.d, VKS_KEY(p), p, p_len) != 0))
    return VKS_ERR_BAD_ARGUMENT;
  Buffer encoded;
  if (vks_der_dict_encode(d.d, &encoded.p, &encoded.n) != 0) return VKS_ERR_BAD_ARGUMENT;
  return vks_kcall_30(keybag, encoded.p, encoded.n);
}

vks_passcode_s *vks_passcode_load(int32_t keybag) {
  Buffer reply;
  if (vks_kcall_31(keybag, &reply.p, &reply.n) != 0) return nullptr;
  const uint8_t *salt = nullptr;
  size_t salt_len = 0;
  if (!octets(reply.p, reply.n, VKS_KEY(pdps), &salt, &salt_len) || salt_len == 0) return nullptr;
  const int64_t iterations = vks_der_lookup_integer(reply.p, reply.n, VKS_KEY(pdpi));
  const int64_t kind = vks_der_lookup_integer(reply.p, reply.n, VKS_KEY(pdpt));
  if (iterations <= 0 || iterations > UINT32_MAX || iterationsFor(static_cast<uint32_t>(kind)) == 0) return nullptr;
  return newRecord(static_cast<uint32_t>(kind), static_cast<uint32_t>(iterations), salt, salt_len);
}

int vks_passcode_unlock(int32_t keybag, const void *passcode, size_t len, const vks_passcode_s *record) {
  DerivedKey key;
  if (int rc = vks_passcode_derive(record, passcode, len, key.bytes); rc != 0) return rc;
  return vks_keybag_unlock(keybag, key.bytes, sizeof key.bytes);
}

int vks_passcode_setup(int32_t keybag, const void *passcode, size_t len, uint32_t kind, vks_passcode_s **record_out) {
  if (record_out == nullptr || (passcode == nullptr && len != 0)) return VKS_ERR_BAD_ARGUMENT;
  vks_passcode_s *record = vks_passcode_create(kind);
  if (record == nullptr) return VKS_ERR_BAD_ARGUMENT;
  DerivedKey key;
  int rc = vks_passcode_derive(record, passcode, len, key.bytes);
  if (rc == 0) rc = vks_passcode_store(keybag, passcode, len, key.bytes, record);
  if (rc != 0) {
    vks_passcode_free(record);
    return rc;
  }
  *record_out = record;
  return 0;
}

int vks_passcode_change(int32_t keybag, const void *old_passcode, size_t old_len, const void *new_passcode,
                        size_t new_len, const vks_passcode_s *record, vks_passcode_s **record_out) {
  if (!validRecord(record) || record_out == nullptr || (old_passcode == nullptr && old_len != 0) ||
      (new_passcode == nullptr && new_len != 0))
    return VKS_ERR_BAD_ARGUMENT;
  DerivedKey oldKey, newKey;
  int rc = vks_passcode_derive(record, old_passcode, old_len, oldKey.bytes);
  if (rc != 0) return rc;
  vks_passcode_s *fresh = vks_passcode_create(record->kind);
  if (fresh == nullptr) return VKS_ERR_BAD_ARGUMENT;
  rc = vks_passcode_derive(fresh, new_passcode, new_len, newKey.bytes);
  if (rc == 0) rc = vks_passcode_store(keybag, oldKey.bytes, sizeof oldKey.bytes, newKey.bytes, fresh);
  if (rc != 0) {
    vks_passcode_free(fresh);
    return rc;
  }
  *record_out = fresh;
  return 0;
}

// ---- persona and options ----

int vks_persona_encode(const vks_persona_s *persona, uint8_t **out, size_t *out_len) {
  if (persona == nullptr || out == nullptr || out_len == nullptr) return VKS_ERR_ENCODING;
  *out = nullptr;
  *out_len = 0;
  if (persona->flags == 0) return 0;
  Dict d;
  if ((persona->flags & VKS_PERSONA_HAS_UUID) &&
      vks_der_dict_add_data_by_name(&d.d, "persona_uuid", persona->uuid, sizeof persona->uuid) != 0)
    return VKS_ERR_ENCODING;
  if (vks_der_dict_is_empty(d.d)) return 0;
  return vks_der_dict_encode(d.d, out, out_len) == 0 ? 0 : VKS_ERR_ENCODING;
}

int vks_persona_decode(const uint8_t *der, size_t len, vks_persona_s *out) {
  if (out == nullptr) return -1;
  memset(out, 0, sizeof *out);
  if (der == nullptr) return -1;
  Dict d;
  vks_der_dict_load(&d.d, der, len);
  if (vks_der_dict_get_by_name(d.d, "persona_uuid", out->uuid, sizeof out->uuid) == 0)
    out->flags |= VKS_PERSONA_HAS_UUID;
  return 0;
}

int vks_options_encode(uint64_t options, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_ENCODING;
  uint8_t bytes[8];
  velmo::storeLittleEndian<uint64_t>(bytes, options);
  Dict d;
  if (vks_der_dict_add_data_by_name(&d.d, "options", bytes, sizeof bytes) != 0) return VKS_ERR_ENCODING;
  return vks_der_dict_encode(d.d, out, out_len) == 0 ? 0 : VKS_ERR_ENCODING;
}

int vks_options_decode(const uint8_t *der, size_t len, uint64_t *out) {
  if (out == nullptr) return -1;
  *out = 0;
  if (der == nullptr) return -1;
  Dict d;
  vks_der_dict_load(&d.d, der, len);
  uint8_t bytes[8];
  if (vks_der_dict_get_by_name(d.d, "options", bytes, sizeof bytes) != 0) return -1;
  *out = velmo::loadLittleEndian<uint64_t>(bytes);
  return 0;
}

bool vks_uuid_is_set(const uint8_t uuid[16]) {
  if (uuid == nullptr) return false;
  uint8_t any = 0;
  for (int i = 0; i < 16; ++i) any |= uuid[i];
  return any != 0;
}

}  // extern "C"

// ---- configuration ----

namespace {

enum class Kind { Number, Data };

struct ConfigKey {
  const char *name;
  const uint8_t *key;
  Kind kind;
  bool settable;
  bool gettable;
};

const ConfigKey *configKeys(size_t &count) {
  static const ConfigKey keys[] = {
      {"GracePeriod", VKS_KEY(gp), Kind::Number, true, true},
      {"BackOffDelay", VKS_KEY(bd), Kind::Number, true, true},
      {"MaxUnlockAttempts", VKS_KEY(mua), Kind::Number, true, true},
      {"EscrowPasscodePeriod", VKS_KEY(epp), Kind::Number, true, true},
      {"EscrowTokenPeriod", VKS_KEY(etp), Kind::Number, true, true},
      {"ConfigFlags", VKS_KEY(cf), Kind::Number, false, true},
      {"UserUUID", VKS_KEY(uuuid), Kind::Data, true, true},
      {"GroupUUID", VKS_KEY(guuid), Kind::Data, false, true},
      {"BindKEKToKB", VKS_KEY(bk), Kind::Data, true, false},
      {"RecoveryIterations", VKS_KEY(ri), Kind::Number, false, true},
      {"RecoveryFlags", VKS_KEY(rf), Kind::Number, false, true},
      {"RecoveryTargetIterations", VKS_KEY(rti), Kind::Number, false, true},
  };
  count = sizeof keys / sizeof keys[0];
  return keys;
}

// Same text as a ready-encoded key.
bool sameKey(const uint8_t *a, const uint8_t *b) { return a[1] == b[1] && memcmp(a, b, 2u + a[1]) == 0; }

}  // namespace

int vks_set_configuration(int32_t keybag, const void *secret, size_t secret_len, const velmo::Value &configuration) {
  if ((secret == nullptr && secret_len != 0) || !configuration.isDictionary()) return VKS_ERR_BAD_ARGUMENT;
  size_t count = 0;
  const ConfigKey *keys = configKeys(count);
  Dict d;
  for (size_t i = 0; i < count; ++i) {
    if (!keys[i].settable) continue;
    const velmo::Value &v = configuration[keys[i].name];
    if (v.isNull()) continue;
    int rc = 0;
    if (keys[i].kind == Kind::Number) {
      if (v.isBool()) {
        rc = vks_der_dict_add_bool(&d.d, keys[i].key, *v.boolValue() ? 1 : 0);
      } else if (v.isInteger()) {
        rc = vks_der_dict_add_integer(&d.d, keys[i].key, *v.integerValue());
      } else if (v.isDouble()) {
        const double x = *v.doubleValue();
        // A number is taken as a signed 64-bit integer; one out of range is no number of ours.
        if (!(x >= -9.2233720368547758e18 && x < 9.2233720368547758e18)) return VKS_ERR_BAD_ARGUMENT;
        rc = vks_der_dict_add_integer(&d.d, keys[i].key, static_cast<int64_t>(x));
      } else {
        return VKS_ERR_BAD_ARGUMENT;
      }
    } else {
      if (!v.isData()) return VKS_ERR_BAD_ARGUMENT;
      const auto &bytes = *v.data();
      rc = vks_der_dict_add_data(&d.d, keys[i].key, bytes.data(), bytes.size());
    }
    if (rc != 0) return VKS_ERR_BAD_ARGUMENT;
  }
  if (vks_der_dict_is_empty(d.d)) return VKS_ERR_BAD_ARGUMENT;
  if (secret != nullptr && vks_der_dict_add_data(&d.d, VKS_KEY(p), secret, secret_len) != 0)
    return VKS_ERR_BAD_ARGUMENT;
  Buffer encoded;
  if (vks_der_dict_encode(d.d, &encoded.p, &encoded.n) != 0) return VKS_ERR_BAD_ARGUMENT;
  return vks_kcall_30(keybag, encoded.p, encoded.n);
}

int vks_get_configuration(int32_t keybag, velmo::Value *configuration) {
  if (configuration == nullptr) {
    return vks_connection() == 0 ? VKS_ERR_NO_CONNECTION : VKS_ERR_BAD_ARGUMENT;
  }
  Buffer reply;
  if (int rc = vks_kcall_31(keybag, &reply.p, &reply.n); rc != 0) return rc;
  size_t count = 0;
  const ConfigKey *keys = configKeys(count);
  velmo::Value::Dictionary result;
  // One walk over the reply's entries.
  vks_der_item_s set;
  if (vks_der_item_parse(reply.p, reply.p + reply.n, &set) && set.tag == VKS_DER_TAG_SET) {
    const uint8_t *p = set.content, *end = set.content + set.content_length;
    while (p < end) {
      vks_der_item_s entry, key, value;
      if (!vks_der_item_parse(p, end, &entry) || entry.tag != VKS_DER_TAG_SEQUENCE) break;
      p += entry.item_length;
      const uint8_t *eend = entry.content + entry.content_length;
      if (!vks_der_item_parse(entry.content, eend, &key) || key.tag != VKS_DER_TAG_UTF8_STRING ||
          key.item_length - key.content_length != 2 || !vks_der_item_parse(key.item + key.item_length, eend, &value))
        continue;
      for (size_t i = 0; i < count; ++i) {
        if (!keys[i].gettable || !sameKey(key.item, keys[i].key)) continue;
        if (keys[i].kind == Kind::Number) {
          int64_t n = 0;
          if (value.tag == VKS_DER_TAG_INTEGER && value.content_length >= 1 && value.content_length <= 8) {
            n = static_cast<int8_t>(value.content[0]);
            for (size_t j = 1; j < value.content_length; ++j)
              n = static_cast<int64_t>(static_cast<uint64_t>(n) << 8 | value.content[j]);
          }
          result[keys[i].name] = velmo::Value(n);
        } else if (value.tag == VKS_DER_TAG_OCTET_STRING) {
          result[keys[i].name] = velmo::Value::data(value.content, value.content_length);
        }
      }
    }
  }
  *configuration = velmo::Value(std::move(result));
  return 0;
}
