// Records decoded from key-store replies, passcode-derived keys and the
// persona and options dictionaries; no kernel involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "TestSupport.h"
#include "vkslib/vks_kernel.h"

using namespace vkstest;

namespace {

// Copies the object representation, padding included. A comparison with a joined list of fields
// therefore holds only while the record is packed.
template <class T>
Bytes bytesOf(const T &record) {
  const auto *p = reinterpret_cast<const uint8_t *>(&record);
  return Bytes(p, p + sizeof record);
}

// Writes v least significant byte first, so le(0xC00, 4) is 00 0c 00 00. n may exceed 8: the extra
// bytes are zero and the shift never reaches 64 bits, which would be undefined. le(0, 22)
// therefore serves as a run of zeros spanning several fields.
Bytes le(uint64_t v, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VksRecords, StateDecodesAtItsExactLayout) {
  // Each value differs from its neighbours in the record, so swapped fields show up. "sb" is
  // 0x100000000, which needs 33 bits and would read as 0 if it passed through a 32-bit integer.
  const Bytes reply =
      dict({entry("sas", hex("02 01 05")), entry("sb", hex("02 05 01 00 00 00 00")), entry("sfa", hex("02 01 03")),
            entry("sgpe", hex("02 01 01")), entry("sgs", hex("02 01 02")), entry("sls", hex("02 01 07")),
            entry("sr", hex("02 01 09")), entry("srcd", hex("02 01 08")), entry("ss", hex("02 01 01"))});
  vks_state_s state;
  // With every byte preset to 0xFF, a field the decoder skips cannot pass for a decoded one.
  memset(&state, 0xFF, sizeof state);
  ASSERT_EQ(vks_state_decode(reply.data(), reply.size(), &state), 0);
  // 4 + 4 + 8 + 4 + 4 + 1 + 1 + 8 + 8 = 42. With the usual 8-byte alignment it would be 48, and
  // the byte comparison below would no longer line up.
  ASSERT_EQ(sizeof state, 42u);
  // ss, sls, sb, sfa, sgs, sas, sgpe, srcd, sr, packed, in the machine's order.
  EXPECT_EQ(bytesOf(state), join({le(1, 4), le(7, 4), le(0x100000000ull, 8), le(3, 4), le(2, 4), le(5, 1), le(1, 1),
                                  le(8, 8), le(9, 8)}));
  // Absent keys read as 0; the encoder writes all nine back.
  const Bytes partial = dict({entry("sfa", hex("02 01 04"))});
  // state still holds the first reply's values, so the zeros below must be written by the decoder.
  // The 16 zero bytes are ss, sls and sb; the 22 are the five fields after sfa.
  ASSERT_EQ(vks_state_decode(partial.data(), partial.size(), &state), 0);
  EXPECT_EQ(bytesOf(state), join({le(0, 16), le(4, 4), le(0, 22)}));
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_state_encode(&state, &out, &len), 0);
  const Bytes encoded = take(out, len);
  EXPECT_EQ(lookup(encoded, VKS_KEY(sfa)), hex("02 01 04"));
  EXPECT_EQ(lookup(encoded, VKS_KEY(sgpe)), hex("02 01 00"));
  vks_state_s back;
  ASSERT_EQ(vks_state_decode(encoded.data(), encoded.size(), &back), 0);
  EXPECT_EQ(bytesOf(back), bytesOf(state));
  EXPECT_EQ(vks_state_decode(nullptr, 0, &back), -1);
}

