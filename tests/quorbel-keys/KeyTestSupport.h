// Shared pieces of the key tests: byte helpers, a strict reader of DER
// dictionaries, the independent OpenSSL checks (../common/KeyCrypto.h), and the
// simulated kernel hosted in this process with a tap on the key store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../common/KeyCrypto.h"
#include "foundation/Log.h"
#include "kernel/KernelBackend.h"
#include "kernel/ServiceHost.h"
#include "keys/QVBytes.h"

namespace qvtest {

// Bytes, hex/toHex, tlv/entry/dict and the OpenSSL checks.
using namespace keytest;

template <class V>
Bytes bytes(const V& v) {
  return Bytes(v.begin(), v.end());
}
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes octets(const Bytes& b) { return tlv(0x04, b); }
inline Bytes utf8(const std::string& s) { return tlv(0x0C, bytes(s)); }
inline Bytes integer(uint8_t v) { return v < 0x80 ? Bytes{0x02, 0x01, v} : Bytes{0x02, 0x02, 0x00, v}; }

// Strict reader: one item at p, its content and total size.
struct Item {
  uint8_t tag = 0;
  Bytes content;
  size_t size = 0;
};
inline std::optional<Item> parseItem(const uint8_t* p, size_t n) {
  if (n < 2) return std::nullopt;
  size_t i = 1, len = 0;
  uint8_t lb = p[i++];
  if (lb < 0x80) {
    len = lb;
  } else {
    size_t k = lb & 0x7F;
    if (k == 0 || k > 4 || n - i < k) return std::nullopt;
    while (k--) len = len << 8 | p[i++];
  }
  if (len > n - i) return std::nullopt;
  return Item{p[0], Bytes(p + i, p + i + len), i + len};
}

// key -> whole value item of an encoded dictionary; nothing unless it is
// exactly one SET of SEQUENCE { UTF8String, one item } in ascending key order.
inline std::optional<std::map<std::string, Bytes>> entries(const Bytes& der) {
  auto set = parseItem(der.data(), der.size());
  if (!set || set->tag != 0x31 || set->size != der.size()) return std::nullopt;
  std::map<std::string, Bytes> out;
  std::string last;
  size_t off = 0;
  while (off < set->content.size()) {
    auto seq = parseItem(set->content.data() + off, set->content.size() - off);
    if (!seq || seq->tag != 0x30) return std::nullopt;
    auto key = parseItem(seq->content.data(), seq->content.size());
    if (!key || key->tag != 0x0C) return std::nullopt;
    auto value = parseItem(seq->content.data() + key->size, seq->content.size() - key->size);
    if (!value || key->size + value->size != seq->content.size()) return std::nullopt;
    std::string k(key->content.begin(), key->content.end());
    if (!out.empty() && !(last < k)) return std::nullopt;
    last = k;
    out[k] = Bytes(seq->content.begin() + static_cast<long>(key->size), seq->content.end());
    off += seq->size;
  }
  return out;
}
inline Bytes content(const Bytes& item) {
  auto i = parseItem(item.data(), item.size());
  return i ? i->content : Bytes{};
}

// ---- the simulated kernel in this process ----

// One key-store request as the tap saw it.
struct KeyStoreRequest {
  int32_t keybag = 0;
  std::string operation;
  Bytes der;
  std::map<std::string, Bytes> entries;  // key -> value item
  bool has(const std::string& k) const { return entries.count(k) != 0; }
  Bytes value(const std::string& k) const {  // content of the value item
    auto it = entries.find(k);
    return it == entries.end() ? Bytes{} : content(it->second);
  }
};

// Stands in front of the simulated key store: records every request and can
// answer an operation with a code of its choice instead.
class KeyStoreTap : public velmo::kernel::sim::SimService {
 public:
  explicit KeyStoreTap(std::shared_ptr<velmo::kernel::sim::SimService> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  std::string registryPath() const override { return inner_->registryPath(); }
  kernel_return_t openUserClient(const velmo::kernel::sim::CallContext& c) override {
    return inner_->openUserClient(c);
  }
  void closeUserClient(const velmo::kernel::sim::CallContext& c) override { inner_->closeUserClient(c); }

  velmo::kernel::sim::MethodReply call(const velmo::kernel::sim::CallContext& c,
                                       const velmo::kernel::sim::MethodCall& m) override {
    if (m.selector == 0x2b) {
      KeyStoreRequest r;
      r.keybag = m.scalarsIn.empty() ? 0 : static_cast<int32_t>(m.scalarsIn[0]);
      r.der = Bytes(m.input.begin(), m.input.end());
      if (auto e = entries(r.der)) r.entries = *e;
      auto o = r.value("o");
      r.operation = std::string(o.begin(), o.end());
      std::optional<kernel_return_t> fail;
      std::optional<Bytes> canned;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
        if (auto it = failures_.find(r.operation); it != failures_.end()) fail = it->second;
        if (auto it = replies_.find(r.operation); it != replies_.end()) canned = it->second;
      }
      if (fail) return velmo::kernel::sim::MethodReply::error(*fail);
      if (canned) {
        velmo::kernel::sim::MethodReply reply;
        reply.output.assign(canned->begin(), canned->end());
        return reply;
      }
    }
    return inner_->call(c, m);
  }

