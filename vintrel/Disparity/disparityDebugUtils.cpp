/*
 * Copies textures and pixel buffers to image or raw files for inspection. A save method first
 * reads its source into a tight byte vector through readTexture, readPlane or readBuffer, which
 * check sizes and drop row padding, then converts the samples to grey, colour-wheel or RGBA bytes
 * where the format needs it. The result goes to a DumpFile, which fills a temporary and renames it
 * over the target on commit. Failures end the dump early, often with a log line, and are not
 * reported to the caller. savePixelBufferAsBinaryFile differs: it streams rows straight from the
 * line iterator into the file.
 */
#include "Disparity/disparityDebugUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Capture/Processing/Utilities/PixelBufferUtils.h"
#include "Sources/Capture/TavColorsWheel.h"
#include "media/MediaError.h"

using kovrel::Texture;
using media::PixelBufferRef;

namespace {

#define DUMP_LOG(...) ::media::TavLogEmit(__VA_ARGS__)

// ---- sizes ----

bool mulSize(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

// width x height samples of `sample` bytes: the byte count, or false (logged)
// when it overflows or a side does not fit the files' 32-bit fields.
bool imageBytes(size_t width, size_t height, size_t sample, size_t* bytes, const char* what) {
  size_t row;
  // The 32-bit limit on each side lets the writers cast width and height to unsigned for the
  // headers without loss. The products are checked in order, so `row` is set before it is used:
  // 1920 x 1080 at 4 bytes gives a row of 7680 and 8294400 bytes in total.
  if (width > UINT32_MAX || height > UINT32_MAX || !mulSize(width, sample, &row) || !mulSize(row, height, bytes) ||
      *bytes > size_t(PTRDIFF_MAX)) {
    DUMP_LOG("disparityDebugUtils: %s: %zu x %zu is too large to dump\n", what, width, height);
    return false;
  }
  return true;
}

template <class T>
bool allocate(std::vector<T>& v, size_t n) {
  // Callers index the vector right after a true result, so it holds exactly n zeroed elements by
  // then. A failed allocation becomes false here, so a dump that is too big is dropped instead of
  // throwing through the debug call.
  try {
    v.assign(n, T{});
    return true;
  } catch (const std::bad_alloc&) {
    DUMP_LOG("disparityDebugUtils: no memory for %zu samples\n", n);
    return false;
  }
}

// ---- non-finite floats ----

// Truncation toward zero with every input defined: NaN gives 0, values
// beyond int64 the nearest bound.
int64_t definedTrunc(double v) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this literal is 2^63, one more than the largest int64, so >= is needed to keep
  // 2^63 itself away from the cast.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// min(max(v, 0), top) truncated; NaN gives 0.
uint8_t clampedByte(double v, double top) {
  // Written as a negation so that NaN, for which v > 0 is false, also gives 0. With top 255, 300
  // gives 255 and 12.9 gives 12. `top` must itself fit a byte.
  if (!(v > 0.0)) return 0;
  return uint8_t(definedTrunc(v < top ? v : top));
}

// ---- files ----

// A file written whole or not at all: a private temporary beside the target,
// renamed over it on commit.
class DumpFile {
 public:
  // A return between open and commit therefore leaves the target as it was and removes the
  // temporary. After a successful commit both f_ and temp_ are empty and this does nothing.
  ~DumpFile() { discard(); }
  static std::unique_ptr<DumpFile> open(const char* path);
  bool write(const void* bytes, size_t n) {
    // Zero bytes are skipped, so the null data() of an empty vector never reaches fwrite. Valid
    // only before finish, which closes f_.
    if (ok_ && n && std::fwrite(bytes, 1, n, f_) != n) ok_ = false;
    return ok_;
  }
  bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Flushes, syncs and renames over the target; false (logged) on failure.
  bool commit() { return finish() && publish(); }
  // The two halves of commit, for files that are published together.
  bool finish();
  bool publish();
  void discard() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }
  // The final target, not the temporary's name.
  const std::string& path() const { return path_; }

 private:
  FILE* f_ = nullptr;
  std::string path_, temp_;
  // Sticky: once a write, a printf or finish fails it stays false. Writers can ignore the single
  // results because commit then refuses to publish.
  bool ok_ = true;
};

bool DumpFile::printf(const char* fmt, ...) {
  if (!ok_) return false;
  va_list ap;
  va_start(ap, fmt);
  // Output is buffered, so a full disk may not show here; finish catches it when it flushes.
  const int n = std::vfprintf(f_, fmt, ap);
  va_end(ap);
  if (n < 0) ok_ = false;
  return ok_;
}

std::unique_ptr<DumpFile> DumpFile::open(const char* path) {
  // A null or empty path yields no file, and callers treat a null result as nothing to do.
  if (!path || !*path) return nullptr;
  if (!disparityDebugUtils::createPathIfNeeded(path)) return nullptr;
  std::unique_ptr<DumpFile> file(new DumpFile);
  file->path_ = path;
  // The temporary sits in the target's own directory, so the later rename stays within one file
  // system. mkstemp replaces the six X in place, which is why the string is stored in temp_ only
  // after the call.
  std::string temp = std::string(path) + ".XXXXXX";
  // mkstemp creates with O_EXCL and mode 0600: it never opens through a link.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return nullptr;
  // Recorded before fdopen, so that the destructor can remove the temporary if fdopen fails.
  file->temp_ = temp;
  file->f_ = ::fdopen(fd, "wb");
  if (!file->f_) {
    ::close(fd);
    return nullptr;  // the destructor removes the temporary
  }
  return file;
}

bool DumpFile::finish() {
  if (!f_) return false;
  // The data is forced to disk before any rename, so the target's name is not moved to contents
  // that are still only in memory.
  bool ok = ok_ && std::fflush(f_) == 0 && ::fsync(::fileno(f_)) == 0;
  // fclose stands first in the expression so that it runs even when an earlier step failed;
  // otherwise the stream would leak. f_ is cleared next because discard would close it a second
  // time.
  ok = std::fclose(f_) == 0 && ok;
  f_ = nullptr;
  ok_ = ok;
  if (!ok) {
    DUMP_LOG("disparityDebugUtils: writing \"%s\" failed: %s\n", path_.c_str(), std::strerror(errno));
    discard();
  }
  return ok;
}

bool DumpFile::publish() {
  // Needs a successful finish first: an open stream, an earlier failure or an already published
  // file all give false.
  if (!ok_ || temp_.empty() || f_) return false;
  // rename replaces a link at the target instead of following it.
  if (::rename(temp_.c_str(), path_.c_str()) == 0) {
    temp_.clear();
    return true;
  }
  DUMP_LOG("disparityDebugUtils: writing \"%s\" failed: %s\n", path_.c_str(), std::strerror(errno));
  discard();
  return false;
}

// ---- inputs ----

// A texture's texels as tight rows, when its texels are `sample` bytes.
bool readTexture(const std::shared_ptr<Texture>& t, size_t sample, std::vector<uint8_t>& out, size_t* w, size_t* h,
                 const char* what) {
  // On a false return *w and *h are left unset, so callers must stop there.
  if (!t || !t->contents()) return false;
  if (kovrel::bytesPerPixel(t->pixelFormat()) != sample) {
    DUMP_LOG("disparityDebugUtils: %s: texture texels are not %zu bytes\n", what, sample);
    return false;
  }
  // Called before the first texel is read, so that any synchronisation placed in it takes effect
  // before the copy.
  disparityDebugUtils::makeTextureCoherent(t);
  size_t bytes;
  if (!imageBytes(t->width(), t->height(), sample, &bytes, what) || !allocate(out, bytes)) return false;
  const size_t row = t->width() * sample;
  // Copying row by row drops whatever padding the texture keeps between rows; the output stride is
  // exactly width * sample.
  for (size_t y = 0; y < t->height(); ++y) std::memcpy(out.data() + y * row, t->row<uint8_t>(y), row);
  *w = t->width();
  *h = t->height();
  return true;
}

// The rows of a plane, `rowBytes` each at the plane's stride, lie inside the
// buffer's allocation.
bool planeHolds(const media::PixelBuffer& pb, size_t plane, size_t rowBytes, size_t rows) {
  // An empty plane passes without its addresses being looked at.
  if (rows == 0 || rowBytes == 0) return true;
  const auto* base = static_cast<const uint8_t*>(pb.baseAddressOfPlane(plane));
  const uint8_t* start = pb.allocationBase();
  const size_t stride = pb.bytesPerRowOfPlane(plane);
  // With several rows, a row longer than the stride would run into the next one. For a single row
  // the stride does not matter and the end check below is enough.
  if (!base || !start || base < start || (rows > 1 && rowBytes > stride)) return false;
  size_t end;
  // The last row needs only rowBytes, not a full stride. Three rows of 40 bytes at stride 64, in a
  // plane starting 128 bytes into the allocation, end at 2 * 64 + 40 + 128 = 296, which must not
  // exceed the allocation size. An overflow on the way counts as not held.
  if (__builtin_mul_overflow(stride, rows - 1, &end) || __builtin_add_overflow(end, rowBytes, &end) ||
      __builtin_add_overflow(end, size_t(base - start), &end))
    return false;
  return end <= pb.allocationSize();
}

// Holds the read-only base-address lock for its life.
class ReadLock {
 public:
  // The buffer must not be null, since it is dereferenced at once.
  explicit ReadLock(const PixelBufferRef& pb) : pb_(pb) {
    locked_ = pb_->lockBaseAddress(media::kPixelBufferLock_ReadOnly) == media::kPixelBufferSuccess;
  }
  ~ReadLock() {
    // Unlocks only what was locked, so lock and unlock stay balanced when the constructor's call
    // failed.
    if (locked_) pb_->unlockBaseAddress(media::kPixelBufferLock_ReadOnly);
  }
  bool locked() const { return locked_; }

