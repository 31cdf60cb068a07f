// brxctl: talks to the token daemon's configuration service as a driver
// extension would. Every command of one invocation uses one connection, so
// a transaction begun by one command holds until "end" or until brxctl exits.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellix/BXError.h"
#include "foundation/Hex.h"
#include "brellix/BXServiceNames.h"
#include "brellix/BXTokenConfiguration.h"
#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "extensions/Manifest.h"
#include "foundation/NeverDestroyed.h"
#include "ipc/Connection.h"

using namespace velmo;

namespace {

// Goes to stdout for --help and to stderr, with exit status 2, for bad usage.
const char* kUsage =
    "usage: brxctl [--service NAME] [--timeout SECONDS] COMMAND [ARGS...] [';' COMMAND [ARGS...]]...\n"
    "       brxctl [--service NAME] [--timeout SECONDS] --stdin\n"
    "\n"
    "Commands (token IDs are \"<classID>:<instanceID>\"):\n"
    "  classes                        list the installed token class IDs\n"
    "  tokens CLASSID                 list the token IDs of a class\n"
    "  create TOKENID [--persistent]  create a token (transient unless --persistent)\n"
    "  remove TOKENID                 remove a token\n"
    "  read TOKENID                   print the configuration data in hex, or <none>\n"
    "  update TOKENID TEXT            store the bytes of TEXT as configuration data\n"
    "  update-hex TOKENID HEX         store bytes given in hex as configuration data\n"
    "  items TOKENID                  print the secure items as JSON\n"
    "  set-items TOKENID JSON         replace the secure items (a JSON array of objects;\n"
    "                                 bytes as {\"$data\": \"hex\"})\n"
    "  begin | end                    begin or end a transaction\n"
    "  sleep MILLISECONDS             wait\n"
    "  endpoint TOKENID               ask the token service for the token's endpoint and\n"
    "                                 hold the token until brxctl ends (prints the pid of\n"
    "                                 the process serving it)\n"
    "  watch                          watch tokens: print \"token<TAB>id<TAB>slot<TAB>driver\"\n"
    "                                 for each token in the system\n"
    "  events [MILLISECONDS [COUNT]]  print what watching saw since (\"inserted<TAB>...\",\n"
    "                                 \"removed<TAB>id\"), waiting until COUNT arrived\n"
    "  slots [TYPE]                   list the reader slots (\"slot<TAB>name<TAB>type\")\n"
    "\n"
    "With --stdin, commands are read one per line; each prints its output and then\n"
    "\"ok\" or \"error: ...\".\n"
    "\n"
    "Exit status: 0 when every command succeeded, 1 when one failed, 2 for bad usage.\n";

// Waits longer than this are cut to it, so they stay within the clocks' range.
constexpr double kMaxWaitSeconds = 1e6;

// A wait given in seconds or milliseconds (`scale` per second): a finite,
// non-negative number, clamped to kMaxWaitSeconds.
std::optional<std::chrono::milliseconds> parseWait(const std::string& text, double scale) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // An end that has not moved means no number was read, and one not at the terminator means
  // trailing text, so "5s" is refused. strtod also accepts "nan" and "inf", which isfinite keeps
  // out.
  if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  // Clamping comes before the cast, since converting a double beyond the int64_t range is
  // undefined. "1500" with scale 1000 is 1.5 s and gives 1500 ms; "1e9" with scale 1 is cut to 1e6
  // s.
  const double ms = std::min(v / scale, kMaxWaitSeconds) * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// On bad hex *out keeps its earlier contents; only the result tells the caller.
bool unhex(const std::string& s, Value::Bytes* out) {
  auto bytes = bytesFromHexString(s);
  if (bytes) *out = std::move(*bytes);
  return bytes.has_value();
}

std::string errorText(const Error& e) {
  return "error: " + e.domain() + " " + std::to_string(e.code()) + ": " + e.localizedDescription();
}

// What one command produced. Nothing is printed by the commands themselves: main writes output and
// error, so the argument and --stdin modes can format them differently. The error text has no
// newline of its own.
struct Outcome {
  bool ok = true;
  std::string output;  // lines, each ending in '\n'
  std::string error;
};

// Failures carry no partial output. The template below takes any failed Result and must not be
// given a successful one, since it reads the error straight away.
Outcome fail(std::string msg) { return Outcome{false, "", std::move(msg)}; }
template <class T>
Outcome fail(const Result<T>& r) {
  return fail(errorText(r.error()));
}

// Checks the index before reading, so callers need not test the argument count first. Both a
// missing and a malformed ID come back as an error for runCommand to print.
Result<std::shared_ptr<BXTokenID>> tokenArg(const std::vector<std::string>& args, size_t i) {
  if (i >= args.size())
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, "missing token ID");
  auto id = BXTokenID::initWithTokenID(args[i]);
  if (!id)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "invalid token ID '" + args[i] + "'");
  return id;
}

