/*
 * Converts between DER bytes and dictionaries. The functions in der handle one item at a time:
 * parse returns spans into the caller's buffer, while encode builds a new buffer. DerDict::decode
 * walks a SET with them and stores each value, header included, in a sorted map that encode later
 * writes out in key order. The typed getters parse the stored item again on each call and answer
 * nullopt for a missing key or another type.
 */
#include "kernel/sim/Der.h"

namespace velmo::kernel::sim {

namespace der {

std::optional<Item> parse(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // high-tag-number form
  std::size_t pos = 1;
  const std::uint8_t first = in[pos++];
  std::uint64_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    const std::size_t n = first & 0x7F;
    // All n length bytes must be present before the loop reads them, and 8 of them just fill len.
    // For 82 01 2C, n is 2 and len becomes 0x012C, which is 300.
    if (n == 0 || n > 8 || in.size() - pos < n) return std::nullopt;  // indefinite / too long
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
  }
  // Comparing with the bytes left, instead of adding len to pos, keeps a huge 64-bit length from
  // wrapping round and passing.
  if (len > in.size() - pos) return std::nullopt;
  Item it;
  it.tag = tag;
  it.content = in.subspan(pos, static_cast<std::size_t>(len));
  it.whole = in.subspan(0, pos + static_cast<std::size_t>(len));
  return it;
}

std::optional<Item> parseExact(std::span<const std::uint8_t> in) {
  auto it = parse(in);
  if (!it || it->whole.size() != in.size()) return std::nullopt;
  return it;
}

Bytes encode(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out;
  // 10 covers the largest header: the tag, one length prefix and up to 8 length bytes.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Counts the bytes the length needs, so no leading zero is written. A content of 300 bytes
    // needs 2 and gets 82 01 2C.
    int bytes = 0;
    for (std::size_t v = n; v != 0; v >>= 8) ++bytes;
    out.push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Writes all 8 bytes, then drops the redundant ones: 127 becomes 7F, but 128 becomes 00 80,
// because 80 alone would read as -128.
Bytes encodeInteger(std::int64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (56 - 8 * i));
  int start = 0;
  // Drop leading bytes that only repeat the sign.
  while (start < 7 &&
         ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) || (b[start] == 0xFF && (b[start + 1] & 0x80) != 0)))
    ++start;
  return encode(kInteger, std::span<const std::uint8_t>(b + start, 8 - start));
}

std::optional<std::int64_t> decodeInteger(std::span<const std::uint8_t> c) {
  if (c.empty() || c.size() > 8) return std::nullopt;
  // Starting from all ones for a negative number extends the sign: FE shifts into ...FFFE, which
  // is -2.
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (auto b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

}  // namespace der

std::optional<DerDict> DerDict::decode(std::span<const std::uint8_t> in) {
  auto set = der::parseExact(in);
  if (!set || set->tag != der::kSet) return std::nullopt;
  DerDict d;
  auto rest = set->content;
  while (!rest.empty()) {
    auto entry = der::parse(rest);
    if (!entry || entry->tag != der::kSequence) return std::nullopt;
    rest = rest.subspan(entry->whole.size());
    auto key = der::parse(entry->content);
    if (!key || key->tag != der::kUtf8String || key->content.size() > 127) return std::nullopt;
    // parseExact makes the value end where the entry ends, so an entry holds one key, one value
    // and nothing after them.
    auto value = der::parseExact(entry->content.subspan(key->whole.size()));
    if (!value) return std::nullopt;
    // One key twice has no one meaning: the library and the store could
    // each believe a different one.
    if (!d.values_.emplace(std::string(key->content.begin(), key->content.end()), toBytes(value->whole)).second)
      return std::nullopt;
  }
  return d;
}

// The map order decides the output order, so decoding entries in another order and encoding them
// again gives different bytes.
Bytes DerDict::encode() const {
  Bytes body;
  for (const auto& [key, value] : values_) {
    Bytes entry = der::encode(der::kUtf8String, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
    entry.insert(entry.end(), value.begin(), value.end());
    Bytes seq = der::encode(der::kSequence, entry);
    body.insert(body.end(), seq.begin(), seq.end());
  }
  return der::encode(der::kSet, body);
}

std::optional<std::span<const std::uint8_t>> DerDict::raw(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // The span points into the map's value, so it must not be used after that key is set again or
  // removed, or after the dictionary is gone.
  return std::span<const std::uint8_t>(it->second);
}

std::optional<std::uint8_t> DerDict::tag(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  // Index 0 exists because decode and every setter store a whole item, which has at least a tag
  // and a length byte.
  return (*r)[0];
}

std::optional<std::span<const std::uint8_t>> DerDict::data(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  auto it = der::parseExact(*r);
  if (!it || it->tag != der::kOctetString) return std::nullopt;
  return it->content;
}

std::optional<std::int64_t> DerDict::integer(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  auto it = der::parseExact(*r);
  if (!it || it->tag != der::kInteger) return std::nullopt;
  return der::decodeInteger(it->content);
}

std::optional<bool> DerDict::boolean(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  auto it = der::parseExact(*r);
  if (!it || it->tag != der::kBoolean || it->content.size() != 1) return std::nullopt;
  return it->content[0] != 0;
}

std::optional<std::string> DerDict::string(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  auto it = der::parseExact(*r);
  if (!it || it->tag != der::kUtf8String) return std::nullopt;
  return std::string(it->content.begin(), it->content.end());
}

std::optional<DerDict> DerDict::dict(const std::string& key) const {
  auto r = raw(key);
  if (!r) return std::nullopt;
  return decode(*r);
}

void DerDict::setData(const std::string& key, std::span<const std::uint8_t> bytes) {
  values_[key] = der::encode(der::kOctetString, bytes);
}

void DerDict::setInteger(const std::string& key, std::int64_t v) { values_[key] = der::encodeInteger(v); }

void DerDict::setBoolean(const std::string& key, bool v) {
  const std::uint8_t b = v ? 0xFF : 0x00;
  values_[key] = der::encode(der::kBoolean, {&b, 1});
}

void DerDict::setString(const std::string& key, const std::string& v) {
  values_[key] = der::encode(der::kUtf8String, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

void DerDict::setDict(const std::string& key, const DerDict& d) { values_[key] = d.encode(); }

bool DerDict::setRaw(const std::string& key, std::span<const std::uint8_t> item) {
  // A refused item leaves any earlier value of the key in place.
  if (!der::parseExact(item)) return false;
  values_[key] = toBytes(item);
  return true;
}

}  // namespace velmo::kernel::sim