 private:
  // A reference, not a share of ownership: the caller's PixelBufferRef must outlive the guard.
  const PixelBufferRef& pb_;
  bool locked_ = false;
};

// A plane's first `rows` rows of `width` samples as tight rows, read at the
// plane's stride. Buffers marked locked are read under the read-only lock.
bool readPlane(const PixelBufferRef& pb, size_t plane, size_t width, size_t rows, size_t sample, bool lock,
               std::vector<uint8_t>& out, const char* what) {
  if (!pb) return false;
  // Lives until the function returns, so the lock covers both the bounds check and the copy.
  std::unique_ptr<ReadLock> guard;
  // With `lock` false nothing is locked here. save420PixelBufferTo relies on this because it
  // already holds one lock over its two planes.
  if (lock) {
    guard.reset(new ReadLock(pb));
    if (!guard->locked()) return false;
  }
  size_t bytes;
  // Also proves that width * sample fits size_t, which the next multiplication depends on.
  if (!imageBytes(width, rows, sample, &bytes, what)) return false;
  const size_t row = width * sample;
  // `width`, `rows` and `sample` come from the caller, so this test is what keeps the memcpy loop
  // inside the allocation. It runs after the lock, when the plane address is read.
  if (!planeHolds(*pb, plane, row, rows)) {
    DUMP_LOG("disparityDebugUtils: %s: the buffer does not hold %zu rows of %zu bytes\n", what, rows, row);
    return false;
  }
  if (!allocate(out, bytes)) return false;
  const auto* base = static_cast<const uint8_t*>(pb->baseAddressOfPlane(plane));
  const size_t stride = pb->bytesPerRowOfPlane(plane);
  for (size_t y = 0; y < rows; ++y) std::memcpy(out.data() + y * row, base + y * stride, row);
  return true;
}

bool readBuffer(const PixelBufferRef& pb, size_t sample, bool lock, std::vector<uint8_t>& out, size_t* w, size_t* h,
                const char* what) {
  // The sizes are stored before the read, so they can be set even when the result is false.
  if (!pb) return false;
  *w = pb->width();
  *h = pb->height();
  return readPlane(pb, 0, *w, *h, sample, lock, out, what);
}

// Picks one 16-bit half out of every `stride` bytes: 2 and 0 for single-channel data, 4 with
// offset 0 or 2 for the two channels of a pair. If memory runs out the result is empty, which
// writeWheel detects by its size.
std::vector<float> halvesToFloats(const std::vector<uint8_t>& bytes, size_t stride, size_t offset) {
  std::vector<float> out;
  const size_t n = bytes.size() / stride;
  if (!allocate(out, n)) return out;
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    // memcpy reads the two bytes without assuming that the byte vector may be accessed as
    // uint16_t.
    std::memcpy(&h, bytes.data() + i * stride + offset, 2);
    out[i] = DisparityDebugHalfToFloat(h);
  }
  return out;
}

