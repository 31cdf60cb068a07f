// Parameters record of key-store operations.
#include "vkslib/vks_params.h"

#include <cstdlib>
#include <cstring>

#include "vkslib/vks_client.h"
#include "foundation/SecureBytes.h"

namespace {

enum class Kind { Data, Integer };

struct ParamKey {
  int id;
  int key;  // index into the short-key table
  Kind kind;
};

constexpr ParamKey kParamKeys[] = {
    {VKS_PARAM_AG, VKS_DER_KEY_ag, Kind::Data},       {VKS_PARAM_ED, VKS_DER_KEY_ed, Kind::Data},
    {VKS_PARAM_ACMH, VKS_DER_KEY_acmh, Kind::Data},   {VKS_PARAM_SALT, VKS_DER_KEY_salt, Kind::Data},
    {VKS_PARAM_D, VKS_DER_KEY_d, Kind::Data},         {VKS_PARAM_ECDHS, VKS_DER_KEY_ecdhs, Kind::Data},
    {VKS_PARAM_ECDHI, VKS_DER_KEY_ecdhi, Kind::Data}, {VKS_PARAM_RO, VKS_DER_KEY_ro, Kind::Integer},
    {VKS_PARAM_RKO, VKS_DER_KEY_rko, Kind::Integer},  {VKS_PARAM_SI, VKS_DER_KEY_si, Kind::Data},
    {VKS_PARAM_SI2, VKS_DER_KEY_si2, Kind::Data},     {VKS_PARAM_TSI, VKS_DER_KEY_tsi, Kind::Data},
    {VKS_PARAM_TSI2, VKS_DER_KEY_tsi2, Kind::Data},   {VKS_PARAM_TECDHS, VKS_DER_KEY_tecdhs, Kind::Data},
    {VKS_PARAM_PRSN, VKS_DER_KEY_prsn, Kind::Data},   {VKS_PARAM_SKAT, VKS_DER_KEY_skat, Kind::Integer},
    {VKS_PARAM_TF, VKS_DER_KEY_tf, Kind::Integer},
};

// The short key of an id of the given kind, or NULL.
const uint8_t *keyFor(int id, Kind kind) {
  for (const auto &p : kParamKeys)
    if (p.id == id) return p.kind == kind ? vks_der_keys[p.key] : nullptr;
  return nullptr;
}

}  // namespace

extern "C" {

vks_params_t vks_params_new(const uint8_t *der, size_t len) {
  auto *params = static_cast<vks_params_t>(calloc(1, sizeof(vks_params_s)));
  if (params == nullptr) return nullptr;
  if (der != nullptr && len != 0) vks_der_dict_load(&params->dict, der, len);
  return params;
}

int vks_params_put_integer(vks_params_t params, int id, const int64_t *value) {
  const uint8_t *key = keyFor(id, Kind::Integer);
  if (params == nullptr || key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_der_dict_remove(&params->dict, key);
  if (value == nullptr) return 0;
  return vks_der_dict_add_integer(&params->dict, key, *value) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

int vks_params_put_bytes(vks_params_t params, int id, const void *bytes, size_t len) {
  const uint8_t *key = keyFor(id, Kind::Data);
  if (params == nullptr || key == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_der_dict_remove(&params->dict, key);
  if (bytes == nullptr) return 0;
  if (id == VKS_PARAM_AG || id == VKS_PARAM_ED) {
    const uint8_t want = id == VKS_PARAM_AG ? VKS_DER_TAG_SEQUENCE : VKS_DER_TAG_SET;
    if (len == 0 || static_cast<const uint8_t *>(bytes)[0] != want) return VKS_ERR_BAD_ARGUMENT;
    return vks_der_dict_add_raw(&params->dict, key, bytes, len) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
  }
  return vks_der_dict_add_data(&params->dict, key, bytes, len) == 0 ? 0 : VKS_ERR_BAD_ARGUMENT;
}

bool vks_params_get_integer(vks_params_t params, int id, int64_t *out) {
  const uint8_t *key = keyFor(id, Kind::Integer);
  if (params == nullptr || key == nullptr || vks_der_dict_find(params->dict, key) == nullptr) return false;
  if (out != nullptr) *out = vks_der_dict_get_integer(params->dict, key);
  return true;
}

const uint8_t *vks_params_get_bytes(vks_params_t params, int id, size_t *len) {
  const uint8_t *key = keyFor(id, Kind::Data);
  if (params == nullptr || key == nullptr) return nullptr;
  const bool raw = id == VKS_PARAM_AG || id == VKS_PARAM_ED;
  const uint8_t *value = nullptr;
  size_t value_len = 0;
  if (!vks_der_dict_get(params->dict, key, raw, &value, &value_len)) return nullptr;
  if (len != nullptr) *len = value_len;
  return value;
}

int vks_params_encode(vks_params_t params, uint8_t **out, size_t *out_len) {
  if (params == nullptr || out == nullptr || out_len == nullptr) return -1;
  return vks_der_dict_encode(params->dict, out, out_len) == 0 ? 0 : -1;
}

int vks_params_release(vks_params_t *params) {
  if (params == nullptr || *params == nullptr) return VKS_ERR_BAD_ARGUMENT;
  vks_params_t record = *params;
  *params = nullptr;
  vks_der_dict_free(&record->dict);
  velmo::secureFree(record, sizeof *record);
  return 0;
}

int vks_params_build(const uint8_t *ag, size_t ag_len, const uint8_t *ed, size_t ed_len, const uint8_t *context,
                     size_t context_len, uint8_t **out, size_t *out_len) {
  if (out == nullptr || out_len == nullptr) return -1;
  vks_der_dict_t dict = nullptr;
  int rc = 0;
  if (rc == 0 && ag != nullptr && vks_der_is_single_item(ag, ag_len))
    rc = vks_der_dict_add_raw(&dict, VKS_KEY(ag), ag, ag_len);
  if (rc == 0 && ed != nullptr && vks_der_is_single_item(ed, ed_len))
    rc = vks_der_dict_add_raw(&dict, VKS_KEY(ed), ed, ed_len);
  if (rc == 0 && context != nullptr) rc = vks_der_dict_add_data(&dict, VKS_KEY(acmh), context, context_len);
  if (rc == 0) rc = vks_der_dict_encode(dict, out, out_len);
  vks_der_dict_free(&dict);
  return rc == 0 ? 0 : -1;
}

}  // extern "C"