  void fail(const std::string& operation, int32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[operation] = code;
  }
  // Answers the operation with these bytes (success) instead.
  void replyWith(const std::string& operation, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[operation] = reply;
  }
  void clearFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
    replies_.clear();
  }
  std::vector<KeyStoreRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<KeyStoreRequest> requests(const std::string& op) const {
    std::vector<KeyStoreRequest> out;
    for (auto& r : requests())
      if (r.operation == op) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

 private:
  std::shared_ptr<velmo::kernel::sim::SimService> inner_;
  mutable std::mutex mu_;
  std::vector<KeyStoreRequest> requests_;
  std::map<std::string, int32_t> failures_;
  std::map<std::string, Bytes> replies_;
};

// A fresh root with the key store (tapped), the test key store and the
// credential manager hosted in this process.
struct SimKernel {
  std::filesystem::path root;
  std::shared_ptr<velmo::kernel::InProcessBackend> backend;
  std::shared_ptr<KeyStoreTap> tap;

  void setUp() {
    char tmpl[] = "/tmp/quorbel-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    setenv("VELMO_ROOT", tmpl, 1);
    ASSERT_GT(velmo::kernel::sim::linkSimServices(), 0);
    backend = velmo::kernel::useInProcessBackend(root / "kernel");
    for (auto& [id, factory] : velmo::kernel::sim::registeredSimServices()) {
      std::shared_ptr<velmo::kernel::sim::SimService> s(factory(backend->environment()));
      if (id == "VelmoKeyStore") {
        tap = std::make_shared<KeyStoreTap>(s);
        backend->addService(tap);
      } else if (id == "VelmoKeyStoreTest" || id == "VelmoCredentialManager") {
        backend->addService(s);
      }
    }
    ASSERT_NE(tap, nullptr);
  }
  void tearDown() {
    velmo::kernel::setBackend(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Codes of the commands the credential manager received, in order.
  std::vector<std::pair<uint8_t, Bytes>> credentialCommands() const {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (auto& c : backend->calls(velmo::kernel::RecordedCall::Kind::Call)) {
      if (c.service != "VelmoCredentialManager" || c.selector != 0 || c.input.size() < 8) continue;
      out.emplace_back(c.input[4], Bytes(c.input.begin() + 8, c.input.end()));
    }
    return out;
  }
};

// Sets up the binary's one simulated kernel before the first test, quiet on
// stderr (the failure lines of the cases would drown the report); `ready`
// scripts it further.
class SimKernelEnvironment : public ::testing::Environment {
 public:
  explicit SimKernelEnvironment(SimKernel& kernel, std::function<void(SimKernel&)> ready = {})
      : kernel_(kernel), ready_(std::move(ready)) {}
  void SetUp() override {
    velmo::setStderrLogLevel(velmo::LogLevel::Fault);
    kernel_.setUp();
    if (ready_) ready_(kernel_);
  }
  void TearDown() override { kernel_.tearDown(); }

 private:
  SimKernel& kernel_;
  std::function<void(SimKernel&)> ready_;
};

}  // namespace qvtest
