// velmo-calibrate: runs a calibration processor bundle through the capture
// host on two image files, and renders synthetic stereo pairs of a known rig.
//
//   velmo-calibrate run [--bundle DIR] [--raw WxH] [--dump-dir DIR] CAPTURE.json REFERENCE AUXILIARY
//   velmo-calibrate render [--size N] [--magnification M] OUTDIR
//
// run: the images are binary PGM (P5) or PPM (P6) files with 8-bit samples,
// or, with --raw, two-plane 4:2:0 files (height rows of width luma bytes,
// then ceil(height / 2) rows of width interleaved chroma bytes). They become
// full-range 4:2:0 sample buffers carrying the capture file's frame metadata.
// The capture file is JSON:
//   {"TuningParameters": {...}, "CameraInfoByPortType": {...},
//    "ReferenceMetadata": {...}, "AuxiliaryMetadata": {...}, "Truth": {...}}
// where {"floats": [...]} stands for a data value of 32-bit floats (view
// matrices, distortion polynomials). The processor is prewarmed with the
// tuning, given the options, and run once; the tool prints the status and
// the result, and the truth when the file has one. Exit 0 when the run gave
// status 0, 1 when it failed, 2 for bad arguments or files. With --dump-dir
// the options ask the processor to write the debug images of the run into
// that directory.
//
// render: writes OUTDIR/reference.ppm, OUTDIR/auxiliary.ppm (N x N, default
// 1024) of a textured plane seen by a telephoto reference camera and a wide
// auxiliary camera whose focal lengths differ by the magnification (default
// 2), and OUTDIR/capture.json with the rig's camera information, frame
// metadata whose focal lengths are 1% off, and the truth.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CalibrationScene.h"
#include "media/CaptureConstants.h"
#include "media/CaptureHost.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"

using velmo::Error;
using velmo::Result;
using velmo::Value;
using Json = nlohmann::json;

namespace {

// A failure of the tool's own input: its text is what the tool prints.
Error inputError(const std::string& text) {
  return Error::withDescription(velmo::kFoundationErrorDomain, velmo::FoundationError::InvalidArgument, text);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: velmo-calibrate run [--bundle DIR] [--raw WxH] [--dump-dir DIR] CAPTURE.json REFERENCE AUXILIARY\n"
      "       velmo-calibrate render [--size N] [--magnification M] OUTDIR\n");
  return 2;
}

// --- images ---