// Token service, token watching and slot listing. Clients live for the
// whole invocation, so that a token asked for stays held.
struct ServiceClients {
  std::shared_ptr<BXTokenServerClient> tokens;
  std::shared_ptr<BXTokenWatcherClient> watcher;
  // Guards events, which the watcher callbacks fill and the "events" command drains; cv is
  // signalled after each addition.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Copied into each client when that client is made, so main has to set it before the first
  // command runs.
  std::chrono::milliseconds timeout{30000};
};

// Built on the first call and shared by all later ones. The watcher callbacks keep a reference to
// it, so it must outlast every client.
ServiceClients& serviceClients() {
  static NeverDestroyed<ServiceClients> c;
  return *c;
}

// Returns nothing when the command is not one of its own, which tells runCommand to go on looking.
// The caller must have ruled out empty args, as args[0] is read unchecked.
std::optional<Outcome> runServiceCommand(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  ServiceClients& sc = serviceClients();
  if (cmd == "endpoint") {
    if (args.size() < 2) return fail("error: missing token ID");
    // One client serves all "endpoint" commands, so a second one does not drop the tokens held
    // through the first.
    if (!sc.tokens) {
      sc.tokens = BXTokenServerClient::withServiceName();
      sc.tokens->setTimeout(sc.timeout);
    }
    auto r = sc.tokens->getTokenEndpointForTokenID(args[1]);
    if (!r) return fail(r);
    auto owner = r.value()->ownerIdentity();
    // pid=0 stands for an endpoint whose owner could not be determined; the command still
    // succeeds.
    return Outcome{true, "endpoint pid=" + std::to_string(owner ? owner.value().pid() : 0) + "\n", ""};
  }
  if (cmd == "watch") {
    if (sc.watcher) return fail("error: already watching");
    // Both callbacks hold their own copy of push, because this local is gone once the command
    // returns while events keep arriving. Only the reference to sc inside it has to stay valid.
    auto push = [&sc](std::string line) {
      std::lock_guard l(sc.m);
      sc.events.push_back(std::move(line));
      sc.cv.notify_all();
    };
    sc.watcher = BXTokenWatcherClient::withServiceName(
        [push](const BXTokenWatcherEntry& e) {
          push("inserted\t" + e.tokenID + "\t" + e.slotName + "\t" + e.driverName);
        },
        [push](const std::string& id) { push("removed\t" + id); });
    sc.watcher->setTimeout(sc.timeout);
    auto r = sc.watcher->startWatching();
    if (!r) return fail(r);
    Outcome o;
    // Tokens already present are printed at once and are not put in events, so they carry the word
    // "token" where later arrivals carry "inserted".
    for (auto& e : r.value()) o.output += "token\t" + e.tokenID + "\t" + e.slotName + "\t" + e.driverName + "\n";
    return o;
  }
  if (cmd == "events") {
    // Starts at zero so that plain "events" drains what is there without waiting. An empty
    // optional after parsing means the argument was bad.
    std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(0);
    if (args.size() > 1) wait = parseWait(args[1], 1000);
    if (!wait) return fail("error: bad milliseconds: " + args[1]);
    size_t count = args.size() > 2 ? std::strtoul(args[2].c_str(), nullptr, 10) : 0;
    std::unique_lock l(sc.m);
    // With no count the condition never holds and the full time is waited out: "events 500" takes
    // 500 ms, while "events 500 2" returns as soon as two lines are queued. Running out of time is
    // not an error; whatever has arrived is printed.
    sc.cv.wait_for(l, *wait, [&] { return count > 0 && sc.events.size() >= count; });
    Outcome o;
    for (auto& e : sc.events) o.output += e + "\n";
    // Cleared under the lock that covered the printing, so each event is shown once and none can
    // slip in between and be lost.
    sc.events.clear();
    return o;
  }
  if (cmd == "slots") {
    // A slot client: the slot server sends every current slot before it
    // answers the subscription.
    auto c = ipc::Connection::withServiceName(BXProtocolSlotClientName, ipc::Connection::Privileged);
    // Shared ownership, because the handler may still hold the list and its mutex after this
    // function has returned.
    auto found = std::make_shared<std::vector<std::string>>();
    auto fm = std::make_shared<std::mutex>();
    using Notification = BXProtocolSlotClientNotification;
    auto table = std::make_shared<ipc::Receiver<Notification>>();
    table->on<Notification::setSlotWithName>([found, fm](ipc::Call<Notification::setSlotWithName> call,
                                                         const std::string& name, const ipc::EndpointPtr& endpoint,
                                                         const std::string& type) {
      // A notification without an endpoint adds no line, but it is replied to like the others.
      if (endpoint) {
        std::lock_guard l(*fm);
        found->push_back("slot\t" + name + "\t" + type);
      }
      call.reply();
    });
    ipc::Remote<BXProtocolSlotClient> server(c);
    // The handler is exported before resume, and the subscription is sent after it, so slot
    // notifications arriving ahead of the answer find a receiver.
    ipc::Receiver<Notification>::exportOn(c, table);
    c->resume();
    auto r = server.callSync<BXProtocolSlotClient::reportChangesForSlotType>(
        sc.timeout, args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt);
    // Invalidated before the result is looked at, so the connection is closed on the failure path
    // as well. The lock below is still needed, as a handler may be running.
    c->invalidate();
    if (!r) return fail(r);
    Outcome o;
    std::lock_guard l(*fm);
    for (auto& line : *found) o.output += line + "\n";
    return o;
  }
  return std::nullopt;
}

