/*
 * Turns a tree of values into a compact tagged byte format and back. Encoding walks the tree
 * recursively, collecting each object's fields before writing them, and keeps the first error
 * until the end. Decoding has two passes: a parser checks the whole structure against limits and
 * produces nodes that point into the input, then a builder makes values from those nodes, checking
 * every class against an allowed set and calling registered decoders for objects. A separate
 * dictionary keeps its own archive bytes ready and updates them by staging a new copy and then
 * committing it. Encoder, parser and dictionary share the tags, the header and the key order, so a
 * change to one must be made in all.
 */
#include "foundation/Archiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "foundation/ByteReader.h"
#include "foundation/NeverDestroyed.h"
#include "foundation/SecureBytes.h"

namespace velmo {

// ---- class registry -------------------------------------------------------

namespace {
struct Registry {
  // Guards decoders; the functions below hold it just for the map operation itself.
  std::mutex m;
  std::unordered_map<std::string, DecodeFunction> decoders;
};
Registry& registry() {
  // Never destroyed: decoders may run during other statics' teardown.
  static NeverDestroyed<Registry> r;
  return *r;
}

// These values are the bytes stored in an archive, so renumbering them makes existing archives
// unreadable. Null and the booleans are a tag alone, the number and date tags are followed by
// eight bytes, and the rest carry lengths or counts as varints, except the UUID with its fixed
// sixteen bytes. For example, the dictionary {"a": true} is 0A 01 01 61 02: tag, one entry, key
// length 1, 'a', true.
enum Tag : uint8_t {
  kNull = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kInt = 0x03,
  kDouble = 0x04,
  kString = 0x05,
  kData = 0x06,
  kDate = 0x07,
  kUUID = 0x08,
  kArray = 0x09,
  kDict = 0x0A,
  kObject = 0x0B,
};

constexpr char kMagic[4] = {'V', 'L', 'M', 'A'};

Error corrupt(const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                "The archive could not be read: " + why);
}

// Decodes each sequence to its code point, because the bit patterns alone cannot reveal overlong
// forms. E2 82 AC gives 0x02, then 0x82, then 0x20AC, which needs three bytes and passes. Empty
// text is valid.
bool validUTF8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a lead byte of F8 and above.
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end of a cut-off
    // sequence.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Rejects code points written longer than necessary, those above 0x10FFFF, and surrogates. C0
    // AF, for instance, decodes to 0x2F, which fits in one byte, so it is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  return validUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void ClassRegistry::registerClass(const std::string& name, DecodeFunction decode) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  // Registering a name again replaces the earlier decoder.
  r.decoders[name] = std::move(decode);
}

bool ClassRegistry::isRegistered(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  return r.decoders.count(std::string(name)) != 0;
}

// Returns a copy so the decoder runs after the lock is released. A decoder that reads nested
// objects comes back here through build, and would deadlock on the non-recursive mutex if it were
// still held. An unknown name gives an empty function, which the caller must test.
DecodeFunction ClassRegistry::decoderFor(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.decoders.find(std::string(name));
  return it == r.decoders.end() ? DecodeFunction() : it->second;
}

// Holds no custom class names, so an archive containing an object is refused when read with this
// set.
const ClassSet& propertyListClasses() {
  static const NeverDestroyed<ClassSet> s(ClassSet{kClassNull, kClassNumber, kClassString, kClassData, kClassDate,
                                                   kClassUUID, kClassArray, kClassDictionary});
  return *s;
}

// ---- encoder --------------------------------------------------------------

struct KeyedArchiver::Impl {
  bool secure;
  // The output may hold secrets: every buffer it leaves behind is wiped.
  SecureBytes out;
  std::vector<UniqueFd> attachments;
  // Fields of the objects being encoded, innermost last.
  std::vector<std::map<std::string, Value, std::less<>>> frames;
  std::optional<Error> error;
  // Number of value() calls now active; the root counts as 1, as it does in the parser, so both
  // sides apply the same nesting limit.
  size_t depth = 0;
  bool finished = false;

