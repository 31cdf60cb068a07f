#include "ipc/Codec.h"

namespace velmo::ipc::detail {

namespace {

Error corrupt(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt, why);
}

void putVarint(wire::Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

class Reader {
 public:
  explicit Reader(const wire::Bytes& b) : b_(b) {}
  bool varint(uint64_t* v) {
    uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= b_.size()) return false;
      uint8_t c = b_[pos_++];
      if (i == 9 && c > 1) return false;
      r |= uint64_t(c & 0x7f) << (7 * i);
      if (!(c & 0x80)) {
        *v = r;
        return true;
      }
    }
    return false;
  }
  bool bytes(uint64_t n, const uint8_t** p) {
    if (n > b_.size() - pos_) return false;
    *p = b_.data() + pos_;
    pos_ += size_t(n);
    return true;
  }
  bool byte(uint8_t* c) {
    if (pos_ >= b_.size()) return false;
    *c = b_[pos_++];
    return true;
  }
  bool string(std::string* s) {
    uint64_t n;
    const uint8_t* p;
    if (!varint(&n) || !bytes(n, &p)) return false;
    s->assign(reinterpret_cast<const char*>(p), size_t(n));
    return true;
  }
  bool atEnd() const { return pos_ == b_.size(); }

 private:
  const wire::Bytes& b_;
  size_t pos_ = 0;
};

Result<void> appendValues(EncodedBody& body, const Value::Array& values, const std::vector<ClassSet>* check) {
  putVarint(body.bytes, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (check) {
      const ClassSet& allowed = (*check)[i];
      std::string cls = values[i].className();
      if (!allowed.count(cls))
        return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderClassNotAllowed,
                                      "argument " + std::to_string(i) + " of class " + cls +
                                          " is not allowed by the interface");
    }
    auto a = KeyedArchiver::archive(values[i]);
    if (!a) return a.error();
    putVarint(body.bytes, a->bytes.size());
    body.bytes.insert(body.bytes.end(), a->bytes.begin(), a->bytes.end());
    secureWipe(a->bytes.data(), a->bytes.size());
    putVarint(body.bytes, a->attachments.size());
    for (auto& fd : a->attachments) body.descriptors.push_back(std::move(fd));
  }
  if (body.descriptors.size() > wire::kMaxDescriptors)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument,
                                  "too many descriptors in one message");
  if (body.bytes.size() > wire::kMaxBodySize)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::InvalidArgument, "message too large");
  return {};
}

Result<Value::Array> readValues(Reader& r, const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  uint64_t n;
  if (!r.varint(&n)) return corrupt("truncated argument count");
  if (n != classes.size())
    return corrupt("expected " + std::to_string(classes.size()) + " values, got " + std::to_string(n));
  Value::Array out;
  size_t fdIndex = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t len, nfd;
    const uint8_t* p;
    if (!r.varint(&len) || !r.bytes(len, &p) || !r.varint(&nfd)) return corrupt("truncated argument");
    if (nfd > frame.descriptors.size() - fdIndex) return corrupt("argument names missing descriptors");
    std::vector<int> fds;
    for (uint64_t k = 0; k < nfd; ++k) fds.push_back(frame.descriptors[fdIndex++].get());
    auto v = KeyedUnarchiver::unarchivedValue(classes[i], p, size_t(len), fds);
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
  putVarint(body.bytes, selector.size());
  body.bytes.insert(body.bytes.end(), selector.begin(), selector.end());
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
  putVarint(body.bytes, a->size());
  body.bytes.insert(body.bytes.end(), a->begin(), a->end());
  secureWipe(a->data(), a->size());
  return body;
}

std::optional<std::string> peekSelector(const wire::Frame& frame) {
  Reader r(frame.body);
  std::string s;
  if (!r.string(&s)) return std::nullopt;
  return s;
}

Result<Value::Array> decodeCallArguments(const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  Reader r(frame.body);
  std::string s;
  if (!r.string(&s)) return corrupt("truncated selector");
  return readValues(r, frame, classes);
}

Result<DecodedReply> decodeReply(const wire::Frame& frame, const std::vector<ClassSet>& classes) {
  Reader r(frame.body);
  uint8_t status;
  if (!r.byte(&status)) return corrupt("empty reply");
  DecodedReply out;
  if (status == 0) {
    auto v = readValues(r, frame, classes);
    if (!v) return v.error();
    out.values = std::move(v.value());
    return out;
  }
  if (status != 1) return corrupt("unknown reply status");
  uint64_t len;
  const uint8_t* p;
  if (!r.varint(&len) || !r.bytes(len, &p) || !r.atEnd()) return corrupt("truncated error reply");
  if (!frame.descriptors.empty()) return corrupt("descriptors on an error reply");
  ClassSet allowed = propertyListClasses();
  allowed.insert(kErrorClassName);
  auto v = KeyedUnarchiver::unarchivedValue(allowed, p, size_t(len));
  if (!v) return v.error();
  auto e = Error::fromValue(v.value());
  if (!e) return corrupt("error reply without an error");
  out.remoteError = *e;
  return out;
}

}  // namespace velmo::ipc::detail
