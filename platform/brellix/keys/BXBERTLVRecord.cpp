#include "brellix/keys/BXBERTLVRecord.h"

#include <algorithm>
#include <cstdio>

#include "foundation/ByteReader.h"
#include "foundation/SecureBytes.h"

namespace velmo {
namespace {

using Bytes = BXBERTLVRecord::Bytes;
using ByteView = BXBERTLVRecord::ByteView;

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagUTF8String = 0x0C;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr size_t kMaxKeyLength = 127;
// Nesting beyond this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

// Encoded tag bytes of a tag value; empty when it is not a valid BER tag.
Bytes tagBytes(uint64_t tag) {
  Bytes out;
  if (tag > 0xFFFFFFFFull) return {};
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<uint8_t>(tag >> shift);
    if (!out.empty() || b != 0 || shift == 0) out.push_back(b);
  }
  // Single byte: the low five bits must not announce the long form.
  if (out.size() == 1) return (out[0] & 0x1F) == 0x1F ? Bytes{} : out;
  if ((out[0] & 0x1F) != 0x1F) return {};
  for (size_t i = 1; i < out.size(); ++i) {
    const bool last = i + 1 == out.size();
    if (last == ((out[i] & 0x80) != 0)) return {};
  }
  if (out[1] == 0x80) return {};  // leading zero in the tag number
  return out;
}

// Short form below 0x80, else the fewest big-endian bytes after 0x80 | count.
void appendLength(ByteWriter<Bytes>& w, size_t n) {
  if (n < 0x80) {
    w.u8(static_cast<uint8_t>(n));
    return;
  }
  uint8_t be[8];
  storeBigEndian<uint64_t>(be, n);
  size_t skip = 0;
  while (be[skip] == 0) ++skip;
  w.u8(static_cast<uint8_t>(0x80 | (8 - skip)));
  w.bytes(be + skip, 8 - skip);
}

Bytes encodeItem(const Bytes& tag, ByteView content) {
  Bytes out(tag);
  ByteWriter<Bytes> w(out);
  appendLength(w, content.size());
  w.bytes(content);
  return out;
}

struct Parsed {
  uint64_t tag = 0;
  bool constructed = false;
  ByteView content;
  size_t size = 0;  // whole item
};

// One item at the start of `in`; never reads past it.
bool parseItem(ByteView in, Parsed& out) {
  ByteReader r(in);
  uint8_t first;
  if (!r.u8(first)) return false;
  uint64_t tag = first;
  if ((first & 0x1F) == 0x1F) {
    for (int n = 0;; ++n) {
      uint8_t b;
      if (n >= 3 || !r.u8(b)) return false;
      if (n == 0 && b == 0x80) return false;
      tag = tag << 8 | b;
      if ((b & 0x80) == 0) break;
    }
  }
  uint8_t lb;
  if (!r.u8(lb)) return false;
  size_t len = 0;
  if (lb < 0x80) {
    len = lb;
  } else {
    const size_t n = lb & 0x7F;
    if (n == 0 || n > 8) return false;  // indefinite or too long
    for (size_t k = 0; k < n; ++k) {
      uint8_t b;
      if (!r.u8(b) || len > (SIZE_MAX >> 8)) return false;
      len = len << 8 | b;
    }
  }
  ByteView content;
  if (!r.bytes(len, content)) return false;
  out.tag = tag;
  out.constructed = (first & 0x20) != 0;
  out.content = content;
  out.size = r.position();
  return true;
}

bool encodePlist(const Value& v, Bytes& out, int depth);

bool encodeDictionary(const Value::Dictionary& d, Bytes& out, int depth) {
  // std::map orders keys by their bytes, a prefix first: the order of the dictionaries.
  Bytes body;
  for (const auto& [key, value] : d) {
    if (key.size() > kMaxKeyLength) return false;
    Bytes entry = encodeItem({kTagUTF8String}, ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    if (!encodePlist(value, entry, depth + 1)) {
      secureWipe(entry);
      secureWipe(body);
      return false;
    }
    Bytes seq = encodeItem({kTagSequence}, entry);
    secureWipe(entry);
    body.insert(body.end(), seq.begin(), seq.end());
    secureWipe(seq);
  }
  Bytes item = encodeItem({kTagSet}, body);
  secureWipe(body);
  out.insert(out.end(), item.begin(), item.end());
  secureWipe(item);
  return true;
}

Bytes integerContent(int64_t v) {
  Bytes b(8);
  storeBigEndian<uint64_t>(b.data(), static_cast<uint64_t>(v));
  size_t start = 0;
  while (start < 7 &&
         ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) || (b[start] == 0xFF && (b[start + 1] & 0x80) != 0)))
    ++start;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
}

