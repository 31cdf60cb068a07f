// Reference keys and the key-store operations on them.
#include "vkslib/vks_refkey.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "foundation/SecureBytes.h"

namespace {

// A request or result dictionary under construction; always wiped.
struct Dict {
  vks_der_dict_t d = nullptr;
  ~Dict() { vks_der_dict_free(&d); }
};

// A buffer handed out by the codec or the call; wiped and freed unless released.
struct Buffer {
  uint8_t *p = nullptr;
  size_t n = 0;
  ~Buffer() { reset(); }
  void reset() {
    if (p != nullptr) vks_free_wiped(p, n);
    p = nullptr;
    n = 0;
  }
  uint8_t *release() {
    uint8_t *r = p;
    p = nullptr;
    n = 0;
    return r;
  }
};

size_t itemLength(const uint8_t *item, const uint8_t *end) {
  vks_der_item_s parsed;
  if (item == nullptr || !vks_der_item_parse(item, end, &parsed)) return 0;
  return parsed.item_length;
}

size_t keyTextLength(const uint8_t *key) { return 2u + key[1]; }

bool hasParams(const uint8_t *params, size_t len) { return params != nullptr && len != 0; }

// Locates "rk" (required) and "ed", else "ad", in the record's blob.
int locate(vks_ref_key_t key) {
  const uint8_t *value = nullptr;
  size_t len = 0;
  key->metadata = nullptr;
  key->external_data = nullptr;
  if (!vks_der_lookup(key->blob, key->blob_length, VKS_KEY(rk), &value, &len)) return VKS_ERR_NO_METADATA;
  key->metadata = value;
  if (vks_der_lookup(key->blob, key->blob_length, VKS_KEY(ed), &value, &len) ||
      vks_der_lookup(key->blob, key->blob_length, VKS_KEY(ad), &value, &len))
    key->external_data = value;
  return 0;
}

void dropPublicKey(vks_ref_key_t key) {
  if (key->public_key != nullptr) vks_free_wiped(key->public_key, key->public_key_length);
  key->public_key = nullptr;
  key->public_key_length = 0;
}

// Takes ownership of blob (allocated with malloc) as the record's blob.
void adoptBlob(vks_ref_key_t key, uint8_t *blob, size_t len) {
  if (key->blob != nullptr) vks_free_wiped(key->blob, key->blob_length);
  key->blob = blob;
  key->blob_length = len;
  key->blob_end = blob + len;
  dropPublicKey(key);
}

uint8_t *copyOf(const uint8_t *bytes, size_t len) {
  auto *copy = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
  if (copy != nullptr && len != 0) memcpy(copy, bytes, len);
  return copy;
}

int64_t metadataInteger(vks_ref_key_t key, const uint8_t *name) {
  if (key == nullptr || key->metadata == nullptr) return 0;
  size_t len = itemLength(key->metadata, key->blob_end);
  return len == 0 ? 0 : vks_der_lookup_integer(key->metadata, len, name);
}

// ---- requests ----

enum class Ed { Drop, Keep };

// "o", the merged parameters and "rk" (when key is given).
int beginRequest(Dict &req, const uint8_t *op, vks_ref_key_t key, const uint8_t *params, size_t params_len, Ed ed) {
  if (key != nullptr && key->params != nullptr && vks_der_dict_load(&req.d, key->params, key->params_length) != 0)
    return VKS_ERR_NO_METADATA;
  if (hasParams(params, params_len) && vks_der_dict_load(&req.d, params, params_len) != 0) return VKS_ERR_NO_METADATA;
  if (ed == Ed::Drop) vks_der_dict_remove(&req.d, VKS_KEY(ed));
  // The operation name goes in after the merge, so parameters cannot replace it.
  vks_der_dict_remove(&req.d, VKS_KEY(o));
  if (vks_der_dict_add_raw(&req.d, VKS_KEY(o), op, keyTextLength(op)) != 0) return VKS_ERR_BAD_ARGUMENT;
  if (key != nullptr) {
    vks_der_dict_remove(&req.d, VKS_KEY(rk));
    if (vks_der_dict_add_raw(&req.d, VKS_KEY(rk), key->blob, key->blob_length) != 0) return VKS_ERR_BAD_ARGUMENT;
  }
  return 0;
}

int setData(Dict &req, const uint8_t *name, const uint8_t *bytes, size_t len) {
  if (bytes == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_der_dict_remove(&req.d, name);
  return vks_der_dict_add_data(&req.d, name, bytes, len) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

int setRaw(Dict &req, const uint8_t *name, const uint8_t *bytes, size_t len) {
  if (bytes == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_der_dict_remove(&req.d, name);
  return vks_der_dict_add_raw(&req.d, name, bytes, len) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

int setInteger(Dict &req, const uint8_t *name, int64_t value) {
  vks_der_dict_remove(&req.d, name);
  return vks_der_dict_add_integer(&req.d, name, value) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

// Encodes and sends; the reply goes to out/out_len when both are given.
int send(Dict &req, int32_t keybag, uint8_t **out, size_t *out_len) {
  Buffer encoded;
  if (vks_der_dict_encode(req.d, &encoded.p, &encoded.n) != 0) return VKS_ERR_BAD_ARGUMENT;
  return vks_der_call(keybag, encoded.p, encoded.n, out, out_len);
}

// The common shape: a key, the merged parameters, optional fields, one call.
struct Field {
  const uint8_t *name;
  const uint8_t *bytes;
  size_t len;
  bool raw;
};

int keyCall(const uint8_t *op, vks_ref_key_t key, const uint8_t *params, size_t params_len,
            std::initializer_list<Field> fields, uint8_t **out, size_t *out_len, bool wantReply) {
  if (key == nullptr || (wantReply && (out == nullptr || out_len == nullptr))) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, op, key, params, params_len, Ed::Drop);
  for (const Field &f : fields) {
    if (rc != 0) break;
    rc = f.raw ? setRaw(req, f.name, f.bytes, f.len) : setData(req, f.name, f.bytes, f.len);
  }
  if (rc != 0) return rc;
  return send(req, key->keybag, wantReply ? out : nullptr, wantReply ? out_len : nullptr);
}

// Replaces the record's blob with a reply that must hold "rk".
int replaceBlob(vks_ref_key_t key, uint8_t *reply, size_t reply_len) {
  const uint8_t *value = nullptr;
  size_t len = 0;
  if (reply == nullptr || !vks_der_is_single_item(reply, reply_len) ||
      !vks_der_lookup(reply, reply_len, VKS_KEY(rk), &value, &len)) {
    if (reply != nullptr) vks_free_wiped(reply, reply_len);
    return VKS_ERR_BAD_ARGUMENT;
  }
  adoptBlob(key, reply, reply_len);
  return locate(key);
}

int newRecord(int32_t keybag, uint8_t *blob, size_t len, vks_ref_key_t *out) {
  auto *key = static_cast<vks_ref_key_t>(calloc(1, sizeof(vks_ref_key_s)));
  if (key == nullptr) {
    vks_free_wiped(blob, len);
    return VKS_ERR_NO_METADATA;
  }
  key->keybag = keybag;
  adoptBlob(key, blob, len);
  int rc = locate(key);
  if (rc != 0) {
    vks_refkey_release(&key);
    return rc;
  }
  *out = key;
  return 0;
}

int remapBlobResult(int rc) {
  switch (static_cast<uint32_t>(rc)) {
    case 0xE00002BCu:
    case 0xE007C009u: return VKS_ERR_NO_CONNECTION;
    case 0xE00002CEu:
    case 0xE00002E2u:
    case 0xE007C008u: return VKS_ERR_NOT_PERMITTED;
    default: return rc;
  }
}

int generate(const uint8_t *op, int32_t keybag, uint32_t key_class, uint32_t key_type, const uint8_t *data,
             size_t data_len, bool withData, const uint8_t *params, size_t params_len, vks_ref_key_t *out,
             uint8_t **reply_out, size_t *reply_out_len) {
  if (out == nullptr) return VKS_ERR_BAD_ARGUMENT;
  *out = nullptr;
  Dict req;
  // A new key keeps the caller's external data: it carries the key's access control.
  int rc = beginRequest(req, op, nullptr, params, params_len, Ed::Keep);
  if (rc == 0) rc = setInteger(req, VKS_KEY(bc), key_class);
  if (rc == 0) rc = setInteger(req, VKS_KEY(kt), key_type);
  if (rc == 0 && withData) rc = setData(req, VKS_KEY(d), data, data_len);
  if (rc != 0) return rc;
  uint8_t *reply = nullptr;
  size_t reply_len = 0;
  rc = send(req, keybag, &reply, &reply_len);
  if (rc != 0) return rc;
  if (reply_out != nullptr && reply_out_len != nullptr) {
    uint8_t *copy = copyOf(reply, reply_len);
    if (copy == nullptr) {
      vks_free_wiped(reply, reply_len);
      return VKS_ERR_NO_METADATA;
    }
    *reply_out = copy;
    *reply_out_len = reply_len;
  }
  rc = newRecord(keybag, reply, reply_len, out);
  if (rc != 0 && reply_out != nullptr && reply_out_len != nullptr) {
    vks_free_wiped(*reply_out, *reply_out_len);
    *reply_out = nullptr;
    *reply_out_len = 0;
  }
  return rc;
}

EVP_PKEY *p256Public(const uint8_t *point, size_t len) {
  uint8_t copy[65];
  if (len > sizeof copy) return nullptr;
  memcpy(copy, point, len);
  char group[] = "prime256v1";
  OSSL_PARAM p[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy, len),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, p) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// 04 || x || y of the point with this x and an even y; false when x is not on the curve.
bool expandCompact(const uint8_t *x, uint8_t out[65]) {
  uint8_t compressed[33];
  compressed[0] = 0x02;
  memcpy(compressed + 1, x, 32);
  EVP_PKEY *key = p256Public(compressed, sizeof compressed);
  if (key == nullptr) return false;
  bool ok = true;
  out[0] = 0x04;
  const char *names[2] = {OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y};
  for (int i = 0; i < 2 && ok; ++i) {
    BIGNUM *bn = nullptr;
    ok = EVP_PKEY_get_bn_param(key, names[i], &bn) == 1 && BN_bn2binpad(bn, out + 1 + 32 * i, 32) == 32;
    BN_clear_free(bn);
  }
  EVP_PKEY_free(key);  // the scratch key
  OPENSSL_cleanse(compressed, sizeof compressed);
  return ok;
}

}  // namespace

extern "C" {

// ---- records ----

int vks_refkey_from_blob(int32_t keybag, const uint8_t *blob, size_t len, vks_ref_key_t *out) {
  if (out == nullptr || blob == nullptr || !vks_der_is_single_item(blob, len)) return VKS_ERR_BAD_ARGUMENT;
  uint8_t *copy = copyOf(blob, len);
  if (copy == nullptr) return VKS_ERR_NO_METADATA;
  return newRecord(keybag, copy, len, out);
}

int vks_refkey_release(vks_ref_key_t *key) {
  if (key == nullptr || *key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_ref_key_t k = *key;
  *key = nullptr;
  if (k->blob != nullptr) vks_free_wiped(k->blob, k->blob_length);
  if (k->params != nullptr) vks_free_wiped(k->params, k->params_length);
  dropPublicKey(k);
  velmo::secureFree(k, sizeof *k);
  return 0;
}

const uint8_t *vks_refkey_blob(vks_ref_key_t key, size_t *len) {
  if (key == nullptr) return nullptr;
  if (len != nullptr) *len = key->blob_length;
  return key->blob;
}

const uint8_t *vks_refkey_external_data(vks_ref_key_t key, size_t *len) {
  if (key == nullptr || key->external_data == nullptr) return nullptr;
  if (len != nullptr) *len = itemLength(key->external_data, key->blob_end);
  return key->external_data;
}

int64_t vks_refkey_type(vks_ref_key_t key) { return metadataInteger(key, VKS_KEY(kt)); }
uint32_t vks_refkey_key_class(vks_ref_key_t key) {
  return static_cast<uint32_t>(metadataInteger(key, VKS_KEY(bc)) & 0x1F);
}
int64_t vks_refkey_class_bits(vks_ref_key_t key) { return metadataInteger(key, VKS_KEY(bc)); }
int64_t vks_refkey_version(vks_ref_key_t key) { return metadataInteger(key, VKS_KEY(kv)); }

const uint8_t *vks_refkey_public_bytes(vks_ref_key_t key, size_t *len) {
  if (key == nullptr || key->metadata == nullptr) return nullptr;
  if (key->public_key != nullptr) {
    if (len != nullptr) *len = key->public_key_length;
    return key->public_key;
  }
  const size_t meta_len = itemLength(key->metadata, key->blob_end);
  vks_der_item_s item;
  const uint8_t *value = nullptr;
  size_t value_len = 0;
  if (meta_len == 0 || !vks_der_lookup(key->metadata, meta_len, VKS_KEY(pub), &value, &value_len) ||
      !vks_der_item_parse(value, value + value_len, &item) || item.tag != VKS_DER_TAG_OCTET_STRING)
    return nullptr;
  if (vks_refkey_type(key) == VKS_KEY_TYPE_P256 && item.content_length == 32) {
    auto *point = static_cast<uint8_t *>(malloc(65));
    if (point == nullptr) return nullptr;
    if (!expandCompact(item.content, point)) {
      vks_free_wiped(point, 65);
      return nullptr;
    }
    key->public_key = point;
    key->public_key_length = 65;
    if (len != nullptr) *len = 65;
    return point;
  }
  if (len != nullptr) *len = item.content_length;
  return item.content;
}

int vks_refkey_set_params(vks_ref_key_t key, const uint8_t *params, size_t len) {
  if (key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  if (params != nullptr && !vks_der_is_single_item(params, len)) return VKS_ERR_BAD_ARGUMENT;
  uint8_t *copy = params != nullptr ? copyOf(params, len) : nullptr;
  if (params != nullptr && copy == nullptr) return VKS_ERR_NO_METADATA;
  if (key->params != nullptr) vks_free_wiped(key->params, key->params_length);
  key->params = copy;
  key->params_length = copy != nullptr ? len : 0;
  return 0;
}

int vks_refkey_verify(vks_ref_key_t key, const uint8_t *digest, size_t digest_len, const uint8_t *sig, size_t sig_len) {
  vks_der_item_s item;
  if (key == nullptr || digest == nullptr || sig == nullptr || !vks_der_is_single_item(sig, sig_len) ||
      !vks_der_item_parse(sig, sig + sig_len, &item) || item.tag != VKS_DER_TAG_OCTET_STRING)
    return VKS_ERR_BAD_ARGUMENT;
  size_t pub_len = 0;
  const uint8_t *pub = vks_refkey_public_bytes(key, &pub_len);
  if (pub == nullptr) return VKS_ERR_BAD_ARGUMENT;
  const int64_t type = vks_refkey_type(key);
  int ok = -1;
  if (type == VKS_KEY_TYPE_ED25519) {
    if (pub_len != 32 || item.content_length != 64) return VKS_ERR_BAD_ARGUMENT;
    EVP_PKEY *pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (pk == nullptr || md == nullptr) {
      EVP_PKEY_free(pk);
      EVP_MD_CTX_free(md);
      return VKS_ERR_BAD_ARGUMENT;
    }
    if (EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1)
      ok = EVP_DigestVerify(md, item.content, item.content_length, digest, digest_len);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pk);
  } else if (type == VKS_KEY_TYPE_P256 || type == VKS_KEY_TYPE_P256_PKA) {
    EVP_PKEY *pk = p256Public(pub, pub_len);
    if (pk == nullptr) return VKS_ERR_BAD_ARGUMENT;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr);
    if (ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1)
      ok = EVP_PKEY_verify(ctx, item.content, item.content_length, digest, digest_len);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
  } else {
    return VKS_ERR_BAD_ARGUMENT;
  }
  return ok == 1 ? 0 : VKS_ERR_INVALID_SIGNATURE;
}

// ---- operations ----

int vks_refkey_generate(int32_t keybag, uint32_t key_class, uint32_t key_type, const uint8_t *params, size_t params_len,
                        vks_ref_key_t *out) {
  return generate(VKS_KEY(oc), keybag, key_class, key_type, nullptr, 0, false, params, params_len, out, nullptr,
                  nullptr);
}

int vks_refkey_generate_with_data(int32_t keybag, uint32_t key_class, uint32_t key_type, const uint8_t *data,
                                  size_t data_len, const uint8_t *params, size_t params_len, vks_ref_key_t *out,
                                  uint8_t **reply, size_t *reply_len) {
  return generate(VKS_KEY(ocwe), keybag, key_class, key_type, data, data_len, true, params, params_len, out, reply,
                  reply_len);
}

int vks_refkey_erase(vks_ref_key_t key, const uint8_t *params, size_t params_len) {
  return keyCall(VKS_KEY(odel), key, params, params_len, {}, nullptr, nullptr, false);
}

int vks_refkey_sign_digest(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *digest,
                           size_t digest_len, uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(osgn), key, params, params_len, {{VKS_KEY(d), digest, digest_len, false}}, out, out_len, true);
}

int vks_refkey_ecdh(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *pub, size_t pub_len,
                    uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(ock), key, params, params_len, {{VKS_KEY(pub), pub, pub_len, false}}, out, out_len, true);
}

int vks_refkey_recrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *cert,
                       size_t cert_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(oect), key, params, params_len,
                 {{VKS_KEY(pub), cert, cert_len, false}, {VKS_KEY(d), data, data_len, false}}, out, out_len, true);
}

int vks_refkey_attest_with(vks_ref_key_t attesting, const uint8_t *params, size_t params_len, vks_ref_key_t attested,
                           uint8_t **out, size_t *out_len) {
  if (attesting == nullptr || attested == nullptr || out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  // "d" carries the attested key: its stored parameters (without "ed") and its blob.
  Dict inner;
  if (attested->params != nullptr && vks_der_dict_load(&inner.d, attested->params, attested->params_length) != 0)
    return VKS_ERR_NO_METADATA;
  vks_der_dict_remove(&inner.d, VKS_KEY(ed));
  if (setRaw(inner, VKS_KEY(rk), attested->blob, attested->blob_length) != 0) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(oa), attesting, params, params_len, Ed::Drop);
  if (rc != 0) return rc;
  vks_der_dict_remove(&req.d, VKS_KEY(d));
  if (vks_der_dict_add_dict(&req.d, VKS_KEY(d), inner.d) != 0) return VKS_ERR_BAD_ARGUMENT;
  return send(req, attesting->keybag, out, out_len);
}

int vks_refkey_attest_by_sik(vks_ref_key_t attested, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len) {
  return keyCall(VKS_KEY(osa), attested, params, params_len, {}, out, out_len, true);
}

int vks_refkey_attest_by_gid(vks_ref_key_t attested, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len) {
  return keyCall(VKS_KEY(oga), attested, params, params_len, {}, out, out_len, true);
}

int vks_refkey_encrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                       size_t data_len, uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(oe), key, params, params_len, {{VKS_KEY(d), data, data_len, false}}, out, out_len, true);
}

