/*
 * Works out where the platform keeps its state and creates the directories there on demand. The
 * location is computed afresh for each call, so nothing here holds state between calls. Creation
 * goes from the top down, first the ancestors, then the root, then the subdirectory, and the first
 * step that fails ends it with a posix error.
 */
#include "foundation/Root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmo::root {

std::string path() {
  const char* r = std::getenv("VELMO_ROOT");
  if (r && *r) return r;
  const char* home = std::getenv("HOME");
  std::string h;
  if (home && *home) {
    h = home;
  } else if (struct passwd* pw = getpwuid(getuid())) {
    // getpwuid answers from static storage that a later call may overwrite, so the directory is
    // copied into h.
    h = pw->pw_dir;
  } else {
    h = "/tmp";
  }
  return h + "/.velmo";
}

const char* name(Dir d) {
  switch (d) {
    case Dir::Run: return "run";
    case Dir::Defaults: return "defaults";
    case Dir::Vaultry: return "vaultry";
    case Dir::Extensions: return "extensions";
    case Dir::Entitlements: return "entitlements";
    case Dir::Kernel: return "kernel";
    case Dir::Diagnostics: return "diagnostics";
  }
  return "invalid";
}

mode_t mode(Dir d) {
  switch (d) {
    case Dir::Extensions:
    case Dir::Entitlements: return 0755;
    default: return 0700;
  }
}

std::string pathOf(Dir d) { return path() + "/" + name(d); }

namespace {
Result<std::string> makeDir(const std::string& p, mode_t m) {
  if (::mkdir(p.c_str(), m) == 0) {
    // mkdir applies the umask; the mode is part of the contract.
    if (::chmod(p.c_str(), m) != 0) return Error::posix(errno, "chmod " + p);
    return p;
  }
  // Trying mkdir first and accepting EEXIST lets two processes create the same directory at once.
  // lstat then looks at the entry itself, which is how a symlink gets refused.
  if (errno != EEXIST) return Error::posix(errno, "mkdir " + p);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Error::posix(errno, "stat " + p);
  if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR, p);
  return p;
}

Result<void> makeParents(const std::string& p) {
  // Creates missing ancestors of the root (e.g. a fresh $HOME/.velmo).
  for (size_t i = 1; i < p.size(); ++i) {
    // Stops at each slash after the first character: "/home/u/.velmo" tries "/home" and "/home/u",
    // leaving the last component to makeDir.
    if (p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Error::posix(errno, "mkdir " + part);
  }
  return {};
}
}  // namespace

Result<std::string> ensureRoot() {
  std::string r = path();
  if (auto p = makeParents(r); !p) return p.error();
  return makeDir(r, 0755);
}

Result<std::string> ensure(Dir d) {
  auto r = ensureRoot();
  if (!r) return r.error();
  return makeDir(*r + "/" + name(d), mode(d));
}

}  // namespace velmo::root
