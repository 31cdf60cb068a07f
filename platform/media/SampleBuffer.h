// Sample buffers: one captured frame, its image buffer, its presentation time
// and its attachments (the capture metadata dictionary among them).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Value.h"
#include "media/MediaValues.h"
#include "media/PixelBuffer.h"

namespace media {

class SampleBuffer {
 public:
  // A sample buffer over image (may be null: a buffer without an image).
  static std::shared_ptr<SampleBuffer> create(PixelBufferRef image, TavTime presentationTimeStamp = kTavTimeInvalid);
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  const PixelBufferRef& imageBuffer() const { return image_; }
  TavTime presentationTimeStamp() const { return pts_; }

  // A null value removes the attachment.
  void setAttachment(const std::string& key, velmo::Value value);
  std::optional<velmo::Value> attachment(const std::string& key) const;

 private:
  SampleBuffer(PixelBufferRef image, TavTime pts) : image_(std::move(image)), pts_(pts) {}
  PixelBufferRef image_;
  TavTime pts_;
  mutable std::mutex lock_;
  velmo::Value::Dictionary attachments_;
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace media