int vks_refkey_decrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                       size_t data_len, uint8_t **out, size_t *out_len) {
  if (key == nullptr || data == nullptr || !vks_der_is_single_item(data, data_len)) return VKS_ERR_BAD_ARGUMENT;
  if (vks_refkey_version(key) != 0)
    return keyCall(VKS_KEY(od), key, params, params_len, {{VKS_KEY(d), data, data_len, true}}, out, out_len, true);
  // Version 0 keys take {"d": payload, "tag": tag} built from the input's "pd" and "tag".
  const uint8_t *pd = nullptr, *tag = nullptr;
  size_t pd_len = 0, tag_len = 0;
  if (!vks_der_lookup(data, data_len, VKS_KEY(pd), &pd, &pd_len) ||
      !vks_der_lookup(data, data_len, VKS_KEY(tag), &tag, &tag_len))
    return VKS_ERR_BAD_ARGUMENT;
  Dict legacy;
  if (setRaw(legacy, VKS_KEY(d), pd, pd_len) != 0 || setRaw(legacy, VKS_KEY(tag), tag, tag_len) != 0)
    return VKS_ERR_BAD_ARGUMENT;
  Buffer encoded;
  if (vks_der_dict_encode(legacy.d, &encoded.p, &encoded.n) != 0) return VKS_ERR_BAD_ARGUMENT;
  return keyCall(VKS_KEY(od), key, params, params_len, {{VKS_KEY(d), encoded.p, encoded.n, true}}, out, out_len, true);
}

