// velmo-tokenctl: asks brxd's token service for a token's endpoint and runs
// one key operation on the token. Keys and results go through files, so a
// script can check them with other tools (the openssl command, cmp).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brellix/BXError.h"
#include "foundation/Hex.h"
#include "brellix/keys/BXKeyAlgorithm.h"
#include "brellix/keys/BXKeyAttributes.h"
#include "brellix/smartcard/BXTokenServerProtocol.h"
#include "brellix/token/BXTokenClient.h"
#include "foundation/Log.h"

using namespace velmo;
using Bytes = std::vector<uint8_t>;

namespace {

const char* kUsage =
    "usage: velmo-tokenctl [--token TOKENID] [--timeout SECONDS] COMMAND ARGS...\n"
    "  endpoint                        get the token's endpoint; print the process serving it\n"
    "  create KEYFILE [PUBPEM]         create a P-256 key: object ID to KEYFILE, public key (PEM) to PUBPEM\n"
    "  pubkey OBJECT PUBPEM            public key of an object, as PEM\n"
    "  sign KEYFILE DIGESTFILE SIGFILE sign a digest (X9.62 DER signature)\n"
    "  exchange KEYFILE PEERPEM OUT    ECDH with the peer's public key (PEM); shared secret to OUT\n"
    "  attest OBJECT BY [NONCEHEX] OUT BY attests OBJECT; OUT.der, and its parts OUT.tbs and OUT.sig\n"
    "  bump OBJECT | commit OBJECT     lifetime control of a system key\n"
    "  delete OBJECT                   delete a key\n"
    "OBJECT and BY are a key file or one of sik, gid, uikp, uikc. TOKENID defaults to com.velmo.quorbel:vks.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream f(path, std::ifstream::binary);
  if (!f) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Results may be secrets (a shared secret): only the user may read them. The
// bytes go to a new file beside the target (never an existing file, never
// through a symbolic link), which then replaces the target in one rename: a
// link planted at the target is replaced, not followed, and a reader never
// sees half a result.
bool writeFile(const std::string& path, const Bytes& bytes) {
  const std::filesystem::path target(path);
  if (target.filename().empty()) return false;
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return false;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", r);
    tmp = (dir / ("." + target.filename().string() + suffix)).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode, never widened it; make it exact.
  bool ok = done == bytes.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::string hex(const Bytes& b, size_t max = 0) {
  if (max == 0 || b.size() <= max) return hexString(b);
  return hexString(std::span<const uint8_t>(b.data(), max)) + "...";
}

std::optional<Bytes> unhex(const std::string& text) { return bytesFromHexString(text); }

Bytes toBytes(const Value::Bytes& v) { return Bytes(v.begin(), v.end()); }
Value toValue(const Bytes& b) { return Value(Value::Bytes(b.begin(), b.end())); }

// A system key's fixed ID, or the contents of a key file.
std::optional<Value> objectArgument(const std::string& arg) {
  for (const char* name : {"sik", "gid", "uikp", "uikc"})
    if (arg == name) return Value::data(std::string("com.velmo.quorbel.") + name);
  auto bytes = readFile(arg);
  if (!bytes || bytes->empty()) return std::nullopt;
  return toValue(*bytes);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey publicFromPoint(const Bytes& point) {
  Bytes copy = point;
  char group[] = "prime256v1";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
                    OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, p) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

bool writePublicPEM(const std::string& path, const Bytes& point) {
  Pkey key = publicFromPoint(point);
  if (!key) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return false;
  bool ok = PEM_write_bio_PUBKEY(bio, key.get()) == 1;
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  ok =
      ok && len > 0 && writeFile(path, Bytes(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len));
  BIO_free(bio);
  return ok;
}

std::optional<Bytes> readPublicPEMPoint(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  Pkey key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key) return std::nullopt;
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  Bytes out(133);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1)
    return std::nullopt;
  out.resize(len);
  return out;
}

// SEQUENCE { tbs, OCTET STRING signature }: the tbs item and the signature bytes.
bool splitAttestation(const Bytes& der, Bytes& tbs, Bytes& sig) {
  auto item = [](const Bytes& b, size_t at, uint8_t& tag, size_t& contentAt, size_t& end) {
    if (at + 2 > b.size()) return false;
    tag = b[at];
    size_t i = at + 1, len = b[i++];
    if (len & 0x80) {
      size_t k = len & 0x7F;
      if (k == 0 || k > 4 || i + k > b.size()) return false;
      len = 0;
      while (k--) len = len << 8 | b[i++];
    }
    if (len > b.size() - i) return false;
    contentAt = i;
    end = i + len;
    return true;
  };
  uint8_t tag = 0;
  size_t c = 0, e = 0, c1 = 0, e1 = 0, c2 = 0, e2 = 0;
  uint8_t t1 = 0, t2 = 0;
  if (!item(der, 0, tag, c, e) || tag != 0x30 || e != der.size()) return false;
  if (!item(der, c, t1, c1, e1) || !item(der, e1, t2, c2, e2) || t2 != 0x04 || e2 != e) return false;
  tbs.assign(der.begin() + static_cast<long>(c), der.begin() + static_cast<long>(e1));
  sig.assign(der.begin() + static_cast<long>(c2), der.begin() + static_cast<long>(e2));
  return true;
}

int fail(const std::string& what, const Error& e) {
  std::cerr << "velmo-tokenctl: " << what << ": " << e.description() << "\n";
  return 1;
}
int failText(const std::string& what) {
  std::cerr << "velmo-tokenctl: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setStderrLogLevel(LogLevel::Error);
  std::string tokenID = "com.velmo.quorbel:vks";
  double timeout = 30;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--token" && i + 1 < argc) {
      tokenID = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout = std::atof(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      args.push_back(a);
    }
  }
  // A finite wait of at least a millisecond and at most about eleven days.
  if (args.empty() || !std::isfinite(timeout) || !(timeout > 0) || timeout > 1e6) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  auto need = [&](size_t n) { return args.size() == n + 1; };
  const bool known = (cmd == "endpoint" && need(0)) || (cmd == "create" && (need(1) || need(2))) ||
                     (cmd == "pubkey" && need(2)) || (cmd == "sign" && need(3)) || (cmd == "exchange" && need(3)) ||
                     (cmd == "attest" && (need(3) || need(4))) || ((cmd == "bump" || cmd == "commit") && need(1)) ||
                     (cmd == "delete" && need(1));
  if (!known) {
    std::cerr << kUsage;
    return 2;
  }
  // Bad input is refused before anything is asked of the token.
  if (cmd == "attest" && args.size() == 5 && !unhex(args[3])) return failText("bad nonce " + args[3]);