std::vector<float> bytesToFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> out;
  if (!allocate(out, bytes.size() / 4)) return out;
  // Guarded because the data() of an empty vector may be null, which memcpy must not be given.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Grey samples (g, g, g, 255) to a colour PPM.
void writeGrey(size_t w, size_t h, const std::vector<uint8_t>& grey, const char* path) {
  // Grey dumps share the four-channel writer, so they become P6 files with three equal samples per
  // pixel. The 255 in the fourth byte is dropped there.
  std::vector<uint8_t> rgba;
  if (!allocate(rgba, grey.size() * 4)) return;
  for (size_t i = 0; i < grey.size(); ++i) {
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = grey[i];
    rgba[4 * i + 3] = 255;
  }
  disparityDebugUtils::WriteRGBBufferAsPPM(w, h, w * 4, rgba.data(), path);
}

// Grey of a value over [0, 1] after v^scale: ⌊min(max(v^scale · 255, 0), 255)⌋.
void writePoweredGrey(size_t w, size_t h, const std::vector<float>& v, float scale, const char* path) {
  std::vector<uint8_t> grey;
  if (!allocate(grey, v.size())) return;
  // `scale` is an exponent, not a multiplier: 0.25 with scale 0.5 gives 0.5 * 255 = 127.5, stored
  // as 127, and scale 0 paints everything 255. A negative sample with a fractional exponent makes
  // pow return NaN, which clampedByte turns into 0.
  for (size_t i = 0; i < v.size(); ++i) grey[i] = clampedByte(double(std::pow(v[i], scale) * 255.0f), 255.0);
  writeGrey(w, h, grey, path);
}

// Inverted grey over a range: high values dark, NaN 255.
void writeInvertedGrey(size_t w, size_t h, const std::vector<float>& v, DisparityDebugRange range, const char* path) {
  // The extremes start crossed over, so the first sample that is not NaN replaces both.
  float lo = std::numeric_limits<float>::max(), hi = -std::numeric_limits<float>::max();
  for (float s : v)
    if (!std::isnan(s)) {
      lo = std::fmin(lo, s);
      hi = std::fmax(hi, s);
    }
  // The caller's range counts only when both ends are non-zero; low 0 with high 2 still uses the
  // measured extremes.
  if (range.low != 0.0f && range.high != 0.0f) {
    lo = range.low;
    hi = range.high;
  }
  std::vector<uint8_t> grey;
  if (!allocate(grey, v.size())) return;
  for (size_t i = 0; i < v.size(); ++i) {
    // A constant image measures hi equal to lo, so this is 0 / 0, NaN, and ends as 255.
    const float t = (v[i] - lo) / (hi - lo);
    const int64_t n = definedTrunc(double(t) * 255.0);
    // Complementing the low byte inverts the grey. Over 1 to 3, the value 2 gives 127 and then
    // 128, and 3 gives 255 and then 0. Values outside a given range wrap instead of saturating: 4
    // gives 382, whose low byte 126 becomes 129.
    grey[i] = uint8_t(~uint64_t(n) & 0xff);
  }
  writeGrey(w, h, grey, path);
}

