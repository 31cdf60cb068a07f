/*
 * Turns calls, replies and errors into the byte bodies of frames and back. On the way out each
 * value is archived on its own and appended with its length and descriptor count, while its
 * descriptors move into one list beside the bytes. On the way in the same order is walked again,
 * and a running index hands each value its share of the frame's descriptors. Decoding is strict: a
 * wrong count, leftover bytes or unused descriptors fail the whole body.
 */
#include "ipc/Codec.h"

#include "foundation/ByteReader.h"

namespace velmo::ipc::detail {

namespace {

// A varint byte carries 7 bits, so 64 bits need 64 / 7 rounded up, 10 bytes.
constexpr size_t kMaxVarint = 10;  // bytes of the longest 64-bit varint

Error corrupt(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt, why);
}

// A varint length, then that many bytes.
bool readSpan(ByteReader& r, std::span<const uint8_t>& out) {
  uint64_t n;
  // n is compared before the cast, since a 32-bit size_t would cut 2^32 + 5 down to 5.
  return r.varint(n) && n <= SIZE_MAX && r.bytes(size_t(n), out);
}

bool readString(ByteReader& r, std::string* s) {
  uint64_t n;
  return r.varint(n) && n <= SIZE_MAX && r.text(size_t(n), *s);
}

// check, when given, must have one class set per value: it is indexed by position, and RemoteProxy
// compares the counts before it encodes. Null, as for replies, skips the class check.
Result<void> appendValues(EncodedBody& body, const Value::Array& values, const std::vector<ClassSet>* check) {
  // Archived first, so the body is sized once: a body grown step by step is
  // copied (and its old blocks wiped) at every step.
  std::vector<Archive> archives;
  archives.reserve(values.size());
  // An upper bound, with 10 bytes for every varint: after a 6-byte prefix, archives of 100 and 50
  // bytes reserve 6 + 10 + 120 + 70 = 206.
  size_t size = body.bytes.size() + kMaxVarint;
  for (size_t i = 0; i < values.size(); ++i) {
    if (check) {
      const ClassSet& allowed = (*check)[i];
      std::string cls = values[i].className();
      if (!allowed.count(cls))
        return Error::withDescription(
            kFoundationErrorDomain, FoundationError::CoderClassNotAllowed,
            "argument " + std::to_string(i) + " of class " + cls + " is not allowed by the interface");
    }
    auto a = KeyedArchiver::archive(values[i]);
    if (!a) {
      for (auto& done : archives) secureWipe(done.bytes.data(), done.bytes.size());
      return a.error();
    }
    size += a->bytes.size() + 2 * kMaxVarint;
    archives.push_back(std::move(a.value()));
  }
  body.bytes.reserve(size);
  ByteWriter<wire::Bytes> w(body.bytes);
  w.varint(values.size());
  for (auto& a : archives) {
    w.varint(a.bytes.size());
    w.bytes(a.bytes);
    secureWipe(a.bytes.data(), a.bytes.size());
    w.varint(a.attachments.size());
    // Moved in value order, because readValues hands them out by position alone.
    for (auto& fd : a.attachments) body.descriptors.push_back(std::move(fd));
  }
  if (body.descriptors.size() > wire::kMaxDescriptors)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "too many descriptors in one message");
  if (body.bytes.size() > wire::kMaxBodySize)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, "message too large");
  return {};
}

Result<Value::Array> readValues(ByteReader& r, const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  uint64_t n;
  if (!r.varint(n)) return corrupt("truncated argument count");
  if (n != classes.size())
    return corrupt("expected " + std::to_string(classes.size()) + " values, got " + std::to_string(n));
  Value::Array out;
  size_t fdIndex = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t nfd;
    std::span<const uint8_t> archive;
    if (!readSpan(r, archive) || !r.varint(nfd)) return corrupt("truncated argument");
    // fdIndex never passes the descriptor count, so the subtraction cannot wrap, while adding a
    // huge nfd to fdIndex could. With 3 descriptors and 2 used, an nfd of 2 is refused as 2 > 1.
    if (nfd > frame.descriptors.size() - fdIndex) return corrupt("argument names missing descriptors");
    std::vector<int> fds;
    // Only the numbers are passed on; the frame still owns the descriptors and must keep them
    // until the value is decoded.
    for (uint64_t k = 0; k < nfd; ++k) fds.push_back(frame.descriptors[fdIndex++].get());
    auto v = KeyedUnarchiver::unarchivedValue(classes[i], archive.data(), archive.size(), fds);
    if (!v) return v.error();
    out.push_back(std::move(v.value()));
  }
  if (!r.atEnd()) return corrupt("trailing bytes after the values");
  if (fdIndex != frame.descriptors.size()) return corrupt("descriptors that no value uses");
  return out;
}

}  // namespace

std::vector<int> EncodedBody::rawDescriptors() const {
  std::vector<int> v;
  for (const auto& d : descriptors) v.push_back(d.get());
  return v;
}

Result<EncodedBody> encodeCall(const std::string& selector, const Value::Array& args,
                               const std::vector<ClassSet>* checkAgainst) {
  EncodedBody body;
  ByteWriter<wire::Bytes> w(body.bytes);
  w.varint(selector.size());
  w.text(selector);
  auto r = appendValues(body, args, checkAgainst);
  if (!r) return r.error();
  return body;
}

Result<EncodedBody> encodeReply(const Value::Array& values) {
  EncodedBody body;
  body.bytes.push_back(0);
  auto r = appendValues(body, values, nullptr);
  if (!r) return r.error();
  return body;
}

Result<EncodedBody> encodeErrorReply(const Error& error) {
  EncodedBody body;
  body.bytes.push_back(1);
  auto a = KeyedArchiver::archivedData(error.toValue());
  if (!a) return a.error();
  ByteWriter<wire::Bytes> w(body.bytes);
  // No descriptor count follows this archive, and decodeReply refuses an error reply that brings
  // descriptors.
  w.varint(a->size());
  w.bytes(*a);
  secureWipe(a->data(), a->size());
  return body;
}

std::optional<std::string> peekSelector(const wire::Frame& frame) {
  ByteReader r(frame.body);
  std::string s;
  if (!readString(r, &s)) return std::nullopt;
  return s;
}

Result<Value::Array> decodeCallArguments(const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  ByteReader r(frame.body);
  // Read only to move the reader past the selector to the argument count.
  std::string s;
  if (!readString(r, &s)) return corrupt("truncated selector");
  return readValues(r, frame, classes);
}

Result<DecodedReply> decodeReply(const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  ByteReader r(frame.body);
  uint8_t status;
  if (!r.u8(status)) return corrupt("empty reply");
  DecodedReply out;
  if (status == 0) {
    auto v = readValues(r, frame, classes);
    if (!v) return v.error();
    out.values = std::move(v.value());
    return out;
  }
  if (status != 1) return corrupt("unknown reply status");
  std::span<const uint8_t> archive;
  if (!readSpan(r, archive) || !r.atEnd()) return corrupt("truncated error reply");
  if (!frame.descriptors.empty()) return corrupt("descriptors on an error reply");
  // An error reply is held to the property list classes plus the error class, whatever the
  // method's own reply classes are.
  ClassSet allowed = propertyListClasses();
  allowed.insert(kErrorClassName);
  auto v = KeyedUnarchiver::unarchivedValue(allowed, archive.data(), archive.size());
  if (!v) return v.error();
  auto e = Error::fromValue(v.value());
  if (!e) return corrupt("error reply without an error");
  out.remoteError = *e;
  return out;
}

}  // namespace velmo::ipc::detail
