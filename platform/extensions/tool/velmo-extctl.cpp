// velmo-extctl: installs, removes and lists the extension manifests of a
// platform root ($VELMO_ROOT unless --root is given).
//
//   velmo-extctl [--root DIR] install FILE.json
//   velmo-extctl [--root DIR] install --identifier ID --point POINT --executable PATH
//                [--principal CLASS] [--name NAME] [--disabled] [--attr KEY=JSON]...
//   velmo-extctl [--root DIR] uninstall ID
//   velmo-extctl [--root DIR] list [--point POINT] [--all]
//   velmo-extctl [--root DIR] show ID
//   velmo-extctl [--root DIR] register [SHAREDIR]
//
// register installs every manifest of SHAREDIR/extensions/ and copies every
// grant of SHAREDIR/entitlements/ into the root: what an installation ships
// (SHAREDIR defaults to the installed share/velmo beside this program).
//
// --attr takes a JSON value ("--attr classID='\"com.example\"'", "--attr testonly=true");
// a value that is not JSON is taken as a string.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Root.h"

#include "extensions/Extension.h"
#include "extensions/Manifest.h"

using namespace velmo;
using namespace velmo::extensions;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmo-extctl [--root DIR] install FILE.json\n"
               "       velmo-extctl [--root DIR] install --identifier ID --point POINT --executable PATH\n"
               "                    [--principal CLASS] [--name NAME] [--disabled] [--attr KEY=JSON]...\n"
               "       velmo-extctl [--root DIR] uninstall ID\n"
               "       velmo-extctl [--root DIR] list [--point POINT] [--all]\n"
               "       velmo-extctl [--root DIR] show ID\n"
               "       velmo-extctl [--root DIR] register [SHAREDIR]\n");
  return 2;
}

int failed(const std::string& what, const Error& e) {
  std::fprintf(stderr, "velmo-extctl: %s: %s\n", what.c_str(), e.localizedDescription().c_str());
  return 1;
}

// A single argument that does not start with "--" is read as a manifest file; otherwise the
// manifest is built from options. Missing required options are not detected here but left to
// installManifest, whose error becomes the exit status.
int install(const std::vector<std::string>& args, const std::string& root) {
  ExtensionManifest m;
  if (args.size() == 1 && args[0].rfind("--", 0) != 0) {
    auto bytes = readManifestFile(args[0]);
    if (!bytes) return failed(args[0], bytes.error());
    auto parsed = parseManifest(bytes.value());
    if (!parsed) return failed(args[0], parsed.error());
    m = std::move(parsed.value());
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Advances i past the value it returns, and returns null when no argument follows. It is
      // called last in the condition below, so an unknown option takes no value, and a known
      // option without one ends in usage.
      auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
      const std::string* v = nullptr;
      if (a == "--disabled") {
        m.enabled = false;
      } else if ((a == "--identifier" || a == "--point" || a == "--executable" || a == "--principal" || a == "--name" ||
                  a == "--attr") &&
                 (v = next())) {
        if (a == "--identifier") m.identifier = *v;
        if (a == "--point") m.extensionPoint = *v;
        if (a == "--executable") m.executable = *v;
        if (a == "--principal") m.principalClass = *v;
        if (a == "--name") m.localizedName = *v;
        if (a == "--attr") {
          // Splits at the first '=', so "k=a=b" has the key k and the text a=b, while "=x" and "x"
          // are rejected. A key given twice keeps its last value.
          auto eq = v->find('=');
          if (eq == std::string::npos || eq == 0) return usage();
          std::string text = v->substr(eq + 1);
          auto value = valueFromJSONText(text);
          m.attributes[v->substr(0, eq)] = value ? value.value() : Value(text);
        }
      } else {
        return usage();
      }
    }
  }
  auto path = installManifest(m, root);
  if (!path) return failed("install " + m.identifier, path.error());
  // Loads the manifest back from the root, so the printed UUID covers the file as written. When
  // the lookup finds nothing the UUID is left blank and the exit status is still 0.
  auto ext = Extension::extensionWithIdentifier(m.identifier, root);
  std::printf("%s %s\n", path.value().c_str(), ext ? ext->pluginUUID().string().c_str() : "");
  return 0;
}

int list(const std::vector<std::string>& args, const std::string& root) {
  // Without --point the query stays empty, so no attribute restricts the result.
  Value::Dictionary query;
  QueryOptions options;
  options.root = root;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--all") {
      options.includeDisabled = true;
    } else if (args[i] == "--point" && i + 1 < args.size()) {
      query[kExtensionPointNameAttribute] = Value(args[++i]);
    } else {
      return usage();
    }
  }
  auto found = Extension::extensionsWithMatchingAttributes(query, options);
  if (!found) return failed("list", found.error());
  for (const auto& e : found.value()) {
    std::printf("%s\t%s\t%s\t%s\n", e->identifier().c_str(), e->extensionPoint().c_str(),
                e->pluginUUID().string().c_str(), e->isEnabled() ? "enabled" : "disabled");
  }
  return 0;
}