int vks_refkey_change_class(vks_ref_key_t key, uint32_t key_class, const uint8_t *params, size_t params_len) {
  if (key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(oskc), key, params, params_len, Ed::Drop);
  if (rc == 0) rc = setInteger(req, VKS_KEY(bc), key_class);
  if (rc != 0) return rc;
  uint8_t *reply = nullptr;
  size_t reply_len = 0;
  rc = send(req, key->keybag, &reply, &reply_len);
  return rc != 0 ? rc : replaceBlob(key, reply, reply_len);
}

int vks_refkey_wrap(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data, size_t data_len,
                    uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(ow), key, params, params_len, {{VKS_KEY(d), data, data_len, false}}, out, out_len, true);
}

int vks_refkey_unwrap(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data, size_t data_len,
                      uint8_t **out, size_t *out_len) {
  if (data == nullptr || !vks_der_is_single_item(data, data_len)) return VKS_ERR_BAD_ARGUMENT;
  return keyCall(VKS_KEY(ouw), key, params, params_len, {{VKS_KEY(d), data, data_len, true}}, out, out_len, true);
}

int vks_refkey_rewrap(vks_ref_key_t key, int64_t dbh, const uint8_t *params, size_t params_len) {
  if (key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(orwk), key, params, params_len, Ed::Drop);
  if (rc == 0) rc = setInteger(req, VKS_KEY(dbh), dbh);
  if (rc != 0) return rc;
  uint8_t *reply = nullptr;
  size_t reply_len = 0;
  rc = send(req, key->keybag, &reply, &reply_len);
  return rc != 0 ? rc : replaceBlob(key, reply, reply_len);
}

