// velmo-systemmenu: a stand-in for the system-menu service. It registers the
// service's classes, shows its menu, and has the accessibility runtime load
// an accessibility bundle into it. It speaks JSON lines on stdout and reads
// commands on stdin, one per line:
//   describe   the label, value and traits of every cell and module
//   quit       exit (so does the end of input)
//
//   velmo-systemmenu --bundle <path> [--omit Class.method]... [--no-validation]
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "SystemMenuClasses.h"
#include "accessibility/Accessibility.h"
#include "accessibility/BundleLoader.h"
#include "accessibility/SafeCategory.h"
#include "accessibility/Validation.h"
#include "foundation/Log.h"

using namespace velmo;
using nlohmann::json;

namespace {

void emit(const json& j) { std::cout << j.dump() << "\n" << std::flush; }

json text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json element(const char* kind, const rt::Id& object) {
  return {{"element", kind},
          {"class", object->className()},
          {"label", text(ax::accessibilityLabel(object))},
          {"value", text(ax::accessibilityValue(object))},
          {"traits", ax::describeTraits(ax::accessibilityTraits(object))},
          {"isElement", ax::isAccessibilityElement(object)}};
}

int usage() {
  std::fprintf(stderr, "usage: velmo-systemmenu --bundle <path> [--omit Class.method]... [--no-validation]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundlePath;
  std::set<std::string> omit;
  bool validate = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bundle") && i + 1 < argc)
      bundlePath = argv[++i];
    else if (!std::strcmp(argv[i], "--omit") && i + 1 < argc)
      omit.insert(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-validation"))
      validate = false;
    else
      return usage();
  }
  if (bundlePath.empty()) return usage();

  systemmenu::registerSystemMenuMethods(omit);
  systemmenu::SystemMenu menu = systemmenu::makeSystemMenu();
  ax::AXValidationManager::sharedInstance().setShouldPerformValidationChecks(validate);

  auto bundle = ax::loadAccessibilityBundle(bundlePath);
  if (!bundle) {
    // The service goes on without accessibility.
    emit({{"event", "load-failed"}, {"error", bundle.error().localizedDescription()}});
  }
  for (const auto& report : ax::AXValidationManager::sharedInstance().reports()) {
    for (const auto& c : report.checks)
      emit({{"event", "validation"}, {"check", c.description()}, {"passed", c.passed}, {"failure", c.failure}});
    for (const auto& e : report.errors) emit({{"event", "error"}, {"target", report.targetName}, {"message", e}});
    for (const auto& name : report.installed) emit({{"event", "installed"}, {"category", name}});
  }
  emit({{"event", "ready"}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "describe") {
      for (size_t i = 0; i < menu.cells.size(); ++i) {
        json j = element("cell", menu.cells[i]);
        j["index"] = i;
        emit(j);
      }
      for (const auto& m : menu.controller->modules) emit(element("module", m));
      emit({{"event", "end"}});
    } else if (!line.empty()) {
      emit({{"event", "error"}, {"message", "unknown command"}});
    }
  }
  flushLogs();
  return 0;
}
