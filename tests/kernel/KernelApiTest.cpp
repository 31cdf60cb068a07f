// The kernel-service C API over the in-process backend.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "kernel/KernelBackend.h"
#include "kernel/KernelService.h"

using namespace velmo::kernel;
using namespace std::chrono_literals;

namespace {

sim::MethodReply replyWith(std::vector<std::uint8_t> out, std::vector<std::uint64_t> scalars = {}) {
  sim::MethodReply r;
  r.output = Bytes(out.begin(), out.end());
  r.scalarsOut = std::move(scalars);
  return r;
}

class KernelApi : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = useInProcessBackend(::testing::TempDir());
    svc = std::make_shared<ScriptedService>("Echo");
    // Echo: output = input, scalars out = scalars in.
    svc->onCall(7, [](const sim::CallContext&, const sim::MethodCall& c) {
      sim::MethodReply r;
      r.output = toBytes(c.input);
      r.scalarsOut = c.scalarsIn;
      return r;
    });
    backend->addService(svc);
  }
  void TearDown() override { setBackend(nullptr); }

  kernel_connect_t openEcho() {
    kernel_object_t s = kernel_service_get_matching_service("Echo");
    EXPECT_NE(s, 0u);
    kernel_connect_t c = 0;
    EXPECT_EQ(kernel_service_open(s, 0, &c), KERNEL_RETURN_SUCCESS);
    kernel_object_release(s);
    return c;
  }

  std::shared_ptr<InProcessBackend> backend;
  std::shared_ptr<ScriptedService> svc;
};

TEST_F(KernelApi, LookupByPathAndByName) {
  kernel_object_t byPath = kernel_registry_entry_from_path("Service:/Resources/Echo");
  ASSERT_NE(byPath, 0u);
  char name[32];
  ASSERT_EQ(kernel_object_get_name(byPath, name, sizeof name), KERNEL_RETURN_SUCCESS);
  EXPECT_STREQ(name, "Echo");
  EXPECT_EQ(kernel_object_get_name(byPath, name, 4), KERNEL_RETURN_BAD_ARGUMENT);
  kernel_object_release(byPath);

  EXPECT_EQ(kernel_registry_entry_from_path("Service:/Resources/Missing"), 0u);
  EXPECT_EQ(kernel_service_get_matching_service("Missing"), 0u);
  EXPECT_EQ(kernel_service_get_matching_service(nullptr), 0u);
  EXPECT_EQ(kernel_service_get_matching_service(""), 0u);

  auto kinds = backend->calls();
  // Invalid names never reach the backend.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].kind, RecordedCall::Kind::LookupPath);
  EXPECT_EQ(kinds[0].service, "Service:/Resources/Echo");
  EXPECT_EQ(kinds[1].result, KERNEL_RETURN_NOT_FOUND);
  EXPECT_EQ(kinds[2].kind, RecordedCall::Kind::Match);
  EXPECT_EQ(kinds[2].result, KERNEL_RETURN_NOT_FOUND);
}

