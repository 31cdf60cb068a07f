/*
 * Keeps the state of a simulated key store in files under one directory and serves it through
 * KeyStoreState. A master key, made or loaded on first use, seals the private scalars of the
 * system keys, so each operation on those keys goes through masterKey. System keys and keybags
 * change along one path: take a FileLock, decode the whole file, edit it in memory, then rename a
 * new file over it. The erased list instead grows by appending and is cached, with the file's size
 * as the sign of change. mu_ orders threads, flock orders processes.
 */
#include "kernel/sim/keystore/KeyStoreState.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/UniqueFd.h"

namespace velmo::kernel::sim::keystore {
namespace {

const Log& log() {
  static const Log l("com.velmo.kernel", "keystore");
  return l;
}

constexpr char kMasterFile[] = "keystore-master-key";
constexpr char kErasedFile[] = "keystore-erased";
constexpr char kSystemFile[] = "keystore-system-keys";
// The lock has its own file because a save renames a new file over the data file: a lock on the
// data file would stay with the replaced inode and not hold off a process that opens the new one.
constexpr char kSystemLock[] = "keystore-system-keys.lock";
constexpr char kKeybagFile[] = "keystore-keybags";
constexpr char kKeybagLock[] = "keystore-keybags.lock";
constexpr std::size_t kKidSize = 16;
// Checked by readPrivateFile before it allocates: 1 << 20 is 1048576 bytes, and a file of exactly
// that size still passes.
constexpr std::size_t kMaxStateFile = 1u << 20;

// Two lower-case digits per byte, high half first, so 0xA3 gives "a3".
std::string hex(ByteView b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The state directory, made 0700 when missing.
void ensureDirectory(const std::filesystem::path& dir) {
  // Errors are dropped here, since another process may create the directory at the same moment; if
  // it is really absent, the caller's next open fails and reports it.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
}

// Loops because write may take fewer bytes than asked. EINTR is retried, while a result of 0
// counts as failure so that the loop cannot spin.
bool writeAll(int fd, ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a whole regular file owned by us and closed to others; false when missing or bad.
bool readPrivateFile(const std::filesystem::path& path, Bytes& out, bool& missing) {
  // Callers create a file only when `missing` is true. Every other failure leaves it false, so a
  // damaged or refused file is reported instead of being replaced by a new one.
  missing = false;
  // With O_NOFOLLOW a symbolic link at the last path component fails with ELOOP, which counts as
  // bad and not as missing.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is replaced meanwhile. Mode 0640 & 077 leaves 040 and is refused; 0600 leaves 0.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            static_cast<std::size_t>(st.st_size) <= kMaxStateFile;
  if (ok) {
    out.assign(static_cast<std::size_t>(st.st_size), 0);
    std::size_t off = 0;
    while (ok && off < out.size()) {
      ssize_t n = ::read(fd, out.data() + off, out.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the size fstat gave means the file shrank: that is a failure, not a
      // shorter result.
      if (n <= 0)
        ok = false;
      else
        off += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) log().error("refusing state file %{public}s", path.string());
  return ok;
}

// Writes a new file next to `path` and then moves it in place. With
// keepExisting, an existing file wins (a racing process made it first).
bool writePrivateFile(const std::filesystem::path& path, ByteView data, bool keepExisting) {
  // The pid and 16 random hex digits keep writers apart. The name extends `path`, so both lie in
  // one directory, as link and rename need a single file system.
  Bytes salt = crypto::randomBytes(8);
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + hex(salt);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data must reach the disk before the name does; otherwise a crash could leave the final
  // name on an incomplete file.
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) {
    if (keepExisting) {
      // Unlike rename, link does not replace an existing name. EEXIST counts as success, so the
      // caller has to read the file back to learn whose data won.
      ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
      ::unlink(tmp.c_str());
    } else {
      ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    }
  }
  if (!ok) ::unlink(tmp.c_str());
  // Syncing the directory makes the new name itself durable. Its outcome does not change the
  // result.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok;
}

// Held while the descriptor is open: closing it drops the lock.
struct FileLock {
  UniqueFd fd;
  // Blocks until other holders let go. A failure leaves fd invalid instead of throwing, so users
  // must test it: changeKeybag does so itself, the system key methods pass the descriptor to
  // loadSystemKeys.
  explicit FileLock(const std::filesystem::path& path) {
    ensureDirectory(path.parent_path());
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
  }
};

// Associated data that ties a sealed scalar to its slot name and public point: aeadOpen fails if
// an entry is moved to another slot or its "pub" is changed. The zero bytes mark where label and
// name end.
Bytes systemKeyAad(const std::string& name, ByteView point) {
  const std::string label = "velmo.keystore.system-key.v1";
  Bytes aad(label.begin(), label.end());
  aad.push_back(0);
  aad.insert(aad.end(), name.begin(), name.end());
  aad.push_back(0);
  aad.insert(aad.end(), point.begin(), point.end());
  return aad;
}

// Null for an unknown pair, which systemKey turns into kBadArgument. "uikp" is a valid name even
// while no such key is stored.
const char* systemKeyName(std::int64_t skt, std::int64_t skg) {
  if (skt == 1 && skg == 1) return "sik";
  if (skt == 3 && skg == 1) return "gid";
  if (skt == 2 && skg == 2) return "uikc";
  if (skt == 2 && skg == 3) return "uikp";
  return nullptr;
}

}  // namespace

std::shared_ptr<KeyStoreState> KeyStoreState::forDir(const std::filesystem::path& stateDir) {
  static std::mutex mu;
  // The map holds a reference of its own, so an instance, with its cached master key and unlocked
  // handles, outlives the requests that use it.
  static std::map<std::string, std::shared_ptr<KeyStoreState>> states;
  // State lives in files under the directory, so two spellings of one
  // directory sharing two instances stay correct; no need to resolve paths.
  const std::string key = stateDir.string();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = states[key];
  if (!slot) slot = std::make_shared<KeyStoreState>(stateDir);
  return slot;
}

KeyStoreState::KeyStoreState(std::filesystem::path dir) : dir_(std::move(dir)) {}

KeyStoreState::~KeyStoreState() = default;

kernel_return_t KeyStoreState::masterKey(Bytes& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty master_ means not loaded yet. It is set only after every check below, so a failed
  // call leaves it empty and the next one tries again.
  if (master_.empty()) {
    ensureDirectory(dir_);
    const auto path = dir_ / kMasterFile;
    Bytes key;
    bool missing = false;
    if (!readPrivateFile(path, key, missing)) {
      if (!missing) return code::kInternal;
      Bytes fresh = crypto::randomBytes(crypto::kMasterKeySize);
      if (fresh.empty() || !writePrivateFile(path, fresh, true)) return code::kInternal;
      // Read back instead of using `fresh`: if another process created the file first, its key is
      // the one that everything must be sealed under.
      if (!readPrivateFile(path, key, missing)) return code::kInternal;
    }
    if (key.size() != crypto::kMasterKeySize) {
      log().error("master key file has the wrong size");
      return code::kInternal;
    }
    master_ = std::move(key);
  }
  out = master_;
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t KeyStoreState::isErased(ByteView kid, bool& erased) {
  // Every use of a key asks: the common case, a list that has not grown,
  // takes the lock only for the lookup, not across the fstat.
  if (const int fd = erasedFdOpen_.load(std::memory_order_acquire); fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return code::kInternal;
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<std::uintmax_t>(st.st_size) == erasedSize_) {
      erased = erased_.count(Bytes(kid.begin(), kid.end())) != 0;
      return KERNEL_RETURN_SUCCESS;
    }
  }
  // Reached on first use or when the size differs. The size is taken again under mu_, since
  // another thread may have reloaded the list in between.
  std::lock_guard<std::mutex> lock(mu_);
  if (!erasedFd_.valid()) {
    ensureDirectory(dir_);
    erasedFd_.reset(::open((dir_ / kErasedFile).c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!erasedFd_.valid()) return code::kInternal;
    // Held to the same rule as the other state files: a list someone else
    // owns or may write could un-erase a key.
    struct stat own {};
    if (::fstat(erasedFd_.get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != ::geteuid() ||
        (own.st_mode & 077) != 0) {
      log().error("refusing state file %{public}s", (dir_ / kErasedFile).string());
      erasedFd_.reset();
      return code::kInternal;
    }
    // Open for good from here on (never reset or closed before the state is).
    erasedFdOpen_.store(erasedFd_.get(), std::memory_order_release);
  }
  struct stat st {};
  if (::fstat(erasedFd_.get(), &st) != 0) return code::kInternal;
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size != erasedSize_) {
    // Another process (or this one) appended ids: read them all again.
    if (::flock(erasedFd_.get(), LOCK_SH) != 0) return code::kInternal;
    Bytes all(static_cast<std::size_t>(size));
    ssize_t n = ::pread(erasedFd_.get(), all.data(), all.size(), 0);
    ::flock(erasedFd_.get(), LOCK_UN);
    if (n < 0) return code::kInternal;
    // Drops a partly written id at the end: 37 bytes read leave 32, which is two ids.
    all.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(n) % kKidSize);
    erased_.clear();
    for (std::size_t off = 0; off < all.size(); off += kKidSize)
      erased_.insert(Bytes(all.begin() + off, all.begin() + off + kKidSize));
    // Keeps the raw byte count, not the rounded one, because it is compared with st_size: a
    // 37-byte file stored as 32 would be read again on every call.
    erasedSize_ = static_cast<std::uintmax_t>(n);
  }
  erased = erased_.count(Bytes(kid.begin(), kid.end())) != 0;
  return KERNEL_RETURN_SUCCESS;
}

kernel_return_t KeyStoreState::markErased(ByteView kid) {
  if (kid.size() != kKidSize) return code::kBadArgument;
  bool already = false;
  // Also opens and checks erasedFd_, which the code below uses without a test of its own.
  if (auto rc = isErased(kid, already); rc != KERNEL_RETURN_SUCCESS) return rc;
  if (already) return code::kKeyErased;
  std::lock_guard<std::mutex> lock(mu_);
  if (::flock(erasedFd_.get(), LOCK_EX) != 0) return code::kInternal;
  // A torn earlier append would shift every later id: cut it off first.
  struct stat st {};
  bool ok = ::fstat(erasedFd_.get(), &st) == 0;
  if (ok && st.st_size % static_cast<off_t>(kKidSize) != 0)
    ok = ::ftruncate(erasedFd_.get(), st.st_size - st.st_size % static_cast<off_t>(kKidSize)) == 0;
  // The id counts as erased only once it is on disk. O_APPEND puts it at the end, behind what
  // other processes have added.
  ok = ok && writeAll(erasedFd_.get(), kid) && ::fdatasync(erasedFd_.get()) == 0;
  ::flock(erasedFd_.get(), LOCK_UN);
  if (!ok) return code::kInternal;
  // erasedSize_ is left as it was, so the next isErased sees a different size and reloads, which
  // also picks up ids from other processes.
  erased_.insert(Bytes(kid.begin(), kid.end()));
  return KERNEL_RETURN_SUCCESS;
}

// Makes a new P-256 key and puts its point and sealed scalar under `name`. This changes the
// dictionary in memory only; the caller must hold the file lock and save.
kernel_return_t KeyStoreState::sealSystemKey(const std::string& name, DerDict& keys) {
  Bytes master;
  if (auto rc = masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
  crypto::Pkey key = crypto::generateP256(false);
  if (!key) return code::kInternal;
  Bytes point = crypto::publicPoint(key.get());
  Bytes scalar = crypto::privateScalar(key.get());
  Bytes sealed = crypto::aeadSeal(master, systemKeyAad(name, point), scalar);
  if (point.empty() || sealed.empty()) return code::kInternal;
  DerDict entry;
  entry.setData("pub", point);
  entry.setData("wk", sealed);
  keys.setDict(name, entry);
  return KERNEL_RETURN_SUCCESS;
}

// Needs the descriptor of a held FileLock, since a missing file is created here. A negative one
// means the lock was not obtained, and nothing is read or written.
kernel_return_t KeyStoreState::loadSystemKeys(DerDict& keys, int lockFd) {
  if (lockFd < 0) return code::kInternal;
  Bytes file;
  bool missing = false;
  if (readPrivateFile(dir_ / kSystemFile, file, missing)) {
    auto decoded = DerDict::decode(file);
    if (!decoded) return code::kInternal;
    keys = std::move(*decoded);
    return KERNEL_RETURN_SUCCESS;
  }
  if (!missing) return code::kInternal;
  // First use on this root: the device's fixed keys come into being.
  keys = DerDict();
  // "uikp" is not made here; it comes from bumpUserIdentityKey. If one key fails, the method
  // returns before the save and no partial set reaches the disk.
  for (const char* name : {"sik", "gid", "uikc"})
    if (auto rc = sealSystemKey(name, keys); rc != KERNEL_RETURN_SUCCESS) return rc;
  return saveSystemKeys(keys);
}

kernel_return_t KeyStoreState::saveSystemKeys(const DerDict& keys) {
  return writePrivateFile(dir_ / kSystemFile, keys.encode(), false) ? KERNEL_RETURN_SUCCESS : code::kInternal;
}

kernel_return_t KeyStoreState::systemKey(std::int64_t skt, std::int64_t skg, SystemKey& out) {
  const char* name = systemKeyName(skt, skg);
  if (name == nullptr) return code::kBadArgument;
  // Even this lookup takes the exclusive lock, because loading may create the file and two
  // processes must not each make their own set of keys.
  FileLock lock(dir_ / kSystemLock);
  DerDict keys;
  if (auto rc = loadSystemKeys(keys, lock.fd.get()); rc != KERNEL_RETURN_SUCCESS) return rc;
  auto entry = keys.dict(name);
  // The usual way here is a request for "uikp" with no bump pending.
  if (!entry) return code::kNoSuchSystemKey;
  auto point = entry->data("pub");
  auto sealed = entry->data("wk");
  Bytes master;
  if (auto rc = masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
  if (!point || !sealed) return code::kInternal;
  auto scalar = crypto::aeadOpen(master, systemKeyAad(name, *point), *sealed);
  if (!scalar) return code::kInternal;
  out.name = name;
  out.point = Bytes(point->begin(), point->end());
  out.key = crypto::keyPair(*scalar, *point);
  return out.key ? KERNEL_RETURN_SUCCESS : code::kInternal;
}

// Leaves "uikc" untouched, so the current key keeps working until the commit.
kernel_return_t KeyStoreState::bumpUserIdentityKey() {
  FileLock lock(dir_ / kSystemLock);
  DerDict keys;
  if (auto rc = loadSystemKeys(keys, lock.fd.get()); rc != KERNEL_RETURN_SUCCESS) return rc;
  if (auto rc = sealSystemKey("uikp", keys); rc != KERNEL_RETURN_SUCCESS) return rc;
  return saveSystemKeys(keys);
}

kernel_return_t KeyStoreState::commitUserIdentityKey() {
  FileLock lock(dir_ / kSystemLock);
  DerDict keys;
  if (auto rc = loadSystemKeys(keys, lock.fd.get()); rc != KERNEL_RETURN_SUCCESS) return rc;
  auto candidate = keys.dict("uikp");
  if (!candidate) return code::kNoSuchSystemKey;
  auto point = candidate->data("pub");
  auto sealed = candidate->data("wk");
  Bytes master;
  if (auto rc = masterKey(master); rc != KERNEL_RETURN_SUCCESS) return rc;
  if (!point || !sealed) return code::kInternal;
  auto scalar = crypto::aeadOpen(master, systemKeyAad("uikp", *point), *sealed);
  if (!scalar) return code::kInternal;
  // The sealing is bound to the slot name, so the promoted key is sealed anew.
  Bytes resealed = crypto::aeadSeal(master, systemKeyAad("uikc", *point), *scalar);
  if (resealed.empty()) return code::kInternal;
  DerDict entry;
  entry.setData("pub", *point);
  entry.setData("wk", resealed);
  keys.setDict("uikc", entry);
  // Both slots change in one saved file, so a reader finds either the old pair or the promoted
  // key, never a state in between.
  keys.remove("uikp");
  return saveSystemKeys(keys);
}

namespace {

// Each call draws new random UUIDs, so changeKeybag must store the very dictionary it made and not
// call this again.
DerDict defaultKeybag() {
  DerDict d;
  for (const char* key : {"gp", "bd", "epp", "etp", "cf", "ri", "rf", "rti", "sfa"}) d.setInteger(key, 0);
  d.setInteger("mua", 10);
  d.setData("uuuid", crypto::randomBytes(16));
  d.setData("guuid", crypto::randomBytes(16));
  return d;
}

}  // namespace

kernel_return_t KeyStoreState::updateKeybag(std::int32_t handle,
                                            const std::function<kernel_return_t(DerDict&)>& change) {
  return changeKeybag(handle, change, true);
}

kernel_return_t KeyStoreState::keybag(std::int32_t handle, DerDict& out) {
  return changeKeybag(
      handle,
      [&](DerDict& entry) {
        out = entry;
        return KERNEL_RETURN_SUCCESS;
      },
      false);
}

// The change runs while the file lock is held. It must not call keybag or updateKeybag for the
// same directory: that would flock a second descriptor and wait for this one forever.
kernel_return_t KeyStoreState::changeKeybag(std::int32_t handle, const std::function<kernel_return_t(DerDict&)>& change,
                                            bool save) {
  FileLock lock(dir_ / kKeybagLock);
  if (!lock.fd.valid()) return code::kInternal;
  DerDict all;
  Bytes file;
  bool missing = false;
  if (readPrivateFile(dir_ / kKeybagFile, file, missing)) {
    auto decoded = DerDict::decode(file);
    if (!decoded) return code::kInternal;
    all = std::move(*decoded);
  } else if (!missing) {
    return code::kInternal;
  }
  const std::string name = std::to_string(handle);
  auto existing = all.dict(name);
  const bool made = !existing;
  DerDict fresh = made ? defaultKeybag() : DerDict();
  // For a new keybag `entry` is a copy, so edits by a change that then fails do not reach `fresh`,
  // which is still saved.
  DerDict entry = made ? fresh : std::move(*existing);
  // Success with `save` stores the edited entry. A new keybag that is only read, or whose change
  // fails, stores its defaults. An existing one in those cases returns without writing.
  const kernel_return_t rc = change(entry);
  if (rc == KERNEL_RETURN_SUCCESS && save)
    all.setDict(name, entry);
  else if (made)
    all.setDict(name, fresh);  // a new keybag keeps its UUIDs from its first use on
  else
    return rc;
  if (!writePrivateFile(dir_ / kKeybagFile, all.encode(), false)) return code::kInternal;
  // After defaults were stored for a failed change this is still the change's own error code.
  return rc;
}

bool KeyStoreState::unlocked(std::int32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return unlocked_.count(handle) != 0;
}

void KeyStoreState::setUnlocked(std::int32_t handle, bool unlocked) {
  std::lock_guard<std::mutex> lock(mu_);
  if (unlocked)
    unlocked_.insert(handle);
  else
    unlocked_.erase(handle);
}

}  // namespace velmo::kernel::sim::keystore
