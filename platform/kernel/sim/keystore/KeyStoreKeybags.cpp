// Keybags of the simulated key store: configuration, passcode-derived keys,
// lock state and escrow tokens.
//
// Selectors (the keybag is the first scalar, a signed 32-bit value):
//   30 (keybag, address, length)  set: a DER dictionary read from the caller's
//      memory with any of "gp" "bd" "mua" "epp" "etp" (INTEGER or BOOLEAN),
//      "uuuid" (16 bytes), "bk" (data, kept sealed), "p" (secret), and the
//      passcode record "pdps" salt, "pdp" derived key (32 bytes), "pdpi"
//      iterations, "pdpt" kind (all four or none). Once a keybag has a
//      passcode, every set must carry its derived key as "p".
//   31 (keybag)                   get: "gp" "bd" "mua" "epp" "etp" "cf" "uuuid"
//      "guuid" "ri" "rf" "rti", and "pdps" "pdpi" "pdpt" once a passcode is set.
//   12 (keybag, address, length)  unlock with the derived key; a wrong one
//      counts as a failed attempt, and after "mua" of them the keybag stays
//      disabled.
//   13 (keybag)                   lock.
//   23 (keybag)                   the 16-byte "uuuid".
//   45 (keybag)                   state: {"ss" 1 locked / 0 unlocked, "sls" 1 with a
//      passcode, "sb" 0, "sfa" failed attempts, "sgs" 0, "sas" 0, "sgpe" 0,
//      "srcd" 0, "sr" attempts left}.
// Operation "etk" (DER request, "p"): keeps an escrow token for the keybag,
// sealed under the master key; needs the keybag unlocked when it has a passcode.
//
// The derived key itself is never stored: only SHA-256("velmo.keystore.pdp.v1"
// || salt || key) with a random salt, compared in constant time.
#include "kernel/sim/KeyStoreOps.h"
#include "kernel/sim/keystore/KeyStoreState.h"

#include <set>

#include <openssl/crypto.h>