int vks_refkey_ecies_encrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *pub,
                             size_t pub_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len) {
  return keyCall(VKS_KEY(oece), key, params, params_len,
                 {{VKS_KEY(pub), pub, pub_len, false}, {VKS_KEY(d), data, data_len, false}}, out, out_len, true);
}

int vks_refkey_ecies_decrypt(vks_ref_key_t key, const uint8_t *params, size_t params_len, const uint8_t *data,
                             size_t data_len, uint8_t **out, size_t *out_len) {
  if (data == nullptr) return keyCall(VKS_KEY(oecd), key, params, params_len, {}, out, out_len, true);
  return keyCall(VKS_KEY(oecd), key, params, params_len, {{VKS_KEY(d), data, data_len, false}}, out, out_len, true);
}

int vks_refkey_verify_key(vks_ref_key_t key, const uint8_t *params, size_t params_len) {
  return keyCall(VKS_KEY(ovk), key, params, params_len, {}, nullptr, nullptr, false);
}

// ---- system keys ----

int vks_syskey_attest_syskey(int64_t skt, int64_t skg, const uint8_t *params, size_t params_len, uint8_t **out,
                             size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(oskc2), nullptr, params, params_len, Ed::Keep);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skt), skt);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skg), skg);
  return rc != 0 ? rc : send(req, VKS_KEYBAG_SYSTEM, out, out_len);
}

