// velmo-test-extension: a scriptable extension for cross-process tests.
// What it does is described in TestExtensionProtocol.h and README.md.
#include <unistd.h>

#include <mutex>
#include <vector>

#include "TestExtensionProtocol.h"
#include "extensions/ExtensionMain.h"
#include "ipc/Connection.h"

using namespace velmo;

namespace {

class TestExtension : public extensions::PrincipalObject {
 public:
  Result<void> beginRequestWithExtensionContext(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    if (auto started = testext::applyStartScript(*context); !started) return started.error();
    starts_ = readStarts(context->identifier());

    const Value& behavior = testext::scriptValue(*context, testext::kBehaviorKey);
    bool hang = behavior.isString() && *behavior.string() == "hang";

    auto methods = std::make_shared<ipc::MethodTable>();
    std::weak_ptr<extensions::ExtensionContext> weak = context;
    auto held = held_;
    if (hang) {
      // Calls are kept without an answer for as long as the process lives.
      for (const char* sel : {"echo", "processInfo", "callHost"})
        methods->on(sel, [held](const ipc::InvocationPtr& inv) {
          std::lock_guard lock(held->mutex);
          held->invocations.push_back(inv);
        });
    } else {
      methods->on("echo", [](const ipc::InvocationPtr& inv) { inv->reply({inv->argument(0)}); });
      methods->on("processInfo", [weak, this](const ipc::InvocationPtr& inv) {
        auto c = weak.lock();
        if (!c) return inv->replyWithError(Error(kFoundationErrorDomain, FoundationError::ConnectionInvalid));
        Value::Dictionary info{{"pid", Value(static_cast<int64_t>(::getpid()))},
                               {"hostPid", Value(static_cast<int64_t>(::getppid()))},
                               {"request", Value(c->requestIdentifier().string())},
                               {"identifier", Value(c->identifier())},
                               {"inputItems", Value(c->inputItems())},
                               {"starts", Value(starts_)}};
        inv->reply({Value(std::move(info))});
      });
      methods->on("callHost", [weak](const ipc::InvocationPtr& inv) {
        auto c = weak.lock();
        if (!c) return inv->replyWithError(Error(kFoundationErrorDomain, FoundationError::ConnectionInvalid));
        auto proxy = c->connection()->remoteObjectProxyWithErrorHandler(
            [inv](const Error& e) { inv->replyWithError(e); });
        proxy->call("hostEcho", {inv->argument(0)}, [inv](ipc::Reply r) { inv->reply({r.at(0)}); });
      });
    }
    methods->on("exitNow", [](const ipc::InvocationPtr& inv) {
      ::_exit(static_cast<int>(inv->argument(0).integerValue().value_or(0)));
    });

    auto& connection = context->connection();
    connection->setExportedInterface(testext::extensionInterface());
    connection->setExportedObject(methods);
    connection->setRemoteInterface(testext::hostInterface());
    return {};
  }

  void didCheckIn(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    testext::applyRunScript(*context);
  }

 private:
  static int64_t readStarts(const std::string& identifier) {
    int64_t n = 0;
    if (FILE* f = std::fopen(testext::startCounterPath(identifier).c_str(), "r")) {
      long long v = 0;
      if (std::fscanf(f, "%lld", &v) == 1) n = v;
      std::fclose(f);
    }
    return n;
  }

  struct Held {
    std::mutex mutex;
    std::vector<ipc::InvocationPtr> invocations;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  int64_t starts_ = 0;
};

const extensions::PrincipalClassRegistration registration{
    testext::kPrincipalClass, [] { return std::make_shared<TestExtension>(); }};

}  // namespace

int main(int argc, char** argv) { return extensions::ExtensionMain(argc, argv); }
