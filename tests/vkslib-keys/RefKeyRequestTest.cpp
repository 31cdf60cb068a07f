// Requests the reference-key functions send, checked byte for byte against a
// scripted key store in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>

#include "TestSupport.h"
#include "kernel/KernelBackend.h"
#include "vkslib/vks_params.h"
#include "vkslib/vks_refkey.h"

using namespace vkstest;
using velmo::kernel::ScriptedService;
namespace sim = velmo::kernel::sim;

namespace {

// Shared by all tests below, from SetUp to TearDown. Its call log runs on from test to test, so a
// test looks at the latest call or compares with a count taken beforehand.
std::shared_ptr<ScriptedService> gService;

// Runs once around the whole test program, not once per test. It replaces the kernel backend with
// an in-process one whose VelmoKeyStore service answers from the script.
class ScriptedKeyStore : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vkskeys-req-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VELMO_ROOT", tmpl, 1);
    auto backend = velmo::kernel::useInProcessBackend(root_ / "kernel");
    gService = std::make_shared<ScriptedService>("VelmoKeyStore");
    // Selector 0 is given its reply once, here. Replies for kDerCall are queued by the tests, one
    // before each call that should reach the store.
    gService->reply(0, sim::MethodReply{});
    backend->addService(gService);
  }
  void TearDown() override {
    // The backend was given a directory under root_, so it is detached before that tree is
    // deleted.
    velmo::kernel::setBackend(nullptr);
    gService.reset();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new ScriptedKeyStore);

// Calls on this selector carry the DER request as their input and the keybag as their first
// scalar.
constexpr uint32_t kDerCall = 0x2b;

// A nonzero code stands for a kernel failure; the output is then usually left empty. The bytes are
// copied over because the backend has its own byte type.
sim::MethodReply replyWith(const Bytes &out, int32_t code = 0) {
  sim::MethodReply r;
  r.code = code;
  r.output = velmo::kernel::Bytes(out.begin(), out.end());
  return r;
}

// Filters the log down to DER requests, in call order, so that calls on other selectors do not
// disturb counts or the last request.
std::vector<ScriptedService::Call> derCalls() {
  std::vector<ScriptedService::Call> out;
  for (auto &c : gService->calls())
    if (c.selector == kDerCall) out.push_back(c);
  return out;
}

struct Sent {
  Bytes request;
  int64_t keybag = 0;
};
// Returns an empty request and keybag 0 if nothing was sent, so a check of the keybag alone would
// not notice a missing call. The cast to signed makes an all-ones scalar read as -1.
Sent lastSent() {
  auto calls = derCalls();
  if (calls.empty()) return {};
  const auto &c = calls.back();
  return {Bytes(c.input.begin(), c.input.end()), c.scalarsIn.empty() ? 0 : static_cast<int64_t>(c.scalarsIn[0])};
}

// A blob with only the metadata {"kt": 5}.
const Bytes kBlob = hex("31 11 30 0f 0c 02 72 6b 31 09 30 07 0c 02 6b 74 02 01 05");

// Holds a parsed key for the length of a scope, so that a failing ASSERT, which returns early,
// still releases it. If parsing fails, k stays null and the destructor has nothing to release.
struct Key {
  vks_ref_key_t k = nullptr;
  explicit Key(const Bytes &blob, int32_t keybag = 0) {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(vks_refkey_from_blob(keybag, blob.data(), blob.size(), &k), 0);
  }
  ~Key() {
    if (k != nullptr) vks_refkey_release(&k);
  }
};

TEST(VksRefKeyRequest, SignRequestBytes) {
  Key key(kBlob);
  const Bytes params = hex("31 0c 30 0a 0c 04 61 63 6d 68 04 02 c0 c1");
  const Bytes digest = {1, 2, 3};
  gService->pushReply(kDerCall, replyWith(hex("04 02 aa bb")));
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_refkey_sign_digest(key.k, params.data(), params.size(), digest.data(), digest.size(), &out, &len), 0);
  // The output is the reply as sent, with its tag and length (04 02) still in front of the
  // signature bytes.
  EXPECT_EQ(take(out, len), hex("04 02 aa bb"));
  // The caller's parameters, the digest, the operation and the blob end up in one set, sorted by
  // key. The entries take 12 + 10 + 11 + 25 = 58 bytes, hence 31 3a. The blob is nested as an item
  // of its own and not wrapped in an octet string.
  const Bytes expected =
      hex("31 3a"
          "  30 0a 0c 04 61 63 6d 68 04 02 c0 c1"  // "acmh"
          "  30 08 0c 01 64 04 03 01 02 03"        // "d"
          "  30 09 0c 01 6f 0c 04 6f 73 67 6e"     // "o" = "osgn"
          "  30 17 0c 02 72 6b"                    // "rk" = the blob
          "    31 11 30 0f 0c 02 72 6b 31 09 30 07 0c 02 6b 74 02 01 05");
  Sent sent = lastSent();
  EXPECT_EQ(sent.request, expected) << toHex(sent.request, " ");
  EXPECT_EQ(sent.keybag, 0);
}

