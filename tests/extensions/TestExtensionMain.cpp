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

// Start-up runs in a fixed order: the start script first, then the export of the methods, and
// after the check-in the run script. The state shared with the method handlers is the list of held
// calls and the start count taken during the first step.
class TestExtension : public extensions::PrincipalObject {
 public:
  Result<void> beginRequestWithExtensionContext(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    // Has to come first: it may return the scripted refusal, end the process or block for good,
    // and it writes the counter that the next line reads. The very first start therefore reports
    // 1, not 0.
    if (auto started = testext::applyStartScript(*context); !started) return started.error();
    starts_ = readStarts(context->identifier());

    const Value& behavior = testext::scriptValue(*context, testext::kBehaviorKey);
    bool hang = behavior.isString() && *behavior.string() == "hang";

    using P = testext::ExtensionProtocol;
    auto methods = std::make_shared<ipc::Receiver<P>>();
    // The handlers capture the context weakly, so they do not keep it alive themselves. A call
    // that arrives after it is gone is answered with ConnectionInvalid.
    std::weak_ptr<extensions::ExtensionContext> weak = context;
    auto held = held_;
    if (hang) {
      // Calls are kept without an answer for as long as the process lives.
      auto hold = [held](auto call, auto&&...) {
        std::lock_guard lock(held->mutex);
        held->invocations.push_back(call.invocation());
      };
      methods->on<P::echo>(hold).on<P::processInfo>(hold).on<P::callHost>(hold);
    } else {
      methods->on<P::echo>([](ipc::Call<P::echo> call, const std::string& text) { call.reply(text); });
      methods->on<P::processInfo>([weak, this](ipc::Call<P::processInfo> call) {
        auto c = weak.lock();
        if (!c) return call.replyWithError(Error(kFoundationErrorDomain, FoundationError::ConnectionInvalid));
        Value::Dictionary info{{"pid", Value(static_cast<int64_t>(::getpid()))},
                               {"hostPid", Value(static_cast<int64_t>(::getppid()))},
                               {"request", Value(c->requestIdentifier().string())},
                               {"identifier", Value(c->identifier())},
                               {"inputItems", Value(c->inputItems())},
                               {"starts", Value(starts_)}};
        call.reply(std::move(info));
      });
      methods->on<P::callHost>([weak](ipc::Call<P::callHost> call, const std::string& text) {
        auto c = weak.lock();
        if (!c) return call.replyWithError(Error(kFoundationErrorDomain, FoundationError::ConnectionInvalid));
        using H = testext::HostProtocol;
        // The reply is asynchronous: the lambda takes a copy of the call and answers it once the
        // host has. An error from the host is passed on unchanged.
        ipc::Remote<H>(c->connection()).call<H::hostEcho>(text, [call](Result<ipc::TypedReply<H::hostEcho>> r) {
          if (!r) return call.replyWithError(r.error());
          call.reply(r->get<0>());
        });
      });
    }
    // Registered outside the branch, so a hanging extension can still be told to exit. A waiting
    // parent sees only the low eight bits of the status: 256 arrives as 0.
    methods->on<P::exitNow>([](ipc::Call<P::exitNow>, int64_t status) { ::_exit(static_cast<int>(status)); });

    auto& connection = context->connection();
    ipc::Receiver<P>::exportOn(connection, methods);
    connection->setRemoteInterface(testext::hostInterface());
    return {};
  }

  void didCheckIn(const std::shared_ptr<extensions::ExtensionContext>& context) override {
    testext::applyRunScript(*context);
  }

 private:
  // A missing file or one that does not begin with a number gives 0.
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

// Constructed during static initialisation, so the class name is known before main hands over to
// ExtensionMain.
const extensions::PrincipalClassRegistration registration{testext::kPrincipalClass,
                                                          [] { return std::make_shared<TestExtension>(); }};

}  // namespace

int main(int argc, char** argv) { return extensions::ExtensionMain(argc, argv); }