// The installed share/velmo, found from where this program is.
std::string installedShareDir() {
  char exe[PATH_MAX];
  // Symbolic links are resolved, so a link to the program elsewhere still leads to the real
  // installation. The result is absolute, so rfind below finds a slash: /opt/v/bin/velmo-extctl
  // becomes /opt/v/bin, and the default result is /opt/v/bin/../share/velmo.
  if (!::realpath("/proc/self/exe", exe)) return "";
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
#ifdef VELMO_DATADIR_FROM_BINDIR
  return dir + "/" VELMO_DATADIR_FROM_BINDIR;
#else
  return dir + "/../share/velmo";
#endif
}

// The "*.json" files directly in dir, sorted; names are plain file names.
std::vector<std::string> jsonFiles(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, which registerInstalled treats as
  // nothing to do.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n[0] != '.' && n.compare(n.size() - 5, 5, ".json") == 0 &&
          n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos)
        names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes text to dir/name through a temporary file, so that a reader never
// sees half a grant.
bool writeFileAtomically(const std::string& dir, const std::string& name, const std::string& text) {
  // The temporary file sits in the target directory because rename replaces atomically only within
  // one file system. Its leading dot and missing .json ending keep jsonFiles from listing it.
  // mkostemp writes the chosen name back into tmp.
  std::string tmp = dir + "/.register-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    // A short write advances off and the loop goes on; a write of 0 bytes counts as failure, which
    // avoids an endless loop.
    ok = w > 0;
    if (ok) off += size_t(w);
  }
  // The data must reach the disk before rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Works through extensions first and grants second. A bad file is reported and sets status to 1,
// but the loop goes on to the next, so one failure does not hold back the others.
int registerInstalled(const std::vector<std::string>& args, const std::string& root) {
  if (args.size() > 1) return usage();
  const std::string share = args.empty() ? installedShareDir() : args[0];
  struct stat st;
  if (share.empty() || ::stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "velmo-extctl: no installed share directory at %s\n", share.c_str());
    return 1;
  }
  // root::ensure below takes no root argument, so --root is passed on through the environment;
  // this must happen before that call.
  if (!root.empty()) ::setenv("VELMO_ROOT", root.c_str(), 1);
  int status = 0;
  for (const auto& n : jsonFiles(share + "/extensions")) {
    const std::string file = share + "/extensions/" + n;
    auto bytes = readManifestFile(file);
    // An error from reading or parsing is carried forward into path, so the one test below covers
    // all three steps, and parsed.value() is used only after they have succeeded.
    auto parsed = bytes ? parseManifest(bytes.value()) : Result<ExtensionManifest>(bytes.error());
    auto path = parsed ? installManifest(parsed.value(), root) : Result<std::string>(parsed.error());
    if (!path) {
      status = failed(file, path.error());
      continue;
    }
    std::printf("extension %s: %s\n", parsed.value().identifier.c_str(), path.value().c_str());
  }
  const auto grants = jsonFiles(share + "/entitlements");
  if (grants.empty()) return status;
  auto dir = root::ensure(root::Dir::Entitlements);
  if (!dir) return failed("entitlements", dir.error());
  for (const auto& n : grants) {
    const std::string file = share + "/entitlements/" + n;
    // A grant is an object naming an executable and what it holds.
    auto bytes = readManifestFile(file);
    auto value = bytes ? valueFromJSONText(bytes.value()) : Result<Value>(bytes.error());
    const Value::Dictionary* grant = value ? value.value().dictionary() : nullptr;
    // count comes before at, so at is reached only for keys that exist. Other keys are ignored,
    // and the contents of entitlements are not inspected.
    if (!grant || !grant->count("executable") || !grant->at("executable").string() || !grant->count("entitlements") ||
        !grant->at("entitlements").dictionary()) {
      std::fprintf(stderr, "velmo-extctl: %s: not an entitlement grant\n", file.c_str());
      status = 1;
      continue;
    }
    // Writes the original bytes under the same file name, not JSON rebuilt from value, and
    // replaces an earlier grant of that name.
    if (!writeFileAtomically(dir.value(), n, bytes.value())) {
      std::fprintf(stderr, "velmo-extctl: cannot write %s/%s: %s\n", dir.value().c_str(), n.c_str(),
                   std::strerror(errno));
      status = 1;
      continue;
    }
    std::printf("grant %s: %s/%s\n", grant->at("executable").string()->c_str(), dir.value().c_str(), n.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  // --root is recognized only as the first argument with a value after it. Anywhere else it goes
  // to the command, and "--root" alone ends in usage as an unknown command.
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());

  if (command == "install") return install(args, root);
  if (command == "list") return list(args, root);
  if (command == "register") return registerInstalled(args, root);
  // With a wrong number of arguments uninstall and show match neither test and reach usage at the
  // end.
  if (command == "uninstall" && args.size() == 1) {
    auto r = uninstallManifest(args[0], root);
    return r ? 0 : failed("uninstall " + args[0], r.error());
  }
  if (command == "show" && args.size() == 1) {
    auto ext = Extension::extensionWithIdentifier(args[0], root);
    if (!ext) {
      std::fprintf(stderr, "velmo-extctl: no extension %s\n", args[0].c_str());
      return 1;
    }
    auto text = serializeManifest(ext->manifest());
    std::printf("pluginUUID: %s\nmanifest: %s\n%s", ext->pluginUUID().string().c_str(), ext->manifestPath().c_str(),
                text ? text.value().c_str() : "");
    return 0;
  }
  return usage();
}
