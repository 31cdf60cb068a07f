// velmo-launchctl: asks the launch-image service for an application's launch
// image and prints the context ID and the layer tree committed for it.
//
//   velmo-launchctl get --bundle PATH (--storyboard NAME | --interface-file NAME)
//                       [--bundle-id ID] [--size WxH] [--orientation 1-4]
//                       [--style light|dark] [--status-bar 0|1|2] [--transparent]
//   velmo-launchctl preheat
//   velmo-launchctl tree CONTEXT_ID
// Common option: --timeout SECONDS (default 20).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/Layer.h"
#include "ui/LaunchImageProtocol.h"

using namespace velmo;

namespace {

// Returns 2 as the exit status, so callers can tell a bad command line from a failed request,
// which gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: velmo-launchctl [--timeout S] get --bundle PATH (--storyboard NAME | --interface-file NAME)\n"
               "           [--bundle-id ID] [--size WxH] [--orientation 1-4] [--style light|dark]\n"
               "           [--status-bar 0|1|2] [--transparent]\n"
               "       velmo-launchctl preheat\n"
               "       velmo-launchctl tree CONTEXT_ID\n");
  return 2;
}

// Accepts the text only if strtod consumes it to the end: "20" passes, "20s" does not. On failure
// *out keeps its old value, which is how a default survives.
bool number(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (!end || *end) return false;
  *out = v;
  return true;
}

int printTree(uint32_t id) {
  auto tree = ui::RemoteLayerContext::committedTree(id);
  if (!tree) {
    std::fprintf(stderr, "velmo-launchctl: no layer tree committed for context %u\n", id);
    return 1;
  }
  std::fputs(tree->c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  double timeout = 20;
  // The option is recognised only in front of the command. Erasing it with its value puts the
  // command at args[0] for the tests below.
  if (args.size() >= 2 && args[0] == "--timeout") {
    if (!number(args[1].c_str(), &timeout) || timeout <= 0 || timeout > 3600) return usage();
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  // Fractions of a second count down to the millisecond: 2.5 becomes 2500.
  auto wait = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  if (args[0] == "tree") {
    double id = 0;
    // The bounds are tested on the double, before the cast, because converting a value such as
    // 4294967296 to uint32_t is undefined.
    if (args.size() != 2 || !number(args[1].c_str(), &id) || id < 0 || id > 0xFFFFFFFF) return usage();
    return printTree(static_cast<uint32_t>(id));
  }
  if (args[0] == "preheat") {
    if (args.size() != 1) return usage();
    PVLaunchImageClient client;
    client.preheat();
    // A preheat has no reply; a get after it shows that it arrived.
    return 0;
  }
  if (args[0] != "get") return usage();
  PVApplicationLaunchCompatibilityInfo info;
  PVLaunchStateRequest request;
  // The same identifier is given to the single interface added after parsing, so the request names
  // that one.
  request.launchInterfaceIdentifier_ = "launch";
  request.naturalSize_ = {1920, 1080};
  PVLaunchInterface::Kind kind = PVLaunchInterface::Kind::Unknown;
  std::string name;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Taking a value also advances i, so the loop does not read it as an option. At the end of the
    // list it yields null.
    auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i].c_str() : nullptr; };
    const char* v = nullptr;
    // This flag takes no value, so it must be handled before value() would swallow the next
    // option.
    if (a == "--transparent") {
      info.launchesOpaque_ = false;
      continue;
    }
    if (!(v = value())) return usage();
    // number() fills n inside the conditions below. A known option with a bad value, such as
    // --orientation 5, therefore matches no branch and ends in usage().
    double n = 0;
    if (a == "--bundle")
      info.bundlePath_ = v;
    else if (a == "--bundle-id")
      info.bundleIdentifier_ = v;
    else if (a == "--storyboard")
      kind = PVLaunchInterface::Kind::Storyboard, name = v;
    else if (a == "--interface-file")
      kind = PVLaunchInterface::Kind::InterfaceFile, name = v;
    else if (a == "--size") {
      double w = 0, h = 0;
      // Both numbers are required: "1920x1080" converts two, while "1920" converts one and is
      // refused.
      if (std::sscanf(v, "%lfx%lf", &w, &h) != 2) return usage();
      request.naturalSize_ = {w, h};
    } else if (a == "--orientation" && number(v, &n) && n >= 1 && n <= 4)
      request.interfaceOrientation_ = static_cast<ui::InterfaceOrientation>(int64_t(n));
    else if (a == "--style" && (std::strcmp(v, "light") == 0 || std::strcmp(v, "dark") == 0))
      request.userInterfaceStyle_ =
          std::strcmp(v, "dark") == 0 ? ui::UserInterfaceStyle::Dark : ui::UserInterfaceStyle::Light;
    else if (a == "--status-bar" && number(v, &n) && n >= 0 && n <= 2)
      request.statusBarState_ = int64_t(n);
    else
      return usage();
  }
  // A non-empty name implies that kind was set too, as both are assigned together. If several
  // interfaces are given, the last one wins.
  if (info.bundlePath_.empty() || name.empty()) return usage();
  info.launchInterfaces_.push_back(PVLaunchInterface::interfaceWithIdentifier("launch", name, kind));
  PVLaunchImageClient client;
  auto r = client.getLaunchImage(info, request, wait);
  if (!r) {
    std::fprintf(stderr, "velmo-launchctl: %s\n", r.error().description().c_str());
    return 1;
  }
  // The call itself succeeded here, but the reply can still carry an error of its own.
  if (r->error) {
    std::fprintf(stderr, "velmo-launchctl: %s\n", r->error->succinctDescription().c_str());
    return 1;
  }
  std::printf("context ID: %u\n", r->contextID);
  return printTree(r->contextID);
}