int vks_syskey_attest_refkey(int64_t skt, int64_t skg, vks_ref_key_t attested, const uint8_t *params, size_t params_len,
                             uint8_t **out, size_t *out_len) {
  if (attested == nullptr || out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(oska), attested, params, params_len, Ed::Drop);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skt), skt);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skg), skg);
  return rc != 0 ? rc : send(req, attested->keybag, out, out_len);
}

int vks_syskey_lifetime(int64_t skt, int64_t sko, const uint8_t *params, size_t params_len) {
  Dict req;
  int rc = beginRequest(req, VKS_KEY(osko), nullptr, params, params_len, Ed::Keep);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skt), skt);
  if (rc == 0) rc = setInteger(req, VKS_KEY(sko), sko);
  return rc != 0 ? rc : send(req, VKS_KEYBAG_SYSTEM, nullptr, nullptr);
}

int vks_syskey_public_bytes(int64_t skt, int64_t skg, const uint8_t *params, size_t params_len, uint8_t **out,
                            size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(oskgp), nullptr, params, params_len, Ed::Keep);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skt), skt);
  if (rc == 0) rc = setInteger(req, VKS_KEY(skg), skg);
  return rc != 0 ? rc : send(req, VKS_KEYBAG_SYSTEM, out, out_len);
}

