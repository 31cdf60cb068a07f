/*
 * Builds sample buffers and keeps their attachments behind one mutex, so threads can set and read
 * them concurrently.
 */
#include "media/SampleBuffer.h"

namespace media {

std::shared_ptr<SampleBuffer> SampleBuffer::create(PixelBufferRef image, TavTime presentationTimeStamp) {
  // The constructor is private, which std::make_shared can't reach, so a member calls new itself.
  return std::shared_ptr<SampleBuffer>(new SampleBuffer(std::move(image), presentationTimeStamp));
}

void SampleBuffer::setAttachment(const std::string& key, velmo::Value value) {
  std::lock_guard<std::mutex> g(lock_);
  if (value.isNull())
    attachments_.erase(key);
  else
    attachments_[key] = std::move(value);
}

std::optional<velmo::Value> SampleBuffer::attachment(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = attachments_.find(key);
  if (it == attachments_.end()) return std::nullopt;
  return it->second;
}

}  // namespace media
