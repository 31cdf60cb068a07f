// Helpers shared by the key tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vkslib/vks_der.h"

namespace vkstest {

using Bytes = std::vector<uint8_t>;

// "31 05 0c 01 6f" -> bytes; spaces and newlines are ignored.
inline Bytes hex(const std::string &text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string toHex(const Bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
        s += ' ';
    }
    return s;
}

// Takes a buffer handed out by the library.
inline Bytes take(uint8_t *p, size_t n) {
    Bytes b(p, p + (p != nullptr ? n : 0));
    free(p);
    return b;
}

// The value item stored under a key of an encoded dictionary (empty when absent).
inline Bytes lookup(const Bytes &dict, const uint8_t *key) {
    const uint8_t *v = nullptr;
    size_t n = 0;
    if (!vks_der_lookup(dict.data(), dict.size(), key, &v, &n)) return {};
    return Bytes(v, v + n);
}

// Content of a DER item.
inline Bytes content(const Bytes &item) {
    vks_der_item_s parsed;
    if (item.empty() || !vks_der_item_parse(item.data(), item.data() + item.size(), &parsed)) return {};
    return Bytes(parsed.content, parsed.content + parsed.content_length);
}

inline Bytes octets(const Bytes &dict, const uint8_t *key) { return content(lookup(dict, key)); }

// Minimal encoder for building inputs by hand in tests.
inline Bytes tlv(uint8_t tag, const Bytes &body) {
    Bytes out{tag};
    if (body.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(body.size()));
    } else if (body.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(body.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(body.size() >> 8));
        out.push_back(static_cast<uint8_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One dictionary entry; callers list entries in key order.
inline Bytes entry(const std::string &key, const Bytes &value) {
    Bytes body = tlv(0x0C, Bytes(key.begin(), key.end()));
    body.insert(body.end(), value.begin(), value.end());
    return tlv(0x30, body);
}

inline Bytes dict(std::initializer_list<Bytes> entries) {
    Bytes body;
    for (const auto &e : entries) body.insert(body.end(), e.begin(), e.end());
    return tlv(0x31, body);
}

}  // namespace vkstest

#if __has_include("kernel/KernelBackend.h")
#include "kernel/KernelBackend.h"
namespace vkstest {
// Hosts only the key-store services of the simulated kernel in a backend.
inline int addKeyStoreServices(velmo::kernel::InProcessBackend &backend) {
    int n = 0;
    velmo::kernel::sim::linkSimServices();
    for (auto &[id, factory] : velmo::kernel::sim::registeredSimServices()) {
        if (id != "VelmoKeyStore" && id != "VelmoKeyStoreTest") continue;
        backend.addService(std::shared_ptr<velmo::kernel::sim::SimService>(factory(backend.environment())));
        ++n;
    }
    return n;
}
}  // namespace vkstest
#endif
