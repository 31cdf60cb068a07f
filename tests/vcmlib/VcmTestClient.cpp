// A client process for the cross-process tests: it talks to velmo-kerneld
// under $VELMO_ROOT through the credential-manager client.
//
//   vcm-test-client create          prints the new context's external form (hex)
//                                   and exits, which ends the context
//   vcm-test-client hold            the same, then keeps the context until its
//                                   standard input closes
//   vcm-test-client import HEX      prints "exists" and the re-exported form, or "absent"
//   vcm-test-client delete HEX      deletes the kernel context
//
// Exit status 0 on success, 1 on a failed call, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VCMLib/VCMLib.h"

namespace {

std::string hex(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

bool unhex(const std::string& s, std::vector<uint8_t>& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string exportForm(VCMHandle* context) {
  std::string form;
  VCMContextGetExternalForm(context, [&](const void* b, size_t n) {
    if (n != 0) form = hex(b, n);
  });
  return form;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if ((verb == "create" || verb == "hold") && argc == 2) {
    VCMHandle* context = nullptr;
    VCMError err = VCMContextCreate(&context);
    if (err != kVCMErrorSuccess) {
      std::fprintf(stderr, "create failed: %d\n", err);
      return 1;
    }
    std::string form = exportForm(context);
    VCMContextDelete(context, false);  // the kernel context lives while this client does
    if (form.empty()) return 1;
    std::printf("%s\n", form.c_str());
    std::fflush(stdout);
    if (verb == "hold") {
      char buf[64];
      while (std::fread(buf, 1, sizeof(buf), stdin) > 0) {
      }
    }
    return 0;
  }
  std::vector<uint8_t> form;
  if (argc != 3 || !unhex(argv[2], form)) return 2;
  VCMHandle* ref = VCMContextCreateWithExternalForm(form.data(), form.size());
  if (verb == "import") {
    if (ref == nullptr) {
      std::printf("absent\n");
      return 0;
    }
    std::printf("exists %s\n", exportForm(ref).c_str());
    return VCMContextDelete(ref, false) == kVCMErrorSuccess ? 0 : 1;
  }
  if (verb == "delete") {
    if (ref == nullptr) return 1;
    return VCMContextDelete(ref, true) == kVCMErrorSuccess ? 0 : 1;
  }
  return 2;
}
