// libFuzzer target: every reader of the credential-manager records on
// arbitrary input. The first byte picks the reader, the rest is the record.
// Run: vcm_record_fuzz [corpus-dir] [seed-dir]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/LibSerialization.h"
#include "common/LibSupport.h"

namespace {

using velmo::vcm::release;
using velmo::vcm::releaseParameters;

void require(bool condition) {
    if (!condition) std::abort();
}

// The written record equals the bytes it was read from, the flag byte (any
// non-zero value reads as true) normalised.
bool sameWithFlag(const std::vector<uint8_t>& out, const uint8_t* p, size_t n, size_t flagAt) {
    if (out.size() > n || flagAt >= out.size()) return false;
    std::vector<uint8_t> expected(p, p + out.size());
    expected[flagAt] = expected[flagAt] != 0 ? 1 : 0;
    return expected == out;
}

void readPolicy(const uint8_t* p, size_t n) {
    VCMHandle h;
    char* policy = nullptr;
    bool pre = false;
    uint32_t age = 0, count = 0;
    VCMParameter* params = nullptr;
    if (DeserializeVerifyPolicy(p, n, &h, &policy, &pre, &age, &params, &count) != 0) return;
    // What was read writes again and reads back the same.
    size_t size = 0;
    require(GetSerializedVerifyPolicySize(&h, policy, pre, age, params, count, &size) == 0);
    std::vector<uint8_t> out(size);
    require(SerializeVerifyPolicy(&h, policy, pre, age, params, count, out.data(), &size) == 0);
    require(sameWithFlag(out, p, n, 16 + std::strlen(policy) + 1));
    release(policy, std::strlen(policy) + 1);
    releaseParameters(params, count);
}

void readAcl(uint8_t code, const uint8_t* p, size_t n) {
    VCMHandle h;
    void *c = nullptr, *op = nullptr;
    size_t cl = 0, ol = 0;
    bool pre = false;
    uint32_t age = 0, count = 0;
    VCMParameter* params = nullptr;
    if (DeserializeVerifyAclConstraint(code, p, n, &h, &c, &cl, &op, &ol, &pre, &age, &params, &count) != 0) return;
    static const uint8_t kEmpty = 0;
    size_t size = 0;
    if (GetSerializedVerifyAclConstraintSize(code, &h, c ? c : &kEmpty, cl, op, ol, pre, age, params, count,
                                             &size) == 0) {
        std::vector<uint8_t> out(size);
        require(SerializeVerifyAclConstraint(code, &h, c ? c : &kEmpty, cl, op, ol, pre, age, params, count,
                                             out.data(), &size) == 0);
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
        require(size <= n && std::memcmp(out.data(), p, size) == 0);
    }
    release(a, al);
    release(op, ol);
    releaseParameters(params, count);
}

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
    size_t size2 = size;
    require(SerializeRequirement(again, out2.data(), &size2) == 0 && out2 == out);
    DeallocRequirement(again);
    DeallocRequirement(r);
}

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
    std::vector<uint8_t> out(n);
    size_t size = n;
    require(SerializeCredentialList(list, count, out.data(), &size) == 0 && size <= n);
    if (list != nullptr) DeallocCredentialList(list, count);
}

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failed checks are expected by the thousand: keep them off the terminal.
    velmo::vcm::setLogSinkForTesting([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    // An exact-size copy, so any read past the end is caught.
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> in(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(in.get(), data + 1, n);
    const uint8_t* p = in.get();
    const uint64_t start = gAllocatedBytes;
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
        default: readSmall(static_cast<uint8_t>(selector / 12), p, n); break;
    }
    // Every read and free gives back what it took.
    require(gAllocatedBytes == start);
    return 0;
}
