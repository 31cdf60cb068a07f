// The simulated "VelmoCredentialManager" kernel service.
//
// Selector 0 (struct): one command, an 8-byte header ("DRCS", code, 0, flags,
// 0) and its payload; the reply is the struct output. Selector 2 (scalar, no
// inputs): the current log level as one 64-bit output.
//
// Every command code of the client library is served: 0x01 create, 0x02
// delete, 0x03 verify policy, 0x04 contains credential type, 0x05 add, 0x06
// remove by value, 0x09 remove by type and scope, 0x0b and 0x20 verify ACL
// constraint (without and with an operation), 0x0d contains passphrase with
// purpose, 0x0f replace passphrase, 0x10 remove passphrase by purpose and
// scope, 0x12 import, 0x13 get external form, 0x14 parse ACL, 0x18 and 0x19
// set and get environment variable, 0x1a kernel control, 0x1b and 0x21 global
// and context credential property, 0x1c double-click notify, 0x1d ping and
// 0x1f ACL auth method. Other codes answer KERNEL_RETURN_UNSUPPORTED; a short
// command, bad magic or malformed payload KERNEL_RETURN_BAD_ARGUMENT. Replies
// have exactly the size of their layout; a command whose reply would not fit
// changes nothing.
//
// Only callers holding "com.velmo.private.velmocredentialmanager.allow" open
// a user client; others are answered KERNEL_RETURN_NOT_PERMITTED.
//
// Contexts have random 16-byte handles and belong to the user clients that
// made or imported them: any other client is answered
// kCredentialManagerNoContext, as for an unknown handle. A client makes at
// most kCredentialManagerContextsPerClient contexts; a context ends when one
// of its clients deletes it or when the client that made it closes its
// connection. Importing gives use, not life: a long-running importer (the
// token driver imports its callers' contexts) keeps nothing alive and is not
// bounded by what its callers made.
//
// Scope 1 is a context's own credential set, scope 2 the global set (handle 16
// zero bytes or an owned context). A context's own credentials always apply to
// it; global credentials only where the caller allows them, through a non-zero
// maxGlobalCredentialAge (seconds) that their age must not exceed. A set holds
// at most 1000 credentials.
//
// Policies (0x03) come from a small table: "com.velmo.policy.none" (always
// satisfied), "com.velmo.policy.passphrase" (an entered passphrase) and
// "com.velmo.policy.passphrase-or-biometry" (one of the two); the reply is the
// satisfied flag and the policy's requirement tree, each leaf's state 1 when
// met. Unknown policies are refused.
//
// ACL constraints (0x0b; 0x20 takes an ACL dictionary keyed by operation and
// checks the operation's entry, none meaning no constraint) are DER values:
// BOOLEAN true or false, or a dictionary whose every entry must be met. The
// entry "pp" asks for an entered passphrase and carries its reference:
// {"s": salt (16 to 64 bytes), "i": PBKDF2 iterations (1 to 100000), "v":
// PBKDF2-HMAC-SHA256(passphrase, salt, iterations) of 32 bytes, "pur":
// purpose (optional)}. A PassphraseEntered credential meets it only when its
// passphrase derives to "v" (compared in constant time). Any other entry is
// never met. The reply is the satisfied flag and an And tree of one leaf per
// entry. 0x14 answers a DER dictionary of operation -> INTEGER: 0 open,
// 1 needs a passphrase, 2 forbidden, 3 needs something unknown.
//
// Credential properties (0x1b, 0x21) follow the library's property table; an
// entered passphrase's bytes (property 200) are never handed out, and an
// extractable passphrase (701) only from an owned context. Environment
// variables (0x18, 0x19) hold up to 64 bytes each, 64 variables at most.
// Kernel control (0x1a): code 1 answers the log level (1 byte), code 2 sets it
// (1 data byte), code 3 answers how many contexts the caller made (u32).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "kernel/ServiceHost.h"

namespace velmo::kernel::sim {

inline constexpr kernel_return_t kCredentialManagerNoContext = KERNEL_RETURN_NOT_FOUND;
inline constexpr kernel_return_t kCredentialManagerNotPermitted = KERNEL_RETURN_NOT_PERMITTED;
// Only holders of this entitlement (true) may open a user client.
inline constexpr char kCredentialManagerEntitlement[] = "com.velmo.private.velmocredentialmanager.allow";
inline constexpr std::uint8_t kCredentialManagerDefaultLogLevel = 40;
inline constexpr std::size_t kCredentialManagerContextsPerClient = 64;

class CredentialManagerService : public SimService {
 public:
  explicit CredentialManagerService(const ServiceEnvironment& env);
  ~CredentialManagerService() override;

  std::string name() const override { return "VelmoCredentialManager"; }
  MethodReply call(const CallContext&, const MethodCall&) override;
  kernel_return_t openUserClient(const CallContext&) override;
  void closeUserClient(const CallContext&) override;

  // The level reported in replies and through selector 2.
  void setLogLevel(std::uint8_t level);
  std::uint8_t logLevel() const;

  // Queries behind CredentialStore.h.
  bool hasContext(std::span<const std::uint8_t, 16> handle) const;
  bool hasCredential(std::span<const std::uint8_t, 16> handle, std::uint32_t type) const;
  // Whether the context's own credentials meet an ACL constraint (a DER
  // value); false for an unknown context or a malformed constraint.
  bool satisfiesConstraint(std::span<const std::uint8_t, 16> handle, std::span<const std::uint8_t> constraint) const;
  std::size_t contextCount() const;

  using Handle = std::array<std::uint8_t, 16>;

 private:
  struct Stored {
    Bytes record;  // a whole credential record: 32-byte header and its data
    std::chrono::steady_clock::time_point added;
  };
  using CredentialSet = std::vector<Stored>;
  struct Context {
    CredentialSet credentials;
    std::uint32_t maker = 0;            // user-client id of its creator
    std::set<std::uint32_t> importers;  // user clients that imported it
  };
  using ContextMap = std::map<Handle, Context, std::less<Handle>, SecureAllocator<std::pair<const Handle, Context>>>;
  // The credentials a check may use: a context's own, and the global ones
  // young enough for maxGlobalCredentialAge (none for 0).
  struct View {
    const CredentialSet* own = nullptr;
    const CredentialSet* global = nullptr;
    std::uint32_t maxGlobalAge = 0;
    template <class Fn>
    bool any(Fn fn) const;
  };

  MethodReply command(const CallContext& ctx, const MethodCall& call);
  Context* owned(const Handle& handle, std::uint32_t client);
  std::size_t madeBy(std::uint32_t client) const;
  CredentialSet* setFor(const Handle& handle, std::uint32_t scope, std::uint32_t client, kernel_return_t& err);
  // Resolves the context of a check: zero handle means none.
  bool viewFor(const Handle& handle, std::uint32_t client, std::uint32_t maxGlobalAge, View& view,
               kernel_return_t& err);
  MethodReply verifyPolicy(const CallContext& ctx, std::span<const std::uint8_t> payload);
  MethodReply verifyConstraint(const CallContext& ctx, std::uint8_t code, std::span<const std::uint8_t> payload);
  MethodReply parseAcl(std::span<const std::uint8_t> payload);
  MethodReply credentialProperty(const CredentialSet& set, std::uint32_t type, std::uint32_t property, bool ownContext,
                                 std::size_t capacity);

  mutable std::mutex mu_;
  ContextMap contexts_;
  CredentialSet global_;
  std::map<std::uint32_t, Bytes> environment_;
  std::uint8_t logLevel_ = kCredentialManagerDefaultLogLevel;
};

}  // namespace velmo::kernel::sim