  ByteWriter<SecureBytes> writer() { return ByteWriter<SecureBytes>(out); }
  void put(uint8_t b) { out.push_back(b); }
  void put(const uint8_t* b, size_t n) { writer().bytes(b, n); }
  void varint(uint64_t v) { writer().varint(v); }
  void fixed64(uint64_t v) { writer().u64le(v); }
  void bytes(const void* p, size_t n) {
    varint(n);
    put(static_cast<const uint8_t*>(p), n);
  }
  // Keeps the first error, since later ones are usually consequences of it.
  void fail(Error e) {
    if (!error) error = std::move(e);
  }
  void fail(const std::string& why) {
    fail(Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue,
                                "The value could not be archived: " + why));
  }

  // Writes one value, recursing into containers. Once an error is set every further call returns
  // at once, so loops over elements may run on harmlessly; the half-written output is dropped
  // because finish returns the error instead. Each path that raises depth must also lower it.
  void value(KeyedArchiver& self, const Value& v) {
    if (error) return;
    if (++depth > kMaxArchiveDepth) {
      fail("nesting deeper than " + std::to_string(kMaxArchiveDepth) + " (a cycle?)");
      --depth;
      return;
    }
    switch (v.type()) {
      case Value::Type::Null: put(kNull); break;
      case Value::Type::Bool: put(*v.boolValue() ? kTrue : kFalse); break;
      case Value::Type::Integer:
        put(kInt);
        fixed64(static_cast<uint64_t>(*v.integerValue()));
        break;
      case Value::Type::Double: {
        put(kDouble);
        double d = *v.doubleValue();
        uint64_t u;
        // Copies the bit pattern, so the value comes back exactly, with no rounding through text.
        std::memcpy(&u, &d, 8);
        fixed64(u);
        break;
      }
      case Value::Type::String: {
        const auto& s = *v.string();
        if (!validUTF8(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {
          fail("string is not UTF-8");
          break;
        }
        put(kString);
        bytes(s.data(), s.size());
        break;
      }
      case Value::Type::Data:
        put(kData);
        bytes(v.data()->data(), v.data()->size());
        break;
      case Value::Type::Date: {
        put(kDate);
        double d = v.date()->secondsSince1970;
        uint64_t u;
        std::memcpy(&u, &d, 8);
        fixed64(u);
        break;
      }
      case Value::Type::UUID: {
        put(kUUID);
        const UUID u = *v.uuid();
        put(u.bytes().data(), u.bytes().size());
        break;
      }
      case Value::Type::Array:
        put(kArray);
        // The count precedes the elements because the parser needs it to check the size before
        // making room.
        varint(v.array()->size());
        for (const auto& e : *v.array()) value(self, e);
        break;
      case Value::Type::Dictionary:
        put(kDict);
        varint(v.dictionary()->size());
        for (const auto& [k, e] : *v.dictionary()) {
          if (!key(k)) break;
          value(self, e);
        }
        break;
      case Value::Type::Object: {
        const auto& obj = v.object();
        std::string cls = obj->className();
        // The parser refuses an empty class name, so it is caught here while the object is at
        // hand.
        if (cls.empty()) {
          fail("object without a class name");
          break;
        }
        // The object's encodeValue calls land in this new frame instead of in the output, because
        // the field count and sorted keys are known only after encodeWithCoder returns.
        frames.emplace_back();
        obj->encodeWithCoder(self);
        // Taken out and popped before the fields are written: writing them can encode further
        // objects, which push frames of their own and could move the vector's storage.
        auto fields = std::move(frames.back());
        frames.pop_back();
        // The object may have reported a failure itself through failWithError.
        if (error) break;
        put(kObject);
        if (!key(cls)) break;
        varint(fields.size());
        for (const auto& [k, e] : fields) {
          if (!key(k)) break;
          value(self, e);
        }
        break;
      }
    }
    --depth;
  }

  // Writes a length-prefixed name with no tag, used for dictionary keys, field names and class
  // names alike. A false result means an error is set and the caller must stop.
  bool key(const std::string& k) {
    if (!validUTF8(reinterpret_cast<const uint8_t*>(k.data()), k.size())) {
      fail("key is not UTF-8");
      return false;
    }
    bytes(k.data(), k.size());
    return true;
  }
};

KeyedArchiver::KeyedArchiver(bool requiresSecureCoding) : impl_(std::make_unique<Impl>()) {
  impl_->secure = requiresSecureCoding;
  // Most archives are small: one block, not a string of grown (and wiped) ones.
  impl_->out.reserve(256);
}
KeyedArchiver::~KeyedArchiver() = default;

bool KeyedArchiver::requiresSecureCoding() const { return impl_->secure; }

// Only stores the value in the innermost frame; it reaches the output after the object's
// encodeWithCoder has returned. Encoding the same key twice keeps the last value.
void KeyedArchiver::encodeValue(const Value& value, std::string_view key) {
  if (impl_->frames.empty()) {
    impl_->fail("encode call outside encodeWithCoder");
    return;
  }
  impl_->frames.back().insert_or_assign(std::string(key), value);
}

// Duplicates the descriptor, so the caller keeps ownership of its own. The result is the position
// in the attachment list, starting at 0, which an object can encode as an integer and later pass
// to KeyedUnarchiver::attachment.
int KeyedArchiver::addAttachment(int fd) {
  UniqueFd dup = UniqueFd::duplicate(fd);
  if (!dup.valid()) {
    // EBADF stands in when errno is 0, so the error does not carry the code for success.
    impl_->fail(Error::posix(errno ? errno : EBADF, "attachment descriptor cannot be duplicated"));
    return -1;
  }
  impl_->attachments.push_back(std::move(dup));
  return static_cast<int>(impl_->attachments.size() - 1);
}

void KeyedArchiver::failWithError(Error error) { impl_->fail(std::move(error)); }

Result<Archive> KeyedArchiver::finish(const Value& root) {
  if (impl_->finished)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue,
                                  "archiver already finished");
  // Set before any writing, so a failed attempt cannot be repeated on top of the partial output it
  // left.
  impl_->finished = true;
  impl_->put(reinterpret_cast<const uint8_t*>(kMagic), 4);
  impl_->put(kArchiveVersion);
  impl_->value(*this, root);
  if (impl_->error) return *impl_->error;
  Archive a;
  a.bytes.assign(impl_->out.begin(), impl_->out.end());
  a.attachments = std::move(impl_->attachments);
  return a;
}

