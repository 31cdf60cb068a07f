// Encoding and decoding a typical key-store request dictionary, beside the
// same structure (SET OF SEQUENCE { UTF8String, OCTET STRING }) through
// OpenSSL's own DER routines. The *_Ratio benchmarks time both in one loop
// and report vks time / OpenSSL time (below 1: the codec is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include "vkslib/vks_der.h"

namespace {

// One entry of the request, named twice: key is the form the vks calls take, text the string the
// OpenSSL side writes and compares. The two must name the same field or the encodings differ.
struct Field {
  const uint8_t* key;  // short key
  const char* text;
  std::vector<uint8_t> value;
};

// A sign request: operation, digest, credential handle, salt, key blob.
const std::vector<Field>& request() {
  // The values add up to 4 + 32 + 16 + 32 + 180 = 264 bytes, which is what both decoders return
  // when they find every field.
  static const std::vector<Field> f = {
      {VKS_KEY(o), "o", {'o', 's', 'g', 'n'}},
      {VKS_KEY(d), "d", std::vector<uint8_t>(32, 0x11)},
      {VKS_KEY(acmh), "acmh", std::vector<uint8_t>(16, 0x22)},
      {VKS_KEY(salt), "salt", std::vector<uint8_t>(32, 0x33)},
      {VKS_KEY(rk), "rk", std::vector<uint8_t>(180, 0x44)},
  };
  return f;
}

std::vector<uint8_t> vksEncode() {
  // The dictionary handle starts as null and is passed by address, so the first add can create it.
  vks_der_dict_t d = nullptr;
  for (const auto& f : request()) vks_der_dict_add_data(&d, f.key, f.value.data(), f.value.size());
  uint8_t* out = nullptr;
  size_t n = 0;
  vks_der_dict_encode(d, &out, &n);
  // The result is copied into a vector before the buffer is released; opensslEncode does the same,
  // so both sides pay for one such copy.
  std::vector<uint8_t> v(out, out + n);
  vks_free_wiped(out, n);
  vks_der_dict_free(&d);
  return v;
}

// Loads the encoding and looks up each field by key, adding the lengths found. A missing field
// adds nothing, and the total gives the caller a value that depends on the decoding.
size_t vksDecode(const std::vector<uint8_t>& enc) {
  vks_der_dict_t d = nullptr;
  vks_der_dict_load(&d, enc.data(), enc.size());
  size_t total = 0;
  for (const auto& f : request()) {
    const uint8_t* v = nullptr;
    size_t n = 0;
    if (vks_der_dict_get(d, f.key, false, &v, &n)) total += n;
  }
  vks_der_dict_free(&d);
  return total;
}

ASN1_TYPE* stringType(int type, const void* p, size_t n) {
  ASN1_STRING* s = ASN1_STRING_type_new(type);
  // ASN1_STRING_set copies the bytes, so the caller's buffer may go away afterwards. ASN1_TYPE_set
  // then takes over the string, and freeing the returned type frees both.
  ASN1_STRING_set(s, p, static_cast<int>(n));
  ASN1_TYPE* t = ASN1_TYPE_new();
  ASN1_TYPE_set(t, type, s);
  return t;
}

// Works from the inside out: each entry is encoded to DER first, and the finished bytes go into
// the outer set as a ready-made SEQUENCE element.
std::vector<uint8_t> opensslEncode() {
  STACK_OF(ASN1_TYPE)* set = sk_ASN1_TYPE_new_null();
  for (const auto& f : request()) {
    STACK_OF(ASN1_TYPE)* entry = sk_ASN1_TYPE_new_null();
    sk_ASN1_TYPE_push(entry, stringType(V_ASN1_UTF8STRING, f.text, std::strlen(f.text)));
    sk_ASN1_TYPE_push(entry, stringType(V_ASN1_OCTET_STRING, f.value.data(), f.value.size()));
    // A null pointer tells i2d to allocate the output itself, which is then released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_SEQUENCE_ANY(entry, &der);
    // Frees the stack together with its two elements. The encoded bytes in der do not depend on
    // them.
    sk_ASN1_TYPE_pop_free(entry, ASN1_TYPE_free);
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(seq, der, len);
    OPENSSL_free(der);
    ASN1_TYPE* t = ASN1_TYPE_new();
    // Ownership passes from seq to t, and with the push from t to the set, so the single pop_free
    // at the end releases everything.
    ASN1_TYPE_set(t, V_ASN1_SEQUENCE, seq);
    sk_ASN1_TYPE_push(set, t);
  }
  unsigned char* out = nullptr;
  const int n = i2d_ASN1_SET_ANY(set, &out);  // DER SET OF: sorted
  std::vector<uint8_t> v(out, out + n);
  OPENSSL_free(out);
  sk_ASN1_TYPE_pop_free(set, ASN1_TYPE_free);
  return v;
}

size_t opensslDecode(const std::vector<uint8_t>& enc) {
  // d2i moves the pointer past what it has read, so it gets a local copy.
  const unsigned char* p = enc.data();
  STACK_OF(ASN1_TYPE)* set = d2i_ASN1_SET_ANY(nullptr, &p, static_cast<long>(enc.size()));
  size_t total = 0;
  for (int i = 0; set != nullptr && i < sk_ASN1_TYPE_num(set); ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(set, i);
    if (t->type != V_ASN1_SEQUENCE) continue;
    // The stored data of a SEQUENCE element is its complete encoding, with tag and length, so it
    // can be parsed again as a sequence of its own.
    const unsigned char* q = t->value.sequence->data;
    STACK_OF(ASN1_TYPE)* entry = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, t->value.sequence->length);
    if (entry != nullptr && sk_ASN1_TYPE_num(entry) == 2) {
      ASN1_TYPE* key = sk_ASN1_TYPE_value(entry, 0);
      ASN1_TYPE* value = sk_ASN1_TYPE_value(entry, 1);
      // Searches the five names for each entry. The lengths are compared before memcmp, so a short
      // name from the input is not read past its end.
      for (const auto& f : request()) {
        if (key->type == V_ASN1_UTF8STRING &&
            static_cast<size_t>(key->value.utf8string->length) == std::strlen(f.text) &&
            std::memcmp(key->value.utf8string->data, f.text, std::strlen(f.text)) == 0 &&
            value->type == V_ASN1_OCTET_STRING)
          total += static_cast<size_t>(value->value.octet_string->length);
      }
    }
    sk_ASN1_TYPE_pop_free(entry, ASN1_TYPE_free);
  }
  sk_ASN1_TYPE_pop_free(set, ASN1_TYPE_free);
  return total;
}