void writeWheel(size_t w, size_t h, const std::vector<float>& v, const char* path) {
  // A failed float conversion leaves v empty; without this test the wheel would read w * h floats
  // from it.
  if (v.size() != w * h) return;
  disparityDebugUtils::ApplyColorWheelAndWrite(uint32_t(w), uint32_t(h), v.data(), path);
}

void writeRaw(const std::vector<uint8_t>& bytes, const char* path) {
  auto f = DumpFile::open(path);
  if (!f) return;
  f->write(bytes.data(), bytes.size());
  f->commit();
}

// Takes a value scaled by 64 and shifts the scale out. Negatives go to 0 before the shift, and
// results above 255 are capped before the narrowing.
uint8_t vuyaChannel(int32_t x) { return x < 0 ? 0 : uint8_t(std::min(x >> 6, 255)); }

}  // namespace

// ---- free helpers ----

std::string DisparityDebugFormatSuffix(uint32_t pixelFormat) {
  std::string s(4, '_');
  for (int i = 0; i < 4; ++i) {
    // Takes the bytes from the highest down, so 0x42475241 reads "BGRA". Whatever is not an ASCII
    // letter or digit stays '_', so the suffix can hold no slash or terminator when it becomes
    // part of a file name.
    const unsigned char c = uint8_t(pixelFormat >> (24 - 8 * i));
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s[size_t(i)] = char(c);
  }
  return s;
}

float DisparityDebugHalfToFloat(uint16_t h) {
  // The sign moves from bit 15 to bit 31 and is merged into every case below, so negative zero
  // survives.
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (man << 13);  // infinity or NaN (payload kept)
  } else if (exp != 0) {
    // Changes the exponent bias from 15 to 127 by adding 112, and widens the mantissa from 10 to
    // 23 bits. 0x3C00 has exponent 15, which becomes 127: the value 1.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts the mantissa until its leading one reaches bit 10, where it becomes implicit and is
    // masked off. The loop ends because man is not zero here. For 0x0001 that takes ten shifts, so
    // e is 9 and the exponent field 103, giving 2^-24.
    int e = -1;
    uint32_t m = man;
    do {
      ++e;
      m <<= 1;
    } while ((m & 0x400) == 0);
    bits = sign | (uint32_t(112 - e) << 23) | ((m & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// ---- support ----

std::shared_ptr<disparityDebugUtils> disparityDebugUtils::initWithKovrelContext(
    std::shared_ptr<media::TavKovrelContext> kovrelContext) {
  std::shared_ptr<disparityDebugUtils> self(new disparityDebugUtils);
  // May be null: saveNCCOutputFromAsBinaryFiles tests it before use.
  self->_kovrelContext = std::move(kovrelContext);
  return self;
}

bool disparityDebugUtils::createPathIfNeeded(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // Only the part before the last slash is created. A bare file name, or a file directly under the
  // root, needs no directory.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  // Creates the ancestors from the top down, since mkdir makes one level at a time: for
  // "/a/b/c.ppm" it tries "/a" and then "/a/b". Starting at 1 skips the leading slash, which would
  // give an empty name.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    DUMP_LOG("Failed to create directory \"%s\". Error: %s\n", dir.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  // EEXIST is also what mkdir reports when a plain file has the name, so the kind is checked here.
  // stat follows links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    DUMP_LOG("Failed to create directory \"%s\". Error: %s\n", dir.c_str(), "not a directory");
    return false;
  }
  return true;
}

// Does no work and waits for nothing, so GPU writes to a texture must have finished before a dump
// reads it.
void disparityDebugUtils::makeTextureCoherent(const std::shared_ptr<Texture>&) {}

void disparityDebugUtils::convertVUYA444RbsToRGBAOfSize(const uint8_t* src, size_t srcRowBytes, uint8_t* dst,
                                                        DisparityDebugSize size) {
  // The negated comparisons also reject NaN, and the upper limits keep the casts to size_t
  // defined. Fractions are cut off. `dst` must hold width * height * 4 bytes, as its rows are
  // written without padding.
  if (!src || !dst || !(size.width >= 0) || !(size.height >= 0) || size.width > double(UINT32_MAX) ||
      size.height > double(UINT32_MAX))
    return;
  const size_t w = size_t(size.width), h = size_t(size.height);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* s = src + y * srcRowBytes;
    uint8_t* d = dst + y * w * 4;
    for (size_t x = 0; x < w; ++x, s += 4, d += 4) {
      const int32_t V = s[0], U = s[1], Y = s[2], A = s[3];
      // A pixel that is not fully opaque is painted solid red, so it stands out in the dump
      // instead of being blended.
      if (A != 255) {
        d[0] = 255, d[1] = 0, d[2] = 0, d[3] = 255;
        continue;
      }
      // Integer arithmetic at a scale of 64, which vuyaChannel removes. With U and V at 128 the
      // colour terms vanish: Y 126 gives 9324 - 1152 = 8172, and 8172 >> 6 is 127 in all three
      // channels.
      const int32_t c = 74 * Y - 1152;
      d[0] = vuyaChannel(c + 102 * (V - 128));
      d[1] = vuyaChannel(c - 51 * (V - 128) - 25 * (U - 128));
      d[2] = vuyaChannel(c + 129 * (U - 128));
      d[3] = 255;
    }
  }
}

void disparityDebugUtils::WriteRGBBufferAsPPM(size_t width, size_t height, size_t rowStride, const uint8_t* rgba,
                                              const char* path) {
  size_t rowOut, minStride;
  // rowOut receives the total size but is not used further; the call is there for its range check.
  if (!rgba || !imageBytes(width, height, 3, &rowOut, "PPM") || !mulSize(width, 4, &minStride)) return;
  // `rowStride` may be larger than a row, which lets a caller write the left part of a wider
  // image. With one row the stride is never applied, so it is not checked.
  if (height > 1 && rowStride < minStride) {
    DUMP_LOG("disparityDebugUtils: PPM rows of %zu bytes cannot hold %zu pixels\n", rowStride, width);
    return;
  }
  auto f = DumpFile::open(path);
  if (!f) return;
  std::vector<uint8_t> row;
  if (!allocate(row, width * 3)) return;  // the temporary goes with f
  // A P6 header ends with a single whitespace character, here the newline, and the binary samples
  // must follow it directly.
  f->printf("P6 %u %u 255\n", unsigned(width), unsigned(height));
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = rgba + y * rowStride;
    for (size_t x = 0; x < width; ++x) {
      row[3 * x] = in[4 * x];
      row[3 * x + 1] = in[4 * x + 1];
      row[3 * x + 2] = in[4 * x + 2];
    }
    f->write(row.data(), row.size());
  }
  f->commit();
}