Result<Archive> KeyedArchiver::archive(const Value& root, bool requiresSecureCoding) {
  KeyedArchiver a(requiresSecureCoding);
  return a.finish(root);
}

// Keeps only the bytes. Descriptors added during encoding are dropped with the rest of the
// Archive, so use archive() for values that carry attachments.
Result<Value::Bytes> KeyedArchiver::archivedData(const Value& root, bool requiresSecureCoding) {
  auto r = archive(root, requiresSecureCoding);
  if (!r) return r.error();
  return std::move(r.value().bytes);
}

namespace {

// Each byte carries seven bits: 127 takes one byte, while 300 shifts down to 2 and so takes two.
// Zero still takes one.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Into room the caller has sized with varintSize.
uint8_t* putVarint(uint8_t* p, uint64_t v) {
  const size_t n = varintSize(v);
  ByteWriter(std::span<uint8_t>(p, n)).varint(v);
  return p + n;
}

// The 2 covers the version byte and the dictionary tag. The size varies with the count: 7 bytes
// for up to 127 entries, 8 from 128 on, which is why the dictionary remembers its header size.
size_t dictionaryHeaderSize(size_t count) { return sizeof(kMagic) + 2 + varintSize(count); }

uint8_t* putDictionaryHeader(uint8_t* p, size_t count) {
  std::memcpy(p, kMagic, sizeof(kMagic));
  p += sizeof(kMagic);
  *p++ = kArchiveVersion;
  *p++ = kDict;
  return putVarint(p, count);
}

// Must agree byte for byte with putDataEntry, since the staged buffer is sized from it. A two-byte
// key with three bytes of data takes 1 + 2 + 1 + 1 + 3 = 8.
size_t dataEntrySize(std::string_view key, const Value::Bytes& data) {
  return varintSize(key.size()) + key.size() + 1 + varintSize(data.size()) + data.size();
}

uint8_t* putDataEntry(uint8_t* p, std::string_view key, const Value::Bytes& data) {
  p = putVarint(p, key.size());
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = kData;
  p = putVarint(p, data.size());
  // An empty vector may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  return p + data.size();
}

// Sizes `buffer` to n bytes, wiping what it held when it must move.
void resizeWiping(Value::Bytes& buffer, size_t n) {
  // Growing does not carry the old contents over, so callers must rewrite the whole buffer. A
  // fresh block is used because a plain resize would free the old one unwiped. With capacity 100
  // and a need for 120, 150 is reserved, which spares later small growths a move.
  if (buffer.capacity() < n) {
    secureWipe(buffer.data(), buffer.size());
    Value::Bytes bigger;
    bigger.reserve(std::max(n, buffer.capacity() + buffer.capacity() / 2));
    buffer.swap(bigger);
  } else if (buffer.size() > n) {
    // The shrinking resize leaves the tail in memory, so it is cleared first; that also lets the
    // branch above wipe no further than size().
    secureWipe(buffer.data() + n, buffer.size() - n);
  }
  buffer.resize(n);
}

// Covers the full capacity, not just the bytes in use.
void wipe(Value::Bytes& buffer) { secureWipe(buffer.data(), buffer.capacity()); }

}  // namespace