TEST(VksRefKeyRequest, StoredParametersYieldToTheCallers) {
  Key key(kBlob, 7);
  // "acmh" is also given by the caller below, "salt" is not. One request thus shows both the
  // override and the fallback.
  const Bytes stored = dict({entry("acmh", hex("04 01 01")), entry("salt", hex("04 01 05"))});
  ASSERT_EQ(vks_refkey_set_params(key.k, stored.data(), stored.size()), 0);
  const Bytes caller = dict({entry("acmh", hex("04 01 02"))});
  const Bytes digest = {9};
  gService->pushReply(kDerCall, replyWith(hex("04 00")));
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_refkey_sign_digest(key.k, caller.data(), caller.size(), digest.data(), 1, &out, &len), 0);
  // The output buffer belongs to the caller and is released with free.
  free(out);
  Sent sent = lastSent();
  EXPECT_EQ(lookup(sent.request, VKS_KEY(acmh)), hex("04 01 02"));
  EXPECT_EQ(lookup(sent.request, VKS_KEY(salt)), hex("04 01 05"));
  // The keybag given when the blob was parsed travels as the call's scalar, outside the DER
  // request.
  EXPECT_EQ(sent.keybag, 7);

  // Without caller parameters the stored ones go out alone.
  gService->pushReply(kDerCall, replyWith(hex("04 00")));
  // "acmh" is back to 01 here, so the override in the first call was not written into the key's
  // stored parameters.
  ASSERT_EQ(vks_refkey_sign_digest(key.k, nullptr, 0, digest.data(), 1, &out, &len), 0);
  free(out);
  EXPECT_EQ(lookup(lastSent().request, VKS_KEY(acmh)), hex("04 01 01"));
}

TEST(VksRefKeyRequest, ExternalDataReachesCreationOnly) {
  const Bytes ed = dict({entry("acl", dict({entry("osgn", hex("01 01 ff"))}))});
  const Bytes params = dict({entry("ed", ed), entry("rko", hex("02 01 04"))});
  const Bytes reply = dict({entry("ed", ed), entry("rk", dict({entry("kt", hex("02 01 04"))}))});
  gService->pushReply(kDerCall, replyWith(reply));
  vks_ref_key_t key = nullptr;
  // The class 8 goes out as "bc" and the type 4 as "kt", next to the caller's own parameters.
  // There is no "rk" yet, since the key does not exist.
  ASSERT_EQ(vks_refkey_generate(0, 8, 4, params.data(), params.size(), &key), 0);
  Bytes request = lastSent().request;
  const Bytes expectedCreate = dict({entry("bc", hex("02 01 08")), entry("ed", ed), entry("kt", hex("02 01 04")),
                                     entry("o", hex("0c 02 6f 63")), entry("rko", hex("02 01 04"))});
  EXPECT_EQ(request, expectedCreate) << toHex(request, " ");
  size_t len = 0;
  const uint8_t *blob = vks_refkey_blob(key, &len);
  // The key keeps the complete reply as its blob, external data included.
  EXPECT_EQ(Bytes(blob, blob + len), reply);
  // Blob and external data come back as const pointers and are not freed here, unlike the buffers
  // returned through a uint8_t ** argument.
  const uint8_t *ext = vks_refkey_external_data(key, &len);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Bytes(ext, ext + len), ed);

  // The same parameters on an existing key lose "ed".
  gService->pushReply(kDerCall, replyWith(hex("04 00")));
  uint8_t *out = nullptr;
  const uint8_t digest = 1;
  ASSERT_EQ(vks_refkey_sign_digest(key, params.data(), params.size(), &digest, 1, &out, &len), 0);
  free(out);
  request = lastSent().request;
  // lookup gives an empty result for a missing key. "rko" comes from the same parameters and does
  // arrive, so "ed" alone was removed.
  EXPECT_TRUE(lookup(request, VKS_KEY(ed)).empty());
  EXPECT_EQ(lookup(request, VKS_KEY(rko)), hex("02 01 04"));
  // Release also sets the handle to null, so the variable can take the next key.
  vks_refkey_release(&key);

  // Generate with data keeps it too.
  gService->pushReply(kDerCall, replyWith(reply));
  const Bytes data = {0xDA};
  uint8_t *all = nullptr;
  size_t all_len = 0;
  // Sends the data as "d" with the operation "ocwe" and gives back two things: the new key and a
  // separate copy of the whole reply.
  ASSERT_EQ(vks_refkey_generate_with_data(3, 9, 4, data.data(), 1, params.data(), params.size(), &key, &all, &all_len),
            0);
  EXPECT_EQ(take(all, all_len), reply);
  request = lastSent().request;
  EXPECT_EQ(lookup(request, VKS_KEY(ed)), ed);
  EXPECT_EQ(lookup(request, VKS_KEY(d)), hex("04 01 da"));
  EXPECT_EQ(lookup(request, VKS_KEY(o)), hex("0c 04 6f 63 77 65"));
  EXPECT_EQ(lastSent().keybag, 3);
  // The keybag of the creating call is kept in the handle for later requests.
  EXPECT_EQ(key->keybag, 3);
  vks_refkey_release(&key);
}

