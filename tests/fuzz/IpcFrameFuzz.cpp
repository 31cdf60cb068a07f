// The IPC frame reader and the decoding of what it delivers: bytes written
// to a connection come out as frames whose bodies are exactly the announced
// length, never more than arrived, and call and reply bodies decode or fail
// cleanly.
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzTarget.h"
#include "ipc/Codec.h"
#include "ipc/Wire.h"

using namespace velmo;
using namespace velmo::ipc;

namespace {

wire::Bytes frameBytes(wire::Kind kind, uint64_t serial, const detail::EncodedBody& body) {
  wire::Header h;
  h.kind = kind;
  h.serial = serial;
  h.bodyLength = uint32_t(body.bytes.size());
  auto head = wire::encodeHeader(h);
  wire::Bytes out(head.begin(), head.end());
  out.insert(out.end(), body.bytes.begin(), body.bytes.end());
  return out;
}

}  // namespace

FuzzSeeds velmoFuzzSeeds() {
  FuzzSeeds seeds;
  std::vector<wire::Bytes> frames;
  if (auto c = detail::encodeCall("getClassIDs", {}, nullptr)) frames.push_back(frameBytes(wire::Kind::Call, 1, *c));
  if (auto c = detail::encodeCall(
          "updateVaultryItems",
          {Value("com.test:1"), Value(Value::Array{Value(Value::Dictionary{{"label", Value("k")}})})}, nullptr))
    frames.push_back(frameBytes(wire::Kind::Call, 2, *c));
  if (auto r = detail::encodeReply({Value(int64_t(7)), Value::data("\x01\x02", 2)}))
    frames.push_back(frameBytes(wire::Kind::Reply, 2, *r));
  if (auto e = detail::encodeErrorReply(Error::withDescription("com.test", -8, "bad")))
    frames.push_back(frameBytes(wire::Kind::Reply, 3, *e));
  wire::Bytes all;
  for (const auto& f : frames) {
    seeds.emplace_back(f.begin(), f.end());
    all.insert(all.end(), f.begin(), f.end());
  }
  seeds.emplace_back(all.begin(), all.end());  // several frames in one stream
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;  // fits the socket buffer: written at once
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t written = 0;
  while (written < size) {
    ssize_t w = ::send(sv[1], data + written, size - written, MSG_NOSIGNAL);
    if (w <= 0) break;
    written += size_t(w);
  }
  ::shutdown(sv[1], SHUT_WR);
  wire::FrameReader reader(0);
  std::vector<wire::Frame> frames;
  Result<wire::FrameReader::Status> st = wire::FrameReader::Status::Ok;
  for (int i = 0; i < 64 && st && *st == wire::FrameReader::Status::Ok; ++i) st = reader.readAvailable(sv[0], &frames);
  FUZZ_CHECK(!st || *st != wire::FrameReader::Status::Ok);  // the stream ended: closed or bad
  FUZZ_CHECK(st || !st.error().localizedDescription().empty());
  size_t consumed = 0;
  const std::vector<ClassSet> classes(4, propertyListClasses());
  for (const auto& f : frames) {
    FUZZ_CHECK(f.body.size() == f.header.bodyLength);
    FUZZ_CHECK(f.descriptors.size() == f.header.descriptorCount);
    consumed += wire::kHeaderSize + f.body.size();
    if (f.header.kind == wire::Kind::Call) {
      (void)detail::peekSelector(f);
      (void)detail::decodeCallArguments(f, classes);
    } else if (f.header.kind == wire::Kind::Reply) {
      (void)detail::decodeReply(f, classes);
    }
  }
  FUZZ_CHECK(consumed <= written);
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
