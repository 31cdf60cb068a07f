/*
 * Turns script values into behaviour of the extension process. Each value is looked up in the
 * environment and then in the context's attributes, so one manifest can serve several tests. The
 * start script counts the start in a file, which is how the count survives from one process to the
 * next, and then refuses, blocks or lets the start go on. The run script acts only on "die", and
 * ends the process from a timer thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestExtensionProtocol.h"
#include "extensions/Manifest.h"
#include "foundation/Dispatch.h"
#include "foundation/Root.h"

namespace velmo::testext {

namespace {

// Only dots become underscores; a capital inside a word adds none, so "test.dieAfterMs" is read
// from VELMO_TEST_DIEAFTERMS.
std::string environmentName(const std::string& key) {
  std::string out = "VELMO_";
  for (char c : key) out.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

int64_t intOr(const Value& v, int64_t fallback) { return v.integerValue().value_or(fallback); }

// Counts this start and returns the count (1 for the first start).
int64_t countStart(const std::string& identifier) {
  std::string path = startCounterPath(identifier);
  int64_t starts = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    long long n = 0;
    if (std::fscanf(f, "%lld", &n) == 1) starts = n;
    std::fclose(f);
  }
  ++starts;
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "%lld\n", static_cast<long long>(starts));
    std::fclose(f);
  }
  return starts;
}

}  // namespace

std::shared_ptr<const ipc::Interface> extensionInterface() { return ipc::interfaceOf<ExtensionProtocol>(); }

std::shared_ptr<const ipc::Interface> hostInterface() { return ipc::interfaceOf<HostProtocol>(); }

std::string startCounterPath(const std::string& extensionIdentifier) {
  std::string name = extensions::manifestFileName(extensionIdentifier);
  name = name.substr(0, name.size() - 5);  // drop ".json"
  return velmo::root::path() + "/test-extension-" + name + ".starts";
}

Value scriptValue(const extensions::ExtensionContext& context, const std::string& key) {
  // An empty variable counts as unset and falls through to the attribute.
  if (const char* env = std::getenv(environmentName(key).c_str()); env && *env) {
    auto v = extensions::valueFromJSONText(env);
    // Text that does not parse as JSON is taken literally, so hang works without quotes.
    return v ? v.value() : Value(std::string(env));
  }
  auto it = context.attributes().find(key);
  return it == context.attributes().end() ? Value() : it->second;
}

Result<void> applyStartScript(const extensions::ExtensionContext& context) {
  // Done before anything below can block, so a process stuck before its check-in ignores SIGTERM
  // too.
  if (scriptValue(context, kIgnoreTermKey).boolValue().value_or(false)) ::signal(SIGTERM, SIG_IGN);

  int64_t starts = countStart(context.identifier());
  int64_t refuse = intOr(scriptValue(context, kRefuseStartsKey), 0);
  // Refused starts are counted as well. With N = 2, starts 1 and 2 are refused and start 3 goes
  // on.
  if (starts <= refuse) {
    Value err = scriptValue(context, kRefuseErrorKey);
    // Only a dictionary with a string domain and an integer code becomes an error; anything else
    // ends the process instead.
    if (err.isDictionary() && err["domain"].isString() && err["code"].isInteger())
      return Error::withDescription(*err["domain"].string(), *err["code"].integerValue(),
                                    "scripted refusal " + std::to_string(starts) + " of " + std::to_string(refuse));
    ::_exit(static_cast<int>(intOr(scriptValue(context, kExitStatusKey), 3)));
  }
  const Value& behavior = scriptValue(context, kBehaviorKey);
  if (behavior.isString() && *behavior.string() == "hangBeforeCheckIn") {
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  return {};
}

void applyRunScript(const extensions::ExtensionContext& context) {
  const Value& behavior = scriptValue(context, kBehaviorKey);
  if (behavior.isString() && *behavior.string() == "die") {
    // Both numbers are read here and copied into the thread, which is detached and must not depend
    // on the context still existing.
    int64_t delay = intOr(scriptValue(context, kDieAfterKey), 100);
    int status = static_cast<int>(intOr(scriptValue(context, kExitStatusKey), 3));
    std::thread([delay, status] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the scripted lifetime
      ::_exit(status);
    }).detach();
  }
}

}  // namespace velmo::testext
