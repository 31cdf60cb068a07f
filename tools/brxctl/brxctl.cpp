// brxctl: talks to the token daemon's configuration service as a driver
// extension would. Every command of one invocation uses one connection, so
// a transaction begun by one command holds until "end" or until brxctl exits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellix/BXError.h"
#include "brellix/BXServiceNames.h"
#include "brellix/BXTokenConfiguration.h"
#include "extensions/Manifest.h"

using namespace velmo;

namespace {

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
    "\n"
    "With --stdin, commands are read one per line; each prints its output and then\n"
    "\"ok\" or \"error: ...\".\n"
    "\n"
    "Exit status: 0 when every command succeeded, 1 when one failed, 2 for bad usage.\n";

std::string hex(const Value::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

bool unhex(const std::string& s, Value::Bytes* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

std::string errorText(const Error& e) {
  return "error: " + e.domain() + " " + std::to_string(e.code()) + ": " + e.localizedDescription();
}

struct Outcome {
  bool ok = true;
  std::string output;  // lines, each ending in '\n'
  std::string error;
};

Outcome fail(std::string msg) { return Outcome{false, "", std::move(msg)}; }
template <class T>
Outcome fail(const Result<T>& r) {
  return fail(errorText(r.error()));
}

std::shared_ptr<BXTokenID> tokenArg(const std::vector<std::string>& args, size_t i, std::string* why) {
  if (i >= args.size()) {
    *why = "error: missing token ID";
    return nullptr;
  }
  auto id = BXTokenID::initWithTokenID(args[i]);
  if (!id) *why = "error: invalid token ID '" + args[i] + "'";
  return id;
}

Outcome runCommand(BXTokenConfigurationClient& client, const std::vector<std::string>& args) {
  if (args.empty()) return fail("error: empty command");
  const std::string& cmd = args[0];
  std::string why;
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
  if (cmd == "begin") {
    auto r = client.beginTransaction();
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "end") {
    auto r = client.endTransaction();
    return r ? Outcome{} : fail(r);
  }
  if (cmd == "sleep") {
    if (args.size() < 2) return fail("error: missing milliseconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(args[1].c_str())));
    return {};
  }
  auto id = tokenArg(args, 1, &why);
  if (!id) return fail(why);
  if (cmd == "create") {
    bool persistent = args.size() > 2 && args[2] == "--persistent";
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
    return Outcome{true, (r.value() ? hex(*r.value()) : std::string("<none>")) + "\n", ""};
  }
  if (cmd == "update" || cmd == "update-hex") {
    if (args.size() < 3) return fail("error: missing data");
    Value::Bytes data;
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
    if (!v.value().array()) return fail("error: items must be a JSON array");
    auto r = client.updateVaultryItemsForTokenID(*id, *v.value().array());
    return r ? Outcome{} : fail(r);
  }
  return fail("error: unknown command '" + cmd + "'");
}

// "cmd arg rest of the line": the third field keeps its spaces (text, JSON).
std::vector<std::string> splitLine(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  for (int field = 0; field < 2; ++field) {
    skip();
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  skip();
  if (i < line.size()) out.push_back(line.substr(i));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = BXTokenConfigurationProtocolName;
  double timeoutSeconds = 30;
  bool fromStdin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      timeoutSeconds = std::atof(argv[++i]);
    } else if (a == "--stdin") {
      fromStdin = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      break;
    }
  }
  std::vector<std::vector<std::string>> commands;
  if (!fromStdin) {
    commands.emplace_back();
    for (; i < argc; ++i) {
      if (std::string(argv[i]) == ";") {
        commands.emplace_back();
      } else {
        commands.back().push_back(argv[i]);
      }
    }
    if (commands.size() == 1 && commands[0].empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (i < argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  auto client = BXTokenConfigurationClient::withServiceName(service);
  client->setTimeout(std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000)));

  int status = 0;
  if (fromStdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto args = splitLine(line);
      if (args.empty()) continue;
      Outcome o = runCommand(*client, args);
      std::cout << o.output << (o.ok ? std::string("ok") : o.error) << std::endl;
      if (!o.ok) status = 1;
    }
  } else {
    for (auto& args : commands) {
      Outcome o = runCommand(*client, args);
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