// Starts as a complete archive of an empty dictionary, so the bytes are readable before the first
// commit.
ArchivedDataDictionary::ArchivedDataDictionary() {
  headerSize_ = dictionaryHeaderSize(0);
  bytes_.resize(headerSize_);
  putDictionaryHeader(bytes_.data(), 0);
}

ArchivedDataDictionary::~ArchivedDataDictionary() {
  wipe(bytes_);
  wipe(staged_);
}

// Builds the next archive in staged_ while leaving bytes_ and index_ untouched, so a stage that
// fails or is abandoned changes nothing current. Changes must come in ascending key order without
// repeats, because the copying below only moves forward. A change without data removes its key.
Result<void> ArchivedDataDictionary::stage(const Changes& changes) {
  steps_.clear();
  size_t count = index_.size();
  size_t body = bytes_.size() - headerSize_;
  for (const auto& [key, data] : changes) {
    if (!validUTF8(reinterpret_cast<const uint8_t*>(key.data()), key.size())) {
      steps_.clear();
      return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderInvalidValue,
                                    "dictionary key is not UTF-8");
    }
    // index_ is sorted by key, so this finds either the entry itself or the place where a new key
    // belongs.
    auto at = std::lower_bound(index_.begin(), index_.end(), key,
                               [](const Entry& e, const std::string& k) { return e.key < k; });
    // Removing a key that is not present gives a step that neither replaces nor has a size, and so
    // has no effect.
    Step step{static_cast<size_t>(at - index_.begin()), at != index_.end() && at->key == key, key, std::nullopt};
    if (step.replaces) {
      body -= at->size;
      --count;
    }
    if (data) {
      step.size = dataEntrySize(key, *data);
      body += *step.size;
      ++count;
    }
    steps_.push_back(std::move(step));
  }
  // Known only after all changes are counted, since the count's own length can grow or shrink.
  stagedHeaderSize_ = dictionaryHeaderSize(count);
  resizeWiping(staged_, stagedHeaderSize_ + body);
  uint8_t* out = putDictionaryHeader(staged_.data(), count);
  // Runs of unchanged entries are copied whole.
  size_t next = 0;  // first entry of index_ not yet copied or dropped
  // Example: with entries a, c, e, adding b and removing c, both steps have position 1. The first
  // copies a and writes b, the second copies nothing and sets next to 2, and the final call copies
  // e, leaving a, b, e.
  auto copyUpTo = [&](size_t position) {
    // Also keeps index_[next] from being read when next is already at the end.
    if (position == next) return;
    size_t from = index_[next].offset;
    // Entries lie back to back, so a run ends where the next entry starts, or at the end of the
    // bytes for the last one.
    size_t to = position < index_.size() ? index_[position].offset : bytes_.size();
    std::memcpy(out, bytes_.data() + from, to - from);
    out += to - from;
    next = position;
  };
  auto change = changes.begin();
  for (const auto& step : steps_) {
    copyUpTo(step.position);
    if (change->second) out = putDataEntry(out, step.key, *change->second);
    // Skips the old entry, whether it was rewritten just above or is being removed.
    if (step.replaces) next = step.position + 1;
    ++change;
  }
  copyUpTo(index_.size());
  return {};
}

