// The simulated credential manager hosted in this process: the library
// against it end to end, its refusals, its reply sizes, its credential sets
// and the query the key store uses.
#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <set>

#include "VcmTestSupport.h"
#include "kernel/sim/credman/CredentialManagerService.h"
#include "kernel/sim/credman/CredentialStore.h"

using namespace vcmtest;
using velmo::kernel::sim::CredentialManagerService;

namespace {

constexpr kernel_return_t kNoContext = velmo::kernel::sim::kCredentialManagerNoContext;

ByteVector header(uint8_t code) { return bytes({'D', 'R', 'C', 'S', code, 0, 0, 0}); }

ByteVector u32(uint32_t v) {
  return bytes({static_cast<int>(v & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>((v >> 16) & 0xff),
                static_cast<int>(v >> 24)});
}

// A PassphraseEntered credential record: 32-byte header, purpose, length, 128 bytes.
ByteVector passphraseCredential(uint32_t purpose, const std::string& passphrase) {
  ByteVector c = concat({u32(2), u32(1), u32(0), u32(0xffffffff), ByteVector(8, 0), u32(0), u32(136), u32(purpose),
                         u32(static_cast<uint32_t>(passphrase.size()))});
  ByteVector text(128, 0);
  std::memcpy(text.data(), passphrase.data(), passphrase.size());
  return concat({c, text});
}

ByteVector handleOf(const VCMHandle* h) { return ByteVector(h->bytes, h->bytes + 16); }

class VcmServiceTest : public KernelFixture {
 protected:
  void installService() override {
    service_ = std::make_shared<CredentialManagerService>(backend_->environment());
    backend_->addService(service_);
  }

  // Sends raw bytes as a command; returns the kernel code and the reply.
  kernel_return_t raw(const ByteVector& command, ByteVector* reply = nullptr, size_t capacity = 0,
                      uint32_t selector = 0) {
    if (connection_ == 0) {
      kernel_object_t svc = kernel_service_get_matching_service("VelmoCredentialManager");
      EXPECT_NE(svc, 0u);
      EXPECT_EQ(kernel_service_open(svc, 0, &connection_), KERNEL_RETURN_SUCCESS);
      kernel_object_release(svc);
    }
    ByteVector out(capacity);
    size_t outSize = capacity;
    kernel_return_t kr =
        kernel_connect_call_struct_method(connection_, selector, command.data(), command.size(), out.data(), &outSize);
    if (reply != nullptr) {
      out.resize(kr == KERNEL_RETURN_SUCCESS ? outSize : 0);
      *reply = out;
    }
    return kr;
  }

  void TearDown() override {
    if (connection_ != 0) kernel_service_close(connection_);
    KernelFixture::TearDown();
  }

  VCMHandle* create() {
    VCMHandle* context = nullptr;
    EXPECT_EQ(VCMContextCreate(&context), kVCMErrorSuccess);
    return context;
  }

  std::shared_ptr<CredentialManagerService> service_;
  kernel_connect_t connection_ = 0;
};

TEST_F(VcmServiceTest, ContextLifecycleThroughTheLibrary) {
  VCMHandle* context = create();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(service_->contextCount(), 1u);
  EXPECT_TRUE(velmo::sim::credentialContextExists(std::span<const uint8_t>(context->bytes, 16)));

  ByteVector form;
  VCMContextGetExternalForm(context, [&](const void* b, size_t n) {
    form.assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
  });
  ASSERT_EQ(form.size(), 16u);

  VCMHandle* imported = VCMContextCreateWithExternalForm(form.data(), form.size());
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(handleOf(imported), handleOf(context));
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(imported, 0, 1), kVCMErrorSuccess);
  // Letting go of the imported reference keeps the kernel context.
  EXPECT_EQ(VCMContextDelete(imported, false), kVCMErrorSuccess);
  EXPECT_EQ(service_->contextCount(), 1u);

  EXPECT_EQ(VCMContextDelete(context, true), kVCMErrorSuccess);
  EXPECT_EQ(service_->contextCount(), 0u);
  EXPECT_EQ(VCMContextCreateWithExternalForm(form.data(), form.size()), nullptr);
  EXPECT_FALSE(velmo::sim::credentialContextExists(form));
}

TEST_F(VcmServiceTest, HandlesAreRandomAndNeverZero) {
  std::set<ByteVector> seen;
  std::vector<VCMHandle*> contexts;
  for (int i = 0; i < 32; ++i) {
    VCMHandle* c = create();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(handleOf(c), ByteVector(16, 0));
    seen.insert(handleOf(c));
    contexts.push_back(c);
  }
  EXPECT_EQ(seen.size(), contexts.size());
  for (auto* c : contexts) EXPECT_EQ(VCMContextDelete(c, true), kVCMErrorSuccess);
}

TEST_F(VcmServiceTest, RefusesMalformedCommands) {
  const ByteVector zeros(16, 0);
  struct Case {
    const char* name;
    ByteVector command;
    kernel_return_t expected;
  } cases[] = {
      {"empty", {}, KERNEL_RETURN_BAD_ARGUMENT},
      {"short header", bytes({'D', 'R', 'C', 'S', 0x1d, 0, 0}), KERNEL_RETURN_BAD_ARGUMENT},
      {"bad magic", bytes({'S', 'C', 'R', 'D', 0x1d, 0, 0, 0}), KERNEL_RETURN_BAD_ARGUMENT},
      {"unknown code", header(0x7f), KERNEL_RETURN_UNSUPPORTED},
      {"code not in the command set", concat({header(0x07), zeros}), KERNEL_RETURN_UNSUPPORTED},
      {"policy with less than 4096 bytes for its reply", concat({header(0x03), zeros}), KERNEL_RETURN_NO_SPACE},
      {"create with payload", concat({header(0x01), bytes({0})}), KERNEL_RETURN_BAD_ARGUMENT},
      {"delete short handle", concat({header(0x02), ByteVector(15, 1)}), KERNEL_RETURN_BAD_ARGUMENT},
      {"delete unknown", concat({header(0x02), ByteVector(16, 1)}), kNoContext},
      {"export unknown", concat({header(0x13), ByteVector(16, 1)}), kNoContext},
      {"import long form", concat({header(0x12), ByteVector(17, 1)}), KERNEL_RETURN_BAD_ARGUMENT},
      {"remove passphrase short", concat({header(0x10), zeros, u32(0)}), KERNEL_RETURN_BAD_ARGUMENT},
      {"remove passphrase bad scope", concat({header(0x10), zeros, u32(0), u32(3)}), KERNEL_RETURN_BAD_ARGUMENT},
      {"remove passphrase unknown context", concat({header(0x10), ByteVector(16, 1), u32(0), u32(1)}), kNoContext},
      {"add truncated credential", concat({header(0x05), zeros, ByteVector(20, 0)}), KERNEL_RETURN_BAD_ARGUMENT},
      {"add type 11", concat({header(0x05), zeros, u32(11), ByteVector(24, 0), u32(0), u32(2)}),
       KERNEL_RETURN_BAD_ARGUMENT},
      {"ping with payload", concat({header(0x1d), bytes({0})}), KERNEL_RETURN_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    ByteVector reply;
    EXPECT_EQ(raw(c.command, &reply, 64), c.expected) << c.name;
  }
  EXPECT_EQ(raw(header(0x1d)), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(raw(header(0x1d), nullptr, 0, 9), KERNEL_RETURN_UNSUPPORTED);  // unknown selector
  EXPECT_EQ(service_->contextCount(), 0u);
}

TEST_F(VcmServiceTest, RepliesHaveExactSizes) {
  service_->setLogLevel(37);
  ByteVector reply;
  ASSERT_EQ(raw(header(0x01), &reply, 4096), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(reply[16], 37);
  const ByteVector handle(reply.begin(), reply.begin() + 16);

  ASSERT_EQ(raw(concat({header(0x12), handle}), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({1, 0, 0, 0, 37}));
  ASSERT_EQ(raw(concat({header(0x12), ByteVector(16, 9)}), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({0, 0, 0, 0, 37}));
  ASSERT_EQ(raw(concat({header(0x04), handle, u32(2), u32(0)}), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({0, 0, 0, 0}));
  ASSERT_EQ(raw(concat({header(0x13), handle}), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(reply.empty());
  ASSERT_EQ(raw(concat({header(0x02), handle}), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(reply.empty());
}

TEST_F(VcmServiceTest, CreateThatCannotReplyMakesNoContext) {
  EXPECT_EQ(raw(header(0x01), nullptr, 16), KERNEL_RETURN_NO_SPACE);
  EXPECT_EQ(raw(concat({header(0x12), ByteVector(16, 1)}), nullptr, 4), KERNEL_RETURN_NO_SPACE);
  EXPECT_EQ(service_->contextCount(), 0u);
}

TEST_F(VcmServiceTest, LogLevelSelectorAndReplies) {
  service_->setLogLevel(25);
  ASSERT_EQ(init(), kVCMErrorSuccess);
  updateLogLevel();
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 25);
  EXPECT_TRUE(hasLine("VCMLib: updateLogLevel: log level set to 25.\n"));

  service_->setLogLevel(60);
  VCMHandle* context = create();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 60);
  service_->setLogLevel(31);
  VCMHandle* imported = VCMContextCreateWithExternalForm(context->bytes, 16);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(velmo::vcm::logLevelForTesting(), 31);
  EXPECT_EQ(VCMContextDelete(imported, false), kVCMErrorSuccess);
  EXPECT_EQ(VCMContextDelete(context, true), kVCMErrorSuccess);

  // The scalar call takes no inputs and needs room for its one output.
  uint64_t scalar = 0;
  uint32_t count = 1;
  const uint64_t in = 1;
  raw(header(0x1d));  // opens connection_
  EXPECT_EQ(kernel_connect_call_scalar_method(connection_, 2, &in, 1, &scalar, &count), KERNEL_RETURN_BAD_ARGUMENT);
  count = 0;
  EXPECT_NE(kernel_connect_call_scalar_method(connection_, 2, nullptr, 0, &scalar, &count), KERNEL_RETURN_SUCCESS);
}

TEST_F(VcmServiceTest, CredentialsByContextAndScope) {
  VCMHandle* a = create();
  VCMHandle* b = create();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const ByteVector ha = handleOf(a), hb = handleOf(b);
  const uint32_t kPassphrase = velmo::sim::kCredentialTypePassphraseEntered;
  // The raw connection is a client of its own: it imports both to use them.
  ByteVector imported;
  ASSERT_EQ(raw(concat({header(0x12), ha}), &imported, 5), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(raw(concat({header(0x12), hb}), &imported, 5), KERNEL_RETURN_SUCCESS);

  // Added to a's own scope: only a holds it.
  ASSERT_EQ(raw(concat({header(0x05), ha, passphraseCredential(0, "secret"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(velmo::sim::credentialContextHasCredential(ha, kPassphrase));
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(hb, kPassphrase));
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(ha, 1));
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(ByteVector(ha.begin(), ha.end() - 1), kPassphrase));

  ByteVector reply;
  ASSERT_EQ(raw(concat({header(0x04), ha, u32(2), u32(0)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({1, 0, 0, 0}));
  ASSERT_EQ(raw(concat({header(0x0d), ha, u32(0), u32(1)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({1, 0, 0, 0}));
  ASSERT_EQ(raw(concat({header(0x0d), ha, u32(5), u32(1)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({0, 0, 0, 0}));

  // Removing another purpose leaves it; removing purpose 0 in scope 1 clears it.
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(a, 9, 1), kVCMErrorSuccess);
  EXPECT_TRUE(velmo::sim::credentialContextHasCredential(ha, kPassphrase));
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(a, 0, 1), kVCMErrorSuccess);
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(ha, kPassphrase));

  // A global credential (no context) is in the global set, not in any context's own.
  ASSERT_EQ(raw(concat({header(0x05), ByteVector(16, 0), passphraseCredential(3, "g"), u32(2)})),
            KERNEL_RETURN_SUCCESS);
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(ha, kPassphrase));
  ASSERT_EQ(raw(concat({header(0x04), hb, u32(2), u32(0)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({0, 0, 0, 0}));
  ASSERT_EQ(raw(concat({header(0x0d), hb, u32(3), u32(2)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({1, 0, 0, 0}));
  EXPECT_EQ(VCMContextRemovePassphraseCredentialsByPurposeAndScope(nullptr, 3, kVCMScopeGlobal), kVCMErrorSuccess);
  ASSERT_EQ(raw(concat({header(0x0d), hb, u32(3), u32(2)}), &reply, 4), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, bytes({0, 0, 0, 0}));

  // Replace keeps one passphrase per purpose; remove by value and by type clear it.
  ASSERT_EQ(raw(concat({header(0x0f), hb, passphraseCredential(4, "one"), u32(1)})), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(raw(concat({header(0x0f), hb, passphraseCredential(4, "two"), u32(1)})), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(raw(concat({header(0x06), hb, passphraseCredential(4, "one"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(velmo::sim::credentialContextHasCredential(hb, kPassphrase));
  ASSERT_EQ(raw(concat({header(0x06), hb, passphraseCredential(4, "two"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(hb, kPassphrase));
  ASSERT_EQ(raw(concat({header(0x05), hb, passphraseCredential(4, "x"), u32(1)})), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(raw(concat({header(0x09), hb, u32(2), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(hb, kPassphrase));

  // A deleted context holds nothing.
  ASSERT_EQ(raw(concat({header(0x05), ha, passphraseCredential(0, "s"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(VCMContextDelete(a, true), kVCMErrorSuccess);
  EXPECT_FALSE(velmo::sim::credentialContextHasCredential(ha, kPassphrase));
  EXPECT_EQ(VCMContextDelete(b, true), kVCMErrorSuccess);
}

// ---- ownership, constraints and the commands beyond the context set ----

ByteVector verifyCommand(const ByteVector& handle, const ByteVector& constraint, uint32_t maxAge) {
  return concat({header(0x0b), handle, u32(static_cast<uint32_t>(constraint.size())), constraint, bytes({0}),
                 u32(maxAge), u32(0)});
}

TEST_F(VcmServiceTest, ContextsBelongToTheirClients) {
  VCMHandle* mine = create();
  ASSERT_NE(mine, nullptr);
  const ByteVector h = handleOf(mine);
  // Another client cannot use, export or delete it until it imports it.
  for (const ByteVector& command :
       {concat({header(0x13), h}), concat({header(0x02), h}),
        concat({header(0x05), h, passphraseCredential(0, "x"), u32(1)}), concat({header(0x1f), h})}) {
    EXPECT_EQ(raw(command, nullptr, 256), kNoContext) << int(command[4]);
  }
  ByteVector reply;
  ASSERT_EQ(raw(concat({header(0x12), h}), &reply, 5), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(raw(concat({header(0x13), h})), KERNEL_RETURN_SUCCESS);
  // The importer's leaving changes nothing; the maker's ends it.
  kernel_service_close(connection_);
  connection_ = 0;
  EXPECT_EQ(service_->contextCount(), 1u);
  // A connected importer loses it when the maker leaves.
  ASSERT_EQ(raw(concat({header(0x12), h}), &reply, 5), KERNEL_RETURN_SUCCESS);
  velmo::vcm::resetForTesting();  // closes the library's connection
  EXPECT_EQ(service_->contextCount(), 0u);
  EXPECT_EQ(raw(concat({header(0x13), h})), kNoContext);
  EXPECT_EQ(VCMContextDelete(mine, false), kVCMErrorSuccess);
}

TEST_F(VcmServiceTest, ContextsPerClientAreBounded) {
  ByteVector reply;
  std::vector<ByteVector> handles;
  for (size_t i = 0; i < velmo::kernel::sim::kCredentialManagerContextsPerClient; ++i) {
    ASSERT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_SUCCESS);
    handles.emplace_back(reply.begin(), reply.begin() + 16);
  }
  EXPECT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_NO_MEMORY);
  // Another client has a bound of its own; deleting one makes room.
  VCMHandle* other = create();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(raw(concat({header(0x02), handles[0]})), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_SUCCESS);
  // Imports are not bounded by what others made: a long-running importer stays usable.
  ASSERT_EQ(raw(concat({header(0x12), handleOf(other)}), &reply, 5), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(VCMContextDelete(other, true), kVCMErrorSuccess);
}

TEST_F(VcmServiceTest, PassphraseConstraintsCheckTheValueInTheContextsOwnScope) {
  ByteVector reply;
  ASSERT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_SUCCESS);
  const ByteVector a(reply.begin(), reply.begin() + 16);
  ASSERT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_SUCCESS);
  const ByteVector b(reply.begin(), reply.begin() + 16);
  const ByteVector constraint = passphraseConstraint("open sesame");
  auto satisfied = [&](const ByteVector& handle, uint32_t maxAge) {
    ByteVector r;
    EXPECT_EQ(raw(verifyCommand(handle, constraint, maxAge), &r, 4096), KERNEL_RETURN_SUCCESS);
    return r.size() >= 4 && r[0] == 1;
  };
  auto keySatisfied = [&](const ByteVector& handle) {
    return velmo::sim::credentialContextSatisfiesConstraint(handle, constraint);
  };
  EXPECT_FALSE(satisfied(a, 0));
  ASSERT_EQ(raw(concat({header(0x05), a, passphraseCredential(0, "open sesamE"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_FALSE(satisfied(a, 0)) << "a wrong passphrase";
  EXPECT_FALSE(keySatisfied(a));
  ASSERT_EQ(raw(concat({header(0x05), a, passphraseCredential(7, "open sesame"), u32(1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(satisfied(a, 0));
  EXPECT_TRUE(keySatisfied(a));
  EXPECT_FALSE(satisfied(b, 0)) << "another context";
  EXPECT_FALSE(keySatisfied(b));
  // The reply's tree: And(PassphraseEntered) with the leaf met.
  ASSERT_EQ(raw(verifyCommand(a, constraint, 0), &reply, 4096), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, concat({u32(1), u32(4), u32(1), u32(0), u32(12), u32(1), u32(2), u32(1), u32(0), u32(4), u32(0)}));

  // The global scope counts only where the caller allows it, never for a key.
  ASSERT_EQ(raw(concat({header(0x05), ByteVector(16, 0), passphraseCredential(0, "open sesame"), u32(2)})),
            KERNEL_RETURN_SUCCESS);
  EXPECT_FALSE(satisfied(b, 0));
  EXPECT_TRUE(satisfied(b, 60));
  EXPECT_TRUE(satisfied(ByteVector(16, 0), 60)) << "no context: the global scope alone";
  EXPECT_FALSE(keySatisfied(b));

  // Constraints that ask for what nothing can show, or are not DER, are never met.
  EXPECT_FALSE(velmo::sim::credentialContextSatisfiesConstraint(a, derDict({derEntry("cup", bytes({1, 1, 0xff}))})));
  EXPECT_FALSE(velmo::sim::credentialContextSatisfiesConstraint(a, bytes({0x31, 0x05})));
  EXPECT_TRUE(velmo::sim::credentialContextSatisfiesConstraint(a, bytes({1, 1, 0xff})));
  EXPECT_EQ(raw(verifyCommand(a, bytes({0x31, 0x05}), 0), &reply, 4096), KERNEL_RETURN_BAD_ARGUMENT);
  // A reference outside its bounds is never met: 100001 iterations.
  EXPECT_FALSE(velmo::sim::credentialContextSatisfiesConstraint(a, passphraseConstraint("open sesame", 100001)));
}

TEST_F(VcmServiceTest, PoliciesPropertiesAndSettings) {
  ByteVector reply;
  ASSERT_EQ(raw(header(0x01), &reply, 17), KERNEL_RETURN_SUCCESS);
  const ByteVector h(reply.begin(), reply.begin() + 16);
  auto policy = [&](const std::string& id, uint32_t maxAge, ByteVector* out) {
    return raw(concat({header(0x03), h, ByteVector(id.begin(), id.end()), bytes({0, 0}), u32(maxAge), u32(0)}), out,
               4096);
  };
  ASSERT_EQ(policy("com.velmo.policy.passphrase-or-biometry", 0, &reply), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(ByteVector(reply.begin(), reply.begin() + 4), u32(0));
  EXPECT_EQ(reply.size(), 4u + 24 + 20 + 84);
  ASSERT_EQ(raw(concat({header(0x05), h, passphraseCredential(0, "p"), u32(1)})), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(policy("com.velmo.policy.passphrase", 0, &reply), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, concat({u32(1), u32(4), u32(1), u32(0), u32(12), u32(1), u32(2), u32(1), u32(0), u32(4), u32(0)}));
  EXPECT_EQ(policy("no.such.policy", 0, &reply), KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(raw(concat({header(0x03), h, ByteVector(129, 'p'), bytes({0, 0}), u32(0), u32(0)}), &reply, 4096),
            KERNEL_RETURN_BAD_ARGUMENT)
      << "a policy name over 128 characters";

  // Properties: the purpose comes out, the passphrase never.
  ASSERT_EQ(raw(concat({header(0x21), h, u32(2), u32(201)}), &reply, 256), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, u32(0));
  EXPECT_EQ(raw(concat({header(0x21), h, u32(2), u32(200)}), &reply, 256),
            velmo::kernel::sim::kCredentialManagerNotPermitted);
  EXPECT_EQ(raw(concat({header(0x21), h, u32(3), u32(300)}), &reply, 256), KERNEL_RETURN_NOT_FOUND);
  EXPECT_EQ(raw(concat({header(0x1b), u32(2), u32(201)}), &reply, 256), KERNEL_RETURN_NOT_FOUND);

  // Environment variables: up to 64 bytes; an empty value removes one.
  EXPECT_EQ(raw(concat({header(0x18), u32(9), ByteVector(64, 1)})), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(raw(concat({header(0x18), u32(9), ByteVector(65, 1)})), KERNEL_RETURN_BAD_ARGUMENT);
  ASSERT_EQ(raw(concat({header(0x19), u32(9)}), &reply, 64), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, ByteVector(64, 1));
  EXPECT_EQ(raw(concat({header(0x18), u32(9)})), KERNEL_RETURN_SUCCESS);
  ASSERT_EQ(raw(concat({header(0x19), u32(9)}), &reply, 64), KERNEL_RETURN_SUCCESS);
  EXPECT_TRUE(reply.empty());

  // Kernel control: log level, and how many contexts the caller owns.
  EXPECT_EQ(raw(concat({header(0x1a), u32(2), bytes({33})})), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(service_->logLevel(), 33);
  ASSERT_EQ(raw(concat({header(0x1a), u32(3)}), &reply, 256), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(reply, u32(1));
  EXPECT_EQ(raw(concat({header(0x1a), u32(99)}), &reply, 256), KERNEL_RETURN_BAD_ARGUMENT);
}

}  // namespace