void disparityDebugUtils::WriteBinDataToFile(const void* bytes, uint32_t length, const char* fileFullPath) {
  // Null with length 0 is allowed and produces an empty file.
  if (!bytes && length) return;
  auto f = DumpFile::open(fileFullPath);
  if (!f) return;
  f->write(bytes, length);
  f->commit();
}

void disparityDebugUtils::ApplyColorWheelAndWrite(uint32_t width, uint32_t height, const float* data,
                                                  const char* fileFullPath) {
  size_t bytes;
  // The wheel walks int32 strides: rows of width * 4 bytes must fit them.
  if (!data || !imageBytes(width, height, 4, &bytes, "colour wheel") || width > uint32_t(INT32_MAX / 4) ||
      height > uint32_t(INT32_MAX))
    return;
  using namespace velmo::vintrel;
  ColorsWheelContext* wheel = createColorsWheel_(80, 30, 20, 20, 30, 0, 0, 1, 0);
  if (!wheel) return;
  std::vector<uint8_t> rgba;
  // Nested instead of returning early, so that the wheel created above is destroyed on the failure
  // path too.
  if (allocate(rgba, bytes)) {
    ColorsWheelContext_applyToImage(wheel, int32_t(width), int32_t(height), data, int32_t(width * 4), 4, rgba.data(),
                                    int32_t(width * 4), 4);
    WriteRGBBufferAsPPM(width, height, size_t(width) * 4, rgba.data(), fileFullPath);
  }
  destroyColorsWheel_(&wheel);
}

// ---- colour-wheel dumps ----

void disparityDebugUtils::saveF32DisparityBufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  // Read without taking the lock, unlike the F16 version below, so the buffer's base address has
  // to be available already.
  if (!readBuffer(buffer, 4, false, bytes, &w, &h, "saveF32DisparityBuffer")) return;
  writeWheel(w, h, bytesToFloats(bytes), path);
}

void disparityDebugUtils::saveF16DisparityBufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 2, true, bytes, &w, &h, "saveF16DisparityBuffer")) return;
  writeWheel(w, h, halvesToFloats(bytes, 2, 0), path);
}

void disparityDebugUtils::saveF16DisparityTextureAsPPMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveF16DisparityTexture")) return;
  writeWheel(w, h, halvesToFloats(bytes, 2, 0), path);
}

void disparityDebugUtils::saveRGF16ShiftmapTextureAsPPMFileSxAsPPMFileSy(const std::shared_ptr<Texture>& texture,
                                                                         const std::string& pathSx,
                                                                         const std::string& pathSy) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 4, bytes, &w, &h, "saveRGF16ShiftmapTexture")) return;
  // Each four-byte texel holds two halves: bytes 0 and 1 go to pathSx, bytes 2 and 3 to pathSy.
  // The two files are written independently, so one can exist without the other.
  writeWheel(w, h, halvesToFloats(bytes, 4, 0), pathSx.c_str());
  writeWheel(w, h, halvesToFloats(bytes, 4, 2), pathSy.c_str());
}

// ---- grey PPM dumps ----

void disparityDebugUtils::saveF32FPBufferAsPPMFile(const PixelBufferRef& buffer, const char* path, float scale) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 4, false, bytes, &w, &h, "saveF32FPBuffer")) return;
  writePoweredGrey(w, h, bytesToFloats(bytes), scale, path);
}