// Makes the staged archive current. Call it once after each successful stage: it replays steps_
// and swaps buffers, so a second call would bring the old bytes back under the new index.
void ArchivedDataDictionary::commitStaged() {
  // The new index: unchanged keys move over, offsets follow the new bytes.
  spare_.clear();
  // An upper bound on the new entries, so the pushes below do not reallocate while keys are being
  // moved out of index_.
  spare_.reserve(index_.size() + steps_.size());
  size_t offset = stagedHeaderSize_;
  size_t next = 0;
  auto moveUpTo = [&](size_t position) {
    for (; next < position; ++next) {
      Entry& e = index_[next];
      // The offset is recomputed even for unchanged entries, as the header or any earlier entry
      // may have changed length.
      spare_.push_back(Entry{std::move(e.key), offset, e.size});
      offset += e.size;
    }
  };
  for (auto& step : steps_) {
    moveUpTo(step.position);
    if (step.size) {
      spare_.push_back(Entry{std::move(step.key), offset, *step.size});
      offset += *step.size;
    }
    if (step.replaces) next = step.position + 1;
  }
  moveUpTo(index_.size());
  index_.swap(spare_);
  spare_.clear();
  steps_.clear();
  // The previous bytes stay in staged_, whose storage the next stage reuses or wipes; the
  // destructor clears whatever remains.
  bytes_.swap(staged_);
  headerSize_ = stagedHeaderSize_;
}

// A cheap check of the header alone: at least six bytes, with the right magic and version. The
// value that follows may still be malformed.
bool KeyedArchiver::hasArchiveHeader(const Value::Bytes& bytes) {
  return bytes.size() > sizeof(kMagic) + 1 && std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) == 0 &&
         bytes[sizeof(kMagic)] == kArchiveVersion;
}

// ---- decoder --------------------------------------------------------------

namespace {

// The structure of an archive, parsed and checked before anything is built.
struct NodeField;

// The pointers and key views refer to the input bytes, which must therefore outlive the node tree.
struct Node {
  uint8_t tag = kNull;
  uint64_t scalar = 0;             // int / double / date bits
  const uint8_t* bytes = nullptr;  // string / data / uuid / class name
  size_t length = 0;
  std::vector<NodeField> fields;  // dict entries, object fields
  std::vector<Node> elements;     // array
};

// A named field; a struct rather than std::pair so Node may hold it while incomplete.
struct NodeField {
  std::string_view first;
  Node second;
};

class Parser {
 public:
  Parser(const uint8_t* p, size_t n) : in_(p, n) {}

  // Accepts exactly one root value filling the whole input. The root is charged to the budget
  // here; other values are charged by the container that holds them.
  Result<void> parse(Node& root) {
    std::span<const uint8_t> magic;
    uint8_t version = 0;
    if (!in_.bytes(4, magic) || !in_.u8(version) || std::memcmp(magic.data(), kMagic, 4) != 0)
      return corrupt("not an archive");
    if (version != kArchiveVersion) return corrupt("unsupported archive version " + std::to_string(version));
    if (!budget(1) || !node(root, 1)) return corrupt(why_);
    if (!in_.atEnd()) return corrupt("trailing bytes after the root value");
    return {};
  }

