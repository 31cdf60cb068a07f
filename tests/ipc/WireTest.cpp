// The frame format against hand-written bytes, and the reader's limits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <unistd.h>

#include <atomic>

#include "TestProtocol.h"
#include "ipc/Codec.h"
#include "ipc/Endpoint.h"
#include "ipc/Listener.h"
#include "ipc/Wire.h"

using namespace velmo;
using namespace velmo::ipc;

TEST(WireTest, HeaderBytes) {
  wire::Header h{wire::Kind::Reply, 2, 0x00030201, 0x1122334455667788ull};
  auto b = wire::encodeHeader(h);
  const uint8_t expected[20] = {0x56, 0x49, 0x50, 0x43, 0x01, 0x02, 0x02, 0x00, 0x01, 0x02,
                                0x03, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  ASSERT_EQ(0, std::memcmp(b.data(), expected, 20));
  auto decoded = wire::decodeHeader(expected);
  ASSERT_TRUE(decoded) << decoded.error().description();
  const wire::Header& back = *decoded;
  EXPECT_EQ(back.kind, wire::Kind::Reply);
  EXPECT_EQ(back.descriptorCount, 2);
  EXPECT_EQ(back.bodyLength, 0x00030201u);
  EXPECT_EQ(back.serial, 0x1122334455667788ull);
}

TEST(WireTest, HeaderRejects) {
  struct Case {
    int offset;
    uint8_t value;
    const char* why;
  };
  const Case cases[] = {
      {0, 0x00, "bad magic"},          {4, 0x02, "unsupported version"}, {5, 0x00, "unknown frame kind"},
      {5, 0x09, "unknown frame kind"}, {11, 0x01, "oversized"},  // 16 MiB + a little
      {6, 33, "too many descriptors"},
  };
  for (const auto& c : cases) {
    auto b = wire::encodeHeader({wire::Kind::Call, 0, 0, 1});
    b[size_t(c.offset)] = c.value;
    auto h = wire::decodeHeader(b.data());
    ASSERT_FALSE(h) << c.why;
    EXPECT_TRUE(h.error().is(kFoundationErrorDomain, FoundationError::ConnectionInvalid));
    EXPECT_NE(h.error().localizedDescription().find(c.why), std::string::npos) << h.error().description();
  }
}

TEST(WireTest, FramesWithDescriptorsSurviveSplitReads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  ASSERT_TRUE(wire::enableSenderCredentials(b.get()));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd pr(p[0]), pw(p[1]);
  wire::Bytes big(200000, 0xab);
  ASSERT_TRUE(wire::sendFrame(a.get(), {wire::Kind::Call, 0, 0, 7}, big, {pw.get()}));
  ASSERT_TRUE(wire::sendFrame(a.get(), {wire::Kind::Reply, 0, 0, 8}, {1, 2, 3}, {}));
  wire::FrameReader reader(::getpid());
  std::vector<wire::Frame> frames;
  for (int i = 0; i < 100 && frames.size() < 2; ++i) {
    auto st = reader.readAvailable(b.get(), &frames);
    ASSERT_TRUE(st) << st.error().description();
    ASSERT_EQ(*st, wire::FrameReader::Status::Ok);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.serial, 7u);
  EXPECT_EQ(frames[0].body, big);
  ASSERT_EQ(frames[0].descriptors.size(), 1u);
  EXPECT_EQ(::write(frames[0].descriptors[0].get(), "x", 1), 1);
  char c;
  EXPECT_EQ(::read(pr.get(), &c, 1), 1);
  EXPECT_EQ(frames[1].body, (wire::Bytes{1, 2, 3}));
  EXPECT_TRUE(frames[1].descriptors.empty());

  // Ending inside a frame is a truncated message, not an orderly close.
  auto h = wire::encodeHeader({wire::Kind::Call, 0, 10, 9});
  ASSERT_EQ(::send(a.get(), h.data(), h.size(), 0), ssize_t(h.size()));
  a.reset();
  frames.clear();
  Result<wire::FrameReader::Status> st = wire::FrameReader::Status::Ok;
  for (int i = 0; i < 10 && st && *st == wire::FrameReader::Status::Ok; ++i)
    st = reader.readAvailable(b.get(), &frames);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().localizedDescription().find("truncated"), std::string::npos) << st.error().description();
}

TEST(WireTest, ArgumentsDecodeOnlyWithTheirAllowedClasses) {
  auto listener = Listener::anonymous();
  auto body =
      detail::encodeCall("m", {Value("s"), Value(listener->endpoint()), Value(Value::Array{Value(1)})}, nullptr);
  ASSERT_TRUE(body.ok());
  wire::Frame f;
  f.body = body->bytes;
  for (auto& d : body->descriptors) f.descriptors.emplace_back(::dup(d.get()));
  EXPECT_EQ(detail::peekSelector(f).value_or(""), "m");
  std::vector<ClassSet> ok = {{kClassString}, {kEndpointClassName}, {kClassArray, kClassNumber}};
  auto args = detail::decodeCallArguments(f, ok);
  ASSERT_TRUE(args.ok()) << args.error().description();
  EXPECT_TRUE(args.value()[1].objectAs<Endpoint>()->isEqual(*listener->endpoint()));

  std::vector<std::vector<ClassSet>> bad = {
      {{kClassString}, {kClassString}, {kClassArray, kClassNumber}},  // endpoint not allowed
      {{kClassString}, {kEndpointClassName}, {kClassArray}},          // nested number not allowed
      {{kClassString}, {kEndpointClassName}},                         // wrong count
  };
  for (const auto& classes : bad) EXPECT_FALSE(detail::decodeCallArguments(f, classes).ok());

  // A descriptor that is not an endpoint socket does not decode as one.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  f.descriptors.clear();
  f.descriptors.emplace_back(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(detail::decodeCallArguments(f, ok).ok());
}

TEST(WireTest, EndpointRefusesDataWrittenWithoutCredentials) {
  // Our own socket, but written before the serving side could stamp it:
  // nothing shows who wrote those bytes, so they are not served.
  auto listener = Listener::anonymous();
  std::atomic<bool> served{false};
  listener->setAcceptHandler([&](const ConnectionPtr& c) {
    auto t = std::make_shared<MethodTable>();
    t->on("echo", [&](const InvocationPtr& inv) {
      served = true;
      inv->reply({Value("x")});
    });
    c->setExportedInterface(ipctest::testInterface());
    c->setExportedObject(t);
    c->resume();
    return true;
  });
  listener->resume();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]), theirs(sv[1]);
  auto body = detail::encodeCall("echo", {Value("hi")}, nullptr);
  ASSERT_TRUE(body.ok());
  ASSERT_TRUE(wire::sendFrame(mine.get(), {wire::Kind::Call, 0, 0, 1}, body->bytes, {}));
  ASSERT_TRUE(wire::sendFrame(listener->endpoint()->descriptor(), {wire::Kind::Connect, 0, 0, 0}, {}, {theirs.get()}));
  theirs.reset();
  struct pollfd p {
    mine.get(), POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(::read(mine.get(), &c, 1), 0) << "the connection was served";
  EXPECT_FALSE(served.load());
}
