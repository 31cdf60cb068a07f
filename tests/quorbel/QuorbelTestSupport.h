// Shared pieces of the quorbel tests: a temporary platform root (from the
// shared harness) and
// independent OpenSSL checks of what the token hands back (signatures,
// shared secrets, attestations). None of it uses the key store's code; the
// OpenSSL basics are the key tests' own (../common/KeyCrypto.h).
#pragma once

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/Harness.h"
#include "../common/KeyCrypto.h"

namespace qtest {

template <class F>
bool waitFor(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return velmo::harness::waitUntil(std::forward<F>(done), limit);
}

using keytest::Bytes;
using keytest::derive;
using keytest::newP256;
using keytest::Pkey;
using keytest::PkeyFree;
using keytest::pointOf;
using keytest::publicFromPoint;
using keytest::sha256;
using keytest::verifyDigest;
using keytest::verifySha256;

inline std::filesystem::path makeTempRoot(const char* tag) { return velmo::harness::makeTempDir(tag); }

using velmo::harness::selfExecutable;

using velmo::harness::grant;

inline Bytes signDigestRaw(EVP_PKEY* key, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  size_t len = 0;
  Bytes sig;
  if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// One DER item: tag, content, and the whole item's bytes.
struct Item {
  uint8_t tag = 0;
  Bytes content;
  Bytes whole;
};
inline std::optional<Item> parseItem(const uint8_t* p, size_t n) {
  if (n < 2) return std::nullopt;
  size_t i = 1, len = 0;
  const uint8_t lb = p[i++];
  if (lb < 0x80) {
    len = lb;
  } else {
    size_t k = lb & 0x7F;
    if (k == 0 || k > 4 || n - i < k) return std::nullopt;
    while (k--) len = len << 8 | p[i++];
  }
  if (len > n - i) return std::nullopt;
  return Item{p[0], Bytes(p + i, p + i + len), Bytes(p, p + i + len)};
}
inline std::vector<Item> parseItems(const Bytes& body) {
  std::vector<Item> items;
  size_t at = 0;
  while (at < body.size()) {
    auto item = parseItem(body.data() + at, body.size() - at);
    if (!item) return {};
    at += item->whole.size();
    items.push_back(std::move(*item));
  }
  return items;
}

// An attestation: SEQUENCE { tbs (a DER dictionary SET), OCTET STRING sig }.
// Verified with the attesting public key; the tbs entries by key, as the
// raw value items.
struct Attestation {
  bool verified = false;
  std::map<std::string, Item> tbs;
};
inline Attestation checkAttestation(const Bytes& reply, const Bytes& attestingPoint) {
  Attestation out;
  auto top = parseItem(reply.data(), reply.size());
  if (!top || top->tag != 0x30 || top->whole.size() != reply.size()) return out;
  auto parts = parseItems(top->content);
  if (parts.size() != 2 || parts[0].tag != 0x31 || parts[1].tag != 0x04) return out;
  out.verified = verifySha256(attestingPoint, parts[0].whole, parts[1].content);
  for (const auto& e : parseItems(parts[0].content)) {
    auto kv = parseItems(e.content);
    if (e.tag != 0x30 || kv.size() != 2 || kv[0].tag != 0x0C) continue;
    out.tbs[std::string(kv[0].content.begin(), kv[0].content.end())] = kv[1];
  }
  return out;
}

}  // namespace qtest
