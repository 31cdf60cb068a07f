// velmo-cardreader: a virtual smart-card reader driven from stdin. Each slot
// is registered with the token daemon's slot server as a slot provider
// would; cards are inserted with a given answer to reset and applications.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellix/smartcard/BXSlotServerProtocol.h"
#include "foundation/Hex.h"
#include "brellix/smartcard/BXSmartCardATR.h"
#include "brellix/smartcard/BXSmartCardSlotProvider.h"

using namespace velmo;

namespace {

const char* kUsage =
    "usage: velmo-cardreader [--name NAME] [--type TYPE] [--timeout SECONDS]\n"
    "\n"
    "Reads commands from stdin, one per line; each prints its output, then \"ok\"\n"
    "or \"error: ...\". With --name, slot 0 is registered at start.\n"
    "\n"
    "  slot NAME [TYPE]                  register a new slot (it becomes current)\n"
    "  use N                             make slot N current\n"
    "  insert ATR [AID[:DATA]]... [--mute]\n"
    "                                    insert a card (hex bytes) with applications\n"
    "  mute | unmute                     the card stops / starts answering\n"
    "  remove                            remove the card\n"
    "  unplug                            the reader goes away\n"
    "  state                             print the current slot's name and state\n"
    "  list                              print every slot\n"
    "  sleep MILLISECONDS                wait\n"
    "  quit                              end\n";

bool unhex(const std::string& s, Value::Bytes* out) {
  auto bytes = bytesFromHexString(s);
  if (bytes) *out = std::move(*bytes);
  return bytes.has_value();
}

struct Reader {
  std::vector<std::shared_ptr<BXSmartCardSlotProvider>> slots;
  size_t current = 0;
  std::chrono::milliseconds timeout{10000};

  std::shared_ptr<BXSmartCardSlotProvider> slot() { return current < slots.size() ? slots[current] : nullptr; }

  std::string add(const std::string& name, const std::string& type, std::string* out) {
    auto provider = BXSmartCardSlotProvider::create(name, type);
    auto assigned = provider->registerWithSlotServer(timeout);
    if (!assigned)
      return "error: registration refused: " + assigned.error().domain() + " " +
             std::to_string(assigned.error().code());
    slots.push_back(provider);
    current = slots.size() - 1;
    *out += "slot " + std::to_string(current) + " " + assigned.value() + "\n";
    return "";
  }

  // "" on success, else "error: ...".
  std::string run(const std::vector<std::string>& a, std::string* out) {
    const std::string& cmd = a[0];
    if (cmd == "slot") {
      if (a.size() < 2) return "error: missing slot name";
      return add(a[1], a.size() > 2 ? a[2] : BXSmartCardSlotType, out);
    }
    if (cmd == "use") {
      if (a.size() < 2) return "error: missing slot number";
      size_t n = std::strtoul(a[1].c_str(), nullptr, 10);
      if (n >= slots.size()) return "error: no slot " + a[1];
      current = n;
      return "";
    }
    if (cmd == "list") {
      for (size_t i = 0; i < slots.size(); ++i)
        *out += std::to_string(i) + " " + slots[i]->name() + " " + BXSmartCardSlotStateName(slots[i]->state()) + "\n";
      return "";
    }
    if (cmd == "sleep") {
      if (a.size() < 2) return "error: missing milliseconds";
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(a[1].c_str())));
      return "";
    }
    auto s = slot();
    if (!s) return "error: no slot";
    if (cmd == "insert") {
      if (a.size() < 2) return "error: missing ATR";
      Value::Bytes atr;
      if (!unhex(a[1], &atr)) return "error: bad ATR hex";
      std::vector<BXVirtualSmartCardApplication> apps;
      bool mute = false;
      for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--mute") {
          mute = true;
          continue;
        }
        BXVirtualSmartCardApplication app;
        size_t colon = a[i].find(':');
        if (!unhex(a[i].substr(0, colon), &app.aid) ||
            (colon != std::string::npos && !unhex(a[i].substr(colon + 1), &app.data)))
          return "error: bad application '" + a[i] + "'";
        apps.push_back(std::move(app));
      }
      s->insertCard(std::make_shared<BXVirtualSmartCard>(std::move(atr), std::move(apps)), mute);
      return "";
    }
    if (cmd == "mute" || cmd == "unmute") {
      s->setMute(cmd == "mute");
      return "";
    }
    if (cmd == "remove") {
      s->removeCard();
      return "";
    }
    if (cmd == "unplug") {
      s->unplug();
      return "";
    }
    if (cmd == "state") {
      *out += s->name() + " " + BXSmartCardSlotStateName(s->state()) + " users=" + std::to_string(s->userCount()) +
              (s->registered() ? " registered" : " unregistered") + "\n";
      return "";
    }
    return "error: unknown command '" + cmd + "'";
  }
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Reader reader;
  std::string name, type = BXSmartCardSlotType;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      reader.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::atof(argv[++i]) * 1000));
    } else if (a == "--stdin") {
      // Commands always come from stdin.
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  int status = 0;
  if (!name.empty()) {
    std::string out;
    std::string err = reader.add(name, type, &out);
    std::cout << out << (err.empty() ? std::string("ok") : err) << std::endl;
    if (!err.empty()) status = 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto a = words(line);
    if (a.empty()) continue;
    if (a[0] == "quit") break;
    std::string out;
    std::string err = reader.run(a, &out);
    std::cout << out << (err.empty() ? std::string("ok") : err) << std::endl;
    if (!err.empty()) status = 1;
  }
  for (auto& s : reader.slots) s->unplug();
  return status;
}