TEST_F(KernelApi, CallCopiesOutputsAndRecords) {
  kernel_connect_t c = openEcho();
  const std::uint64_t in[2] = {1, 0xFFFFFFFFFFFFFFFFull};
  const std::uint8_t data[3] = {9, 8, 7};
  std::uint64_t out[4] = {};
  std::uint32_t outCount = 4;
  std::uint8_t buf[16] = {};
  size_t bufSize = sizeof buf;
  ASSERT_EQ(kernel_connect_call_method(c, 7, in, 2, data, 3, out, &outCount, buf, &bufSize), 0);
  EXPECT_EQ(outCount, 2u);
  EXPECT_EQ(out[1], 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(bufSize, 3u);
  EXPECT_EQ(buf[2], 7);

  auto calls = backend->calls(RecordedCall::Kind::Call);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selector, 7u);
  EXPECT_EQ(calls[0].outputCapacity, 16u);
  EXPECT_EQ(calls[0].scalarOutCapacity, 4u);
  EXPECT_EQ(calls[0].scalarsIn, (std::vector<std::uint64_t>{1, 0xFFFFFFFFFFFFFFFFull}));
  ASSERT_EQ(svc->calls().size(), 1u);
  EXPECT_EQ(svc->calls()[0].input.size(), 3u);

  EXPECT_EQ(kernel_service_close(c), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(svc->closes(), 1u);
  EXPECT_EQ(kernel_connect_call_struct_method(c, 7, data, 3, buf, &bufSize), KERNEL_RETURN_NOT_OPEN);
  EXPECT_EQ(kernel_service_close(c), KERNEL_RETURN_NOT_OPEN);
}

// A reply larger than the capacity is refused; nothing is written.
TEST_F(KernelApi, CapacityIsNeverOverrun) {
  kernel_connect_t c = openEcho();
  std::array<std::uint8_t, 8> big{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, 8> buf;
  buf.fill(0xAA);
  size_t cap = 4;
  EXPECT_EQ(kernel_connect_call_struct_method(c, 7, big.data(), big.size(), buf.data(), &cap), KERNEL_RETURN_NO_SPACE);
  EXPECT_EQ(cap, 4u);  // unchanged on failure
  for (auto b : buf) EXPECT_EQ(b, 0xAA);

  const std::uint64_t in[3] = {1, 2, 3};
  std::uint64_t out[2] = {};
  std::uint32_t n = 2;
  EXPECT_EQ(kernel_connect_call_scalar_method(c, 7, in, 3, out, &n), KERNEL_RETURN_NO_SPACE);
  EXPECT_EQ(out[0], 0u);

  // No output capacity at all.
  EXPECT_EQ(kernel_connect_call_struct_method(c, 7, big.data(), big.size(), nullptr, nullptr), KERNEL_RETURN_NO_SPACE);
}

TEST_F(KernelApi, BadArgumentsAndUnknownSelectors) {
  kernel_connect_t c = openEcho();
  size_t cap = 4;
  std::uint64_t scalars[KERNEL_MAX_SCALARS + 1] = {};
  EXPECT_EQ(kernel_connect_call_method(c, 7, nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(kernel_connect_call_method(c, 7, nullptr, 0, nullptr, 5, nullptr, nullptr, nullptr, nullptr),
            KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(kernel_connect_call_method(c, 7, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, &cap),
            KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(
      kernel_connect_call_method(c, 7, scalars, KERNEL_MAX_SCALARS + 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
      KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(kernel_connect_call_method(c, 99, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            KERNEL_RETURN_UNSUPPORTED);
  kernel_connect_t none = 0;
  EXPECT_EQ(kernel_service_open(0, 0, &none), KERNEL_RETURN_BAD_ARGUMENT);
}

TEST_F(KernelApi, ExposedMemoryIsReadByTheAddressesInTheScalars) {
  // Echo of the caller's memory named by scalars 0 (address) and 1 (length).
  svc->onCall(8, [](const sim::CallContext&, const sim::MethodCall& c) {
    sim::MethodReply r;
    if (c.scalarsIn.size() != 2) return sim::MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    auto bytes = sim::readUserMemory(c, c.scalarsIn[0], c.scalarsIn[1]);
    if (!bytes) return sim::MethodReply::error(KERNEL_RETURN_BAD_ARGUMENT);
    r.output = toBytes(*bytes);
    return r;
  });
  kernel_connect_t c = openEcho();
  const std::array<std::uint8_t, 6> data = {1, 2, 3, 4, 5, 6};
  const kernel_memory_range_t range{data.data(), data.size()};
  auto read = [&](std::uint64_t address, std::uint64_t length, std::vector<std::uint8_t>& out) {
    std::uint64_t scalars[2] = {address, length};
    std::uint8_t buf[16];
    size_t n = sizeof buf;
    kernel_return_t rc =
        kernel_connect_call_method_memory(c, 8, scalars, 2, &range, 1, nullptr, 0, nullptr, nullptr, buf, &n);
    out.assign(buf, buf + (rc == KERNEL_RETURN_SUCCESS ? n : 0));
    return rc;
  };
  const auto base = reinterpret_cast<std::uintptr_t>(data.data());
  std::vector<std::uint8_t> out;
  ASSERT_EQ(read(base + 2, 3, out), KERNEL_RETURN_SUCCESS);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 4, 5}));
  // Nothing outside the exposed range is readable.
  EXPECT_EQ(read(base + 4, 3, out), KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(read(base - 1, 2, out), KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(read(base, UINT64_MAX, out), KERNEL_RETURN_BAD_ARGUMENT);
  auto calls = backend->calls(RecordedCall::Kind::Call);
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.back().memory.size(), 1u);
  EXPECT_EQ(calls.back().memory[0].first, base);

  // Bad ranges never reach the service.
  const std::size_t before = svc->calls().size();
  const kernel_memory_range_t five[5] = {range, range, range, range, range};
  const kernel_memory_range_t null{nullptr, 3};
  EXPECT_EQ(
      kernel_connect_call_method_memory(c, 8, nullptr, 0, five, 5, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
      KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(
      kernel_connect_call_method_memory(c, 8, nullptr, 0, &null, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
      KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(
      kernel_connect_call_method_memory(c, 8, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
      KERNEL_RETURN_BAD_ARGUMENT);
  EXPECT_EQ(svc->calls().size(), before);
  kernel_service_close(c);
}

TEST_F(KernelApi, ScriptedRepliesAndOpenFailures) {
  svc->pushReply(3, sim::MethodReply::error(static_cast<kernel_return_t>(0xE00002CE)));
  svc->reply(3, replyWith({1, 2}));
  kernel_connect_t c = openEcho();
  std::uint8_t buf[4];
  size_t n = sizeof buf;
  EXPECT_EQ(kernel_connect_call_struct_method(c, 3, nullptr, 0, buf, &n), static_cast<kernel_return_t>(0xE00002CE));
  n = sizeof buf;
  EXPECT_EQ(kernel_connect_call_struct_method(c, 3, nullptr, 0, buf, &n), 0);
  EXPECT_EQ(n, 2u);

  kernel_object_t s = kernel_service_get_matching_service("Echo");
  kernel_connect_t c2 = 0;
  backend->failOpen("Echo", KERNEL_RETURN_ERROR);
  EXPECT_EQ(kernel_service_open(s, 0, &c2), KERNEL_RETURN_ERROR);
  backend->failOpen("Echo", 0);
  svc->failOpen(static_cast<kernel_return_t>(0xE00002E2));
  EXPECT_EQ(kernel_service_open(s, 0, &c2), static_cast<kernel_return_t>(0xE00002E2));
  EXPECT_EQ(c2, 0u);
  kernel_object_release(s);
}

// A connection stays with the backend that opened it.
TEST_F(KernelApi, ConnectionsKeepTheirBackend) {
  kernel_connect_t c = openEcho();
  auto other = useInProcessBackend(::testing::TempDir());
  EXPECT_EQ(kernel_service_get_matching_service("Echo"), 0u);
  std::uint8_t b = 1;
  size_t n = 1;
  EXPECT_EQ(kernel_connect_call_struct_method(c, 7, &b, 1, &b, &n), 0);
  EXPECT_EQ(backend->calls(RecordedCall::Kind::Call).size(), 1u);
  EXPECT_TRUE(other->calls(RecordedCall::Kind::Call).empty());
}

struct Matched {
  int calls = 0;
  std::vector<std::string> names;
};

void collect(void* refcon, kernel_object_t iterator) {
  auto* m = static_cast<Matched*>(refcon);
  ++m->calls;
  kernel_object_t s;
  while ((s = kernel_iterator_next(iterator)) != 0) {
    char name[64];
    if (kernel_object_get_name(s, name, sizeof name) == 0) m->names.push_back(name);
    kernel_object_release(s);
  }
}

class Notifications : public KernelApi {};

TEST_F(Notifications, ExistingServiceComesOutOfTheArmingDrain) {
  kernel_notification_port_t port = kernel_notification_port_create();
  Matched m;
  kernel_object_t it = 0;
  ASSERT_EQ(kernel_service_add_matching_notification(port, KERNEL_FIRST_MATCH_NOTIFICATION, "Echo", collect, &m, &it),
            0);
  collect(&m, it);
  EXPECT_EQ(m.names, std::vector<std::string>{"Echo"});
  kernel_run_loop_add_source(kernel_notification_port_get_run_loop_source(port), "M");
  EXPECT_EQ(kernel_run_loop_run_in_mode("M", 0.05, 1), KERNEL_RUN_LOOP_TIMED_OUT);
  EXPECT_EQ(kernel_run_loop_run_in_mode("OtherMode", 0.05, 1), KERNEL_RUN_LOOP_FINISHED);
  kernel_notification_port_destroy(port);
  kernel_object_release(it);
  EXPECT_EQ(
      kernel_service_add_matching_notification(nullptr, KERNEL_FIRST_MATCH_NOTIFICATION, "Echo", collect, &m, &it),
      KERNEL_RETURN_BAD_ARGUMENT);
}

TEST_F(Notifications, LateServiceFiresTheSource) {
  kernel_notification_port_t port = kernel_notification_port_create();
  Matched m;
  kernel_object_t it = 0;
  ASSERT_EQ(kernel_service_add_matching_notification(port, KERNEL_FIRST_MATCH_NOTIFICATION, "Late", collect, &m, &it),
            0);
  collect(&m, it);
  EXPECT_TRUE(m.names.empty());
  backend->addServiceAfter(std::make_shared<ScriptedService>("Late"), 100ms);
  kernel_run_loop_add_source(kernel_notification_port_get_run_loop_source(port), "M");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kernel_run_loop_run_in_mode("M", 10, 1), KERNEL_RUN_LOOP_HANDLED_SOURCE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(m.names, std::vector<std::string>{"Late"});
  EXPECT_EQ(m.calls, 2);
  kernel_notification_port_destroy(port);
  kernel_object_release(it);
}

TEST_F(Notifications, NeverAppearingServiceTimesOut) {
  kernel_notification_port_t port = kernel_notification_port_create();
  Matched m;
  kernel_object_t it = 0;
  ASSERT_EQ(kernel_service_add_matching_notification(port, KERNEL_FIRST_MATCH_NOTIFICATION, "Never", collect, &m, &it),
            0);
  kernel_run_loop_add_source(kernel_notification_port_get_run_loop_source(port), "M");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kernel_run_loop_run_in_mode("M", 0.2, 1), KERNEL_RUN_LOOP_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(m.calls, 0);
  // Destroying the port ends the registration: a later appearance is harmless.
  kernel_notification_port_destroy(port);
  kernel_object_release(it);
  backend->addService(std::make_shared<ScriptedService>("Never"));
}

}  // namespace
