// Persistent state of the simulated key store, one instance per state
// directory ($VELMO_ROOT/kernel/), shared by every request on that root.
//
// Files (all 0600, created on first use, written atomically):
//   keystore-master-key   32 random bytes: the AES-256-GCM key that seals
//                         private keys. Never built in, never leaves the store.
//   keystore-erased       16-byte ids of erased reference keys, appended.
//   keystore-system-keys  the four system keys, each sealed under the master key.
//   keystore-keybags      per keybag handle: configuration, the passcode record's
//                         public part, a verifier of the passcode-derived key (never
//                         the key), the failed-unlock count and sealed secrets.
// Several processes may share a root (a test process and velmo-kerneld), so
// every read-modify-write holds an advisory lock on the file it changes.
#pragma once

#include "foundation/UniqueFd.h"
#include "kernel/sim/keystore/KeyStoreCrypto.h"
#include "kernel/sim/KeyStoreOps.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velmo::kernel::sim::keystore {

using crypto::ByteView;

// Codes of the simulated key store beyond the ones the client library names.
namespace code {
constexpr kernel_return_t kBadArgument = static_cast<kernel_return_t>(0xE00002C2);
constexpr kernel_return_t kContextLacksCredential = static_cast<kernel_return_t>(0xE00002CE);
constexpr kernel_return_t kNotPermitted = static_cast<kernel_return_t>(0xE00002E2);
constexpr kernel_return_t kBlobRefused = static_cast<kernel_return_t>(0xE007C001);  // malformed, foreign or tampered
constexpr kernel_return_t kKeyErased = static_cast<kernel_return_t>(0xE007C002);
constexpr kernel_return_t kUnsupportedKey = static_cast<kernel_return_t>(0xE007C003);  // key type cannot do this
constexpr kernel_return_t kBadPeerKey = static_cast<kernel_return_t>(0xE007C004);  // not a P-256 point / certificate
constexpr kernel_return_t kDecryptFailed = static_cast<kernel_return_t>(0xE007C005);
constexpr kernel_return_t kNoSuchSystemKey = static_cast<kernel_return_t>(0xE007C007);
constexpr kernel_return_t kNeedsCredential = static_cast<kernel_return_t>(0xE007C008);  // no context given
constexpr kernel_return_t kInternal = static_cast<kernel_return_t>(0xE007C00F);         // state file or crypto failure
}  // namespace code

// System keys by (skt, skg): sik (1,1), gid (3,1), uikc (2,2), uikp (2,3).
// uikp exists only between a bump and the following commit.
struct SystemKey {
  std::string name;
  crypto::Pkey key;
  Bytes point;  // 65 bytes
};

class KeyStoreState {
 public:
  static std::shared_ptr<KeyStoreState> forDir(const std::filesystem::path& stateDir);

  explicit KeyStoreState(std::filesystem::path dir);
  ~KeyStoreState();
  KeyStoreState(const KeyStoreState&) = delete;
  KeyStoreState& operator=(const KeyStoreState&) = delete;

  const std::filesystem::path& directory() const { return dir_; }

  // The master key, loaded or made on first use.
  kernel_return_t masterKey(Bytes& out);

  kernel_return_t isErased(ByteView kid, bool& erased);
  kernel_return_t markErased(ByteView kid);

  kernel_return_t systemKey(std::int64_t skt, std::int64_t skg, SystemKey& out);
  kernel_return_t bumpUserIdentityKey();    // new uikp
  kernel_return_t commitUserIdentityKey();  // uikp becomes uikc

  // The keybag's record, made with its defaults (and saved) on first use.
  kernel_return_t keybag(std::int32_t handle, DerDict& out);
  // Read-modify-write of the keybag's record under the file's lock; the
  // record is saved only when `change` succeeds.
  kernel_return_t updateKeybag(std::int32_t handle, const std::function<kernel_return_t(DerDict&)>& change);
  // Unlocked keybags, known only to this process: every start finds them locked.
  bool unlocked(std::int32_t handle);
  void setUnlocked(std::int32_t handle, bool unlocked);

 private:
  kernel_return_t loadSystemKeys(DerDict& keys, int lockFd);
  kernel_return_t saveSystemKeys(const DerDict& keys);
  kernel_return_t changeKeybag(std::int32_t handle, const std::function<kernel_return_t(DerDict&)>& change, bool save);
  kernel_return_t sealSystemKey(const std::string& name, DerDict& keys);

  std::filesystem::path dir_;
  std::mutex mu_;
  Bytes master_;
  UniqueFd erasedFd_;
  std::atomic<int> erasedFdOpen_{-1};  // erasedFd_ once it is checked and kept
  std::uintmax_t erasedSize_ = 0;
  std::set<Bytes> erased_;
  std::set<std::int32_t> unlocked_;
};

}  // namespace velmo::kernel::sim::keystore