TEST(VksRefKeyRequest, ParametersCannotReplaceTheOperationOrTheKey) {
  Key key(kBlob);
  // The parameters carry "odel", the erase operation, and an empty "rk". If they won over the
  // function's own entries, a request to sign would become a request to erase.
  const Bytes params = dict({entry("o", hex("0c 04 6f 64 65 6c")), entry("rk", dict({}))});
  gService->pushReply(kDerCall, replyWith(hex("04 00")));
  uint8_t *out = nullptr;
  size_t len = 0;
  const uint8_t digest = 1;
  ASSERT_EQ(vks_refkey_sign_digest(key.k, params.data(), params.size(), &digest, 1, &out, &len), 0);
  free(out);
  Bytes request = lastSent().request;
  EXPECT_EQ(lookup(request, VKS_KEY(o)), hex("0c 04 6f 73 67 6e"));
  EXPECT_EQ(lookup(request, VKS_KEY(rk)), kBlob);
}

TEST(VksRefKeyRequest, GenerateNeedsMetadataInTheReply) {
  // The store reports success, but without "rk" there is nothing to build a key from. The call
  // fails and the handle stays null.
  gService->pushReply(kDerCall, replyWith(dict({entry("kt", hex("02 01 04"))})));
  vks_ref_key_t key = nullptr;
  EXPECT_EQ(vks_refkey_generate(0, 8, 4, nullptr, 0, &key), VKS_ERR_NO_METADATA);
  EXPECT_EQ(key, nullptr);
  // Kernel codes have the top bit set, so they are negative as int32_t and need the cast on both
  // sides of the comparison.
  gService->pushReply(kDerCall, replyWith({}, static_cast<int32_t>(0xE00002CE)));
  EXPECT_EQ(vks_refkey_generate(0, 8, 4, nullptr, 0, &key), static_cast<int32_t>(0xE00002CE));
  // No reply is queued here, since one left unused would be waiting for the next test's call.
  EXPECT_EQ(vks_refkey_generate(0, 8, 4, nullptr, 0, nullptr), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksRefKeyRequest, AttestWithCarriesBothBlobs) {
  // The blob contains an "ed" of its own. It has to survive in the request, because a blob is sent
  // unchanged.
  const Bytes attestedBlob = dict({entry("ed", dict({})), entry("rk", dict({entry("kt", hex("02 01 04"))}))});
  Key attesting(kBlob);
  Key attested(attestedBlob);
  // This "ed" sits among the stored parameters and not in the blob, so it must be dropped, while
  // "prsn" goes along.
  const Bytes stored = dict({entry("ed", dict({})), entry("prsn", hex("04 01 01"))});
  ASSERT_EQ(vks_refkey_set_params(attested.k, stored.data(), stored.size()), 0);
  const Bytes params = dict({entry("salt", hex("04 02 4e 4e"))});
  gService->pushReply(kDerCall, replyWith(hex("30 00")));
  uint8_t *out = nullptr;
  size_t len = 0;
  ASSERT_EQ(vks_refkey_attest_with(attesting.k, params.data(), params.size(), attested.k, &out, &len), 0);
  EXPECT_EQ(take(out, len), hex("30 00"));
  // The outer "rk" is the attesting key. The attested key lies inside "d", as a dictionary of its
  // stored parameters plus its blob under "rk". The caller's "salt" stays on the outer level.
  const Bytes expected = dict({
      entry("d", dict({entry("prsn", hex("04 01 01")), entry("rk", attestedBlob)})),
      entry("o", hex("0c 02 6f 61")),
      entry("rk", kBlob),
      entry("salt", hex("04 02 4e 4e")),
  });
  EXPECT_EQ(lastSent().request, expected) << toHex(lastSent().request, " ");
}

TEST(VksRefKeyRequest, SystemKeyCallsUseKeybagMinusOne) {
  // Keybag 5 differs from the -1 used by calls that take no key, so the table shows which source
  // each call uses: the key's own keybag, -1, or for vks_etk its first argument.
  Key attested(kBlob, 5);
  uint8_t *out = nullptr;
  size_t len = 0;
  // The calls capture out, len and the key by reference and are run later in the loop, so they
  // must not outlive this test.
  struct Case {
    const char *name;
    std::function<int()> call;
    Bytes expected;
    int64_t keybag;
  };
  // Encoded, this begins with 31 0b. The vks_etk case passes only those two bytes, an incomplete
  // item, and expects them back as 04 02 31 0b: its data is wrapped as it is, without being
  // parsed.
  const Bytes ctx = dict({entry("acmh", hex("04 01 0c"))});
  // The first two arguments are easily swapped. vks_syskey_attest_syskey(2, 3, ...) sends "skt" 2
  // and "skg" 3, while vks_syskey_lifetime(2, 1, ...) sends "skt" 2 and "sko" 1.
  std::vector<Case> cases = {
      {"oskc2", [&] { return vks_syskey_attest_syskey(2, 3, ctx.data(), ctx.size(), &out, &len); },
       dict({entry("acmh", hex("04 01 0c")), entry("o", hex("0c 05 6f 73 6b 63 32")), entry("skg", hex("02 01 03")),
             entry("skt", hex("02 01 02"))}),
       -1},
      {"osko", [&] { return vks_syskey_lifetime(2, 1, ctx.data(), ctx.size()); },
       dict({entry("acmh", hex("04 01 0c")), entry("o", hex("0c 04 6f 73 6b 6f")), entry("sko", hex("02 01 01")),
             entry("skt", hex("02 01 02"))}),
       -1},
      {"oskgp", [&] { return vks_syskey_public_bytes(1, 1, nullptr, 0, &out, &len); },
       dict({entry("o", hex("0c 05 6f 73 6b 67 70")), entry("skg", hex("02 01 01")), entry("skt", hex("02 01 01"))}),
       -1},
      {"oska", [&] { return vks_syskey_attest_refkey(2, 2, attested.k, nullptr, 0, &out, &len); },
       dict({entry("o", hex("0c 04 6f 73 6b 61")), entry("rk", kBlob), entry("skg", hex("02 01 02")),
             entry("skt", hex("02 01 02"))}),
       5},
      {"osa", [&] { return vks_refkey_attest_by_sik(attested.k, nullptr, 0, &out, &len); },
       dict({entry("o", hex("0c 03 6f 73 61")), entry("rk", kBlob)}), 5},
      {"oga", [&] { return vks_refkey_attest_by_gid(attested.k, nullptr, 0, &out, &len); },
       dict({entry("o", hex("0c 03 6f 67 61")), entry("rk", kBlob)}), 5},
      {"osc", [&] { return vks_osc(ctx.data(), ctx.size(), &out, &len); },
       dict({entry("acmh", hex("04 01 0c")), entry("o", hex("0c 03 6f 73 63"))}), -1},
      {"ogss", [&] { return vks_ogss(nullptr, 0, &out, &len); }, dict({entry("o", hex("0c 04 6f 67 73 73"))}), -1},
      {"etk", [&] { return vks_etk(4, ctx.data(), 2); },
       dict({entry("o", hex("0c 03 65 74 6b")), entry("p", hex("04 02 31 0b"))}), 4},
  };
  for (auto &c : cases) {
    gService->pushReply(kDerCall, replyWith(hex("04 01 77")));
    // Some of these calls have no output and leave out alone. Without the reset, free would
    // release the previous case's buffer a second time.
    out = nullptr;
    ASSERT_EQ(c.call(), 0) << c.name;
    free(out);
    Sent sent = lastSent();
    EXPECT_EQ(sent.request, c.expected) << c.name << ": " << toHex(sent.request, " ");
    EXPECT_EQ(sent.keybag, c.keybag) << c.name;
  }
}

TEST(VksRefKeyRequest, KeyOperationFields) {
  Key key(kBlob);
  // Calls with two inputs get this buffer twice, with lengths 1 and 2. "pub" must then be d0 and
  // "d" must be d0 d1, so swapped arguments are noticed.
  const Bytes data = {0xD0, 0xD1};
  // Unwrap expects a complete DER item and places it under "d" as it stands. Wrapped like the
  // other inputs, it would become 04 03 04 01 99.
  const Bytes item = hex("04 01 99");
  uint8_t *out = nullptr;
  size_t len = 0;
  struct Case {
    const char *op;
    std::function<int()> call;
    // Only the entries particular to an operation are listed; "o" and "rk" are checked for every
    // case in the loop.
    std::vector<std::pair<const uint8_t *, Bytes>> fields;
  };
  std::vector<Case> cases = {
      {"odel", [&] { return vks_refkey_erase(key.k, nullptr, 0); }, {}},
      {"ock",
       [&] { return vks_refkey_ecdh(key.k, nullptr, 0, data.data(), 2, &out, &len); },
       {{VKS_KEY(pub), hex("04 02 d0 d1")}}},
      {"oect",
       [&] { return vks_refkey_recrypt(key.k, nullptr, 0, data.data(), 1, data.data(), 2, &out, &len); },
       {{VKS_KEY(pub), hex("04 01 d0")}, {VKS_KEY(d), hex("04 02 d0 d1")}}},
      {"oe",
       [&] { return vks_refkey_encrypt(key.k, nullptr, 0, data.data(), 2, &out, &len); },
       {{VKS_KEY(d), hex("04 02 d0 d1")}}},
      {"ow",
       [&] { return vks_refkey_wrap(key.k, nullptr, 0, data.data(), 2, &out, &len); },
       {{VKS_KEY(d), hex("04 02 d0 d1")}}},
      {"ouw",
       [&] { return vks_refkey_unwrap(key.k, nullptr, 0, item.data(), item.size(), &out, &len); },
       {{VKS_KEY(d), item}}},
      {"oece",
       [&] { return vks_refkey_ecies_encrypt(key.k, nullptr, 0, data.data(), 1, data.data(), 2, &out, &len); },
       {{VKS_KEY(pub), hex("04 01 d0")}, {VKS_KEY(d), hex("04 02 d0 d1")}}},
      {"oecd",
       [&] { return vks_refkey_ecies_decrypt(key.k, nullptr, 0, data.data(), 2, &out, &len); },
       {{VKS_KEY(d), hex("04 02 d0 d1")}}},
      {"ovk", [&] { return vks_refkey_verify_key(key.k, nullptr, 0); }, {}},
  };
  for (auto &c : cases) {
    gService->pushReply(kDerCall, replyWith(hex("04 00")));
    out = nullptr;
    ASSERT_EQ(c.call(), 0) << c.op;
    free(out);
    Bytes request = lastSent().request;
    // Builds the expected name as a UTF-8 string item: "ock" becomes 0c 03 6f 63 6b. A single
    // length byte is enough for names under 128 characters.
    Bytes op = {0x0C, static_cast<uint8_t>(strlen(c.op))};
    op.insert(op.end(), c.op, c.op + strlen(c.op));
    EXPECT_EQ(lookup(request, VKS_KEY(o)), op) << c.op;
    EXPECT_EQ(lookup(request, VKS_KEY(rk)), kBlob) << c.op;
    for (auto &[name, value] : c.fields) EXPECT_EQ(lookup(request, name), value) << c.op;
  }
}

TEST(VksRefKeyRequest, NullKeyOrOutputNeverReachesTheKernel) {
  // Counted first because the log already contains the requests of earlier tests. An equal count
  // at the end proves that each refusal came before the kernel call.
  const size_t before = derCalls().size();
  Key key(kBlob);
  uint8_t *out = nullptr;
  size_t len = 0;
  const uint8_t b = 1;
  EXPECT_EQ(vks_refkey_sign_digest(nullptr, nullptr, 0, &b, 1, &out, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_sign_digest(key.k, nullptr, 0, &b, 1, nullptr, &len), VKS_ERR_BAD_ARGUMENT);
  // A null digest is refused even with length 0; it is not taken as an empty one.
  EXPECT_EQ(vks_refkey_sign_digest(key.k, nullptr, 0, nullptr, 0, &out, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_erase(nullptr, nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_ecdh(nullptr, nullptr, 0, &b, 1, &out, &len), VKS_ERR_BAD_ARGUMENT);
  // Here the attesting key is valid and only the attested one is null, so the second key is
  // checked as well.
  EXPECT_EQ(vks_refkey_attest_with(key.k, nullptr, 0, nullptr, &out, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_attest_by_sik(nullptr, nullptr, 0, &out, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_syskey_attest_refkey(2, 2, nullptr, nullptr, 0, &out, &len), VKS_ERR_BAD_ARGUMENT);
  // 04 01 announces one content byte and has none, so unwrap must check the item before sending
  // it. The temporary vector lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(vks_refkey_unwrap(key.k, nullptr, 0, hex("04 01").data(), 2, &out, &len), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_change_class(nullptr, 1, nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(derCalls().size(), before);
}

TEST(VksRefKeyRequest, KernelCodesPassThroughAndBlobEntryPointsRemap) {
  // direct always equals kernel. Through a blob, 0xE007C009 becomes 0xE00002BC, while 0xE00002CE
  // and 0xE007C008 both become 0xE00002E2; the other three codes stay as they are.
  struct Case {
    uint32_t kernel, direct, viaBlob;
  } cases[] = {
      {0xE00002BC, 0xE00002BC, 0xE00002BC}, {0xE007C009, 0xE007C009, 0xE00002BC}, {0xE00002CE, 0xE00002CE, 0xE00002E2},
      {0xE00002E2, 0xE00002E2, 0xE00002E2}, {0xE007C008, 0xE007C008, 0xE00002E2}, {0xE007C001, 0xE007C001, 0xE007C001},
  };
  Key key(kBlob);
  for (const auto &c : cases) {
    gService->pushReply(kDerCall, replyWith({}, static_cast<int32_t>(c.kernel)));
    EXPECT_EQ(static_cast<uint32_t>(vks_refkey_erase(key.k, nullptr, 0)), c.direct);
    // Each call uses up one queued reply, so the same code is queued again for the blob variant.
    gService->pushReply(kDerCall, replyWith({}, static_cast<int32_t>(c.kernel)));
    EXPECT_EQ(static_cast<uint32_t>(vks_refkey_erase_blob(0, kBlob.data(), kBlob.size(), nullptr, 0)), c.viaBlob);
  }
  // A blob that cannot be parsed is the library's own bad argument.
  const Bytes broken = hex("31 05 30 03");
  // The header announces five content bytes but only two follow. Parsing fails before any request,
  // so no reply is queued.
  EXPECT_EQ(vks_refkey_erase_blob(0, broken.data(), broken.size(), nullptr, 0), VKS_ERR_BAD_ARGUMENT);
}

TEST(VksRefKeyRequest, DecryptShapesItsInputByVersion) {
  // The two blobs differ only in "kv", which alone decides how the decrypt input is treated.
  const Bytes v0 = dict({entry("rk", dict({entry("kv", hex("02 01 00"))}))});
  const Bytes v1 = dict({entry("rk", dict({entry("kv", hex("02 01 01"))}))});
  // For version 0 the input is rebuilt: "pd" is renamed "d", "tag" is kept and the unknown "x" is
  // dropped. For version 1 the same bytes go out untouched.
  const Bytes input = dict({entry("pd", hex("04 02 aa aa")), entry("tag", hex("04 01 77")), entry("x", hex("05 00"))});
  uint8_t *out = nullptr;
  size_t len = 0;
  {
    Key key(v0);
    gService->pushReply(kDerCall, replyWith(hex("04 00")));
    ASSERT_EQ(vks_refkey_decrypt(key.k, nullptr, 0, input.data(), input.size(), &out, &len), 0);
    free(out);
    EXPECT_EQ(lookup(lastSent().request, VKS_KEY(d)),
              dict({entry("d", hex("04 02 aa aa")), entry("tag", hex("04 01 77"))}));
    // Version 0 needs the "tag" entry, so its absence is an argument error.
    const Bytes noTag = dict({entry("pd", hex("04 00"))});
    EXPECT_EQ(vks_refkey_decrypt(key.k, nullptr, 0, noTag.data(), noTag.size(), &out, &len), VKS_ERR_BAD_ARGUMENT);
    // The input must be exactly one item; a single byte after the dictionary is enough for a
    // refusal.
    Bytes twoItems = input;
    twoItems.push_back(0);
    EXPECT_EQ(vks_refkey_decrypt(key.k, nullptr, 0, twoItems.data(), twoItems.size(), &out, &len),
              VKS_ERR_BAD_ARGUMENT);
  }
  {
    Key key(v1);
    gService->pushReply(kDerCall, replyWith(hex("04 00")));
    ASSERT_EQ(vks_refkey_decrypt(key.k, nullptr, 0, input.data(), input.size(), &out, &len), 0);
    free(out);
    EXPECT_EQ(lookup(lastSent().request, VKS_KEY(d)), input);
    EXPECT_EQ(lookup(lastSent().request, VKS_KEY(o)), hex("0c 02 6f 64"));
  }
}

TEST(VksRefKeyRequest, ChangeClassAndRewrapReplaceTheBlob) {
  Key key(kBlob);
  // It differs from kBlob in type (6, not 5) and in having external data, so anything left over
  // from the old blob would be seen.
  const Bytes fresh = dict({entry("ad", hex("31 00")), entry("rk", dict({entry("kt", hex("02 01 06"))}))});
  gService->pushReply(kDerCall, replyWith(fresh));
  // Class 11 is sent as "bc" 0b. On success the key takes over the reply as its new blob, within
  // the same handle.
  ASSERT_EQ(vks_refkey_change_class(key.k, 11, nullptr, 0), 0);
  EXPECT_EQ(lookup(lastSent().request, VKS_KEY(bc)), hex("02 01 0b"));
  EXPECT_EQ(lookup(lastSent().request, VKS_KEY(o)), hex("0c 04 6f 73 6b 63"));
  size_t len = 0;
  const uint8_t *blob = vks_refkey_blob(key.k, &len);
  EXPECT_EQ(Bytes(blob, blob + len), fresh);
  // The type is read from the new metadata, so it changes from 5 to 6 along with the blob.
  EXPECT_EQ(vks_refkey_type(key.k), 6);
  // The new blob has "ad" but no "ed", and "ad" is then handed out as the external data.
  const uint8_t *ext = vks_refkey_external_data(key.k, &len);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Bytes(ext, ext + len), hex("31 00"));

  gService->pushReply(kDerCall, replyWith(dict({entry("kt", hex("02 01 04"))})));
  // The store answers with success, yet a reply without "rk" is a bad argument here, whereas
  // vks_refkey_generate reports VKS_ERR_NO_METADATA for it.
  EXPECT_EQ(vks_refkey_rewrap(key.k, 0x1234, nullptr, 0), VKS_ERR_BAD_ARGUMENT);
  // The request was sent before the reply was rejected. The handle 0x1234 is a DER integer, high
  // byte first: 02 02 12 34.
  EXPECT_EQ(lookup(lastSent().request, VKS_KEY(dbh)), hex("02 02 12 34"));
  blob = vks_refkey_blob(key.k, &len);
  EXPECT_EQ(Bytes(blob, blob + len), fresh);  // a reply without "rk" changes nothing
}

TEST(VksRefKeyRequest, CreateAndEncryptAddsEncryptToTheAccessControl) {
  // The access control allows only "od" at first. The function has to add "oe", or the new key
  // would not list the encryption that follows.
  const Bytes params =
      dict({entry("acmh", hex("04 01 01")), entry("ed", dict({entry("acl", dict({entry("od", hex("01 01 ff"))}))}))});
  // The added entry is written as 01 01 01, while the caller's "od" keeps its ff. The byte
  // comparison depends on that difference.
  const Bytes withOe = dict({entry("acl", dict({entry("od", hex("01 01 ff")), entry("oe", hex("01 01 01"))}))});
  const Bytes tempBlob = dict({entry("ed", withOe), entry("rk", dict({entry("kt", hex("02 01 00"))}))});
  // Replies are used in order: the first answers the creation, the second the encryption.
  gService->pushReply(kDerCall, replyWith(tempBlob));
  gService->pushReply(kDerCall, replyWith(dict({entry("pd", hex("04 01 ee")), entry("tag", hex("04 01 ff"))})));
  // The count marks where this call's two requests begin in the shared log: before is the
  // creation, before + 1 the encryption.
  const size_t before = derCalls().size();
  uint8_t *out = nullptr;
  size_t len = 0;
  const Bytes data = {0x42};
  ASSERT_EQ(vks_create_and_encrypt(2, 10, data.data(), 1, params.data(), params.size(), &out, &len), 0);
  Bytes result = take(out, len);
  auto calls = derCalls();
  ASSERT_EQ(calls.size(), before + 2);
  Bytes create(calls[before].input.begin(), calls[before].input.end());
  Bytes encrypt(calls[before + 1].input.begin(), calls[before + 1].input.end());
  EXPECT_EQ(lookup(create, VKS_KEY(ed)), withOe);
  // The caller gives no type; the function itself asks for 0. The class 10 it was given arrives as
  // "bc" 0a.
  EXPECT_EQ(lookup(create, VKS_KEY(kt)), hex("02 01 00"));
  EXPECT_EQ(lookup(create, VKS_KEY(bc)), hex("02 01 0a"));
  EXPECT_EQ(lookup(encrypt, VKS_KEY(o)), hex("0c 02 6f 65"));
  EXPECT_EQ(lookup(encrypt, VKS_KEY(d)), hex("04 01 42"));
  // The encryption runs on the key just created, so its "rk" is the complete first reply.
  EXPECT_EQ(lookup(encrypt, VKS_KEY(rk)), tempBlob);
  // The result joins both replies: "ed" and "rk" from the creation, "pd" and "tag" from the
  // encryption. The external data appears a second time under "ad".
  EXPECT_EQ(result, dict({entry("ad", withOe), entry("ed", withOe), entry("pd", hex("04 01 ee")),
                          entry("rk", dict({entry("kt", hex("02 01 00"))})), entry("tag", hex("04 01 ff"))}));
}

TEST(VksRefKeyRequest, BlobParsing) {
  vks_ref_key_t key = nullptr;
  // A well-formed dictionary without "rk" gets its own error code, apart from the one for bytes
  // that do not parse.
  const Bytes noRk = dict({entry("ed", hex("31 00"))});
  EXPECT_EQ(vks_refkey_from_blob(0, noRk.data(), noRk.size(), &key), VKS_ERR_NO_METADATA);
  EXPECT_EQ(key, nullptr);
  Bytes trailing = kBlob;
  // A blob must end exactly where its outer item ends, so one extra zero byte makes it invalid.
  trailing.push_back(0);
  EXPECT_EQ(vks_refkey_from_blob(0, trailing.data(), trailing.size(), &key), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_from_blob(0, kBlob.data(), kBlob.size(), nullptr), VKS_ERR_BAD_ARGUMENT);
  EXPECT_EQ(vks_refkey_release(nullptr), VKS_ERR_BAD_ARGUMENT);

  // With no "ed" present, "ad" supplies the external data. "bc" is 0x12b, more than the class
  // alone: the full value and its low five bits are read through separate functions.
  const Bytes adOnly = dict({entry("ad", dict({entry("x", hex("05 00"))})),
                             entry("rk", dict({entry("bc", hex("02 02 01 2b")), entry("kt", hex("02 01 05")),
                                               entry("kv", hex("02 01 03"))}))});
  ASSERT_EQ(vks_refkey_from_blob(0, adOnly.data(), adOnly.size(), &key), 0);
  size_t len = 0;
  const uint8_t *ext = vks_refkey_external_data(key, &len);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Bytes(ext, ext + len), dict({entry("x", hex("05 00"))}));
  EXPECT_EQ(vks_refkey_type(key), 5);
  EXPECT_EQ(vks_refkey_key_class(key), 0x0Bu);  // 0x12b & 0x1f
  EXPECT_EQ(vks_refkey_class_bits(key), 0x12b);
  EXPECT_EQ(vks_refkey_version(key), 3);
  EXPECT_EQ(vks_refkey_public_bytes(key, &len), nullptr);  // no "pub"
  EXPECT_EQ(vks_refkey_release(&key), 0);
  // Release takes the handle's address so that it can clear it, which leaves no dangling pointer
  // with the caller.
  EXPECT_EQ(key, nullptr);
}

TEST(VksRefKeyRequest, CompactPublicKeyExpandsToTheEvenPoint) {
  // x of the curve's generator; its y is odd, so the even point is (x, p - y).
  const Bytes x = hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  // An x coordinate alone fits two points, whose y values add up to p. As p is odd, exactly one of
  // them is even; this one ends in 0a.
  const Bytes evenY = hex("b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
  const Bytes blob = dict({entry("rk", dict({entry("kt", hex("02 01 04")), entry("pub", tlv(0x04, x))}))});
  Key key(blob);
  size_t len = 0;
  const uint8_t *pub = vks_refkey_public_bytes(key.k, &len);
  ASSERT_NE(pub, nullptr);
  // The uncompressed form is the byte 04 followed by x and y: 1 + 32 + 32 = 65.
  ASSERT_EQ(len, 65u);
  Bytes expected{0x04};
  expected.insert(expected.end(), x.begin(), x.end());
  expected.insert(expected.end(), evenY.begin(), evenY.end());
  EXPECT_EQ(Bytes(pub, pub + len), expected);
  size_t len2 = 0;
  // The same pointer comes back, so the expanded point is stored with the key and must not be
  // freed by the caller.
  EXPECT_EQ(vks_refkey_public_bytes(key.k, &len2), pub);  // cached
  EXPECT_EQ(len2, 65u);

  // A type-5 key hands out its "pub" as it stands.
  const Bytes blob5 = dict({entry("rk", dict({entry("kt", hex("02 01 05")), entry("pub", tlv(0x04, x))}))});
  // Only "kt" differs from the first blob, so the type decides whether the 32 bytes are expanded.
  Key key5(blob5);
  pub = vks_refkey_public_bytes(key5.k, &len);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(Bytes(pub, pub + len), x);
}

TEST(VksRefKeyRequest, AttestationParameterHelper) {
  uint8_t *out = nullptr;
  size_t len = 0;
  const Bytes salt(32, 0x5A), data = {1};
  ASSERT_EQ(vks_attest_params(salt.data(), salt.size(), data.data(), 1, &out, &len), 0);
  // The data becomes "d" and the salt "salt", both as octet strings in one dictionary, the form in
  // which the attest calls take their parameters.
  EXPECT_EQ(take(out, len), dict({entry("d", hex("04 01 01")), entry("salt", tlv(0x04, salt))}));
  // One byte longer than the 32-byte salt accepted above.
  const Bytes longSalt(33, 0);
  EXPECT_EQ(vks_attest_params(longSalt.data(), longSalt.size(), nullptr, 0, &out, &len), VKS_ERR_BAD_ARGUMENT);
}

}  // namespace