struct Image {
  size_t width = 0, height = 0;
  int channels = 0;  // 1 grey, 3 RGB
  std::vector<uint8_t> samples;
};

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::fstream::binary);
  if (!in) {
    const int err = errno;
    return Error::withDescription(velmo::kPOSIXErrorDomain, err, path + ": " + std::strerror(err));
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary PGM or PPM with maxval 255; comments allowed in the header.
Result<Image> readNetpbm(const std::vector<uint8_t>& bytes, const std::string& path) {
  size_t pos = 0;
  const auto token = [&]() -> std::string {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    std::string t;
    while (pos < bytes.size() && !std::isspace(bytes[pos]) && bytes[pos] != '#') t += char(bytes[pos++]);
    return t;
  };
  const std::string magic = token();
  Image image;
  if (magic == "P5")
    image.channels = 1;
  else if (magic == "P6")
    image.channels = 3;
  else
    return inputError(path + ": not a binary PGM or PPM file");
  char* end = nullptr;
  const std::string w = token(), h = token(), maxval = token();
  image.width = std::strtoul(w.c_str(), &end, 10);
  image.height = std::strtoul(h.c_str(), &end, 10);
  if (maxval != "255" || image.width == 0 || image.height == 0 || image.width > 65536 || image.height > 65536)
    return inputError(path + ": only 8-bit images up to 65536 pixels a side are read");
  ++pos;  // the single whitespace after maxval
  const size_t size = image.width * image.height * size_t(image.channels);
  if (pos > bytes.size() || bytes.size() - pos < size) return inputError(path + ": the file is truncated");
  image.samples.assign(bytes.begin() + ptrdiff_t(pos), bytes.begin() + ptrdiff_t(pos + size));
  return image;
}

uint8_t clampByte(double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// Full-range 4:2:0 of an image with even sides.
Result<media::PixelBufferRef> toYuv420(const Image& image) {
  if (image.width % 2 || image.height % 2) return inputError("image sides must be even");
  media::PixelBufferRef buffer;
  const velmo::Value attributes =
      velmo::Value::Dictionary{{media::kPixelBufferSurfacePropertiesKey, velmo::Value::Dictionary{}}};
  if (media::PixelBufferCreate(image.width, image.height, media::kPixelFormat_420YpCbCr8BiPlanarFullRange, &attributes,
                               &buffer) != media::kPixelBufferSuccess)
    return inputError("cannot create a pixel buffer");
  const auto rgb = [&](size_t x, size_t y, double out[3]) {
    const uint8_t* s = &image.samples[(y * image.width + x) * size_t(image.channels)];
    for (int c = 0; c < 3; ++c) out[c] = s[image.channels == 3 ? c : 0];
  };
  auto* luma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(0));
  auto* chroma = static_cast<uint8_t*>(buffer->baseAddressOfPlane(1));
  for (size_t y = 0; y < image.height; ++y)
    for (size_t x = 0; x < image.width; ++x) {
      double p[3];
      rgb(x, y, p);
      luma[y * buffer->bytesPerRowOfPlane(0) + x] = clampByte(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
    }
  for (size_t y = 0; y < image.height / 2; ++y)
    for (size_t x = 0; x < image.width / 2; ++x) {
      double cb = 0, cr = 0;
      for (size_t k = 0; k < 4; ++k) {
        double p[3];
        rgb(2 * x + k % 2, 2 * y + k / 2, p);
        cb += 128.0 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
        cr += 128.0 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
      }
      uint8_t* row = chroma + y * buffer->bytesPerRowOfPlane(1);
      row[2 * x] = clampByte(cb / 4);
      row[2 * x + 1] = clampByte(cr / 4);
    }
  return buffer;
}

Result<media::PixelBufferRef> rawYuv420(const std::vector<uint8_t>& bytes, size_t width, size_t height,
                                        const std::string& path) {
  const size_t chromaRows = (height + 1) / 2;
  if (width % 2 || bytes.size() != width * (height + chromaRows))
    return inputError(path + ": not " + std::to_string(width) + "x" + std::to_string(height) + " 4:2:0 planes");
  media::PixelBufferRef buffer;
  const velmo::Value attributes =
      velmo::Value::Dictionary{{media::kPixelBufferSurfacePropertiesKey, velmo::Value::Dictionary{}}};
  if (media::PixelBufferCreate(width, height, media::kPixelFormat_420YpCbCr8BiPlanarFullRange, &attributes, &buffer) !=
      media::kPixelBufferSuccess)
    return inputError("cannot create a pixel buffer");
  for (size_t plane = 0; plane < 2; ++plane) {
    const size_t rows = plane == 0 ? height : chromaRows;
    const uint8_t* src = bytes.data() + (plane == 0 ? 0 : width * height);
    auto* dst = static_cast<uint8_t*>(buffer->baseAddressOfPlane(plane));
    const size_t rowBytes = std::min(width, buffer->widthOfPlane(plane) * (plane == 0 ? 1 : 2));
    for (size_t r = 0; r < rows && r < buffer->heightOfPlane(plane); ++r)
      std::memcpy(dst + r * buffer->bytesPerRowOfPlane(plane), src + r * width, rowBytes);
  }
  return buffer;
}

Result<media::PixelBufferRef> loadImage(const std::string& path, std::optional<std::pair<size_t, size_t>> raw) {
  auto bytes = readFile(path);
  if (!bytes) return bytes.error();
  if (raw) return rawYuv420(*bytes, raw->first, raw->second, path);
  auto image = readNetpbm(*bytes, path);
  if (!image) return image.error();
  return toYuv420(*image);
}

// --- run ---

int run(int argc, char** argv) {
  std::string bundle = VELMO_VINTREL_BUNDLE;
  std::optional<std::pair<size_t, size_t>> raw;
  std::string dumpDir;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bundle" && i + 1 < argc) {
      bundle = argv[++i];
    } else if (a == "--dump-dir" && i + 1 < argc && *argv[i + 1]) {
      dumpDir = argv[++i];
    } else if (a == "--raw" && i + 1 < argc) {
      size_t w = 0, h = 0;
      if (std::sscanf(argv[++i], "%zux%zu", &w, &h) != 2 || w == 0 || h == 0 || w > 65536 || h > 65536) return usage();
      raw = std::make_pair(w, h);
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 3) return usage();

  const auto failed = [](const Error& e) {
    return std::fprintf(stderr, "velmo-calibrate: %s\n", e.localizedDescription().c_str()), 2;
  };
  auto captureBytes = readFile(files[0]);
  if (!captureBytes) return failed(captureBytes.error());
  const Json capture = Json::parse(captureBytes->begin(), captureBytes->end(), nullptr, false);
  if (capture.is_discarded() || !capture.is_object())
    return std::fprintf(stderr, "velmo-calibrate: %s: not a JSON object\n", files[0].c_str()), 2;
  const auto part = [&](const char* key) { return velmo::tools::ValueFromCaptureJson(capture.value(key, Json())); };
  auto tuning = part("TuningParameters"), cameras = part("CameraInfoByPortType");
  auto referenceMeta = part("ReferenceMetadata"), auxiliaryMeta = part("AuxiliaryMetadata");
  for (const auto* p : {&tuning, &cameras, &referenceMeta, &auxiliaryMeta})
    if (!*p)
      return std::fprintf(stderr, "velmo-calibrate: %s: %s\n", files[0].c_str(),
                          p->error().localizedDescription().c_str()),
             2;

  media::PixelBufferRef images[2];
  for (int i = 0; i < 2; ++i) {
    auto image = loadImage(files[1 + size_t(i)], raw);
    if (!image) return failed(image.error());
    images[i] = std::move(image).value();
  }
  auto reference = media::SampleBuffer::create(images[0]);
  auto auxiliary = media::SampleBuffer::create(images[1]);
  reference->setAttachment(media::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, *referenceMeta);
  auxiliary->setAttachment(media::kTavCaptureSampleBufferAttachmentKey_MetadataDictionary, *auxiliaryMeta);

  auto host = media::CaptureHost::loadProcessor(bundle);
  if (!host) {
    std::fprintf(stderr, "velmo-calibrate: %s\n", host.error().localizedDescription().c_str());
    return 1;
  }
  const auto check = [](const char* what, const auto& r) {
    if (!r.ok()) std::fprintf(stderr, "velmo-calibrate: %s: %s\n", what, r.error().localizedDescription().c_str());
    return r.ok();
  };
  auto prewarm = host.value()->prewarmWithTuningParameters(*tuning);
  if (!check("prewarm", prewarm)) return 1;
  std::printf("prewarm: %d\n", prewarm.value());
  Value::Dictionary options{{media::kTavCaptureSampleBufferProcessorOption_TuningParameters, *tuning},
                            {media::kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType, *cameras}};
  if (!dumpDir.empty()) options[media::kTavCaptureSampleBufferProcessorOption_DebugDumpDirectory] = dumpDir;
  if (!check("options", host.value()->setOptions(Value(options)))) return 1;
  if (!check("sample buffers", host.value()->setSampleBuffers(reference, auxiliary))) return 1;
  auto status = host.value()->process();
  if (!check("process", status)) return 1;
  (void)host.value()->finishProcessing();
  std::printf("process: %d\n", status.value());
  auto description = host.value()->calibrationMetadataDescription();
  if (!check("result", description)) return 1;
  std::printf("result: %s\n", description.value().empty() ? "(none)" : description.value().c_str());
  if (capture.contains("Truth")) std::printf("truth: %s\n", capture["Truth"].dump(1).c_str());
  return status.value() == 0 ? 0 : 1;
}

// --- render ---

bool writePpm(const std::string& path, size_t n, const std::vector<uint8_t>& rgb) {
  std::ofstream out(path, std::fstream::binary);
  out << "P6 " << n << " " << n << " 255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  return bool(out);
}

int render(int argc, char** argv) {
  size_t n = 1024;
  double magnification = 2.0;
  std::string outDir;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc)
      n = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--magnification" && i + 1 < argc)
      magnification = std::strtod(argv[++i], nullptr);
    else if (a.rfind("--", 0) == 0 || !outDir.empty())
      return usage();
    else
      outDir = a;
  }
  if (outDir.empty() || n < 64 || n > 8192 || n % 4 || !(magnification >= 1.0 && magnification <= 4.0)) return usage();
  const velmo::tools::CalibrationScene scene = velmo::tools::MakeCalibrationScene(n, magnification);
  if (!writePpm(outDir + "/reference.ppm", n, scene.referenceRGB) ||
      !writePpm(outDir + "/auxiliary.ppm", n, scene.auxiliaryRGB))
    return std::fprintf(stderr, "velmo-calibrate: cannot write into %s\n", outDir.c_str()), 2;
  std::ofstream out(outDir + "/capture.json");
  out << scene.capture.dump(1) << "\n";
  if (!out) return std::fprintf(stderr, "velmo-calibrate: cannot write into %s\n", outDir.c_str()), 2;
  std::printf("rendered %zux%zu pair, magnification %.3g, into %s\n", n, n, magnification, outDir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "run") return run(argc - 2, argv + 2);
  if (command == "render") return render(argc - 2, argv + 2);
  return usage();
}
