// libFuzzer target: every reader of the credential-manager records on
// arbitrary input. The first byte picks the reader, the rest is the record.
// velmoFuzzSeeds() builds its seeds with the library's own writers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "FuzzTarget.h"
#include "common/LibSerialization.h"
#include "common/LibSupport.h"

namespace {

using velmo::vcm::release;
using velmo::vcm::releaseParameters;

// Uses abort rather than assert so that the check also holds in builds with NDEBUG.
void require(bool condition) {
  if (!condition) std::abort();
}

// The written record equals the bytes it was read from, the flag byte (any
// non-zero value reads as true) normalised.
bool sameWithFlag(const std::vector<uint8_t>& out, const uint8_t* p, size_t n, size_t flagAt) {
  // Both tests must come first: they keep the copy inside the n input bytes and the index inside
  // the copy. The output may be shorter than n, so trailing input is ignored. With a flag byte of
  // 5 in the input, the expected byte is 1.
  if (out.size() > n || flagAt >= out.size()) return false;
  std::vector<uint8_t> expected(p, p + out.size());
  expected[flagAt] = expected[flagAt] != 0 ? 1 : 0;
  return expected == out;
}

// On success the reader hands over policy and params, which are released at the end; a failed read
// returns early and must have left nothing allocated, or the byte count at the end of the run is
// off.
void readPolicy(const uint8_t* p, size_t n) {
  VCMHandle h;
  char* policy = nullptr;
  bool pre = false;
  uint32_t age = 0, count = 0;
  VCMParameter* params = nullptr;
  if (DeserializeVerifyPolicy(p, n, &h, &policy, &pre, &age, &params, &count) != 0) return;
  // What was read writes again and reads back the same.
  size_t size = 0;
  // A policy that was read must be writable, so a failure here is a finding. The size it reports
  // is both the buffer's length and the capacity passed to the writer.
  require(GetSerializedVerifyPolicySize(&h, policy, pre, age, params, count, &size) == 0);
  std::vector<uint8_t> out(size);
  require(SerializeVerifyPolicy(&h, policy, pre, age, params, count, out.data(), &size) == 0);
  // The flag follows the 16-byte handle and the zero-terminated policy: for "pol" it is at 16 + 3
  // + 1 = 20.
  require(sameWithFlag(out, p, n, 16 + std::strlen(policy) + 1));
  release(policy, std::strlen(policy) + 1);
  releaseParameters(params, count);
}

// Serves two record forms, chosen by code: 0x0b has only the constraint, while 0x20 also has a
// second length-prefixed field, returned in op and ol.
void readAcl(uint8_t code, const uint8_t* p, size_t n) {
  VCMHandle h;
  void *c = nullptr, *op = nullptr;
  size_t cl = 0, ol = 0;
  bool pre = false;
  uint32_t age = 0, count = 0;
  VCMParameter* params = nullptr;
  if (DeserializeVerifyAclConstraint(code, p, n, &h, &c, &cl, &op, &ol, &pre, &age, &params, &count) != 0) return;
  // Stands in for a null constraint pointer, so that the writer gets a valid address together with
  // the length cl.
  static const uint8_t kEmpty = 0;
  size_t size = 0;
  // Unlike in readPolicy, the size call may refuse what was read; the comparison is then skipped,
  // but the buffers are still released below.
  if (GetSerializedVerifyAclConstraintSize(code, &h, c ? c : &kEmpty, cl, op, ol, pre, age, params, count, &size) ==
      0) {
    std::vector<uint8_t> out(size);
    require(SerializeVerifyAclConstraint(code, &h, c ? c : &kEmpty, cl, op, ol, pre, age, params, count, out.data(),
                                         &size) == 0);
    // Handle, 4-byte length and constraint come before the flag, and for 0x20 another length and
    // op as well. A 3-byte constraint gives 16 + 4 + 3 = 23; with a 4-byte op under 0x20 it is 23
    // + 4 + 4 = 31.
    require(sameWithFlag(out, p, n, 16 + 4 + cl + (code == 0x20 ? 4 + ol : 0)));
  }
  release(c, cl);
  release(op, ol);
  releaseParameters(params, count);
}

void readProcessAcl(const uint8_t* p, size_t n) {
  VCMHandle h;
  void *a = nullptr, *op = nullptr;
  size_t al = 0, ol = 0;
  uint32_t age = 0, count = 0;
  VCMParameter* params = nullptr;
  if (DeserializeProcessAcl(p, n, &h, &a, &al, &op, &ol, &age, &params, &count) != 0) return;
  size_t size = 0;
  if (GetSerializedProcessAclSize(&h, a, al, op, ol, age, params, count, &size) == 0) {
    std::vector<uint8_t> out(size);
    require(SerializeProcessAcl(&h, a, al, op, ol, age, params, count, out.data(), &size) == 0);
    // This record has no flag to normalise, so the bytes must match as they are. The size test
    // comes first to keep memcmp inside the input.
    require(size <= n && std::memcmp(out.data(), p, size) == 0);
  }
  release(a, al);
  release(op, ol);
  releaseParameters(params, count);
}

// The reader reports how many bytes it used, so input after the tree is allowed. The writer must
// need exactly that many, and a second read and write must reproduce the first output.
void readRequirement(const uint8_t* p, size_t n) {
  VCMRequirement* r = nullptr;
  size_t used = 0;
  if (DeserializeRequirement(p, n, &r, &used) != 0) return;
  require(used <= n);
  size_t size = 0;
  require(GetSerializedRequirementSize(r, &size) == 0);
  require(size == used);
  std::vector<uint8_t> out(size);
  require(SerializeRequirement(r, out.data(), &size) == 0);
  // The written tree reads again and writes the same bytes.
  VCMRequirement* again = nullptr;
  size_t used2 = 0;
  require(DeserializeRequirement(out.data(), out.size(), &again, &used2) == 0 && used2 == size);
  std::vector<uint8_t> out2(size);
  // Goes in as the capacity of out2 and comes back as the length written.
  size_t size2 = size;
  require(SerializeRequirement(again, out2.data(), &size2) == 0 && out2 == out);
  DeallocRequirement(again);
  DeallocRequirement(r);
}

// Round-trips through a buffer of exactly the bytes used, then compares the two credentials with
// CompareCredentials instead of comparing bytes. Both are owned here and freed separately.
void readCredential(const uint8_t* p, size_t n) {
  VCMCredential* c = nullptr;
  size_t used = 0;
  if (DeserializeCredential(p, n, &c, &used) != 0) return;
  require(used <= n);
  std::vector<uint8_t> out(used);
  size_t size = used;
  require(SerializeCredential(c, out.data(), &size) == 0 && size == used);
  VCMCredential* back = nullptr;
  size_t used2 = 0;
  require(DeserializeCredential(out.data(), out.size(), &back, &used2) == 0);
  bool equal = false;
  require(CompareCredentials(c, back, &equal) == 0 && equal);
  DeallocCredential(back);
  DeallocCredential(c);
}

using AddReader = VCMError (*)(const void*, size_t, VCMHandle*, VCMCredential**, VCMScope*);

// One body serves the add, remove and replace readers, which share a signature. It does not write
// the record again; it only checks that the size computed for the credential and scope fits in the
// input.
void readAdd(AddReader read, const uint8_t* p, size_t n) {
  VCMHandle h;
  VCMCredential* c = nullptr;
  VCMScope scope = 0;
  if (read(p, n, &h, &c, &scope) != 0) return;
  size_t size = 0;
  require(GetSerializedAddCredentialSize(&h, c, scope, &size) == 0 && size <= n);
  DeallocCredential(c);
}

void readList(const uint8_t* p, size_t n) {
  VCMCredential** list = nullptr;
  uint32_t count = 0;
  if (DeserializeCredentialList(p, n, &list, &count) != 0) return;
  // The output gets no more room than the input had, so a list that needs more bytes to write than
  // it took to read is a finding.
  std::vector<uint8_t> out(n);
  size_t size = n;
  require(SerializeCredentialList(list, count, out.data(), &size) == 0 && size <= n);
  // A successful read may leave the list null, in which case there is nothing to free.
  if (list != nullptr) DeallocCredentialList(list, count);
}

// These readers fill only local variables, so nothing is released and no result is checked; the
// run tests that they stay inside the record. The value of which is the selector divided by 12, so
// everything from 4 up goes to the default.
void readSmall(uint8_t which, const uint8_t* p, size_t n) {
  VCMHandle h;
  uint32_t a = 0, b = 0;
  switch (which) {
    case 0: (void)DeserializeGetContextProperty(p, n, &h, &a); break;
    case 1: (void)LibSer_GetAclAuthMethod_Deserialize(p, n, &h); break;
    case 2: (void)LibSer_ContextCredentialGetProperty_Deserialize(p, n, &h, &a, &b); break;
    case 3: (void)LibSer_RemoveCredentialByType_Deserialize(p, n, &h, &a, &b); break;
    default: (void)LibSer_DeleteContext_Deserialize(p, n, &h); break;
  }
}

// Failed checks are expected by the thousand: keep them off the terminal.
const bool gQuiet = [] {
  // Runs while the namespace-scope constant is initialised at start-up, so the sink is in place
  // before the first input is read.
  velmo::vcm::setLogSinkForTesting([](std::string_view) {});
  return true;
}();

}  // namespace

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  VCMHandle h;
  for (int i = 0; i < 16; ++i) h.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  // Puts the selector in front of the record, the layout LLVMFuzzerTestOneInput takes apart; the
  // number must match its switch or the seed reaches the wrong reader.
  auto add = [&](uint8_t selector, const std::vector<uint8_t>& record) {
    std::vector<uint8_t> seed{selector};
    seed.insert(seed.end(), record.begin(), record.end());
    seeds.push_back(std::move(seed));
  };
  // Passes 4096 as the capacity and trims to the size the writer returns. A writer that fails
  // yields an empty record, so its seed is the selector byte alone.
  auto written = [](auto write) {
    std::vector<uint8_t> out(4096);
    size_t size = out.size();
    if (write(out.data(), &size) != 0) return std::vector<uint8_t>{};
    out.resize(size);
    return out;
  };
  uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t sixteen[16] = {1};
  VCMParameter params[] = {{3, 3, abc}, {2, 16, sixteen}};
  const uint8_t constraint[] = {0xc1, 0xc2, 0xc3};
  add(0, written([&](void* o, size_t* n) { return SerializeVerifyPolicy(&h, "pol", true, 9, params, 2, o, n); }));
  add(1, written([&](void* o, size_t* n) {
        return SerializeVerifyAclConstraint(0x0b, &h, constraint, 3, nullptr, 0, true, 3, params, 2, o, n);
      }));
  add(2, written([&](void* o, size_t* n) {
        return SerializeVerifyAclConstraint(0x20, nullptr, constraint, 3, "osgn", 4, true, 5, nullptr, 0, o, n);
      }));
  add(3,
      written([&](void* o, size_t* n) { return SerializeProcessAcl(&h, constraint, 3, "o", 1, 3, params, 2, o, n); }));
  // KofN(2; BiometryMatched, And(PassphraseEntered)), read from its wire form.
  std::vector<uint8_t> tree;
  // Appends the lowest byte first whatever the host's byte order: 68 becomes 44 00 00 00 in hex.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) tree.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The three appends are in wire order: 11 words, 64 filler bytes and 10 words make 44 + 64 + 40
  // = 148 bytes.
  for (uint32_t v : {7u, 1u, 2u, 24u, 2u, 2u, 3u, 0u, 0u, 68u, 100u}) u32(v);
  tree.insert(tree.end(), 64, 0x30);
  for (uint32_t v : {4u, 0u, 0u, 12u, 1u, 2u, 5u, 6u, 4u, 9u}) u32(v);
  add(4, tree);
  // Credentials made through the writers' own layout: a passphrase and a deny list.
  std::vector<uint8_t> pass(32 + 136, 0);
  // The eighth word is the number of bytes after the first 32, so it has to agree with the
  // vector's size: 32 + 136 here, and 32 + 8 = 40 for the deny list. The words are copied in host
  // order.
  const uint32_t header[] = {2, 1, 0, 0xffffffff, 0, 0, 0, 136, 1, 6};
  std::memcpy(pass.data(), header, sizeof(header));
  std::memcpy(pass.data() + 40, "secret", 6);
  std::vector<uint8_t> deny(40, 0);
  const uint32_t denyHeader[] = {12, 1, 0, 0xffffffff, 0, 0, 0, 8, 1, 2};
  std::memcpy(deny.data(), denyHeader, sizeof(denyHeader));
  add(5, pass);
  add(5, deny);
  // Only views the record's bytes as a credential; the vector keeps ownership and must outlive the
  // pointer.
  auto cred = [](const std::vector<uint8_t>& record) { return reinterpret_cast<const VCMCredential*>(record.data()); };
  add(6, written([&](void* o, size_t* n) { return SerializeAddCredential(&h, cred(pass), 1, o, n); }));
  add(7, written([&](void* o, size_t* n) { return SerializeRemoveCredential(nullptr, cred(deny), 2, o, n); }));
  add(8, written([&](void* o, size_t* n) { return SerializeReplacePassphraseCredential(&h, cred(pass), 2, o, n); }));
  // The entries belong to pass and deny, so this list must not go to DeallocCredentialList.
  VCMCredential* list[] = {const_cast<VCMCredential*>(cred(pass)), const_cast<VCMCredential*>(cred(deny))};
  add(9, written([&](void* o, size_t* n) { return SerializeCredentialList(list, 2, o, n); }));
  // From here the selectors rise in steps of 12: all leave remainder 10, which leads to readSmall,
  // and the quotient picks the reader. 34 gives 34 / 12 = 2.
  add(10, written([&](void* o, size_t* n) { return SerializeGetContextProperty(&h, 0x55, o, n); }));
  add(22, written([&](void* o, size_t* n) { return LibSer_GetAclAuthMethod_Serialize(&h, o, n); }));
  add(34, written([&](void* o, size_t* n) { return LibSer_ContextCredentialGetProperty_Serialize(&h, 2, 200, o, n); }));
  add(46, written([&](void* o, size_t* n) { return LibSer_RemoveCredentialByType_Serialize(&h, 7, 2, o, n); }));
  add(58, written([&](void* o, size_t* n) { return LibSer_DeleteContext_Serialize(&h, o, n); }));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  // An exact-size copy, so any read past the end is caught.
  const size_t n = size - 1;
  // An empty record still gets a one-byte allocation, so the readers see a valid pointer with
  // length 0.
  std::unique_ptr<uint8_t[]> in(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(in.get(), data + 1, n);
  const uint8_t* p = in.get();
  // Taken anew for each input, so the check at the end measures only what this run allocated and
  // did not give back.
  const uint64_t start = gAllocatedBytes;
  // The remainder maps every first byte to some reader: 0, 12 and 24 all reach readPolicy.
  switch (selector % 12) {
    case 0: readPolicy(p, n); break;
    case 1: readAcl(0x0b, p, n); break;
    case 2: readAcl(0x20, p, n); break;
    case 3: readProcessAcl(p, n); break;
    case 4: readRequirement(p, n); break;
    case 5: readCredential(p, n); break;
    case 6: readAdd(DeserializeAddCredential, p, n); break;
    case 7: readAdd(DeserializeRemoveCredential, p, n); break;
    case 8: readAdd(DeserializeReplacePassphraseCredential, p, n); break;
    case 9: readList(p, n); break;
    // Remainders 10 and 11 both land here; 46 becomes 46 / 12 = 3.
    default: readSmall(static_cast<uint8_t>(selector / 12), p, n); break;
  }
  // Every read and free gives back what it took.
  require(gAllocatedBytes == start);
  return 0;
}