// ---- requests without a key ----

int vks_etk(int32_t keybag, const uint8_t *p, size_t p_len) {
  if (p == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(etk), nullptr, nullptr, 0, Ed::Keep);
  if (rc == 0) rc = setData(req, VKS_KEY(p), p, p_len);
  return rc != 0 ? rc : send(req, keybag, nullptr, nullptr);
}

int vks_osc(const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(osc), nullptr, params, params_len, Ed::Keep);
  return rc != 0 ? rc : send(req, VKS_KEYBAG_SYSTEM, out, out_len);
}

int vks_ogss(const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  Dict req;
  int rc = beginRequest(req, VKS_KEY(ogss), nullptr, params, params_len, Ed::Keep);
  return rc != 0 ? rc : send(req, VKS_KEYBAG_SYSTEM, out, out_len);
}

// ---- blob entry points ----

int vks_refkey_decrypt_blob(int32_t keybag, const uint8_t *blob, size_t blob_len, const uint8_t *params,
                            size_t params_len, const uint8_t *data, size_t data_len, uint8_t **out, size_t *out_len) {
  vks_ref_key_t key = nullptr;
  int rc = vks_refkey_from_blob(keybag, blob, blob_len, &key);
  if (rc == 0) rc = vks_refkey_decrypt(key, params, params_len, data, data_len, out, out_len);
  if (key != nullptr) vks_refkey_release(&key);
  return remapBlobResult(rc);
}

