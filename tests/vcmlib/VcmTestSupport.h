// Shared fixture of the credential-manager client tests: an in-process kernel
// with a scripted "VelmoCredentialManager", captured log lines and a check
// that every test gives back all the memory it took.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VCMLib/VCMLib.h"
#include "VCMLib/VCMLibTesting.h"
#include "common/LibCall.h"
#include "common/LibSupport.h"
#include "kernel/KernelBackend.h"
#include "../common/Harness.h"

namespace vcmtest {

using ByteVector = std::vector<std::uint8_t>;

inline ByteVector bytes(std::initializer_list<int> list) {
  ByteVector v;
  for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
  return v;
}

inline ByteVector concat(std::initializer_list<ByteVector> parts) {
  ByteVector v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// DER as the simulated services read it: a value, a dictionary entry, a dictionary.
inline ByteVector der(std::uint8_t tag, const ByteVector& body) {
  ByteVector out{tag};
  if (body.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline ByteVector derEntry(const std::string& key, const ByteVector& value) {
  return der(0x30, concat({der(0x0c, ByteVector(key.begin(), key.end())), value}));
}
inline ByteVector derDict(std::initializer_list<ByteVector> entries) { return der(0x31, concat(entries)); }

// An access-control constraint asking for an entered passphrase:
// {"pp": {"i": iterations, "s": salt, "v": PBKDF2-HMAC-SHA256(passphrase)}}.
inline ByteVector passphraseConstraint(const std::string& passphrase, int iterations = 1000) {
  const ByteVector salt(16, 0x5a);
  std::uint8_t v[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), 16, iterations,
                              EVP_sha256(), 32, v),
            1);
  ByteVector count = {0x02};
  ByteVector digits;
  for (int n = iterations; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xff));
  if (digits.empty() || digits[0] & 0x80) digits.insert(digits.begin(), 0);
  count.push_back(static_cast<std::uint8_t>(digits.size()));
  count.insert(count.end(), digits.begin(), digits.end());
  return derDict({derEntry("pp", derDict({derEntry("i", count), derEntry("s", der(0x04, salt)),
                                          derEntry("v", der(0x04, ByteVector(v, v + 32)))}))});
}

inline ByteVector toVector(const velmo::kernel::Bytes& b) { return ByteVector(b.begin(), b.end()); }

inline velmo::kernel::sim::MethodReply okReply(const ByteVector& output = {}) {
  velmo::kernel::sim::MethodReply r;
  r.output.assign(output.begin(), output.end());
  return r;
}

inline velmo::kernel::sim::MethodReply scalarReply(std::uint64_t value) {
  velmo::kernel::sim::MethodReply r;
  r.scalarsOut.push_back(value);
  return r;
}

inline velmo::kernel::sim::MethodReply failReply(std::uint32_t code) {
  return velmo::kernel::sim::MethodReply::error(static_cast<kernel_return_t>(code));
}

// The handle the scripted kernel hands out.
inline const ByteVector kHandle =
    bytes({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf});

// A temporary directory removed when the object goes.
class TempDir {
 public:
  const std::filesystem::path& path() const { return dir_.dir(); }

 private:
  velmo::harness::TempRoot dir_{"vcmtest", false};
};

class KernelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = velmo::kernel::useInProcessBackend(stateDir_.path() / "kernel");
    installService();
    velmo::vcm::resetForTesting();
    velmo::vcm::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.emplace_back(line);
    });
    startBytes_ = gAllocatedBytes;
  }

  void TearDown() override {
    EXPECT_EQ(gAllocatedBytes, startBytes_) << "the test left library memory allocated";
    velmo::vcm::failAllocationForTesting(-1);
    velmo::vcm::setLogSinkForTesting({});
    velmo::vcm::resetForTesting();
    velmo::kernel::setBackend(nullptr);
  }

  virtual void installService() {
    scripted_ = std::make_shared<velmo::kernel::ScriptedService>("VelmoCredentialManager");
    backend_->addService(scripted_);
  }

  // Inputs of every struct call (the commands), in order.
  std::vector<ByteVector> commands() const {
    std::vector<ByteVector> out;
    for (const auto& c : backend_->calls(velmo::kernel::RecordedCall::Kind::Call)) {
      if (c.selector == 0) out.push_back(toVector(c.input));
    }
    return out;
  }
  std::vector<velmo::kernel::RecordedCall> structCalls() const {
    std::vector<velmo::kernel::RecordedCall> out;
    for (const auto& c : backend_->calls(velmo::kernel::RecordedCall::Kind::Call)) {
      if (c.selector == 0) out.push_back(c);
    }
    return out;
  }
  std::size_t logLevelQueries() const {
    std::size_t n = 0;
    for (const auto& c : backend_->calls(velmo::kernel::RecordedCall::Kind::Call)) {
      if (c.selector == 2) ++n;
    }
    return n;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }
  void clearLines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    lines_.clear();
  }
  bool hasLine(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // True when some line contains `text`.
  bool logged(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // True when a failed-check line for `condition` was written.
  bool checkFailed(const std::string& condition) const { return logged("AssertMacros: " + condition + " (value: "); }

  // Makes a library context over a scripted create reply.
  VCMHandle* makeContext(std::uint8_t level = 40) {
    ByteVector reply = kHandle;
    reply.push_back(level);
    scripted_->pushReply(0, okReply(reply));
    VCMHandle* context = nullptr;
    EXPECT_EQ(VCMContextCreate(&context), kVCMErrorSuccess);
    return context;
  }

  TempDir stateDir_;
  std::shared_ptr<velmo::kernel::InProcessBackend> backend_;
  std::shared_ptr<velmo::kernel::ScriptedService> scripted_;
  std::uint64_t startBytes_ = 0;
  mutable std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

}  // namespace vcmtest