void disparityDebugUtils::saveF16BufferAsPPMFile(const PixelBufferRef& buffer, const char* path, float scale) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 2, false, bytes, &w, &h, "saveF16Buffer")) return;
  writePoweredGrey(w, h, halvesToFloats(bytes, 2, 0), scale, path);
}

void disparityDebugUtils::saveF16TextureAsPPMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveF16Texture")) return;
  const std::vector<float> v = halvesToFloats(bytes, 2, 0);
  std::vector<uint8_t> grey;
  if (!allocate(grey, v.size())) return;
  for (size_t i = 0; i < v.size(); ++i) {
    // Clamping before the cast keeps it in range: NaN and negatives give 0, 0.5 gives 127, and 1
    // or more gives 255.
    const float u = std::isnan(v[i]) ? 0.0f : std::fmin(std::fmax(v[i], 0.0f), 1.0f);
    grey[i] = uint8_t(u * 255.0f);
  }
  writeGrey(w, h, grey, path);
}

void disparityDebugUtils::saveF32BufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 4, false, bytes, &w, &h, "saveF32Buffer")) return;
  const std::vector<float> v = bytesToFloats(bytes);
  std::vector<uint8_t> grey;
  if (!allocate(grey, v.size())) return;
  // Keeps the low byte instead of clamping, so values outside [0, 1] wrap and show as jumps in
  // brightness: 1.5 gives 382, stored as 126, and -0.5 gives -127, stored as 129.
  for (size_t i = 0; i < v.size(); ++i) grey[i] = uint8_t(uint64_t(definedTrunc(double(v[i] * 255.0f))) & 0xff);
  writeGrey(w, h, grey, path);
}

void disparityDebugUtils::saveU8BufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> grey;
  size_t w, h;
  // The bytes are used as grey directly, with no scaling.
  if (!readBuffer(buffer, 1, false, grey, &w, &h, "saveU8Buffer")) return;
  writeGrey(w, h, grey, path);
}

void disparityDebugUtils::saveF16DisparityBufferAsGrayScalePPMFile(const PixelBufferRef& buffer, const char* path,
                                                                   DisparityDebugRange range) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 2, true, bytes, &w, &h, "saveF16DisparityBuffer")) return;
  writeInvertedGrey(w, h, halvesToFloats(bytes, 2, 0), range, path);
}

void disparityDebugUtils::saveF16TextureAsGrayScalePPMFile(const std::shared_ptr<Texture>& texture, const char* path,
                                                           DisparityDebugRange range) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveF16Texture")) return;
  writeInvertedGrey(w, h, halvesToFloats(bytes, 2, 0), range, path);
}

// ---- colour PPM dumps ----

void disparityDebugUtils::saveRGBATextureAsPPMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  // Checks the texel size, not the channel order: the first byte of each texel is written as red.
  if (!readTexture(texture, 4, bytes, &w, &h, "saveRGBATexture")) return;
  WriteRGBBufferAsPPM(w, h, w * 4, bytes.data(), path);
}

void disparityDebugUtils::saveRGBA8TextureAsPPMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  saveRGBATextureAsPPMFile(texture, path);
}

void disparityDebugUtils::save32BGRAPixelBufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 4, true, bytes, &w, &h, "save32BGRAPixelBuffer")) return;
  // PPM wants red first, so the blue and red bytes trade places in the copy; the buffer itself is
  // not changed.
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
  WriteRGBBufferAsPPM(w, h, w * 4, bytes.data(), path);
}

void disparityDebugUtils::saveRgbaF32PixelBufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 16, true, bytes, &w, &h, "saveRgbaF32PixelBuffer")) return;
  const std::vector<float> v = bytesToFloats(bytes);
  std::vector<uint8_t> rgba;
  if (!allocate(rgba, w * h * 4)) return;
  for (size_t i = 0; i < w * h; ++i) {
    // floor rounds negatives down before the low byte is taken: -0.1 gives -25.5, then -26, stored
    // as 230. The source's fourth channel is ignored.
    for (size_t c = 0; c < 3; ++c)
      rgba[4 * i + c] = uint8_t(uint64_t(definedTrunc(std::floor(double(v[4 * i + c] * 255.0f)))) & 0xff);
    rgba[4 * i + 3] = 255;
  }
  WriteRGBBufferAsPPM(w, h, w * 4, rgba.data(), path);
}

void disparityDebugUtils::saveVUYA4444TextureAsPPMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 4, bytes, &w, &h, "saveVUYA4444Texture")) return;
  std::vector<uint8_t> rgba;
  if (!allocate(rgba, bytes.size())) return;
  convertVUYA444RbsToRGBAOfSize(bytes.data(), w * 4, rgba.data(), DisparityDebugSize{double(w), double(h)});
  WriteRGBBufferAsPPM(w, h, w * 4, rgba.data(), path);
}

