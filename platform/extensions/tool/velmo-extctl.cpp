// velmo-extctl: installs, removes and lists the extension manifests of a
// platform root ($VELMO_ROOT unless --root is given).
//
//   velmo-extctl [--root DIR] install FILE.json
//   velmo-extctl [--root DIR] install --identifier ID --point POINT --executable PATH
//                [--principal CLASS] [--name NAME] [--disabled] [--attr KEY=JSON]...
//   velmo-extctl [--root DIR] uninstall ID
//   velmo-extctl [--root DIR] list [--point POINT] [--all]
//   velmo-extctl [--root DIR] show ID
//
// --attr takes a JSON value ("--attr classID='\"com.example\"'", "--attr testonly=true");
// a value that is not JSON is taken as a string.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
               "       velmo-extctl [--root DIR] show ID\n");
  return 2;
}

int failed(const std::string& what, const Error& e) {
  std::fprintf(stderr, "velmo-extctl: %s: %s\n", what.c_str(), e.localizedDescription().c_str());
  return 1;
}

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
      auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
      const std::string* v = nullptr;
      if (a == "--disabled") {
        m.enabled = false;
      } else if ((a == "--identifier" || a == "--point" || a == "--executable" || a == "--principal" ||
                  a == "--name" || a == "--attr") &&
                 (v = next())) {
        if (a == "--identifier") m.identifier = *v;
        if (a == "--point") m.extensionPoint = *v;
        if (a == "--executable") m.executable = *v;
        if (a == "--principal") m.principalClass = *v;
        if (a == "--name") m.localizedName = *v;
        if (a == "--attr") {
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
  auto ext = Extension::extensionWithIdentifier(m.identifier, root);
  std::printf("%s %s\n", path.value().c_str(), ext ? ext->pluginUUID().string().c_str() : "");
  return 0;
}

int list(const std::vector<std::string>& args, const std::string& root) {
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root;
  if (args.size() >= 2 && args[0] == "--root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());

  if (command == "install") return install(args, root);
  if (command == "list") return list(args, root);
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
