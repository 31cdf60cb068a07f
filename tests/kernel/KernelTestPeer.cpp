// A client of velmo-kerneld (the one of $VELMO_ROOT) for the cross-process
// tests. Prints the kernel's return code of what it was asked, as 0x%08x:
//
//   open SERVICE   opens a user client of SERVICE
//   sik            opens the key store and asks for the SIK's public key
//   hold SERVICE   opens a user client on a socket of its own and prints
//                  "<code> <id> <secret>", then keeps it until stdin closes
//   fork-call      opens the key store on a socket of its own, calls it,
//                  then has a forked child call it on the same socket;
//                  prints the two answers ("0x... dropped" when the daemon
//                  closed the socket instead of answering the child)
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include "kernel/KernelBackend.h"
#include "kernel/Wire.h"
#include "kernel/sim/KeyStoreOps.h"

using namespace velmo::kernel;

namespace {

kernel_return_t openService(const char* name, kernel_connect_t& c) {
  kernel_object_t s = kernel_service_get_matching_service(name);
  if (s == 0) return KERNEL_RETURN_NOT_FOUND;
  const kernel_return_t rc = kernel_service_open(s, 0, &c);
  kernel_object_release(s);
  return rc;
}

kernel_return_t sikPublicKey() {
  kernel_connect_t c = 0;
  if (auto rc = openService("VelmoKeyStore", c); rc != KERNEL_RETURN_SUCCESS) return rc;
  sim::DerDict d;
  d.setString("o", "oskgp");
  d.setInteger("skt", 1);
  d.setInteger("skg", 1);
  const Bytes req = d.encode();
  const std::uint64_t keybag = 0;
  std::uint8_t out[256];
  size_t n = sizeof out;
  return kernel_connect_call_method(c, sim::kKeyStoreSelectorRequest, &keybag, 1, req.data(), req.size(), nullptr,
                                    nullptr, out, &n);
}

int hold(const std::string& service) {
  sockaddr_un addr{};
  const std::string p = kernelSocketPath().string();
  if (p.size() >= sizeof addr.sun_path) return 3;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Open));
  w.str(service);
  w.u32(0);
  Bytes body;
  if (!wire::sendFrame(fd, w.data()) || !wire::recvFrame(fd, body)) return 3;
  wire::Reader rd(body);
  std::uint8_t type = 0;
  std::uint32_t code = 0, id = 0;
  std::uint64_t secret = 0;
  if (!rd.u8(type) || !rd.u32(code) || !rd.u32(id) || !rd.u64(secret)) return 3;
  std::printf("0x%08x %u %llu\n", code, id, static_cast<unsigned long long>(secret));
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ::close(fd);
  return 0;
}

int connectRaw() {
  sockaddr_un addr{};
  const std::string p = kernelSocketPath().string();
  if (p.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// One handshake call (selector 0) of the client; its code, or 1 when the
// connection ended instead.
std::uint32_t rawCall(int fd, std::uint32_t id, std::uint64_t secret) {
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Call));
  w.u32(id);
  w.u64(secret);
  for (int i = 0; i < 4; ++i) w.u32(0);  // selector, no scalars, no capacities
  w.bytes({});
  Bytes body;
  if (!wire::sendFrame(fd, w.data()) || !wire::recvFrame(fd, body)) return 1;
  wire::Reader rd(body);
  std::uint8_t type = 0;
  std::uint32_t code = 1;
  if (!rd.u8(type) || !rd.u32(code)) return 1;
  return code;
}

int forkCall() {
  const int fd = connectRaw();
  if (fd < 0) return 3;
  wire::Writer w;
  w.u8(static_cast<std::uint8_t>(wire::Msg::Open));
  w.str("VelmoKeyStore");
  w.u32(0);
  Bytes body;
  if (!wire::sendFrame(fd, w.data()) || !wire::recvFrame(fd, body)) return 3;
  wire::Reader rd(body);
  std::uint8_t type = 0;
  std::uint32_t code = 0, id = 0;
  std::uint64_t secret = 0;
  if (!rd.u8(type) || !rd.u32(code) || !rd.u32(id) || !rd.u64(secret) || code != 0) return 4;
  std::printf("0x%08x", rawCall(fd, id, secret));
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    wire::Writer c;
    c.u8(static_cast<std::uint8_t>(wire::Msg::Call));
    c.u32(id);
    c.u64(secret);
    for (int i = 0; i < 4; ++i) c.u32(0);
    c.bytes({});
    wire::sendFrame(fd, c.data());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's request is on the socket; see whether it was answered.
  pollfd p{fd, POLLIN, 0};
  std::uint8_t b[4];
  const bool readable = ::poll(&p, 1, 20000) == 1;
  const ssize_t r = readable ? ::recv(fd, b, sizeof b, 0) : -1;
  std::printf(" %s\n", r == 0 ? "dropped" : r > 0 ? "served" : "silent");
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  kernel_return_t rc;
  if (mode == "open" && argc == 3) {
    kernel_connect_t c = 0;
    rc = openService(argv[2], c);
  } else if (mode == "sik" && argc == 2) {
    rc = sikPublicKey();
  } else if (mode == "hold" && argc == 3) {
    return hold(argv[2]);
  } else if (mode == "fork-call" && argc == 2) {
    return forkCall();
  } else {
    return 2;
  }
  std::printf("0x%08x\n", static_cast<unsigned>(rc));
  return 0;
}