TEST(VksRecords, KeyInformationDecodesAtItsExactLayout) {
  // The lengths test the fixed fields: kid fills its 16 bytes exactly, id is shorter than its
  // field, and sr is one byte longer than its 8.
  const Bytes kid(16, 0x11), id = hex("2122"), sr = hex("31 32 33 34 35 36 37 38 39");
  // flags only selects between two encodings: anything above 0xFF is sent as 0c 00, anything else
  // as 0. Only 0xC00 and 0 are therefore sent as given.
  auto reply = [&](int64_t flags) {
    return dict({entry("cap", hex("02 01 0c")), entry("f", tlv(0x02, flags > 0xFF ? hex("0c 00") : Bytes{0})),
                 entry("id", tlv(0x04, id)), entry("kid", tlv(0x04, kid)), entry("kt", hex("02 01 04")),
                 entry("kv", hex("02 01 01")), entry("mua", hex("02 01 0a")), entry("refc", hex("02 01 02")),
                 entry("sb", hex("02 01 05")), entry("sbo", hex("02 01 06")), entry("sfa", hex("02 01 03")),
                 entry("sfao", hex("02 01 04")), entry("sr", tlv(0x04, sr))});
  };
  vks_key_info_s info;
  // 4 for the type, 16 + 16 for kid and id, seven 4-byte fields, then three of 8: 4 + 32 + 28 + 24
  // = 88.
  ASSERT_EQ(sizeof info, 88u);
  Bytes r = reply(0xC00);
  ASSERT_EQ(vks_key_info_decode(r.data(), r.size(), &info), 0);
  // A short id is filled up with zeros to 16 bytes, while the nine-byte sr is cut to its first
  // eight without an error.
  Bytes idField = id;
  idField.resize(16, 0);
  EXPECT_EQ(bytesOf(info), join({le(4, 4), kid, idField, le(0xC00, 4), le(1, 4), le(3, 4), le(4, 4), le(5, 4), le(6, 4),
                                 le(10, 4), Bytes(sr.begin(), sr.begin() + 8), le(12, 8), le(2, 8)}));
  // "cap" and "refc" count only with their flag bits.
  r = reply(0);
  // The reply still carries cap 12 and refc 2, and info still holds them from the first decode.
  // Zeros therefore mean that the decoder checked the flags and overwrote both fields.
  ASSERT_EQ(vks_key_info_decode(r.data(), r.size(), &info), 0);
  EXPECT_EQ(info.cap, 0u);
  EXPECT_EQ(info.refc, 0u);

  // kid, id and sr must all be present, and a kid or id of 17 bytes is refused rather than cut as
  // sr is.
  struct Bad {
    const char *name;
    Bytes reply;
  } bad[] = {
      {"no kid", dict({entry("id", tlv(0x04, id)), entry("sr", tlv(0x04, sr))})},
      {"no id", dict({entry("kid", tlv(0x04, kid)), entry("sr", tlv(0x04, sr))})},
      {"no sr", dict({entry("id", tlv(0x04, id)), entry("kid", tlv(0x04, kid))})},
      {"long kid",
       dict({entry("id", tlv(0x04, id)), entry("kid", tlv(0x04, Bytes(17, 1))), entry("sr", tlv(0x04, sr))})},
      {"long id",
       dict({entry("id", tlv(0x04, Bytes(17, 1))), entry("kid", tlv(0x04, kid)), entry("sr", tlv(0x04, sr))})},
  };
  for (const auto &b : bad) {
    // The 0x7F fill shows that a failed decode clears the whole record, so no stale or
    // half-decoded field is left behind.
    memset(&info, 0x7F, sizeof info);
    EXPECT_EQ(vks_key_info_decode(b.reply.data(), b.reply.size(), &info), -1) << b.name;
    EXPECT_EQ(bytesOf(info), Bytes(88, 0)) << b.name;
  }
}

// PBKDF2-HMAC-SHA256 through OpenSSL's KDF interface, apart from the library's call.
Bytes pbkdf2(const Bytes &pass, const Bytes &salt, unsigned iterations) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  // OSSL_PARAM stores plain pointers and its constructors take non-const ones, hence the copies.
  // They have to outlive the derive call, as do iterations and digest.
  Bytes p = pass, s = salt;
  // The size 0 passed with this name below tells OpenSSL to measure it with strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, p.data(), p.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, s.data(), s.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(32);
  // A failed derivation returns an empty vector, which can never equal a 32-byte key, so the
  // comparing test fails instead of matching zeros.
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(VksPasscode, RecordsCarryTheirKindsIterationsAndFreshSalts) {
  vks_passcode_s *strong = vks_passcode_create(VKS_PASSCODE_KIND_STRONG);
  vks_passcode_s *fast = vks_passcode_create(VKS_PASSCODE_KIND_FAST);
  vks_passcode_s *fast2 = vks_passcode_create(VKS_PASSCODE_KIND_FAST);
  ASSERT_NE(strong, nullptr);
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(fast2, nullptr);
  EXPECT_EQ(strong->marker, 0x766B7370u);
  EXPECT_EQ(strong->iterations, 10000000u);
  EXPECT_EQ(fast->iterations, 1000u);
  EXPECT_EQ(fast->salt_length, 20u);
  // Two records of the same kind get different salts, so the same passcode does not give the same
  // key in both.
  EXPECT_NE(Bytes(fast->salt, fast->salt + 20), Bytes(fast2->salt, fast2->salt + 20));
  EXPECT_EQ(vks_passcode_create(3), nullptr);
  EXPECT_EQ(vks_passcode_create(0), nullptr);
  EXPECT_EQ(vks_passcode_free(strong), 0);
  EXPECT_EQ(vks_passcode_free(fast2), 0);

  const Bytes pass = {'1', '2', '3', '4'};
  uint8_t key[32];
  // The helper gets the record's own salt and the literal 1000, so this also ties the derivation
  // to the iteration count asserted above.
  ASSERT_EQ(vks_passcode_derive(fast, pass.data(), pass.size(), key), 0);
  EXPECT_EQ(Bytes(key, key + 32), pbkdf2(pass, Bytes(fast->salt, fast->salt + 20), 1000));
  // Without the marker, or of another kind, a record is refused everywhere.
  fast->kind = 3;
  EXPECT_EQ(vks_passcode_derive(fast, pass.data(), pass.size(), key), VKS_ERR_BAD_ARGUMENT);
  // The kind is put back first, so that the next refusals can only come from the marker.
  fast->kind = 2;
  fast->marker = 0;
  EXPECT_EQ(vks_passcode_derive(fast, pass.data(), pass.size(), key), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_passcode_free(fast), VKS_ERR_BAD_ARGUMENT);
  // A refused free must leave the record allocated: it is written to here and then released for
  // real.
  fast->marker = VKS_PASSCODE_MARKER;
  EXPECT_EQ(vks_passcode_free(fast), 0);
}