 private:
  size_t remaining() const { return in_.remaining(); }
  bool bad(const char* why) {
    why_ = why;
    return false;
  }
  bool varint(uint64_t& v) {
    if (in_.varint(v)) return true;
    return bad(in_.truncated() ? "truncated length" : "length overflows or is not canonical");
  }
  // A count of items that each take at least one byte.
  bool count(uint64_t& n, size_t minBytesEach) {
    if (!varint(n)) return false;
    // Stops a tiny archive from claiming a huge count and forcing a large allocation. With 10
    // bytes left and 2 per item, a count of 6 is refused. Dividing avoids the overflow that
    // multiplying n could cause.
    if (n > remaining() / minBytesEach) return bad("count larger than the archive");
    return true;
  }
  bool span(const uint8_t*& b, size_t& n) {
    uint64_t len;
    if (!varint(len)) return false;
    std::span<const uint8_t> s;
    if (len > remaining() || !in_.bytes(static_cast<size_t>(len), s))
      return bad("length beyond the end of the archive");
    b = s.data();
    n = s.size();
    return true;
  }
  bool text(std::string_view& s) {
    const uint8_t* b;
    size_t n;
    if (!span(b, n)) return false;
    if (!validUTF8(b, n)) return bad("string is not UTF-8");
    s = std::string_view(reinterpret_cast<const char*>(b), n);
    return true;
  }
  bool fixed64(uint64_t& v) { return in_.u64le(v) || bad("truncated number"); }
  // Every value counts against the budget before space is made for it.
  bool budget(uint64_t n) {
    // values_ never exceeds the limit, so the subtraction cannot wrap, whereas adding n first
    // could.
    if (n > kMaxArchiveValues - values_) return bad("too many values");
    values_ += static_cast<size_t>(n);
    return true;
  }
  // Reads the count and the key and value pairs shared by dictionaries and objects; for an object
  // the class name has already been read.
  bool keyed(Node& n, size_t depth) {
    uint64_t c;
    if (!count(c, 2)) return false;  // key length byte + value tag
    if (!budget(c)) return false;
    n.fields.reserve(static_cast<size_t>(c));
    for (uint64_t i = 0; i < c; ++i) {
      std::string_view k;
      if (!text(k)) return false;
      // Strictly ascending keys rule out duplicates, and give each set of fields a single accepted
      // order.
      if (!n.fields.empty() && !(n.fields.back().first < k)) return bad("keys out of order or repeated");
      n.fields.push_back(NodeField{k, Node{}});
      if (!node(n.fields.back().second, depth + 1)) return false;
    }
    return true;
  }
  bool node(Node& n, size_t depth) {
    // Bounds the recursion here and also in build, which walks the same tree.
    if (depth > kMaxArchiveDepth) return bad("nesting too deep");
    if (!in_.u8(n.tag)) return bad("truncated value");
    switch (n.tag) {
      case kNull:
      case kFalse:
      case kTrue: return true;
      case kInt:
      case kDouble:
      case kDate: return fixed64(n.scalar);
      case kString: {
        std::string_view s;
        if (!text(s)) return false;
        n.bytes = reinterpret_cast<const uint8_t*>(s.data());
        n.length = s.size();
        return true;
      }
      case kData: return span(n.bytes, n.length);
      case kUUID: {
        std::span<const uint8_t> u;
        if (!in_.bytes(16, u)) return bad("truncated UUID");
        n.bytes = u.data();
        n.length = u.size();
        return true;
      }
      case kArray: {
        uint64_t c;
        if (!count(c, 1)) return false;
        if (!budget(c)) return false;
        // Safe in size only because count and budget have both accepted c.
        n.elements.resize(static_cast<size_t>(c));
        for (auto& e : n.elements)
          if (!node(e, depth + 1)) return false;
        return true;
      }
      case kDict: return keyed(n, depth);
      case kObject: {
        std::string_view cls;
        if (!text(cls)) return false;
        if (cls.empty()) return bad("object without a class name");
        n.bytes = reinterpret_cast<const uint8_t*>(cls.data());
        n.length = cls.size();
        return keyed(n, depth);
      }
      default: return bad("unknown value tag");
    }
  }

  ByteReader in_;
  // Values charged so far, including those announced by a container but not yet parsed.
  size_t values_ = 0;
  const char* why_ = "malformed";
};

double asDouble(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

}  // namespace

struct KeyedUnarchiver::Impl {
  const std::vector<int>* attachments = nullptr;
  // Shared by nested decoders, because each coder made in build uses this same Impl.
  std::optional<Error> error;
  const Node* current = nullptr;  // the object whose fields are being read