bool encodePlist(const Value& v, Bytes& out, int depth) {
  if (depth > kMaxDepth) return false;
  Bytes item;
  switch (v.type()) {
    case Value::Type::Dictionary: return encodeDictionary(*v.dictionary(), out, depth);
    case Value::Type::Array: {
      Bytes body;
      for (const auto& e : *v.array()) {
        if (!encodePlist(e, body, depth + 1)) {
          secureWipe(body);
          return false;
        }
      }
      item = encodeItem({kTagSequence}, body);
      secureWipe(body);
      break;
    }
    case Value::Type::Data: item = encodeItem({kTagOctetString}, *v.data()); break;
    case Value::Type::String: {
      const auto& s = *v.string();
      item = encodeItem({kTagUTF8String}, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      break;
    }
    case Value::Type::Integer: item = encodeItem({kTagInteger}, integerContent(*v.integerValue())); break;
    case Value::Type::Bool: item = Bytes{kTagBoolean, 0x01, static_cast<uint8_t>(*v.boolValue() ? 1 : 0)}; break;
    default: return false;
  }
  out.insert(out.end(), item.begin(), item.end());
  secureWipe(item);
  return true;
}

Value decodePlist(const Parsed& item, int depth);

Value decodeContent(ByteView content, int depth, uint64_t tag) {
  Parsed p;
  Value::Array elements;
  Value::Dictionary dict;
  ByteView rest = content;
  while (!rest.empty()) {
    if (!parseItem(rest, p)) return Value();
    if (tag == kTagSet) {
      // SEQUENCE { UTF8String key (short form), value }
      Parsed key, value;
      if (p.tag != kTagSequence || !parseItem(p.content, key) || key.tag != kTagUTF8String ||
          key.content.size() > kMaxKeyLength)
        return Value();
      ByteView after = p.content.subspan(key.size);
      if (!parseItem(after, value) || value.size != after.size()) return Value();
      Value v = decodePlist(value, depth + 1);
      if (v.isNull()) return Value();
      dict.insert_or_assign(std::string(key.content.begin(), key.content.end()), std::move(v));
    } else {
      Value v = decodePlist(p, depth + 1);
      if (v.isNull()) return Value();
      elements.push_back(std::move(v));
    }
    rest = rest.subspan(p.size);
  }
  if (tag == kTagSet) return Value(std::move(dict));
  return Value(std::move(elements));
}

Value decodePlist(const Parsed& item, int depth) {
  if (depth > kMaxDepth) return Value();
  switch (item.tag) {
    case kTagSet:
    case kTagSequence: return decodeContent(item.content, depth, item.tag);
    case kTagOctetString: return Value(Bytes(item.content.begin(), item.content.end()));
    case kTagUTF8String: return Value(std::string(item.content.begin(), item.content.end()));
    case kTagInteger: {
      if (item.content.empty() || item.content.size() > 8) return Value();
      uint64_t u = (item.content[0] & 0x80) ? ~0ull : 0ull;
      for (uint8_t b : item.content) u = u << 8 | b;
      return Value(static_cast<int64_t>(u));
    }
    case kTagBoolean:
      if (item.content.size() != 1) return Value();
      return Value(item.content[0] != 0);
    default: return Value();
  }
}

}  // namespace

BXBERTLVRecord::~BXBERTLVRecord() {
  secureWipe(value_);
  secureWipe(data_);
}

bool BXBERTLVRecord::isConstructed() const { return !data_.empty() && (data_[0] & 0x20) != 0; }

std::shared_ptr<BXBERTLVRecord> BXBERTLVRecord::initWithTag(uint64_t tag, ByteView value) {
  Bytes t = tagBytes(tag);
  if (t.empty()) return nullptr;
  Bytes data = encodeItem(t, value);
  return std::make_shared<BXBERTLVRecord>(tag, Bytes(value.begin(), value.end()), std::move(data));
}

std::shared_ptr<BXBERTLVRecord> BXBERTLVRecord::initWithPropertyList(const Value& propertyList) {
  Bytes data;
  if (!encodePlist(propertyList, data, 0)) {
    secureWipe(data);
    return nullptr;
  }
  return recordFromData(data);
}

std::shared_ptr<BXBERTLVRecord> BXBERTLVRecord::recordFromData(ByteView data) {
  Parsed p;
  if (!parseItem(data, p) || p.size != data.size()) return nullptr;
  return std::make_shared<BXBERTLVRecord>(p.tag, Bytes(p.content.begin(), p.content.end()),
                                          Bytes(data.begin(), data.end()));
}

std::optional<std::vector<std::shared_ptr<BXBERTLVRecord>>> BXBERTLVRecord::sequenceOfRecordsFromData(ByteView data) {
  std::vector<std::shared_ptr<BXBERTLVRecord>> out;
  while (!data.empty()) {
    Parsed p;
    if (!parseItem(data, p)) return std::nullopt;
    out.push_back(recordFromData(data.subspan(0, p.size)));
    data = data.subspan(p.size);
  }
  return out;
}

Value BXBERTLVRecord::propertyList() const {
  Parsed p;
  if (!parseItem(data_, p) || p.size != data_.size()) return Value();
  return decodePlist(p, 0);
}

std::string BXBERTLVRecord::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<BXBERTLVRecord tag=0x%llx length=%zu>", static_cast<unsigned long long>(tag_),
                value_.size());
  return buf;
}

}  // namespace velmo
