/*
 * Formats a printf-like string by parsing each conversion by hand and handing single, rebuilt
 * specs to snprintf. The parser walks the format once and takes arguments strictly in order,
 * including those used up by *. FormatArg's as...() methods then convert whatever was passed to
 * what the conversion letter needs, so a mismatch gives a converted value or 0 instead of
 * undefined varargs behaviour. Text goes through appendText() instead of snprintf, and redaction
 * is decided per conversion before any value is printed.
 */
#include "foundation/Format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace velmo {

int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned: return static_cast<int64_t>(u_);
    case Kind::Floating: return static_cast<int64_t>(d_);
    case Kind::Pointer: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p_));
    // Strings and null have no numeric value, so %d of a string prints 0.
    default: return 0;
  }
}

uint64_t FormatArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<uint64_t>(i_);
    case Kind::Unsigned: return u_;
    case Kind::Floating: return static_cast<uint64_t>(d_);
    case Kind::Pointer: return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p_));
    default: return 0;
  }
}

double FormatArg::asDouble() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Floating: return d_;
    // Pointers give 0 here too, unlike in the integer conversions.
    default: return 0;
  }
}

std::string FormatArg::asText() const {
  char buf[64];
  switch (kind_) {
    case Kind::String: return s_;
    case Kind::Null: return "(null)";
    case Kind::Signed: std::snprintf(buf, sizeof buf, "%" PRId64, i_); return buf;
    case Kind::Unsigned: std::snprintf(buf, sizeof buf, "%" PRIu64, u_); return buf;
    case Kind::Floating: std::snprintf(buf, sizeof buf, "%g", d_); return buf;
    case Kind::Pointer: std::snprintf(buf, sizeof buf, "%p", p_); return buf;
  }
  return {};
}

namespace {

// printf into a std::string.
template <class T>
void appendf(std::string& out, const std::string& spec, T v) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), v);
  if (n < 0) return;
  // snprintf returns the full length even when it truncates. A result of 128 or more is therefore
  // printed again into n + 1 bytes, the extra one for the terminating null, which is not appended.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), v);
  out.append(big.data(), static_cast<size_t>(n));
}