  const auto wait = std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(timeout * 1000))));
  // The daemon keeps the token acquired while this connection lives.
  auto server = BXTokenServerClient::withServiceName();
  server->setTimeout(wait);
  auto endpoint = server->getTokenEndpointForTokenID(tokenID);
  if (!endpoint) return fail("no endpoint for token " + tokenID, endpoint.error());
  auto opened = BXTokenClientSession::openWithEndpoint(endpoint.value(), {}, wait);
  if (!opened) return fail("cannot open a session on " + tokenID, opened.error());
  auto session = opened.value();

  if (cmd == "endpoint") {
    std::cout << "token " << tokenID << ": endpoint from brxd, served by pid " << session->processIdentifier() << "\n";
    return 0;
  }
  if (cmd == "create") {
    auto created = session->createKey({});
    if (!created) return fail("create", created.error());
    const Value& id = (*created)[BXKeyAttribute::TokenObjectID];
    const Value& pub = (*created)["pubk"];
    if (!id.isData() || !pub.isData()) return failText("create: the token's reply has no object ID or public key");
    if (!writeFile(args[1], toBytes(*id.data()))) return failText("cannot write " + args[1]);
    if (args.size() > 2 && !writePublicPEM(args[2], toBytes(*pub.data()))) return failText("cannot write " + args[2]);
    std::cout << "created P-256 key: object ID " << id.data()->size() << " bytes -> " << args[1] << "; public key "
              << hex(toBytes(*pub.data()), 16) << (args.size() > 2 ? " -> " + args[2] : "") << "\n";
    return 0;
  }

  auto object = objectArgument(args[1]);
  if (!object) return failText("no object " + args[1]);

  if (cmd == "pubkey") {
    auto attributes = session->attributesOfObject(*object);
    if (!attributes) return fail("pubkey", attributes.error());
    const Value& pub = (*attributes)["pubk"];
    if (!pub.isData() || !writePublicPEM(args[2], toBytes(*pub.data()))) return failText("cannot write " + args[2]);
    std::cout << "public key of " << args[1] << " -> " << args[2] << "\n";
    return 0;
  }
  if (cmd == "sign") {
    auto digest = readFile(args[2]);
    if (!digest) return failText("cannot read " + args[2]);
    auto sig = session->signData(Value::Bytes(digest->begin(), digest->end()), *object,
                                 BXKeyAlgorithmID::ECDSASignatureDigestX962);
    if (!sig) return fail("sign", sig.error());
    if (!writeFile(args[3], toBytes(*sig))) return failText("cannot write " + args[3]);
    std::cout << "signed " << digest->size() << "-byte digest: signature " << hex(toBytes(*sig), 16) << " -> "
              << args[3] << "\n";
    return 0;
  }
  if (cmd == "exchange") {
    auto peer = readPublicPEMPoint(args[2]);
    if (!peer) return failText("no P-256 public key in " + args[2]);
    auto secret = session->performKeyExchange(Value::Bytes(peer->begin(), peer->end()), *object,
                                              BXKeyAlgorithmID::ECDHKeyExchangeStandard);
    if (!secret) return fail("exchange", secret.error());
    Bytes s = toBytes(*secret);
    const bool written = writeFile(args[3], s);
    OPENSSL_cleanse(s.data(), s.size());
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!written) return failText("cannot write " + args[3]);
    std::cout << "key exchange with " << args[2] << ": " << secret->size() << "-byte shared secret -> " << args[3]
              << "\n";
    return 0;
  }
  if (cmd == "attest") {
    auto by = objectArgument(args[2]);
    if (!by) return failText("no object " + args[2]);
    std::optional<Value::Bytes> nonce;
    if (args.size() == 5) {
      auto n = unhex(args[3]);
      if (!n) return failText("bad nonce " + args[3]);
      nonce = Value::Bytes(n->begin(), n->end());
    }
    const std::string& out = args.back();
    auto att = session->attestKey(*object, *by, nonce);
    if (!att) return fail("attest", att.error());
    Bytes der = toBytes(*att), tbs, sig;
    if (!writeFile(out + ".der", der)) return failText("cannot write " + out + ".der");
    if (!splitAttestation(der, tbs, sig)) return failText("attestation of unexpected form");
    if (!writeFile(out + ".tbs", tbs) || !writeFile(out + ".sig", sig)) return failText("cannot write " + out);
    std::cout << args[2] << " attested " << args[1] << ": " << der.size() << "-byte attestation -> " << out
              << ".der (.tbs, .sig)\n";
    return 0;
  }
  if (cmd == "bump" || cmd == "commit") {
    auto r = cmd == "bump" ? session->bumpKey(*object) : session->commitKey(*object);
    if (!r) return fail(cmd, r.error());
    std::cout << cmd << " " << args[1] << ": done\n";
    return 0;
  }
  // delete
  auto r = session->deleteObject(*object);
  if (!r) return fail("delete", r.error());
  std::cout << "deleted " << args[1] << "\n";
  return 0;
}
