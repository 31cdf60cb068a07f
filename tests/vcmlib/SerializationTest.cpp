// Record layouts of the credential-manager commands: byte vectors written out
// by hand, the bounds of every size limit, hostile input to every reader, and
// the allocation count after each read and free.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>

#include "VcmTestSupport.h"
#include "common/LibSerialization.h"

using namespace vcmtest;

namespace {

// Little-endian, whatever the host: 0x11223344 becomes 44 33 22 11. The expected records are built
// from this and not from the writers under test.
ByteVector u32(uint32_t v) {
  return bytes({static_cast<int>(v & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>((v >> 16) & 0xff),
                static_cast<int>(v >> 24)});
}
ByteVector fill(size_t n, int b) { return ByteVector(n, static_cast<uint8_t>(b)); }
ByteVector text(const std::string& s) { return ByteVector(s.begin(), s.end()); }
// Works on its own copy, so the argument stays whole. The vector must not be empty.
ByteVector dropLast(ByteVector v) {
  v.pop_back();
  return v;
}

// Reads exactly 16 bytes, so the vector must hold at least that many.
VCMHandle handleFrom(const ByteVector& b) {
  VCMHandle h;
  std::memcpy(h.bytes, b.data(), 16);
  return h;
}
ByteVector handleBytes(const VCMHandle& h) { return ByteVector(h.bytes, h.bytes + 16); }

const VCMHandle kH = handleFrom(kHandle);

// A PassphraseEntered credential record as it travels: header, purpose,
// length, 128 bytes.
ByteVector passphraseRecord(uint32_t purpose, const std::string& passphrase, uint32_t field8 = 0) {
  // The field after the header counts 136 data bytes: 4 for the purpose, 4 for the passphrase
  // length and 128 for the zero-padded passphrase. With the 32-byte header the record has 168
  // bytes, the purpose at offset 32, the length at 36 and the text at 40. A passphrase of more
  // than 128 bytes would overrun the buffer here.
  ByteVector pass = fill(128, 0);
  std::memcpy(pass.data(), passphrase.data(), passphrase.size());
  return concat({u32(2), u32(1), u32(field8), u32(0xffffffff), fill(8, 0), u32(0), u32(136), u32(purpose),
                 u32(static_cast<uint32_t>(passphrase.size())), pass});
}

// Adds read and write helpers that also check the byte counts the library reports, so the tests
// using them get those checks for free.
class VcmSerializationTest : public KernelFixture {
 protected:
  void TearDown() override { KernelFixture::TearDown(); }

  // The reader must use up the whole record. The caller owns the credential and frees it with
  // DeallocCredential; after a failed read the result is null.
  VCMCredential* readCredential(const ByteVector& wire) {
    VCMCredential* c = nullptr;
    size_t used = 0;
    EXPECT_EQ(DeserializeCredential(wire.data(), wire.size(), &c, &used), kVCMErrorSuccess);
    EXPECT_EQ(used, wire.size());
    return c;
  }
  // Same contract as readCredential, with DeallocRequirement for the result.
  VCMRequirement* readRequirement(const ByteVector& wire) {
    VCMRequirement* r = nullptr;
    size_t used = 0;
    EXPECT_EQ(DeserializeRequirement(wire.data(), wire.size(), &r, &used), kVCMErrorSuccess);
    EXPECT_EQ(used, wire.size());
    return r;
  }
  ByteVector writeRequirement(const VCMRequirement* r) {
    size_t size = 0;
    EXPECT_EQ(GetSerializedRequirementSize(r, &size), kVCMErrorSuccess);
    // Seven bytes too many, filled with 0xee. The writer has to set n to what it wrote: n goes in
    // as size + 7 and must come back as size, so one that merely leaves the capacity there is
    // caught.
    ByteVector out(size + 7, 0xee);
    size_t n = out.size();
    EXPECT_EQ(SerializeRequirement(r, out.data(), &n), kVCMErrorSuccess);
    EXPECT_EQ(n, size);
    out.resize(n);
    return out;
  }
};

// ---- VerifyPolicy ----

const ByteVector kPolicyWire = concat(
    {kHandle, text("pol"), bytes({0}), bytes({1}), u32(0x11223344), u32(2), u32(1), u32(4), u32(7), u32(0), u32(0)});

// Writer and reader are each held against the same hand-written bytes, not against each other, so
// a mistake they shared would still show.
TEST_F(VcmSerializationTest, VerifyPolicyWritesAndReadsItsLayout) {
  int32_t seven = 7;
  // The second entry has no data and a null pointer, which type 0 allows; it still takes 8 bytes
  // on the wire for its type and length.
  VCMParameter params[] = {{1, 4, &seven}, {0, 0, nullptr}};
  size_t size = 0;
  ASSERT_EQ(GetSerializedVerifyPolicySize(&kH, "pol", true, 0x11223344, params, 2, &size), 0);
  // 49 bytes: handle 16, "pol" with its terminator 4, preflight 1, age 4, count 4, then 12 for the
  // entry with data and 8 for the empty one.
  EXPECT_EQ(size, kPolicyWire.size());
  ByteVector out(size);
  ASSERT_EQ(SerializeVerifyPolicy(&kH, "pol", true, 0x11223344, params, 2, out.data(), &size), 0);
  EXPECT_EQ(out, kPolicyWire);

  VCMHandle h;
  char* policy = nullptr;
  bool preflight = false;
  uint32_t age = 0, count = 0;
  VCMParameter* read = nullptr;
  ASSERT_EQ(
      DeserializeVerifyPolicy(kPolicyWire.data(), kPolicyWire.size(), &h, &policy, &preflight, &age, &read, &count), 0);
  EXPECT_EQ(handleBytes(h), kHandle);
  EXPECT_STREQ(policy, "pol");
  EXPECT_TRUE(preflight);
  EXPECT_EQ(age, 0x11223344u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(read[0].parameterType, 1u);
  ASSERT_EQ(read[0].parameterDataLength, 4u);
  EXPECT_EQ(*static_cast<int32_t*>(read[0].parameterData), 7);
  EXPECT_EQ(read[1].parameterDataLength, 0u) << "a type-0 entry of length 0 is valid";
  EXPECT_EQ(read[1].parameterData, nullptr);
  // The size passed here is what was allocated, 3 letters and the terminator, since the allocation
  // count is kept in bytes. The policy and the parameters are separate allocations and both belong
  // to the caller.
  velmo::vcm::release(policy, 4);
  velmo::vcm::releaseParameters(read, count);
}

TEST_F(VcmSerializationTest, PolicyAndParameterLimits) {
  size_t size = 0;
  EXPECT_EQ(GetSerializedVerifyPolicySize(&kH, std::string(128, 'p').c_str(), false, 0, nullptr, 0, &size), 0);
  // 26 fixed bytes: handle 16, terminator 1, preflight 1, age 4, count 4. The 128 letters are the
  // longest name accepted, and 129 fails on the next line.
  EXPECT_EQ(size, 26u + 128u);
  EXPECT_EQ(GetSerializedVerifyPolicySize(&kH, std::string(129, 'p').c_str(), false, 0, nullptr, 0, &size), -3);
  EXPECT_TRUE(checkFailed("policyLength <= 128"));

  // 10 entries are written and read; 11 are refused by both.
  uint8_t data[1001] = {};
  // Entries of type 3 at their largest size, 1000 bytes, with one buffer shared among them. Ten of
  // them make a record of 27 + 10 x 1008 = 10107 bytes, so the count limit is reached together
  // with the data limit.
  std::vector<VCMParameter> params(11, VCMParameter{3, 1000, data});
  for (uint32_t n : {10u, 11u}) {
    clearLines();
    size_t need = 0;
    VCMError err = GetSerializedVerifyPolicySize(&kH, "p", false, 0, params.data(), n, &need);
    // With 11 entries the computed size isn't relied on, so a small fixed buffer is used. The
    // writer must refuse because of the count, which the logged condition confirms.
    ByteVector out(n == 10 ? need : 32);
    size_t cap = out.size();
    VCMError written = SerializeVerifyPolicy(&kH, "p", false, 0, params.data(), n, out.data(), &cap);
    if (n == 10) {
      ASSERT_EQ(err, 0);
      ASSERT_EQ(written, 0);
      VCMHandle h;
      char* policy = nullptr;
      bool pre = false;
      uint32_t age = 0, count = 0;
      VCMParameter* read = nullptr;
      ASSERT_EQ(DeserializeVerifyPolicy(out.data(), cap, &h, &policy, &pre, &age, &read, &count), 0);
      EXPECT_EQ(count, 10u);
      velmo::vcm::release(policy, 2);
      velmo::vcm::releaseParameters(read, count);
    } else {
      EXPECT_EQ(written, -3);
      EXPECT_TRUE(checkFailed("parametersCount <= 10"));
    }
  }
  // The bytes after the handle are the name "p", its terminator and a false preflight. The 11
  // entries are type 0 with length 0, valid one by one, so the count is the only thing left to
  // refuse.
  ByteVector eleven = concat({kHandle, bytes({'p', 0, 0}), u32(0), u32(11)});
  for (int i = 0; i < 11; ++i) eleven = concat({eleven, u32(0), u32(0)});
  VCMHandle h;
  char* policy = nullptr;
  bool pre = false;
  uint32_t age = 0, count = 0;
  VCMParameter* read = nullptr;
  EXPECT_EQ(DeserializeVerifyPolicy(eleven.data(), eleven.size(), &h, &policy, &pre, &age, &read, &count), -3);
  EXPECT_TRUE(checkFailed("paramsCount <= 10"));
}

// One type and length with the verdict expected from both writer and reader. The name becomes part
// of the test's name, so it must be unique and made of letters, digits or underscores.
struct ParamCase {
  const char* name;
  uint32_t type;
  uint32_t length;
  bool valid;
};

class VcmParameterRuleTest : public VcmSerializationTest, public ::testing::WithParamInterface<ParamCase> {};

// Runs one rule through the writer and then, independently, through the reader on hand-built
// bytes. An entry that one side accepts and the other refuses would fail here.
TEST_P(VcmParameterRuleTest, WriterAndReaderApplyTheRule) {
  const ParamCase& c = GetParam();
  ByteVector data(c.length, 0x5a);
  VCMParameter p{c.type, c.length, c.length ? data.data() : nullptr};
  // Roomy enough for any case: the record takes 35 bytes plus the data, so a refusal can't come
  // from a small buffer.
  ByteVector out(64 + c.length);
  size_t cap = out.size();
  EXPECT_EQ(SerializeVerifyPolicy(&kH, "p", false, 0, &p, 1, out.data(), &cap), c.valid ? 0 : -3);
  // The same entry on the wire.
  const ByteVector wire = concat({kHandle, bytes({'p', 0, 0}), u32(0), u32(1), u32(c.type), u32(c.length), data});
  VCMHandle h;
  char* policy = nullptr;
  bool pre = false;
  uint32_t age = 0, count = 0;
  VCMParameter* read = nullptr;
  VCMError err = DeserializeVerifyPolicy(wire.data(), wire.size(), &h, &policy, &pre, &age, &read, &count);
  EXPECT_EQ(err, c.valid ? 0 : -3);
  // Only an accepted entry leaves something to compare and free. The output is cut to cap, which
  // the writer has set to the bytes written.
  if (err == 0) {
    EXPECT_EQ(ByteVector(out.begin(), out.begin() + cap), wire);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(read[0].parameterDataLength, c.length);
    velmo::vcm::release(policy, 2);
    velmo::vcm::releaseParameters(read, count);
  }
}

// The cases sit on the edges of the rules: type 3 is refused at 0 and 1001 bytes and accepted at
// 1000, type 0 takes length 0 but not 1, and fixed-size types fail one byte below their size. Type
// 8 is refused even without data.
INSTANTIATE_TEST_SUITE_P(
    Rules, VcmParameterRuleTest,
    ::testing::Values(ParamCase{"Type0Empty", 0, 0, true}, ParamCase{"Type0OneByte", 0, 1, false},
                      ParamCase{"Type1Int", 1, 4, true}, ParamCase{"Type1Short", 1, 3, false},
                      ParamCase{"Type2Sixteen", 2, 16, true}, ParamCase{"Type6Fifteen", 6, 15, false},
                      ParamCase{"Type3Empty", 3, 0, false}, ParamCase{"Type3Thousand", 3, 1000, true},
                      ParamCase{"Type3ThousandOne", 3, 1001, false}, ParamCase{"Type4Uid", 4, 4, true},
                      ParamCase{"Type5Int", 5, 4, true}, ParamCase{"Type8Invalid", 8, 0, false}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

TEST_F(VcmSerializationTest, ParameterLengthsOverflowingThirtyTwoBitsAreRefused) {
  uint8_t data[4] = {};
  // Two 8-byte entry headers and 0xfffffff0 bytes of data make exactly 2^32, and the last 4 bytes
  // bring a 32-bit sum to just 4. A size that small would pass for a tiny record. The buffer
  // really holds 4 bytes, so the claimed length must never be read.
  VCMParameter params[] = {{3, 0xfffffff0u, data}, {1, 4, data}};
  size_t size = 0;
  EXPECT_EQ(GetSerializedVerifyPolicySize(&kH, "p", false, 0, params, 2, &size), -3);
  EXPECT_TRUE(checkFailed("parametersLength + param->parameterDataLength > parametersLength"));
}

// ---- VerifyAclConstraint and ProcessAcl ----

TEST_F(VcmSerializationTest, VerifyAclConstraintBothCommandCodes) {
  // The two command codes share a layout except for one field: 0x20 puts the operation and its
  // length between constraint and preflight, and 0x0b leaves it out. The operation is passed to
  // the size and write calls for both, so 0x0b must ignore it.
  const ByteVector constraint = bytes({0xc1, 0xc2, 0xc3});
  const ByteVector op = text("osgn");
  uint8_t uid[4] = {0xe8, 0x03, 0, 0};
  VCMParameter param{4, 4, uid};
  const ByteVector wire0b =
      concat({kHandle, u32(3), constraint, bytes({0}), u32(5), u32(1), u32(4), u32(4), bytes({0xe8, 0x03, 0, 0})});
  // A null handle travels as 16 zero bytes.
  const ByteVector wire20 = concat({fill(16, 0), u32(3), constraint, u32(4), op, bytes({1}), u32(5), u32(0)});
  // The record is held by reference, which works because both vectors outlive the array.
  struct Case {
    uint8_t code;
    const VCMHandle* handle;
    bool preflight;
    const VCMParameter* params;
    uint32_t count;
    const ByteVector& wire;
  } cases[] = {{0x0b, &kH, false, &param, 1, wire0b}, {0x20, nullptr, true, nullptr, 0, wire20}};
  for (const auto& c : cases) {
    size_t size = 0;
    ASSERT_EQ(GetSerializedVerifyAclConstraintSize(c.code, c.handle, constraint.data(), 3, op.data(), 4, c.preflight, 5,
                                                   c.params, c.count, &size),
              0);
    EXPECT_EQ(size, c.wire.size()) << int(c.code);
    // 29 is handle 16, constraint length 4, preflight 1, age 4 and count 4; 0x20 adds 4 for the
    // operation length. The totals are 29 + 3 + 12 = 44 and 33 + 3 + 4 = 40.
    EXPECT_EQ(size, (c.code == 0x0b ? 29u + 3 + 12 : 33u + 3 + 4));
    ByteVector out(size);
    ASSERT_EQ(SerializeVerifyAclConstraint(c.code, c.handle, constraint.data(), 3, op.data(), 4, c.preflight, 5,
                                           c.params, c.count, out.data(), &size),
              0);
    EXPECT_EQ(out, c.wire);

    VCMHandle h;
    void *rc = nullptr, *rop = nullptr;
    size_t rcLen = 0, ropLen = 0;
    // Starts as the opposite of the expected value, so a reader that doesn't set it fails.
    bool pre = !c.preflight;
    uint32_t age = 0, count = 0;
    VCMParameter* params = nullptr;
    ASSERT_EQ(DeserializeVerifyAclConstraint(c.code, c.wire.data(), c.wire.size(), &h, &rc, &rcLen, &rop, &ropLen, &pre,
                                             &age, &params, &count),
              0);
    EXPECT_EQ(ByteVector(static_cast<uint8_t*>(rc), static_cast<uint8_t*>(rc) + rcLen), constraint);
    EXPECT_EQ(pre, c.preflight);
    EXPECT_EQ(age, 5u);
    EXPECT_EQ(count, c.count);
    if (c.code == 0x20) {
      EXPECT_EQ(ByteVector(static_cast<uint8_t*>(rop), static_cast<uint8_t*>(rop) + ropLen), op);
    }
    velmo::vcm::release(rc, rcLen);
    velmo::vcm::release(rop, ropLen);
    velmo::vcm::releaseParameters(params, count);
  }
}

TEST_F(VcmSerializationTest, ProcessAclSizeIsFourMoreThanItWrites) {
  const ByteVector acl = bytes({0x31, 0x00});
  const ByteVector wire = concat({fill(16, 0), u32(2), acl, u32(0), u32(9), u32(0)});
  size_t size = 0;
  ASSERT_EQ(GetSerializedProcessAclSize(nullptr, acl.data(), 2, nullptr, 0, 9, nullptr, 0, &size), 0);
  // The size call answers 38, but the record has 34 bytes: handle 16, four 32-bit fields and 2
  // bytes of ACL. A caller must send the count that the writer stores in size, not the one it
  // allocated; the resize below does that.
  EXPECT_EQ(size, 36u + 2);
  ByteVector out(size);
  ASSERT_EQ(SerializeProcessAcl(nullptr, acl.data(), 2, nullptr, 0, 9, nullptr, 0, out.data(), &size), 0);
  EXPECT_EQ(size, 32u + 2);
  out.resize(size);
  EXPECT_EQ(out, wire);
  // A valid pointer with length 0 is refused: an access control can't be empty, while the
  // operation and the parameters can.
  EXPECT_EQ(GetSerializedProcessAclSize(nullptr, acl.data(), 0, nullptr, 0, 9, nullptr, 0, &size), -3);
  EXPECT_TRUE(checkFailed("acl && aclLength"));

  VCMHandle h;
  // The outputs start with junk values. When the record has no operation and no parameters, the
  // reader must overwrite them with null and 0, or a caller that frees them afterwards would free
  // a stray pointer.
  void *racl = nullptr, *rop = reinterpret_cast<void*>(1);
  size_t aclLen = 0, opLen = 7;
  uint32_t age = 0, count = 1;
  VCMParameter* params = reinterpret_cast<VCMParameter*>(1);
  ASSERT_EQ(DeserializeProcessAcl(wire.data(), wire.size(), &h, &racl, &aclLen, &rop, &opLen, &age, &params, &count),
            0);
  EXPECT_EQ(ByteVector(static_cast<uint8_t*>(racl), static_cast<uint8_t*>(racl) + aclLen), acl);
  EXPECT_EQ(rop, nullptr);
  EXPECT_EQ(opLen, 0u);
  EXPECT_EQ(age, 9u);
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(count, 0u);
  velmo::vcm::release(racl, aclLen);
}

// ---- credentials ----

TEST_F(VcmSerializationTest, CredentialRecordsRoundTripForEveryType) {
  // Type and data length for the types the reader knows. Type 11 is absent because it isn't one of
  // them; CredentialReaderRefusesBadLayouts covers it.
  struct Case {
    uint32_t type;
    uint32_t length;
  } cases[] = {{1, 28}, {2, 136}, {3, 88}, {4, 0},   {5, 0},  {6, 0},
               {7, 56}, {8, 0},   {9, 24}, {10, 36}, {12, 8}, {13, 132}};
  for (const auto& c : cases) {
    ByteVector data = fill(c.length, 0);
    // Distinct, nonzero bytes show up any that are moved or lost. They also make nonsense of the
    // inner lengths: at offset 4 they would read as 0x47464544, which is why the next lines put
    // valid values there.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    // Inner length fields at their valid values.
    if (c.type == 1) std::memcpy(data.data() + 8, u32(16).data(), 4);
    // The full 128, so that the whole passphrase area counts as data. With a shorter length the
    // writer would zero the rest and the output would differ from the input.
    if (c.type == 2) std::memcpy(data.data() + 4, u32(128).data(), 4);
    if (c.type == 3) std::memcpy(data.data() + 68, u32(16).data(), 4);
    // Zero is the other length allowed besides 16. The bytes behind it stay filled and must still
    // come back unchanged, unlike the unused part of a passphrase.
    if (c.type == 9) std::memcpy(data.data() + 4, u32(0).data(), 4);
    if (c.type == 13) std::memcpy(data.data(), u32(128).data(), 4);
    const ByteVector wire = concat({u32(c.type), u32(1), u32(0), u32(501), fill(8, 3), u32(4), u32(c.length), data});
    VCMCredential* cred = readCredential(wire);
    ASSERT_NE(cred, nullptr) << c.type;
    // A credential takes as many bytes in memory as on the wire, 32 for the header plus its data:
    // 168 for type 2.
    EXPECT_EQ(gAllocatedBytes, startBytes_ + wire.size());
    size_t size = 0;
    ASSERT_EQ(GetSerializedCredentialSize(cred, &size), 0);
    ByteVector out(size);
    ASSERT_EQ(SerializeCredential(cred, out.data(), &size), 0);
    EXPECT_EQ(out, wire) << c.type;
    // The copy is allocated on its own, so both are freed. The count must then be back at its
    // start for each type in turn.
    VCMCredential* copy = nullptr;
    ASSERT_EQ(CopyCredential(cred, &copy), 0);
    bool equal = false;
    ASSERT_EQ(CompareCredentials(cred, copy, &equal), 0);
    EXPECT_TRUE(equal) << c.type;
    DeallocCredential(copy);
    DeallocCredential(cred);
    EXPECT_EQ(gAllocatedBytes, startBytes_);
  }
}

TEST_F(VcmSerializationTest, CredentialReaderRefusesBadLayouts) {
  const ByteVector good = passphraseRecord(1, "secret");
  // Changes one 32-bit field of an otherwise good record: offset 0 is the type, 28 the data length
  // and 36 the passphrase length.
  auto with = [&](size_t offset, uint32_t value) {
    ByteVector v = good;
    std::memcpy(v.data() + offset, u32(value).data(), 4);
    return v;
  };
  // Builds a zero-filled record and sets one inner length. lengthAt counts from the start of the
  // data, so 32 is added for the header: typed(1, 28, 8, 17) puts 17 at offset 40.
  auto typed = [](uint32_t type, uint32_t length, size_t lengthAt, uint32_t inner) {
    ByteVector v = concat({u32(type), u32(1), u32(0), u32(0), fill(8, 0), u32(0), u32(length), fill(length, 0)});
    std::memcpy(v.data() + 32 + lengthAt, u32(inner).data(), 4);
    return v;
  };
  // The condition is the text of the check that must have failed. Comparing it shows that a record
  // was refused for the intended reason and not by some earlier check; "0" is the text logged for
  // an unknown type.
  struct Case {
    const char* what;
    ByteVector wire;
    const char* condition;
  } cases[] = {
      {"31 bytes", ByteVector(good.begin(), good.begin() + 31), "size >= sizeof(VCMCredential)"},
      {"type 2 length 135", with(28, 135), "dataLength == sizeof(VCMCredentialDataPassphraseEntered)"},
      {"type 11", with(0, 11), "0"},
      {"type 0", with(0, 0), "0"},
      {"type 14", with(0, 14), "0"},
      {"type 4 with data", typed(4, 4, 0, 0), "dataLength == 0"},
      {"short record", ByteVector(good.begin(), good.end() - 1), "size >= credSize"},
      {"passphrase length 129", with(36, 129), "passphraseLength <= 128"},
      {"type 13 length 129", typed(13, 132, 0, 129), "length <= 128"},
      {"type 1 property 100 length 17", typed(1, 28, 8, 17), "property100Length == 0 || property100Length == 16"},
      {"type 3 property 100 length 32", typed(3, 88, 68, 32), "property100Length == 0 || property100Length == 16"},
      {"type 9 property 100 length 1", typed(9, 24, 4, 1), "property100Length == 0 || property100Length == 16"},
  };
  for (const auto& c : cases) {
    // Old lines are dropped so that a message from an earlier case can't satisfy this one.
    clearLines();
    // A marker that is never followed. On failure the reader must leave the output as it was, so a
    // caller can't take its value for a credential.
    VCMCredential* cred = reinterpret_cast<VCMCredential*>(0x1);
    size_t used = 99;
    // Refused before anything is allocated: an allocation would fail -4.
    velmo::vcm::failAllocationForTesting(0);
    EXPECT_EQ(DeserializeCredential(c.wire.data(), c.wire.size(), &cred, &used), -3) << c.what;
    // -1 switches the forced failure off again, before later code needs to allocate.
    velmo::vcm::failAllocationForTesting(-1);
    EXPECT_EQ(cred, reinterpret_cast<VCMCredential*>(0x1)) << c.what;
    EXPECT_TRUE(checkFailed(c.condition)) << c.what;
    EXPECT_EQ(gAllocatedBytes, startBytes_) << c.what;
  }
}

TEST_F(VcmSerializationTest, PassphrasesCompareOnTheirDataAlone) {
  VCMCredential* a = readCredential(passphraseRecord(1, "secret", 0));
  // Same data as a, but another value in the third header field. c differs from a in one letter
  // and d in its purpose, which counts as data and so makes the two unequal.
  VCMCredential* b = readCredential(passphraseRecord(1, "secret", 0x77));
  VCMCredential* c = readCredential(passphraseRecord(1, "secreT"));
  VCMCredential* d = readCredential(passphraseRecord(2, "secret"));
  bool equal = false;
  ASSERT_EQ(CompareCredentials(a, b, &equal), 0);
  EXPECT_TRUE(equal) << "headers are not compared";
  ASSERT_EQ(CompareCredentials(a, c, &equal), 0);
  EXPECT_FALSE(equal);
  ASSERT_EQ(CompareCredentials(a, d, &equal), 0);
  EXPECT_FALSE(equal);
  // Other types compare their headers too.
  const ByteVector t4 = concat({u32(4), u32(1), u32(0), u32(0), fill(8, 0), u32(0), u32(0)});
  ByteVector t4b = t4;
  // Byte 8 is the low byte of that same third header field. The difference that was ignored
  // between the passphrases makes these type-4 credentials unequal; they have no data that could
  // differ.
  t4b[8] = 1;
  VCMCredential* e = readCredential(t4);
  VCMCredential* f = readCredential(t4b);
  ASSERT_EQ(CompareCredentials(e, f, &equal), 0);
  EXPECT_FALSE(equal);
  for (VCMCredential* x : {a, b, c, d, e, f}) DeallocCredential(x);
}

TEST_F(VcmSerializationTest, ShorterPassphraseLeavesNoOldBytesOnTheWire) {
  // The record holds all 19 letters, as if a shorter passphrase had been stored over a longer one
  // without clearing the rest.
  ByteVector record = passphraseRecord(1, "a-longer-passphrase");
  std::memcpy(record.data() + 36, u32(3).data(), 4);  // the length now says 3
  VCMCredential* cred = readCredential(record);
  ByteVector out(record.size());
  size_t size = out.size();
  ASSERT_EQ(SerializeCredential(cred, out.data(), &size), 0);
  // The text begins at 40, after the 32-byte header and the two 4-byte fields. Only the 3 letters
  // covered by the length may go out; the other 125 bytes must be zero, or the tail of the old
  // passphrase would travel along.
  EXPECT_EQ(ByteVector(out.begin() + 40, out.begin() + 43), text("a-l"));
  EXPECT_EQ(ByteVector(out.begin() + 43, out.end()), fill(125, 0));
  DeallocCredential(cred);
}

TEST_F(VcmSerializationTest, AddCredentialAndItsTwinsShareOneLayout) {
  // The three commands use the same record, so one pair of expected byte vectors serves them all
  // and any drift in a single one shows under its name.
  const ByteVector cred = passphraseRecord(3, "pw");
  const ByteVector wire = concat({kHandle, cred, u32(1)});
  const ByteVector global = concat({fill(16, 0), cred, u32(2)});
  using Size = VCMError (*)(const VCMHandle*, const VCMCredential*, VCMScope, size_t*);
  using Write = VCMError (*)(const VCMHandle*, const VCMCredential*, VCMScope, void*, size_t*);
  using Read = VCMError (*)(const void*, size_t, VCMHandle*, VCMCredential**, VCMScope*);
  // The functions have matching signatures, which lets one loop run the size, write and read calls
  // of each command.
  struct Family {
    const char* name;
    Size size;
    Write write;
    Read read;
  } families[] = {
      {"Add", GetSerializedAddCredentialSize, SerializeAddCredential, DeserializeAddCredential},
      {"Remove", GetSerializedRemoveCredentialSize, SerializeRemoveCredential, DeserializeRemoveCredential},
      {"Replace", GetSerializedReplacePassphraseCredentialSize, SerializeReplacePassphraseCredential,
       DeserializeReplacePassphraseCredential},
  };
  VCMCredential* c = readCredential(cred);
  for (const auto& f : families) {
    size_t size = 0;
    ASSERT_EQ(f.size(&kH, c, 1, &size), 0) << f.name;
    // 188 bytes: credential header 32, data 136, and 20 for the handle and the scope.
    EXPECT_EQ(size, 32u + 136 + 20);
    ByteVector out(size);
    ASSERT_EQ(f.write(&kH, c, 1, out.data(), &size), 0);
    EXPECT_EQ(out, wire) << f.name;
    // Without a handle the record carries 16 zero bytes, which is allowed only with scope 2. The
    // size call below shows the same null handle refused with scope 1.
    ASSERT_EQ(f.write(nullptr, c, 2, out.data(), &size), 0);
    EXPECT_EQ(out, global) << f.name;
    EXPECT_EQ(f.size(nullptr, c, 1, &size), -3);
    EXPECT_TRUE(checkFailed("handle || scope == kVCMScopeGlobal"));

    VCMHandle h;
    VCMCredential* back = nullptr;
    VCMScope scope = 0;
    ASSERT_EQ(f.read(wire.data(), wire.size(), &h, &back, &scope), 0) << f.name;
    EXPECT_EQ(handleBytes(h), kHandle);
    EXPECT_EQ(scope, 1u);
    bool equal = false;
    ASSERT_EQ(CompareCredentials(c, back, &equal), 0);
    EXPECT_TRUE(equal);
    DeallocCredential(back);
    // Without its scope the record is refused and the credential freed.
    EXPECT_EQ(f.read(wire.data(), wire.size() - 1, &h, &back, &scope), -3) << f.name;
    // The smallest possible record is 16 + 32 + 4 = 52 bytes, so 51 fails on the first size check.
    // The record one byte short passes that check and fails only after its credential has been
    // read.
    EXPECT_EQ(f.read(wire.data(), 51, &h, &back, &scope), -3);
    EXPECT_TRUE(checkFailed("size >= sizeof(VCMHandle) + sizeof(VCMCredential) + sizeof(VCMScope)"));
  }
  DeallocCredential(c);
}

TEST_F(VcmSerializationTest, CredentialListsAndTheirBound) {
  const ByteVector a = passphraseRecord(1, "x");
  // A second type with another length, 40 bytes in all. Since records in a list differ in size,
  // the reader has to find the next one from the length of the one before.
  const ByteVector b = concat({u32(12), u32(1), u32(0), u32(0xffffffff), fill(8, 0), u32(0), u32(8), u32(1), u32(2)});
  const ByteVector wire = concat({u32(2), a, b});
  VCMCredential** list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(DeserializeCredentialList(wire.data(), wire.size(), &list, &count), 0);
  ASSERT_EQ(count, 2u);
  ByteVector out(wire.size());
  size_t size = out.size();
  ASSERT_EQ(SerializeCredentialList(list, count, out.data(), &size), 0);
  EXPECT_EQ(out, wire);
  DeallocCredentialList(list, count);
  EXPECT_EQ(gAllocatedBytes, startBytes_);

  // An empty list gives no array.
  const ByteVector empty = u32(0);
  // Starts as junk so that the reader must set it to null itself; freeing or walking it would
  // otherwise go astray.
  list = reinterpret_cast<VCMCredential**>(1);
  ASSERT_EQ(DeserializeCredentialList(empty.data(), 4, &list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);

  // 1001 is refused before anything is allocated, even with the bytes present.
  ByteVector big = u32(1001);
  // 1001 complete records, 40044 bytes with the count, so the limit is the only ground for
  // refusal.
  for (int i = 0; i < 1001; ++i) big.insert(big.end(), b.begin(), b.end());
  velmo::vcm::failAllocationForTesting(0);  // any allocation would fail -4
  EXPECT_EQ(DeserializeCredentialList(big.data(), big.size(), &list, &count), -3);
  velmo::vcm::failAllocationForTesting(-1);
  EXPECT_TRUE(checkFailed("credCount <= 1000"));
  // 1000 are read.
  std::memcpy(big.data(), u32(1000).data(), 4);
  ASSERT_EQ(DeserializeCredentialList(big.data(), big.size(), &list, &count), 0);
  EXPECT_EQ(count, 1000u);
  DeallocCredentialList(list, count);
  // A count the bytes cannot hold allocates nothing.
  const ByteVector claims = u32(1000);
  velmo::vcm::failAllocationForTesting(0);
  EXPECT_EQ(DeserializeCredentialList(claims.data(), claims.size(), &list, &count), -3);
  velmo::vcm::failAllocationForTesting(-1);
  EXPECT_TRUE(checkFailed("size - sizeof(uint32_t) >= credCount * sizeof(VCMCredential)"));
}

// ---- requirements ----

// KofN(2; BiometryMatched, And(PassphraseEntered)) with the containers'
// data-length fields at their in-memory values: 8 x count + 8 and 8 x count + 4.
ByteVector kofnWire(uint32_t kofnLength = 24, uint32_t andLength = 12) {
  // 148 bytes: the outer node takes 24, being a 16-byte header and two more fields. The leaf of
  // type 3 takes 84, the inner node 20 and its leaf of type 2 another 20. In memory the
  // containers' lengths come to 8 x 2 + 8 = 24 and 8 x 1 + 4 = 12. Callers can put other values
  // into just these two fields.
  return concat({u32(7), u32(1),         u32(2),   u32(kofnLength), u32(2),         u32(2),         u32(3), u32(0),
                 u32(0), u32(68),        u32(100), fill(16, 0x30),  fill(16, 0x32), fill(32, 0x31), u32(4), u32(0),
                 u32(0), u32(andLength), u32(1),   u32(2),          u32(5),         u32(6),         u32(4), u32(9)});
}

TEST_F(VcmSerializationTest, NestedKofNRoundTripsWithFixedHeaderSizes) {
  const ByteVector canonical = kofnWire();
  // The reader ignores the containers' lengths on the wire.
  VCMRequirement* r = readRequirement(kofnWire(0xdeadbeef, 0));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 7u);
  // Worked out anew from the count, not taken from the wire; writing the tree then gives the
  // canonical bytes.
  EXPECT_EQ(r->dataLength, 24u);
  EXPECT_EQ(writeRequirement(r), canonical);
  size_t size = 0;
  ASSERT_EQ(GetSerializedRequirementSize(r, &size), 0);
  EXPECT_EQ(size, canonical.size());
  // Too small a buffer is refused.
  ByteVector small(size - 1);
  size_t cap = small.size();
  EXPECT_EQ(SerializeRequirement(r, small.data(), &cap), -3);
  EXPECT_TRUE(checkFailed("reqLen <= *bufferSize"));
  DeallocRequirement(r);
  EXPECT_EQ(gAllocatedBytes, startBytes_);
}

TEST_F(VcmSerializationTest, RequirementReaderRefusesHostileTrees) {
  // A node without children: 16 bytes of header, then zero-filled data whose length matches the
  // header.
  auto leaf = [](uint32_t type, uint32_t length) {
    return concat({u32(type), u32(0), u32(0), u32(length), fill(length, 0)});
  };
  // Depth 1 is the bare leaf, and each further level wraps it in a type-4 node with one child.
  // chain(17) is thus 16 containers around a leaf, one level more than the reader accepts.
  auto chain = [&](int depth) {
    ByteVector v = leaf(1, 4);
    for (int i = 1; i < depth; ++i) v = concat({u32(4), u32(0), u32(0), u32(12), u32(1), v});
    return v;
  };
  // The condition pins down which check refused the tree. In "missing sub-requirement" the first
  // child is complete and the second is 16 zero bytes, a header of type 0, so the failure comes
  // after part of the tree has been read. In "count the bytes cannot hold" two children need 32
  // bytes and only 20 are there.
  struct Case {
    const char* what;
    ByteVector wire;
    VCMError expected;
    const char* condition;
  } cases[] = {
      {"15 bytes", ByteVector(15, 0), -3, "size >= sizeof(VCMRequirement)"},
      {"type 0", leaf(0, 0), -3, "0"},
      {"type 16", leaf(16, 0), -3, "0"},
      {"type 1 of 5 bytes", leaf(1, 5), -3, "reqDataLength == sizeof(layout of type)"},
      {"type 3 of 4 bytes", leaf(3, 4), -3, "reqDataLength == sizeof(layout of type)"},
      {"type 13 of 31 bytes", leaf(13, 31), -3, "reqDataLength == sizeof(layout of type)"},
      {"leaf data past the end", dropLast(leaf(6, 40)), -3, "size >= reqSize"},
      {"count of 2^32 - 1", concat({u32(4), u32(0), u32(0), u32(0), u32(0xffffffff)}), -3, "size >= reqSize"},
      {"count the bytes cannot hold", concat({u32(5), u32(0), u32(0), u32(0), u32(2), fill(20, 0)}), -3,
       "size >= reqHeaderSize + count * sizeof(VCMRequirement)"},
      {"KofN without its count", concat({u32(7), u32(0), u32(0), u32(0), u32(1)}), -3, "size >= reqSize"},
      {"missing sub-requirement", concat({u32(4), u32(0), u32(0), u32(0), u32(2), leaf(1, 4), fill(16, 0)}), -3, "0"},
      {"depth 17", chain(17), -3, "depth <= VCM_MAX_REQUIREMENT_DEPTH"},
  };
  for (const auto& c : cases) {
    clearLines();
    VCMRequirement* r = nullptr;
    size_t used = 0;
    EXPECT_EQ(DeserializeRequirement(c.wire.data(), c.wire.size(), &r, &used), c.expected) << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
    EXPECT_TRUE(checkFailed(c.condition)) << c.what;
    // Whatever was built before the failure, such as the first child or the outer levels of the
    // chain, must have been freed by the reader, since the caller gets no pointer.
    EXPECT_EQ(gAllocatedBytes, startBytes_) << c.what;
  }
  // The deepest accepted tree, and opaque leaves of any length.
  VCMRequirement* deep = readRequirement(chain(16));
  EXPECT_EQ(writeRequirement(deep), chain(16));
  DeallocRequirement(deep);
  // Type 15 has no fixed layout: its 300 bytes are kept and written back as they are, while types
  // 1, 3 and 13 above must match a set size.
  VCMRequirement* opaque = readRequirement(leaf(15, 300));
  EXPECT_EQ(writeRequirement(opaque), leaf(15, 300));
  DeallocRequirement(opaque);
  // Freeing null is allowed and must leave the count alone.
  DeallocRequirement(nullptr);
  EXPECT_EQ(gAllocatedBytes, startBytes_);
}

// ---- small records ----

TEST_F(VcmSerializationTest, SmallRecords) {
  ByteVector out(32);
  size_t size = 0;
  ASSERT_EQ(LibSer_ContextCredentialGetProperty_GetSize(&size), 0);
  // Handle 16 and two 32-bit fields. The value then serves as the buffer capacity for the writer,
  // which fits exactly, and 23 further down is one byte too few.
  EXPECT_EQ(size, 24u);
  ASSERT_EQ(LibSer_ContextCredentialGetProperty_Serialize(&kH, 2, 200, out.data(), &size), 0);
  EXPECT_EQ(ByteVector(out.begin(), out.begin() + size), concat({kHandle, u32(2), u32(200)}));
  size = 23;
  EXPECT_EQ(LibSer_ContextCredentialGetProperty_Serialize(&kH, 2, 200, out.data(), &size), -3);
  EXPECT_TRUE(checkFailed("*outSize >= requiredSize"));

  // The argument goes in as capacity and comes back as the bytes written, so it must be set again
  // before the next write.
  size = 32;
  ASSERT_EQ(LibSer_RemoveCredentialByType_Serialize(&kH, 7, 2, out.data(), &size), 0);
  const ByteVector removeWire = concat({kHandle, u32(7), u32(2)});
  EXPECT_EQ(ByteVector(out.begin(), out.begin() + size), removeWire);
  VCMHandle h;
  VCMCredentialType type = 0;
  VCMScope scope = 0;
  ASSERT_EQ(LibSer_RemoveCredentialByType_Deserialize(removeWire.data(), 24, &h, &type, &scope), 0);
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(scope, 2u);
  EXPECT_EQ(LibSer_RemoveCredentialByType_Deserialize(removeWire.data(), 23, &h, &type, &scope), -3);

  VCMCredentialProperty property = 0;
  // The property request has the same shape, 16 + 4 + 4 bytes, so the removal record can stand in
  // for it here; cut to 23 bytes it must be refused.
  EXPECT_EQ(LibSer_ContextCredentialGetProperty_Deserialize(removeWire.data(), 23, &h, &type, &property), -3);
  EXPECT_TRUE(checkFailed("size >= sizeof(VCMHandle) + sizeof(VCMCredentialType) + sizeof(VCMCredentialProperty)"));

  size = 32;
  ASSERT_EQ(SerializeGetContextProperty(&kH, 0x55, out.data(), &size), 0);
  // Handle 16 and one 32-bit property. Reading 19 of these bytes passes the handle and fails at
  // the property, as the logged condition shows.
  EXPECT_EQ(size, 20u);
  VCMContextProperty cp = 0;
  ASSERT_EQ(DeserializeGetContextProperty(out.data(), 20, &h, &cp), 0);
  EXPECT_EQ(cp, 0x55u);
  EXPECT_EQ(DeserializeGetContextProperty(out.data(), 19, &h, &cp), -3);
  EXPECT_TRUE(checkFailed("(size - offset) >= sizeof(VCMContextProperty)"));

  // Both records consist of the handle alone, so 16 bytes fit exactly. A null handle is refused
  // here, not written as zeros, because there is no scope or other field that would give such a
  // record a meaning.
  for (auto write : {LibSer_GetAclAuthMethod_Serialize, LibSer_DeleteContext_Serialize}) {
    size = 16;
    ASSERT_EQ(write(&kH, out.data(), &size), 0);
    EXPECT_EQ(ByteVector(out.begin(), out.begin() + 16), kHandle);
    EXPECT_EQ(write(nullptr, out.data(), &size), -3);
  }
  for (auto read : {LibSer_GetAclAuthMethod_Deserialize, LibSer_DeleteContext_Deserialize}) {
    ASSERT_EQ(read(kHandle.data(), 16, &h), 0);
    EXPECT_EQ(handleBytes(h), kHandle);
    EXPECT_EQ(read(kHandle.data(), 15, &h), -3);
  }
  EXPECT_TRUE(checkFailed("size >= sizeof(VCMHandle)"));
}

// ---- every reader over truncated input and failing allocations ----

struct Reader {
  const char* name;
  ByteVector wire;
  // Must free its result on success and nothing on failure: the tests compare the allocation count
  // after each call, and a failed reader has to clean up by itself.
  std::function<VCMError(const ByteVector&)> read;  // reads and frees
};

// One valid record and one read function for each family of readers. The two tests below run over
// this list, so a new reader gets both checks by being added here.
std::vector<Reader> readers() {
  auto freeParams = [](VCMParameter* p, uint32_t n) { velmo::vcm::releaseParameters(p, n); };
  std::vector<Reader> r;
  // Two entries of different size, so that truncations also fall inside an entry's data and
  // between entries, and failed allocations can strike after the first entry was read.
  const ByteVector params = concat({u32(2), u32(3), u32(3), text("abc"), u32(2), u32(16), fill(16, 1)});
  r.push_back({"VerifyPolicy", concat({kHandle, text("pol"), bytes({0, 1}), u32(9), params}), [=](const ByteVector& w) {
                 VCMHandle h;
                 char* policy = nullptr;
                 bool pre = false;
                 uint32_t age = 0, count = 0;
                 VCMParameter* p = nullptr;
                 VCMError e = DeserializeVerifyPolicy(w.data(), w.size(), &h, &policy, &pre, &age, &p, &count);
                 if (e == 0) {
                   // The size is the length plus the terminator, which is what the reader
                   // allocated.
                   velmo::vcm::release(policy, std::strlen(policy) + 1);
                   freeParams(p, count);
                 }
                 return e;
               }});
  // The lambda copies the code, so both entries can use one body while each keeps its own layout.
  // Only 0x20 has the operation in its record.
  for (uint8_t code : {uint8_t{0x0b}, uint8_t{0x20}}) {
    ByteVector w = concat({kHandle, u32(2), bytes({1, 2})});
    if (code == 0x20) w = concat({w, u32(4), text("osgn")});
    r.push_back({code == 0x0b ? "VerifyAclConstraint" : "VerifyAclConstraintForOperation",
                 concat({w, bytes({1}), u32(3), params}), [=](const ByteVector& in) {
                   VCMHandle h;
                   void *c = nullptr, *op = nullptr;
                   size_t cl = 0, ol = 0;
                   bool pre = false;
                   uint32_t age = 0, count = 0;
                   VCMParameter* p = nullptr;
                   VCMError e = DeserializeVerifyAclConstraint(code, in.data(), in.size(), &h, &c, &cl, &op, &ol, &pre,
                                                               &age, &p, &count);
                   if (e == 0) {
                     velmo::vcm::release(c, cl);
                     velmo::vcm::release(op, ol);
                     freeParams(p, count);
                   }
                   return e;
                 }});
  }
  r.push_back({"ProcessAcl", concat({kHandle, u32(2), bytes({1, 2}), u32(1), text("o"), u32(3), params}),
               [=](const ByteVector& in) {
                 VCMHandle h;
                 void *a = nullptr, *op = nullptr;
                 size_t al = 0, ol = 0;
                 uint32_t age = 0, count = 0;
                 VCMParameter* p = nullptr;
                 VCMError e = DeserializeProcessAcl(in.data(), in.size(), &h, &a, &al, &op, &ol, &age, &p, &count);
                 if (e == 0) {
                   velmo::vcm::release(a, al);
                   velmo::vcm::release(op, ol);
                   freeParams(p, count);
                 }
                 return e;
               }});
  r.push_back({"Requirement", kofnWire(), [](const ByteVector& in) {
                 VCMRequirement* q = nullptr;
                 size_t used = 0;
                 VCMError e = DeserializeRequirement(in.data(), in.size(), &q, &used);
                 // Frees the whole tree through its root. The record is nested two levels deep, so
                 // children have to be freed as well.
                 if (e == 0) DeallocRequirement(q);
                 return e;
               }});
  r.push_back({"AddCredential", concat({kHandle, passphraseRecord(1, "pw"), u32(1)}), [](const ByteVector& in) {
                 VCMHandle h;
                 VCMCredential* c = nullptr;
                 VCMScope s = 0;
                 VCMError e = DeserializeAddCredential(in.data(), in.size(), &h, &c, &s);
                 if (e == 0) DeallocCredential(c);
                 return e;
               }});
  r.push_back({"CredentialList", concat({u32(2), passphraseRecord(1, "a"), passphraseRecord(2, "b")}),
               [](const ByteVector& in) {
                 VCMCredential** l = nullptr;
                 uint32_t n = 0;
                 VCMError e = DeserializeCredentialList(in.data(), in.size(), &l, &n);
                 if (e == 0) DeallocCredentialList(l, n);
                 return e;
               }});
  return r;
}

TEST_F(VcmSerializationTest, EveryTruncationFailsAndFreesEverything) {
  for (const auto& reader : readers()) {
    // The complete record must be readable first. Otherwise a mistake in the record itself would
    // make the cuts below fail for the wrong reason.
    ASSERT_EQ(reader.read(reader.wire), 0) << reader.name;
    ASSERT_EQ(gAllocatedBytes, startBytes_) << reader.name;
    // From 0 bytes to one short of the full length. At 0 the vector is empty and its pointer may
    // be null, so the reader has to look at the size before touching the data.
    for (size_t n = 0; n < reader.wire.size(); ++n) {
      // An exact-size copy, so a read past the end is caught by the sanitizer.
      const ByteVector cut(reader.wire.begin(), reader.wire.begin() + static_cast<long>(n));
      EXPECT_EQ(reader.read(cut), -3) << reader.name << " cut at " << n;
      // ASSERT, since after one leak the later comparisons would be off as well and hide where it
      // began.
      ASSERT_EQ(gAllocatedBytes, startBytes_) << reader.name << " cut at " << n;
    }
  }
}

TEST_F(VcmSerializationTest, EveryFailedAllocationIsReportedAndUnwound) {
  for (const auto& reader : readers()) {
    // Lets allocation number fail, counted from 0, go wrong, and moves on by one each round. A
    // reader with three allocations returns -4 for 0, 1 and 2; at 3 nothing fails any more, the
    // read succeeds and the loop ends. That way the number of allocations needn't be known here.
    for (int fail = 0;; ++fail) {
      velmo::vcm::failAllocationForTesting(fail);
      VCMError e = reader.read(reader.wire);
      // Switched off before the assertions, because a failing ASSERT leaves the test at once and
      // would otherwise leave the failure armed.
      velmo::vcm::failAllocationForTesting(-1);
      ASSERT_EQ(gAllocatedBytes, startBytes_) << reader.name << " failing allocation " << fail;
      if (e == 0) break;  // past the last allocation
      EXPECT_EQ(e, -4) << reader.name << " failing allocation " << fail;
      // Stops the loop if a reader keeps failing for some other reason and would never reach
      // success.
      ASSERT_LT(fail, 50) << reader.name;
    }
  }
}

}  // namespace