// Width/precision for %s and %@ applied by hand, so that any length works.
void appendText(std::string& out, const std::string& text, bool left, int width, int precision) {
  std::string_view t(text);
  // Precision cuts before width pads, both counted in bytes: "hello" with width 8 and precision 3
  // becomes "hel" plus 5 spaces.
  if (precision >= 0 && static_cast<size_t>(precision) < t.size()) t = t.substr(0, static_cast<size_t>(precision));
  size_t pad = width > 0 && static_cast<size_t>(width) > t.size() ? static_cast<size_t>(width) - t.size() : 0;
  if (!left) out.append(pad, ' ');
  out.append(t);
  if (left) out.append(pad, ' ');
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  return formatArgs(fmt, args, false);
}

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args, bool redact) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  // Returns null once the arguments run out, which later prints "(missing)".
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // Remembers the '%' so that an unfinished or unknown conversion can be copied as written.
    size_t start = i++;
    if (i >= fmt.size()) {
      out.push_back('%');
      break;
    }
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    FormatPrivacy privacy = FormatPrivacy::Default;
    if (fmt[i] == '{') {
      // Without a closing brace the rest of the format is copied verbatim and parsing ends.
      size_t close = fmt.find('}', i);
      if (close == std::string_view::npos) {
        out.append(fmt.substr(start));
        break;
      }
      std::string_view words = fmt.substr(i + 1, close - i - 1);
      // Tested in this order so that private wins when both words appear.
      if (words.find("public") != std::string_view::npos) privacy = FormatPrivacy::Public;
      if (words.find("private") != std::string_view::npos) privacy = FormatPrivacy::Private;
      i = close + 1;
    }
    // flags
    std::string flags;
    while (i < fmt.size() && std::strchr("-+ #0'", fmt[i])) flags.push_back(fmt[i++]);
    bool left = flags.find('-') != std::string::npos;
    int width = -1, precision = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      const FormatArg* a = take();
      width = a ? static_cast<int>(a->asSigned()) : 0;
      // As in printf, a negative * width means left-aligned: -8 acts like the flag '-' with width
      // 8.
      if (width < 0) {
        left = true;
        flags.push_back('-');
        width = -width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // -1 stands for "no width", so the first digit starts from 0: "12" goes -1, 1, 12.
        // Clamping inside the loop keeps a long run of digits from overflowing the int.
        width = (width < 0 ? 0 : width) * 10 + (fmt[i++] - '0');
        if (width > 4096) width = 4096;
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, which differs from no precision (-1).
      precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        const FormatArg* a = take();
        precision = a ? static_cast<int>(a->asSigned()) : 0;
        if (precision < 0) precision = -1;
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          precision = precision * 10 + (fmt[i++] - '0');
          if (precision > 4096) precision = 4096;
        }
      }
    }
    // length
    int longness = 0;  // 0: int-sized, 1: 64-bit, -1: short, -2: char
    while (i < fmt.size() && std::strchr("hlqzjtL", fmt[i])) {
      char l = fmt[i++];
      // "h" gives -1 and a second "h" gives -2. The other letters all select 64 bits, so a single
      // "l" behaves like "ll".
      if (l == 'h')
        longness = longness == -1 ? -2 : -1;
      else
        longness = 1;
    }
    if (i >= fmt.size()) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i++];
    // The spec is rebuilt without the caller's length letters. Each case below adds the one that
    // fits the C++ type it passes, which keeps the snprintf call well defined.
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);

    bool isText = conv == '@' || conv == 's';
    // Under redaction text is hidden unless marked public, and numbers are shown unless marked
    // private: %@ and %{private}d are hidden, %d and %{public}s are not.
    bool hide = redact && (privacy == FormatPrivacy::Private || (isText && privacy != FormatPrivacy::Public));
    const FormatArg* a = nullptr;
    // The argument is taken before the redaction test, so a hidden value still uses up its place
    // and later conversions stay aligned. An unknown conversion takes none.
    if (std::strchr("diouxXcs@pfFeEgGaA", conv))
      a = take();
    else {
      // Unknown conversion: print it as written.
      out.append(fmt.substr(start, i - start));
      continue;
    }
    if (hide) {
      out += "<private>";
      continue;
    }
    if (!a) {
      out += "(missing)";
      continue;
    }
    switch (conv) {
      case 'd':
      case 'i': {
        // Narrowing follows the length: 4294967297 prints as 1 with %d but in full with %lld.
        int64_t v = a->asSigned();
        if (longness == 1)
          appendf(out, spec + PRId64, v);
        else if (longness == -1)
          appendf(out, spec + "d", static_cast<int>(static_cast<short>(v)));
        else if (longness == -2)
          appendf(out, spec + "d", static_cast<int>(static_cast<signed char>(v)));
        else
          appendf(out, spec + "d", static_cast<int>(static_cast<int32_t>(v)));
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // Same scheme without sign: 300 with %hhu keeps the low 8 bits and prints 44.
        uint64_t v = a->asUnsigned();
        std::string c1(1, conv);
        if (longness == 1)
          appendf(out, spec + "ll" + c1, static_cast<unsigned long long>(v));
        else if (longness == -1)
          appendf(out, spec + c1, static_cast<unsigned>(static_cast<unsigned short>(v)));
        else if (longness == -2)
          appendf(out, spec + c1, static_cast<unsigned>(static_cast<unsigned char>(v)));
        else
          appendf(out, spec + c1, static_cast<unsigned>(static_cast<uint32_t>(v)));
        break;
      }
      case 'c': appendf(out, spec + "c", static_cast<int>(static_cast<unsigned char>(a->asSigned()))); break;
      case 'p':
        // An argument built from an object keeps its address beside its text, so %p can print the
        // address. Plain integers have no pointer and are shown as if they were one.
        if (a->kind() == FormatArg::Kind::Pointer || a->pointer())
          appendf(out, spec + "p", a->pointer());
        else
          appendf(out, spec + "p", reinterpret_cast<const void*>(static_cast<uintptr_t>(a->asUnsigned())));
        break;
      case 's':
      case '@': appendText(out, a->asText(), left, width, precision); break;
      // Just the floating-point letters get here; integers are converted, so 3 with %f prints
      // 3.000000.
      default: appendf(out, spec + conv, a->asDouble()); break;
    }
  }
  return out;
}

}  // namespace velmo