namespace {

// The output size of the VUYA buffer writers: 0 means the buffer's own, and
// more than the buffer holds is refused.
bool outputSize(const PixelBufferRef& buffer, uint32_t out_width, uint32_t out_height, size_t* w, size_t* h) {
  // Each axis falls back on its own: for a 640 x 480 buffer, a request of 320 x 0 means 320 x 480.
  if (!buffer) return false;
  *w = out_width ? out_width : buffer->width();
  *h = out_height ? out_height : buffer->height();
  if (*w > buffer->width() || *h > buffer->height()) {
    DUMP_LOG("disparityDebugUtils: output %zu x %zu exceeds the buffer's %zu x %zu\n", *w, *h, buffer->width(),
             buffer->height());
    return false;
  }
  return true;
}

}  // namespace

void disparityDebugUtils::saveVUYA4444PixelBufferAsPPMFile(const PixelBufferRef& buffer, uint32_t out_width,
                                                           uint32_t out_height, const char* path) {
  size_t ow, oh, w, h;
  if (!outputSize(buffer, out_width, out_height, &ow, &oh)) return;
  std::vector<uint8_t> bytes;
  if (!readBuffer(buffer, 4, true, bytes, &w, &h, "saveVUYA4444PixelBuffer")) return;
  std::vector<uint8_t> rgba;
  if (!allocate(rgba, bytes.size())) return;
  convertVUYA444RbsToRGBAOfSize(bytes.data(), w * 4, rgba.data(), DisparityDebugSize{double(w), double(h)});
  // The whole buffer was converted, so its full row size w * 4 is passed as the stride and the ow
  // x oh area at the top left is what gets written.
  WriteRGBBufferAsPPM(ow, oh, w * 4, rgba.data(), path);
}

void disparityDebugUtils::saveVUYA4444PixelBufferAsPPMFile(const PixelBufferRef& buffer, const char* path) {
  saveVUYA4444PixelBufferAsPPMFile(buffer, 0, 0, path);
}

// ---- raw dumps ----

void disparityDebugUtils::saveVUYA4444TextureAsBinaryFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 4, bytes, &w, &h, "saveVUYA4444Texture")) return;
  writeRaw(bytes, path);
}

void disparityDebugUtils::saveVUYA4444PixelBufferAsBinaryFile(const PixelBufferRef& buffer, uint32_t out_width,
                                                              uint32_t out_height, const char* path) {
  size_t ow, oh;
  if (!outputSize(buffer, out_width, out_height, &ow, &oh)) return;
  std::vector<uint8_t> bytes;
  // Crops while reading: ow samples are copied from each of the first oh rows, so the file holds
  // ow * oh * 4 bytes with no header.
  if (!readPlane(buffer, 0, ow, oh, 4, true, bytes, "saveVUYA4444PixelBuffer")) return;
  writeRaw(bytes, path);
}

void disparityDebugUtils::saveVUYA4444PixelBufferAsBinaryFile(const PixelBufferRef& buffer, const char* path) {
  saveVUYA4444PixelBufferAsBinaryFile(buffer, 0, 0, path);
}

void disparityDebugUtils::saveF16DisparityTextureAsBinaryFile(const std::shared_ptr<Texture>& texture,
                                                              const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveF16DisparityTexture")) return;
  writeRaw(bytes, path);
}

void disparityDebugUtils::saveF16DisparityBufferAsBinaryFile(const PixelBufferRef& buffer, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readBuffer(buffer, 2, true, bytes, &w, &h, "saveF16DisparityBuffer")) return;
  auto f = DumpFile::open(path);
  if (!f) {
    // A null path also ends up here, and printing null through %s is undefined, hence the
    // substitute text.
    DUMP_LOG("Could not write %s\n", path ? path : "(null)");
    return;
  }
  f->write(bytes.data(), bytes.size());
  f->commit();
}

void disparityDebugUtils::saveF16TextureAsF32BinaryFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveF16Texture")) return;
  const std::vector<float> v = halvesToFloats(bytes, 2, 0);
  // Checked before the file is opened, so a failed conversion leaves an existing dump untouched.
  // The output is one 32-bit float per texel in the machine's byte order.
  if (v.size() != w * h) return;
  auto f = DumpFile::open(path);
  if (!f) return;
  f->write(v.data(), v.size() * sizeof(float));
  f->commit();
}

void disparityDebugUtils::save420PixelBufferTo(const PixelBufferRef& buffer, const char* path) {
  if (!buffer || !buffer->isPlanar() || buffer->planeCount() < 2) {
    DUMP_LOG("disparityDebugUtils: save420PixelBuffer: not a two-plane buffer\n");
    return;
  }
  const size_t w = buffer->width(), h = buffer->height();
  // One lock spans both reads, so luma and chroma are copied under the same hold; that is why
  // readPlane is told not to lock.
  ReadLock lock(buffer);
  if (!lock.locked()) return;
  std::vector<uint8_t> luma, chroma;
  // The second plane has half as many rows, rounded up so that an odd height keeps its last one: 5
  // luma rows go with 3 chroma rows. Each chroma row is read as w bytes.
  if (!readPlane(buffer, 0, w, h, 1, false, luma, "save420PixelBuffer") ||
      !readPlane(buffer, 1, w, (h + 1) / 2, 1, false, chroma, "save420PixelBuffer"))
    return;
  auto f = DumpFile::open(path);
  if (!f) return;
  f->write(luma.data(), luma.size());
  f->write(chroma.data(), chroma.size());
  f->commit();
}