int vks_refkey_erase_blob(int32_t keybag, const uint8_t *blob, size_t blob_len, const uint8_t *params,
                          size_t params_len) {
  vks_ref_key_t key = nullptr;
  int rc = vks_refkey_from_blob(keybag, blob, blob_len, &key);
  if (rc == 0) rc = vks_refkey_erase(key, params, params_len);
  if (key != nullptr) vks_refkey_release(&key);
  return remapBlobResult(rc);
}

int vks_create_and_encrypt(int32_t keybag, uint32_t key_class, const uint8_t *data, size_t data_len,
                           const uint8_t *params, size_t params_len, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return VKS_ERR_BAD_ARGUMENT;
  // Parameters whose access control does not mention "oe" get "oe" = true added.
  Buffer rebuilt;
  const uint8_t *ed = nullptr, *acl = nullptr;
  size_t ed_len = 0, acl_len = 0;
  if (hasParams(params, params_len) && vks_der_lookup(params, params_len, VKS_KEY(ed), &ed, &ed_len) &&
      vks_der_lookup(ed, ed_len, VKS_KEY(acl), &acl, &acl_len)) {
    const uint8_t *oe = nullptr;
    size_t oe_len = 0;
    if (!vks_der_lookup(acl, acl_len, VKS_KEY(oe), &oe, &oe_len)) {
      Dict aclDict, edDict, paramsDict;
      int rc = vks_der_dict_load(&aclDict.d, acl, acl_len);
      if (rc == 0) rc = vks_der_dict_add_bool(&aclDict.d, VKS_KEY(oe), 1);
      if (rc == 0) rc = vks_der_dict_load(&edDict.d, ed, ed_len);
      if (rc == 0) rc = vks_der_dict_remove(&edDict.d, VKS_KEY(acl));
      if (rc == 0) rc = vks_der_dict_add_dict(&edDict.d, VKS_KEY(acl), aclDict.d);
      if (rc == 0) rc = vks_der_dict_load(&paramsDict.d, params, params_len);
      if (rc == 0) rc = vks_der_dict_remove(&paramsDict.d, VKS_KEY(ed));
      if (rc == 0) rc = vks_der_dict_add_dict(&paramsDict.d, VKS_KEY(ed), edDict.d);
      if (rc == 0) rc = vks_der_dict_encode(paramsDict.d, &rebuilt.p, &rebuilt.n);
      if (rc != 0) return VKS_ERR_BAD_ARGUMENT;
      params = rebuilt.p;
      params_len = rebuilt.n;
    }
  }
  vks_ref_key_t key = nullptr;
  int rc = vks_refkey_generate(keybag, key_class, 0, params, params_len, &key);
  Buffer reply;
  if (rc == 0) rc = vks_refkey_encrypt(key, params, params_len, data, data_len, &reply.p, &reply.n);
  if (rc == 0) {
    Dict result;
    vks_der_dict_load(&result.d, reply.p, reply.n);
    vks_der_dict_load(&result.d, key->blob, key->blob_length);
    const uint8_t *key_ed = nullptr;
    size_t key_ed_len = 0;
    if (vks_der_lookup(key->blob, key->blob_length, VKS_KEY(ed), &key_ed, &key_ed_len))
      rc = setRaw(result, VKS_KEY(ad), key_ed, key_ed_len);
    if (rc == 0 && vks_der_dict_encode(result.d, out, out_len) != 0) rc = VKS_ERR_BAD_ARGUMENT;
  }
  if (key != nullptr) vks_refkey_release(&key);
  return remapBlobResult(rc);
}

int vks_attest_params(const uint8_t *salt, size_t salt_len, const uint8_t *data, size_t data_len, uint8_t **out,
                      size_t *out_len) {
  if (out == nullptr || out_len == nullptr || (salt != nullptr && salt_len > 32)) return VKS_ERR_BAD_ARGUMENT;
  Dict d;
  if (salt != nullptr && setData(d, VKS_KEY(salt), salt, salt_len) != 0) return VKS_ERR_BAD_ARGUMENT;
  if (data != nullptr && setData(d, VKS_KEY(d), data, data_len) != 0) return VKS_ERR_BAD_ARGUMENT;
  return vks_der_dict_encode(d.d, out, out_len) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

}  // extern "C"