// Tries the service commands first, then those that take no token ID, and last those that do. A
// command reports failure through its Outcome and never ends the process, which lets main choose
// whether to go on.
Outcome runCommand(BXTokenConfigurationClient& client, const std::vector<std::string>& args) {
  if (args.empty()) return fail("error: empty command");
  const std::string& cmd = args[0];
  if (auto handled = runServiceCommand(args)) return *handled;
  if (cmd == "classes") {
    auto r = client.getClassIDs();
    if (!r) return fail(r);
    Outcome o;
    for (auto& c : r.value()) o.output += c + "\n";
    return o;
  }
  if (cmd == "tokens") {
    if (args.size() < 2) return fail("error: missing class ID");
    auto r = client.getTokenIDsForClassID(args[1]);
    if (!r) return fail(r);
    Outcome o;
    for (auto& t : r.value()) o.output += t.stringRepresentation() + "\n";
    return o;
  }
  // In argument mode main stops at the first failure, so commands listed after a failed "begin" do
  // not run outside a transaction.
  if (cmd == "begin") {
    auto r = client.beginTransaction();
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "end") {
    auto r = client.endTransaction();
    return r ? Outcome{} : fail(r);
  }
  // The process and its clients stay alive meanwhile, so an open transaction, a held token and a
  // running watch all continue.
  if (cmd == "sleep") {
    if (args.size() < 2) return fail("error: missing milliseconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[1].c_str())));
    return {};
  }
  // The commands below all take a token ID as their first argument, so it is parsed once here.
  auto arg = tokenArg(args, 1);
  if (!arg) return fail("error: " + arg.error().localizedDescription());
  auto id = arg.value();
  if (cmd == "create") {
    bool persistent = args.size() > 2 && args[2] == "--persistent";
    // Any other third word is refused before the service is called, so a mistyped option cannot
    // quietly create a transient token.
    if (args.size() > 2 && !persistent) return fail("error: unknown option '" + args[2] + "'");
    auto r = client.createTokenID(*id, persistent);
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "remove") {
    auto r = client.removeTokenID(*id);
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "read") {
    auto r = client.readDataForTokenID(*id);
    if (!r) return fail(r);
    return Outcome{true, (r.value() ? hexString(*r.value()) : std::string("<none>")) + "\n", ""};
  }
  if (cmd == "update" || cmd == "update-hex") {
    if (args.size() < 3) return fail("error: missing data");
    Value::Bytes data;
    // "update" stores the characters as given, while "update-hex" decodes them: the text 0aff is
    // four bytes with the first and two bytes with the second.
    if (cmd == "update") {
      data.assign(args[2].begin(), args[2].end());
    } else if (!unhex(args[2], &data)) {
      return fail("error: bad hex data");
    }
    auto r = client.updateTokenID(*id, data);
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "items") {
    auto r = client.getVaultryItemsForTokenID(*id);
    if (!r) return fail(r);
    auto json = extensions::jsonTextFromValue(Value(r.value()));
    if (!json) return fail(json);
    return Outcome{true, json.value() + "\n", ""};
  }
  if (cmd == "set-items") {
    if (args.size() < 3) return fail("error: missing items");
    auto v = extensions::valueFromJSONText(args[2]);
    if (!v) return fail("error: items are not valid JSON: " + v.error().localizedDescription());
    // Valid JSON of another kind, such as {"a": 1}, has no array to pass on and is refused here,
    // before the dereference below.
    if (!v.value().array()) return fail("error: items must be a JSON array");
    auto r = client.updateVaultryItemsForTokenID(*id, *v.value().array());
    return r ? Outcome{} : fail(r);
  }
  return fail("error: unknown command '" + cmd + "'");
}

// "cmd arg rest of the line": the third field keeps its spaces (text, JSON).
std::vector<std::string> splitLine(const std::string& line) {
  // "update a:b two  words" becomes "update", "a:b" and "two  words", with both inner spaces kept.
  // Quotes have no special meaning, so JSON passes through unchanged.
  std::vector<std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  for (int field = 0; field < 2; ++field) {
    skip();
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Empty fields are not added, so a blank line gives an empty list, which main skips.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  skip();
  if (i < line.size()) out.push_back(line.substr(i));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = BXTokenConfigurationProtocolName;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  bool fromStdin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      // Applies only to the configuration client; the token, watcher and slot clients connect
      // under their own names.
      service = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      auto t = parseWait(argv[++i], 1);
      if (!t) {
        std::fprintf(stderr, "brxctl: bad --timeout value '%s': seconds, a finite number not below 0\n", argv[i]);
        std::fputs(kUsage, stderr);
        return 2;
      }
      timeout = *t;
    } else if (a == "--stdin") {
      fromStdin = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      // The first word that is not an option starts the commands, so later words such as
      // --persistent are left for the command to read.
      break;
    }
  }
  std::vector<std::vector<std::string>> commands;
  if (!fromStdin) {
    // There is always at least one list, so back() is valid from the first word on. A ';' has to
    // be an argument of its own: read A ';' read B gives two lists of two words.
    commands.emplace_back();
    for (; i < argc; ++i) {
      if (std::string(argv[i]) == ";") {
        commands.emplace_back();
      } else {
        commands.back().push_back(argv[i]);
      }
    }
    // Only a call with no command at all is bad usage. An empty command next to a ';' reaches
    // runCommand and fails there with status 1.
    if (commands.size() == 1 && commands[0].empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (i < argc) {
    // --stdin replaces the command arguments, so having both is refused.
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto client = BXTokenConfigurationClient::withServiceName(service);
  client->setTimeout(timeout);
  serviceClients().timeout = timeout;

  int status = 0;
  if (fromStdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto args = splitLine(line);
      if (args.empty()) continue;
      Outcome o = runCommand(*client, args);
      // endl flushes after each command, so a program driving brxctl through a pipe sees the
      // answer before it sends the next line.
      std::cout << o.output << (o.ok ? std::string("ok") : o.error) << std::endl;
      // Later lines still run after a failure, but the exit status stays 1.
      if (!o.ok) status = 1;
    }
  } else {
    for (auto& args : commands) {
      Outcome o = runCommand(*client, args);
      // Flushed before any error goes to stderr, so the two streams appear in order on a terminal.
      std::cout << o.output << std::flush;
      if (!o.ok) {
        std::cerr << o.error << std::endl;
        status = 1;
        break;
      }
    }
  }
  client->invalidate();
  return status;
}