void disparityDebugUtils::saveLumaTextureTo(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 1, bytes, &w, &h, "saveLumaTexture")) return;
  std::vector<uint8_t> zeros;
  // Zero bytes take the place of a chroma plane, giving the file the same layout and size as
  // save420PixelBufferTo writes: a 4 x 4 texture yields 16 + 8 bytes.
  if (!allocate(zeros, w * ((h + 1) / 2))) return;
  auto f = DumpFile::open(path);
  if (!f) return;
  f->write(bytes.data(), bytes.size());
  f->write(zeros.data(), zeros.size());
  f->commit();
}

// ---- PGM dumps ----

void disparityDebugUtils::saveU8TextureAsPGMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 1, bytes, &w, &h, "saveU8Texture")) return;
  auto f = DumpFile::open(path);
  if (!f) return;
  f->printf("P5 %u %u 255\n", unsigned(w), unsigned(h));
  f->write(bytes.data(), bytes.size());
  f->commit();
}

void disparityDebugUtils::saveU16TextureAsPGMFile(const std::shared_ptr<Texture>& texture, const char* path) {
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 2, bytes, &w, &h, "saveU16Texture")) return;
  auto f = DumpFile::open(path);
  if (!f) return;
  // P2 is the text form of PGM. Writing decimal numbers avoids the byte-order question that binary
  // 16-bit samples would raise, at the cost of a larger file.
  f->printf("P2 %u %u 65535\n", unsigned(w), unsigned(h));
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      uint16_t v;
      std::memcpy(&v, bytes.data() + 2 * (y * w + x), 2);
      f->printf("%u ", unsigned(v));
    }
    f->write("\n", 1);
  }
  f->commit();
}

// ---- matching scores and any pixel buffer ----

void disparityDebugUtils::saveNCCOutputFromAsBinaryFiles(const std::shared_ptr<Texture>& texture,
                                                         const std::string& basePath) {
  // The GPU must have finished writing the texture before it is read on the CPU. Without a context
  // the wait is skipped and is left to the caller.
  if (_kovrelContext) _kovrelContext->waitForIdle();
  std::vector<uint8_t> bytes;
  size_t w, h;
  if (!readTexture(texture, 16, bytes, &w, &h, "saveNCCOutputFrom")) return;
  const std::vector<float> v = bytesToFloats(bytes);
  std::vector<uint8_t> grey;
  std::vector<float> row;
  // Everything that can fail for lack of memory comes before the first open, so no temporaries are
  // created for nothing.
  if (v.size() != w * h * 4 || !allocate(grey, w * h) || !allocate(row, w)) return;
  auto left = DumpFile::open((basePath + "_L.f32").c_str());
  auto right = DumpFile::open((basePath + "_R.f32").c_str());
  auto centre = DumpFile::open((basePath + "_C.f32").c_str());
  // All three or none: a file that opened is discarded with the others.
  if (!left || !right || !centre) return;
  DumpFile* files[3] = {left.get(), right.get(), centre.get()};
  for (size_t y = 0; y < h; ++y)
    for (size_t c = 0; c < 3; ++c) {
      // Splits interleaved texels into one file per channel, reusing a single row buffer. Channels
      // 0, 1 and 2 go to _L, _R and _C; the fourth is not written.
      for (size_t x = 0; x < w; ++x) row[x] = v[4 * (y * w + x) + c];
      files[c]->write(row.data(), w * sizeof(float));
    }
  // The preview shows channel 0 at 100 times the usual gain: 0.005 gives 127, and 0.01 or more is
  // white.
  for (size_t i = 0; i < w * h; ++i) grey[i] = clampedByte(double(v[4 * i] * 25500.0f), 255.0);
  // Published only when all three were written whole.
  if (!left->finish() || !right->finish() || !centre->finish()) return;
  if (!left->publish() || !right->publish() || !centre->publish()) return;
  // Written last, so a preview is produced only after the three float files are in place.
  writeGrey(w, h, grey, (basePath + "_L.ppm").c_str());
}

void disparityDebugUtils::savePixelBufferAsBinaryFile(const PixelBufferRef& buffer, const std::string& path) {
  if (!buffer) return;
  const std::string full = path + "." + DisparityDebugFormatSuffix(buffer->pixelFormat());
  auto f = DumpFile::open(full.c_str());
  if (!f) return;
  // The lambda borrows this pointer; f keeps the file alive until the function returns.
  DumpFile* file = f.get();
  const int32_t status = velmo::vintrel::PixelBufferLineIterator(
      buffer, [file](uint8_t* row, uint64_t, int64_t pixelSizeInBytes, uint64_t width, uint64_t blockWidth) {
        // Counts blocks rather than pixels: width 1920, blockWidth 2 and pixelSizeInBytes 4 write
        // 960 * 4 = 3840 bytes, leaving out row padding. A blockWidth of 0 writes nothing instead
        // of dividing by zero.
        const size_t n = blockWidth == 0 ? 0 : size_t(width / blockWidth);
        return file->write(row, n * size_t(pixelSizeInBytes));
      });
  // Any other status skips the commit, and the destructor then removes the partly written
  // temporary.
  if (status == 0) f->commit();
}