void BM_VksEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vksEncode());
}
void BM_OpenSSLEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(opensslEncode());
}
void BM_VksDecode(benchmark::State& state) {
  // The input is encoded once outside the loop, so only decoding is timed.
  const auto enc = vksEncode();
  for (auto _ : state) benchmark::DoNotOptimize(vksDecode(enc));
}
void BM_OpenSSLDecode(benchmark::State& state) {
  const auto enc = opensslEncode();
  for (auto _ : state) benchmark::DoNotOptimize(opensslDecode(enc));
}

// Times both sides in the same loop, in alternating batches.
template <class A, class B>
void ratio(benchmark::State& state, A vks, B reference) {
  using clock = std::chrono::steady_clock;
  clock::duration tv{}, tr{};
  // With 64 calls between two clock readings, the cost of reading the clock hardly counts against
  // a call this short.
  constexpr int kBatch = 64;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(vks());
    auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(reference());
    auto t2 = clock::now();
    tv += t1 - t0;
    tr += t2 - t1;
  }
  // Averages over single calls: 1000 iterations make 64000 calls, so 128 ms in total is 2000 ns
  // per call.
  state.counters["vks_ns"] = std::chrono::duration<double, std::nano>(tv).count() / (state.iterations() * kBatch);
  state.counters["openssl_ns"] = std::chrono::duration<double, std::nano>(tr).count() / (state.iterations() * kBatch);
  // Both durations have the same tick, so the counts divide directly: 30 against 60 gives 0.5. A
  // reference time of zero reports 0 and avoids the division.
  state.counters["vks_over_openssl"] = tr.count() ? static_cast<double>(tv.count()) / tr.count() : 0.0;
}

void BM_Encode_Ratio(benchmark::State& state) { ratio(state, vksEncode, opensslEncode); }
void BM_Decode_Ratio(benchmark::State& state) {
  // Each decoder gets the output of its own encoder. The lambdas refer to these vectors, which
  // outlive the call to ratio.
  const auto a = vksEncode();
  const auto b = opensslEncode();
  ratio(
      state, [&] { return vksDecode(a); }, [&] { return opensslDecode(b); });
}

BENCHMARK(BM_VksEncode);
BENCHMARK(BM_OpenSSLEncode);
BENCHMARK(BM_VksDecode);
BENCHMARK(BM_OpenSSLDecode);
BENCHMARK(BM_Encode_Ratio);
BENCHMARK(BM_Decode_Ratio);

}  // namespace

BENCHMARK_MAIN();