  void fail(Error e) {
    if (!error) error = std::move(e);
  }

  // Returns null both for a missing key and when no object is being decoded. Keys are unique, as
  // the parser has checked, so the first match is the only one.
  const Node* field(std::string_view key) const {
    if (!current) return nullptr;
    for (const auto& [k, n] : current->fields)
      if (k == key) return &n;
    return nullptr;
  }

  // Booleans, integers and doubles share one class, so allowing numbers allows all three. The
  // default is not reached from build, which handles objects separately and gets only tags the
  // parser accepted.
  static const char* plainClass(uint8_t tag) {
    switch (tag) {
      case kNull: return kClassNull;
      case kFalse:
      case kTrue:
      case kInt:
      case kDouble: return kClassNumber;
      case kString: return kClassString;
      case kData: return kClassData;
      case kDate: return kClassDate;
      case kUUID: return kClassUUID;
      case kArray: return kClassArray;
      case kDict: return kClassDictionary;
      default: return nullptr;
    }
  }

  // Arrays and dictionaries pass the same set down, so a list of strings needs both the array and
  // the string class allowed. An object's fields are different: its decoder names the allowed
  // classes on each read.
  Value build(const Node& n, const ClassSet& allowed) {
    if (error) return Value();
    if (n.tag != kObject) {
      const char* cls = plainClass(n.tag);
      // Null stands for "absent" everywhere, so it is always allowed.
      if (n.tag != kNull && !allowed.count(cls)) {
        fail(notAllowed(cls));
        return Value();
      }
    }
    switch (n.tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt: return Value(static_cast<int64_t>(n.scalar));
      case kDouble: return Value(asDouble(n.scalar));
      case kDate: return Value(Date{asDouble(n.scalar)});
      case kString: return Value(std::string(reinterpret_cast<const char*>(n.bytes), n.length));
      case kData: return Value::data(n.bytes, n.length);
      // The dereference relies on the parser having taken exactly sixteen bytes for this tag.
      case kUUID: return Value(*UUID::fromBytes(n.bytes, 16));
      case kArray: {
        Value::Array a;
        a.reserve(n.elements.size());
        for (const auto& e : n.elements) {
          a.push_back(build(e, allowed));
          if (error) return Value();
        }
        return Value(std::move(a));
      }
      case kDict: {
        Value::Dictionary d;
        for (const auto& [k, e] : n.fields) {
          Value v = build(e, allowed);
          if (error) return Value();
          // Keys arrive in ascending order, so the end is the right hint for each insertion.
          d.emplace_hint(d.end(), std::string(k), std::move(v));
        }
        return Value(std::move(d));
      }
      case kObject: {
        std::string cls(reinterpret_cast<const char*>(n.bytes), n.length);
        // Checked before the registry lookup, so being registered is not enough for a class to be
        // decoded.
        if (!allowed.count(cls)) {
          fail(notAllowed(cls));
          return Value();
        }
        DecodeFunction decode = ClassRegistry::decoderFor(cls);
        if (!decode) {
          fail(Error::withDescription(kFoundationErrorDomain, FoundationError::CoderClassNotAllowed,
                                      "The archive names the unknown class '" + cls + "'"));
          return Value();
        }
        // The decoder reads fields through current, and decoding a nested object changes it.
        // Restoring it lets the outer decoder go on reading its own fields.
        const Node* saved = current;
        current = &n;
        KeyedUnarchiver coder(this);
        std::shared_ptr<Codable> obj = decode(coder);
        current = saved;
        // Tested before the null check so that a specific error from inside the decoder wins over
        // the general one, and so that an object returned despite an error is discarded.
        if (error) return Value();
        if (!obj) {
          fail(corrupt("the " + cls + " in it could not be decoded"));
          return Value();
        }
        return Value(std::move(obj));
      }
    }
    return Value();
  }

  static Error notAllowed(const std::string& cls) {
    return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderClassNotAllowed,
                                  "value of class '" + cls + "' was found where it is not allowed");
  }
};