TEST(VksPasscode, DerivationMatchesThePublishedVector) {
  // PBKDF2-HMAC-SHA256, "passwd" / "salt", one iteration: the published vector's first 32 bytes.
  uint8_t salt[4] = {'s', 'a', 'l', 't'};
  // Built by hand around a stack salt, so it is not passed to vks_passcode_free. The kind is fast
  // but iterations is 1, which shows that derivation follows the field and not the 1000 that
  // vks_passcode_create sets for this kind.
  vks_passcode_s record{VKS_PASSCODE_MARKER, 1, salt, sizeof salt, VKS_PASSCODE_KIND_FAST};
  uint8_t key[32];
  ASSERT_EQ(vks_passcode_derive(&record, "passwd", 6, key), 0);
  EXPECT_EQ(Bytes(key, key + 32), hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"));
  // Checks the pbkdf2 helper against the same vector, since the previous test relies on it.
  EXPECT_EQ(Bytes(key, key + 32), pbkdf2(Bytes{'p', 'a', 's', 's', 'w', 'd'}, Bytes(salt, salt + 4), 1));
}

TEST(VksPersonaOptions, EncodeAndDecode) {
  vks_persona_s persona{VKS_PERSONA_HAS_UUID, {}};
  // Bytes 1 to 16 are distinct and nonzero, so a shifted or shortened copy is noticed.
  for (int i = 0; i < 16; ++i) persona.uuid[i] = static_cast<uint8_t>(i + 1);
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_persona_encode(&persona, &out, &len), 0);
  const Bytes encoded = take(out, len);
  const std::string name = "persona_uuid";
  EXPECT_EQ(encoded, dict({entry(name, tlv(0x04, Bytes(persona.uuid, persona.uuid + 16)))}));
  vks_persona_s back;
  ASSERT_EQ(vks_persona_decode(encoded.data(), encoded.size(), &back), 0);
  EXPECT_EQ(back.flags, VKS_PERSONA_HAS_UUID);
  EXPECT_EQ(Bytes(back.uuid, back.uuid + 16), Bytes(persona.uuid, persona.uuid + 16));
  EXPECT_TRUE(vks_uuid_is_set(back.uuid));

  // A UUID of another length leaves the flag clear; flags 0 encode as nothing.
  const Bytes shortOne = dict({entry(name, tlv(0x04, Bytes(15, 1)))});
  // A wrong length is not a decode error. back still holds the UUID from before, so the unset
  // result below shows that the decoder cleared it.
  ASSERT_EQ(vks_persona_decode(shortOne.data(), shortOne.size(), &back), 0);
  EXPECT_EQ(back.flags, 0u);
  EXPECT_FALSE(vks_uuid_is_set(back.uuid));
  vks_persona_s none{0, {}};
  // A non-null dummy, never dereferenced or freed, so that the null found afterwards must have
  // been written by the encoder. len likewise still holds the earlier length.
  out = reinterpret_cast<uint8_t *>(1);
  ASSERT_EQ(vks_persona_encode(&none, &out, &len), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  // A null persona is an error, unlike one with flags 0, which succeeds with no output.
  EXPECT_EQ(vks_persona_encode(nullptr, &out, &len), VKS_ERR_ENCODING);
  EXPECT_EQ(vks_persona_decode(nullptr, 0, &back), -1);

  ASSERT_EQ(vks_options_encode(0x0102030405060708ull, &out, &len), 0);
  const Bytes options = take(out, len);
  // The options travel as an eight-byte octet string, low byte first, not as a DER integer:
  // 0x01...08 becomes 08 07 ... 01.
  EXPECT_EQ(options, dict({entry("options", hex("04 08 0807060504030201"))}));
  uint64_t value = 0;
  ASSERT_EQ(vks_options_decode(options.data(), options.size(), &value), 0);
  EXPECT_EQ(value, 0x0102030405060708ull);
  EXPECT_EQ(vks_options_decode(nullptr, 0, &value), -1);
}

}  // namespace
