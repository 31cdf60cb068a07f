/*
 * Turns Netpbm files into RGBA images and finds the right file for a display scale. imageNamed
 * tries candidate files in turn, contentsOfFile limits what is read, and decode checks the header
 * before it unpacks the samples to four bytes per pixel. Decoding problems travel up as errors
 * until imageNamed logs them and answers null. The display scale override and the out-of-line
 * Color methods are here too.
 */
#include "layers/Image.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "foundation/Log.h"
#include "layers/Color.h"
#include "layers/TraitCollection.h"

namespace velmo::layers {

namespace {

const Log& imageLog() {
  static const Log log("com.velmo.layers", "image");
  return log;
}

Error corrupt(const std::string& name, const std::string& why) {
  return Error::withDescription(kFoundationErrorDomain, FoundationError::CoderReadCorrupt,
                                "image " + name + ": " + why);
}

// Netpbm header tokens: whitespace separated, '#' comments to end of line.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view b) : b_(b) {}
  // Stops on the byte after the token without consuming it. endOfHeader and endOfLine depend on
  // that to find where the pixels start.
  bool token(std::string* out) {
    skip();
    size_t start = pos_;
    while (pos_ < b_.size() && !std::isspace(static_cast<unsigned char>(b_[pos_]))) ++pos_;
    if (start == pos_) return false;
    *out = std::string(b_.substr(start, pos_ - start));
    return true;
  }
  bool number(uint32_t* out) {
    std::string t;
    // Nine digits at most, so the largest value, 999999999, fits in 32 bits and stoul cannot
    // throw. Signs are refused as non-digits.
    if (!token(&t) || t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = static_cast<uint32_t>(std::stoul(t));
    return true;
  }
  // The single whitespace byte that ends a P6 header.
  bool endOfHeader() {
    // Takes exactly one byte. Skipping a run of whitespace would eat pixels, since a first sample
    // of 32 looks like a space.
    if (pos_ >= b_.size() || !std::isspace(static_cast<unsigned char>(b_[pos_]))) return false;
    ++pos_;
    return true;
  }
  // PAM: the rest of the "ENDHDR" line.
  bool endOfLine() {
    while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
    if (pos_ >= b_.size()) return false;
    ++pos_;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  void skip() {
    while (pos_ < b_.size()) {
      if (b_[pos_] == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(b_[pos_]))) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

// A scale that is zero, negative or NaN becomes 1, so size() never divides by zero.
Image::Image(std::string name, uint32_t width, uint32_t height, double scale, std::vector<uint8_t> rgba)
    : name_(std::move(name)), width_(width), height_(height), scale_(scale > 0 ? scale : 1), rgba_(std::move(rgba)) {}

std::array<uint8_t, 4> Image::pixel(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  // Rows are stored top to bottom without padding. In an image 10 pixels wide, pixel (3, 2) starts
  // at byte (2 * 10 + 3) * 4 = 92.
  size_t i = (static_cast<size_t>(y) * width_ + static_cast<size_t>(x)) * 4;
  return {rgba_[i], rgba_[i + 1], rgba_[i + 2], rgba_[i + 3]};
}

Result<std::shared_ptr<const Image>> Image::decode(std::string_view bytes, std::string name, double scale) {
  HeaderReader h(bytes);
  std::string magic;
  if (!h.token(&magic)) return corrupt(name, "empty file");
  uint32_t width = 0, height = 0, maxval = 0, depth = 0;
  std::string tupleType;
  if (magic == "P6") {
    if (!h.number(&width) || !h.number(&height) || !h.number(&maxval) || !h.endOfHeader())
      return corrupt(name, "bad PPM header");
    depth = 3;
  } else if (magic == "P7") {
    // Fields may come in any order, and a repeated one overwrites the earlier value. A field left
    // out stays zero or empty and fails one of the checks after the loop.
    for (;;) {
      std::string key;
      if (!h.token(&key)) return corrupt(name, "PAM header without ENDHDR");
      if (key == "ENDHDR") {
        if (!h.endOfLine()) return corrupt(name, "PAM header without pixels");
        break;
      }
      bool ok = true;
      if (key == "WIDTH")
        ok = h.number(&width);
      else if (key == "HEIGHT")
        ok = h.number(&height);
      else if (key == "DEPTH")
        ok = h.number(&depth);
      else if (key == "MAXVAL")
        ok = h.number(&maxval);
      else if (key == "TUPLTYPE")
        ok = h.token(&tupleType);
      else
        return corrupt(name, "unknown PAM header field " + key);
      if (!ok) return corrupt(name, "bad value for " + key);
    }
    // Type and depth must agree because the unpacking below goes by depth alone.
    bool known = (tupleType == "RGB_ALPHA" && depth == 4) || (tupleType == "RGB" && depth == 3) ||
                 (tupleType == "GRAYSCALE" && depth == 1) || (tupleType == "GRAYSCALE_ALPHA" && depth == 2);
    if (!known) return corrupt(name, "unsupported PAM tuple type " + tupleType);
  } else {
    return corrupt(name, "not a PAM or PPM file");
  }
  if (maxval != 255) return corrupt(name, "only 8-bit samples are supported");
  // Bounding both sides before multiplying keeps the sizes small: at most 4096 * 4096 * 4 =
  // 67108864 bytes.
  if (width == 0 || height == 0 || width > kMaxImageDimension || height > kMaxImageDimension)
    return corrupt(name, "bad dimensions");
  size_t count = static_cast<size_t>(width) * height;
  size_t need = count * depth;
  // The reader never moves past the end, so the subtraction cannot wrap. Bytes after the last
  // pixel are ignored.
  if (bytes.size() - h.position() < need) return corrupt(name, "truncated pixels");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + h.position());
  std::vector<uint8_t> rgba(count * 4);
  // The input advances by depth bytes per pixel, the output by four. Grey is copied to all three
  // colours, and files without alpha become opaque.
  for (size_t i = 0; i < count; ++i, p += depth) {
    uint8_t* o = &rgba[i * 4];
    switch (depth) {
      case 1: o[0] = o[1] = o[2] = p[0], o[3] = 255; break;
      case 2: o[0] = o[1] = o[2] = p[0], o[3] = p[1]; break;
      case 3: o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 255; break;
      default: o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = p[3]; break;
    }
  }
  return std::shared_ptr<const Image>(std::make_shared<Image>(std::move(name), width, height, scale, std::move(rgba)));
}

Result<std::shared_ptr<const Image>> Image::contentsOfFile(const std::string& path, std::string name, double scale) {
  struct stat st {};
  // Room for the largest four-channel image plus 4160 bytes of header. The size is checked before
  // reading, so an oversized file is never pulled into memory.
  constexpr size_t limit = 64 + size_t(kMaxImageDimension) * kMaxImageDimension * 4 + 4096;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
    return Error::withDescription(kFoundationErrorDomain, FoundationError::FileRead, "cannot read image " + path);
  std::ifstream in(path, std::fstream::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return decode(s.str(), std::move(name), scale);
}

std::shared_ptr<const Image> Image::imageNamed(std::string_view name, const ui::Bundle& bundle,
                                               const TraitCollection& traits) {
  if (!ui::Bundle::isSafeResourceName(name)) return nullptr;
  // File names carry whole scales, so the display scale is rounded: 2.6 looks for "@3x".
  int scale = static_cast<int>(std::lround(traits.displayScale));
  std::string base(name), scaled = base + "@" + std::to_string(scale) + "x";
  struct Candidate {
    std::string file;
    const char* extension;
    double scale;
  };
  // Each file carries the scale its name implies, so an unsuffixed file counts one pixel as one
  // point whatever the display scale.
  const Candidate candidates[] = {
      {scaled, "pam", double(scale)}, {base, "pam", 1}, {scaled, "ppm", double(scale)}, {base, "ppm", 1}};
  for (const auto& c : candidates) {
    auto path = bundle.pathForResource(c.file, c.extension);
    if (!path) continue;
    auto image = contentsOfFile(*path, base, c.scale);
    if (image) return image.value();
    // A file that exists but does not load is logged, and the search goes on to the next
    // candidate.
    imageLog().error("%{public}@", image.error());
  }
  imageLog().error("no image %{public}s in %{public}s", base.c_str(), bundle.bundleIdentifier().c_str());
  return nullptr;
}

TraitCollection mainScreenTraitCollection() {
  TraitCollection t;
  if (const char* s = std::getenv("VELMO_DISPLAY_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // The whole string must parse and lie in 1 to 4; "2x" or "0.5" leaves the default scale in
    // place. NaN fails the range test as well.
    if (end && *end == '\0' && v >= 1 && v <= 4) t.displayScale = v;
  }
  return t;
}

// A null output pointer is skipped, so callers can ask for just the components they need.
bool Color::getRed(double* red, double* green, double* blue, double* alpha) const {
  if (!rgba_) return false;
  if (red) *red = rgba_->red;
  if (green) *green = rgba_->green;
  if (blue) *blue = rgba_->blue;
  if (alpha) *alpha = rgba_->alpha;
  return true;
}

std::string Color::description() const {
  if (!rgba_) return pattern_ ? "pattern(" + pattern_->name() + ")" : "pattern";
  // Components outside 0..1 are printed unclamped; a red of 0.5 appears as 127.50.
  char b[96];
  // As 8-bit channels, which is how the artwork is specified.
  std::snprintf(b, sizeof b, "rgba(%.2f, %.2f, %.2f, %.3g)", rgba_->red * 255, rgba_->green * 255, rgba_->blue * 255,
                rgba_->alpha);
  return b;
}

}  // namespace velmo::layers