namespace velmo::kernel::sim::keystore {
namespace {

constexpr kernel_return_t kWrongPasscode = code::kNotPermitted;
constexpr kernel_return_t kKeybagDisabled = static_cast<kernel_return_t>(0xE007C00B);
constexpr std::size_t kDerivedKeySize = 32;
constexpr std::uint32_t kSelectorSet = 30, kSelectorGet = 31, kSelectorUnlock = 12, kSelectorLock = 13,
                        kSelectorUuid = 23, kSelectorState = 45;

std::shared_ptr<KeyStoreState> stateOf(const KeyStoreSelectorCall& c) {
  return KeyStoreState::forDir(c.environment.stateDir);
}

std::optional<std::int32_t> keybagScalar(const MethodCall& call, std::size_t count) {
  if (call.scalarsIn.size() != count) return std::nullopt;
  const auto v = static_cast<std::int64_t>(call.scalarsIn[0]);
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

MethodReply replyWith(Bytes output) {
  MethodReply r;
  r.output = std::move(output);
  return r;
}

Bytes verifierOf(ByteView salt, ByteView key) {
  const std::string label = "velmo.keystore.pdp.v1";
  Bytes in(label.begin(), label.end());
  in.insert(in.end(), salt.begin(), salt.end());
  in.insert(in.end(), key.begin(), key.end());
  return crypto::sha256(in);
}

bool hasPasscode(const DerDict& keybag) { return keybag.has("pdv"); }

// Whether `key` is the keybag's passcode-derived key.
bool matchesPasscode(const DerDict& keybag, ByteView key) {
  auto verifier = keybag.data("pdv");
  auto salt = keybag.data("pdvs");
  if (!verifier || !salt || key.size() != kDerivedKeySize) return false;
  Bytes mine = verifierOf(*salt, key);
  return mine.size() == verifier->size() && CRYPTO_memcmp(mine.data(), verifier->data(), mine.size()) == 0;
}

Bytes sealedSecret(KeyStoreState& state, const std::string& label, ByteView secret) {
  Bytes master;
  if (state.masterKey(master) != KERNEL_RETURN_SUCCESS) return {};
  return crypto::aeadSeal(master, Bytes(label.begin(), label.end()), secret);
}

std::optional<std::span<const std::uint8_t>> userBytes(const MethodCall& call) {
  return readUserMemory(call, call.scalarsIn[1], call.scalarsIn[2]);
}

MethodReply setConfiguration(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 3);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  auto bytes = userBytes(c.call);
  if (!bytes) return MethodReply::error(code::kBadArgument);
  auto request = DerDict::decode(*bytes);
  if (!request || request->empty()) return MethodReply::error(code::kBadArgument);
  static const std::set<std::string> numbers = {"gp", "bd", "mua", "epp", "etp"};
  static const std::set<std::string> allowed = {"gp", "bd", "mua", "epp",  "etp",  "uuuid",
                                                "bk", "p",  "pdp", "pdps", "pdpi", "pdpt"};
  for (const auto& [name, item] : request->entries()) {
    if (!allowed.count(name)) return MethodReply::error(code::kBadArgument);
    if (numbers.count(name) && !request->integer(name) && !request->boolean(name))
      return MethodReply::error(code::kBadArgument);
  }
  if (request->has("uuuid") && (!request->data("uuuid") || request->data("uuuid")->size() != 16))
    return MethodReply::error(code::kBadArgument);
  if (request->has("bk") && !request->data("bk")) return MethodReply::error(code::kBadArgument);
  if (request->has("p") && !request->data("p")) return MethodReply::error(code::kBadArgument);
  if (request->has("mua") && request->integer("mua") && *request->integer("mua") < 0)
    return MethodReply::error(code::kBadArgument);
  const int passcodeParts = request->has("pdp") + request->has("pdps") + request->has("pdpi") + request->has("pdpt");
  if (passcodeParts != 0 && passcodeParts != 4) return MethodReply::error(code::kBadArgument);
  if (passcodeParts == 4) {
    auto pdp = request->data("pdp");
    auto salt = request->data("pdps");
    auto iterations = request->integer("pdpi");
    auto kind = request->integer("pdpt");
    if (!pdp || pdp->size() != kDerivedKeySize || !salt || salt->empty() || salt->size() > 64 || !iterations ||
        *iterations < 1000 || *iterations > 0xFFFFFFFFll || !kind || (*kind != 1 && *kind != 2))
      return MethodReply::error(code::kBadArgument);
  }
  auto state = stateOf(c);
  bool passcodeSet = false, refused = false;
  const kernel_return_t rc = state->updateKeybag(*keybag, [&](DerDict& kb) {
    // A keybag with a passcode changes only for the holder of its derived
    // key; a wrong one counts as a failed attempt, as in an unlock.
    if (hasPasscode(kb)) {
      const std::int64_t failed = kb.integer("sfa").value_or(0);
      const std::int64_t limit = kb.integer("mua").value_or(0);
      if (limit > 0 && failed >= limit) return kKeybagDisabled;
      auto p = request->data("p");
      if (!p || !matchesPasscode(kb, *p)) {
        kb.setInteger("sfa", failed + 1);
        refused = true;
        return KERNEL_RETURN_SUCCESS;
      }
      kb.setInteger("sfa", 0);
    }
    for (const auto& name : numbers) {
      if (auto v = request->integer(name))
        kb.setInteger(name, *v);
      else if (auto b = request->boolean(name))
        kb.setInteger(name, *b ? 1 : 0);
    }
    if (auto uuid = request->data("uuuid")) kb.setData("uuuid", *uuid);
    if (auto bk = request->data("bk")) {
      Bytes sealed = sealedSecret(*state, "velmo.keystore.bk.v1", *bk);
      if (sealed.empty()) return code::kInternal;
      kb.setData("bk", sealed);
    }
    if (auto pdp = request->data("pdp")) {
      Bytes salt = crypto::randomBytes(16);
      if (salt.empty()) return code::kInternal;
      kb.setData("pdv", verifierOf(salt, *pdp));
      kb.setData("pdvs", salt);
      kb.setData("pdps", *request->data("pdps"));
      kb.setInteger("pdpi", *request->integer("pdpi"));
      kb.setInteger("pdpt", *request->integer("pdpt"));
      kb.setInteger("sfa", 0);
      passcodeSet = true;
    }
    return KERNEL_RETURN_SUCCESS;
  });
  if (rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  if (refused) return MethodReply::error(kWrongPasscode);
  // Whoever just set the passcode knows it.
  if (passcodeSet) state->setUnlocked(*keybag, true);
  return {};
}

MethodReply getConfiguration(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 1);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  DerDict kb;
  if (auto rc = stateOf(c)->keybag(*keybag, kb); rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  DerDict out;
  for (const char* name : {"gp", "bd", "mua", "epp", "etp", "cf", "ri", "rf", "rti", "pdpi", "pdpt"})
    if (auto v = kb.integer(name)) out.setInteger(name, *v);
  for (const char* name : {"uuuid", "guuid", "pdps"})
    if (auto v = kb.data(name)) out.setData(name, *v);
  return replyWith(out.encode());
}

MethodReply unlock(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 3);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  auto key = userBytes(c.call);
  if (!key) return MethodReply::error(code::kBadArgument);
  auto state = stateOf(c);
  bool opened = false;
  const kernel_return_t rc = state->updateKeybag(*keybag, [&](DerDict& kb) {
    if (!hasPasscode(kb)) {
      opened = true;  // nothing to unlock
      return KERNEL_RETURN_SUCCESS;
    }
    const std::int64_t failed = kb.integer("sfa").value_or(0);
    const std::int64_t limit = kb.integer("mua").value_or(0);
    if (limit > 0 && failed >= limit) return kKeybagDisabled;
    if (matchesPasscode(kb, *key)) {
      kb.setInteger("sfa", 0);
      opened = true;
    } else {
      kb.setInteger("sfa", failed + 1);
    }
    // The failed count is saved either way; the answer comes below.
    return KERNEL_RETURN_SUCCESS;
  });
  if (rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  if (!opened) return MethodReply::error(kWrongPasscode);
  state->setUnlocked(*keybag, true);
  return {};
}

MethodReply lock(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 1);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  stateOf(c)->setUnlocked(*keybag, false);
  return {};
}

MethodReply keybagUuid(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 1);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  DerDict kb;
  if (auto rc = stateOf(c)->keybag(*keybag, kb); rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  auto uuid = kb.data("uuuid");
  if (!uuid) return MethodReply::error(code::kInternal);
  return replyWith(toBytes(*uuid));
}

MethodReply keybagState(const KeyStoreSelectorCall& c) {
  auto keybag = keybagScalar(c.call, 1);
  if (!keybag) return MethodReply::error(code::kBadArgument);
  auto state = stateOf(c);
  DerDict kb;
  if (auto rc = state->keybag(*keybag, kb); rc != KERNEL_RETURN_SUCCESS) return MethodReply::error(rc);
  const bool passcode = hasPasscode(kb);
  const std::int64_t failed = kb.integer("sfa").value_or(0);
  const std::int64_t limit = kb.integer("mua").value_or(0);
  DerDict out;
  out.setInteger("ss", passcode && !state->unlocked(*keybag) ? 1 : 0);
  out.setInteger("sls", passcode ? 1 : 0);
  out.setInteger("sb", 0);
  out.setInteger("sfa", failed);
  out.setInteger("sgs", 0);
  out.setInteger("sas", 0);
  out.setInteger("sgpe", 0);
  out.setInteger("srcd", 0);
  out.setInteger("sr", limit > failed ? limit - failed : 0);
  return replyWith(out.encode());
}

KeyStoreResult escrowToken(const KeyStoreRequest& req) {
  auto token = req.request.data("p");
  if (!token || token->empty()) return KeyStoreResult::error(code::kBadArgument);
  auto state = KeyStoreState::forDir(req.environment.stateDir);
  const bool open = state->unlocked(req.keybag);
  return KeyStoreResult::error(state->updateKeybag(req.keybag, [&](DerDict& kb) {
    if (hasPasscode(kb) && !open) return code::kNotPermitted;
    Bytes sealed = sealedSecret(*state, "velmo.keystore.etk.v1", *token);
    if (sealed.empty()) return code::kInternal;
    kb.setData("etk", sealed);
    return KERNEL_RETURN_SUCCESS;
  }));
}

}  // namespace

VELMO_KEYSTORE_SELECTOR(kSelectorSet, setConfiguration);
VELMO_KEYSTORE_SELECTOR(kSelectorGet, getConfiguration);
VELMO_KEYSTORE_SELECTOR(kSelectorUnlock, unlock);
VELMO_KEYSTORE_SELECTOR(kSelectorLock, lock);
VELMO_KEYSTORE_SELECTOR(kSelectorUuid, keybagUuid);
VELMO_KEYSTORE_SELECTOR(kSelectorState, keybagState);
VELMO_KEYSTORE_OP("etk", escrowToken);

}  // namespace velmo::kernel::sim::keystore