Result<Value> KeyedUnarchiver::unarchivedValue(const ClassSet& allowed, const uint8_t* bytes, size_t length) {
  // Static because Impl keeps a pointer to the list rather than a copy.
  static const std::vector<int> kNone;
  return unarchivedValue(allowed, bytes, length, kNone);
}

Result<Value> KeyedUnarchiver::unarchivedValue(const ClassSet& allowed, const uint8_t* bytes, size_t length,
                                               const std::vector<int>& attachments) {
  if (!bytes && length) return corrupt("no bytes");
  Node root;
  Parser parser(bytes, length);
  // The whole archive is checked before build starts, so no decoder runs on one that is malformed
  // further on.
  if (auto parsed = parser.parse(root); !parsed) return parsed.error();
  Impl impl;
  impl.attachments = &attachments;
  Value v = impl.build(root, allowed);
  if (impl.error) return *impl.error;
  return v;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const { return impl_->field(key) != nullptr; }

// A missing key gives a null value without an error; a value of a class outside the set gives null
// and records one. Use containsValueForKey to tell a missing key from a stored null.
Value KeyedUnarchiver::decodeValueOfClasses(const ClassSet& allowed, std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n) return Value();
  return impl_->build(*n, allowed);
}

Value KeyedUnarchiver::decodeValueOfClass(std::string_view className, std::string_view key) {
  return decodeValueOfClasses(ClassSet{std::string(className)}, key);
}

// Accepts true or a non-zero integer. A missing key or any other type reads as false and records
// no error, unlike the string and data readers.
bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n) return false;
  if (n->tag == kTrue) return true;
  if (n->tag == kInt) return n->scalar != 0;
  return false;
}

// True reads as 1; a stored double is not converted and gives 0, as does a missing key.
int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n) return 0;
  if (n->tag == kInt) return static_cast<int64_t>(n->scalar);
  if (n->tag == kTrue) return 1;
  return 0;
}

double KeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n) return 0;
  if (n->tag == kDouble) return asDouble(n->scalar);
  // Goes through int64_t to keep the sign: stored bits that are all ones become -1, not a huge
  // positive number.
  if (n->tag == kInt) return static_cast<double>(static_cast<int64_t>(n->scalar));
  return 0;
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n || n->tag != kString) {
    // Missing and null both mean "no value" and pass quietly; any other type is an error that
    // fails the whole unarchiving.
    if (n && n->tag != kNull)
      impl_->fail(Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                         "value for key '" + std::string(key) + "' is not a string"));
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(n->bytes), n->length);
}

std::optional<Value::Bytes> KeyedUnarchiver::decodeDataForKey(std::string_view key) {
  const Node* n = impl_->field(key);
  if (!n || n->tag != kData) {
    if (n && n->tag != kNull)
      impl_->fail(Error::withDescription(kFoundationErrorDomain, FoundationError::CoderValueNotFound,
                                         "value for key '" + std::string(key) + "' is not data"));
    return std::nullopt;
  }
  return Value::Bytes(n->bytes, n->bytes + n->length);
}

// The index usually comes from the archive, so it is checked here, and -1 is returned when it is
// out of range. The descriptor is the one the caller supplied, not a duplicate.
int KeyedUnarchiver::attachment(int64_t index) const {
  if (!impl_->attachments || index < 0 || static_cast<uint64_t>(index) >= impl_->attachments->size()) return -1;
  return (*impl_->attachments)[static_cast<size_t>(index)];
}

size_t KeyedUnarchiver::attachmentCount() const { return impl_->attachments ? impl_->attachments->size() : 0; }

// A decoder calls this to reject its input; build then returns null even if the decoder still
// hands back an object.
void KeyedUnarchiver::failWithError(Error error) { impl_->fail(std::move(error)); }
bool KeyedUnarchiver::hasError() const { return impl_->error.has_value(); }
const Error& KeyedUnarchiver::error() const {
  // Gives the returned reference something lasting to point to when there is no error.
  static const Error kNone;
  return impl_->error ? *impl_->error : kNone;
}

}  // namespace velmo
