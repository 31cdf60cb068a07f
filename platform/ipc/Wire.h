// Framing of the byte stream under every connection (internal to velmo_ipc).
//
// A frame is a 20-byte header followed by its body:
//   u32 magic "VIPC" | u8 version | u8 kind | u16 descriptor count
//   u32 body length  | u64 serial
// all little-endian. Descriptors travel with SCM_RIGHTS on the first chunk
// of their frame; the receiver hands a frame exactly as many as its header
// announces. Body size and descriptor count are bounded so that a peer can
// neither make us allocate without limit nor fill our descriptor table.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/UniqueFd.h"
#include "foundation/SecureBytes.h"

namespace velmo::ipc::wire {

// Message bytes may carry secrets: storage that held them is wiped before
// it goes back to the heap (also when a vector grows and moves).
using Bytes = SecureBytes;

inline constexpr uint32_t kMagic = 0x43504956;  // "VIPC"
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMaxBodySize = 4u << 20;  // 4 MiB
inline constexpr size_t kMaxDescriptors = 32;     // per frame

enum class Kind : uint8_t {
  Call = 1,     // serial != 0: a reply is expected
  Reply = 2,    // serial names the call
  Connect = 3,  // endpoint request: "give me a connection", carries one socket
};

struct Header {
  Kind kind = Kind::Call;
  uint16_t descriptorCount = 0;
  uint32_t bodyLength = 0;
  uint64_t serial = 0;
};

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h);
// Checks magic, version, kind and the limits. A failure is a
// kFoundationErrorDomain ConnectionInvalid error whose description says what.
Result<Header> decodeHeader(const uint8_t* bytes);

struct Frame {
  Header header;
  Bytes body;
  std::vector<UniqueFd> descriptors;
};

// Writes one whole frame (partial writes are continued; the descriptors go
// with the first chunk). Waits for room while the peer reads, but fails with
// ETIMEDOUT when the peer reads nothing for 10 s. Callers serialise frames
// of one socket themselves.
Result<void> sendFrame(int sock, const Header& h, const Bytes& body, const std::vector<int>& descriptors);

// Reassembles frames from a stream socket whose receive side has SO_PASSCRED
// set. Every chunk must come from the process that made the connection:
// a descriptor that leaked to another process cannot speak for the peer.
class FrameReader {
 public:
  // What a read left the stream at. Malformed input is not a status but the
  // error of the Result.
  enum class Status { Ok, Closed };

  explicit FrameReader(pid_t expectedSender) : expectedSender_(expectedSender) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The bytes of unfinished frames held by every reader of the process.
  static size_t pendingBytesTotal();
  // Their bound ($VELMO_IPC_MAX_PENDING_BYTES, default 64 MiB). Past it the
  // readers whose unfinished frame began longest ago are cut off.
  static size_t pendingBytesLimit();

  // Reads whatever is available without blocking and appends complete
  // frames to *out. Closed: orderly end of stream between frames. The
  // error: malformed, oversized or truncated input, its description says
  // what (frames completed before it are still in *out).
  Result<Status> readAvailable(int sock, std::vector<Frame>* out);

 private:
  Result<void> consume(std::vector<Frame>* out);
  // Reports the unfinished bytes to the process-wide budget; false when
  // this reader is the one cut off.
  bool account(int sock);

  pid_t expectedSender_;
  Bytes buffer_;
  std::deque<UniqueFd> pendingDescriptors_;
};

// What the control messages of one recvmsg carried: the descriptors (now
// owned) and the sender's credentials, when the kernel attached them.
struct ControlData {
  std::vector<UniqueFd> descriptors;
  bool credentialsSeen = false;
  pid_t senderPid = 0;
  uid_t senderUid = uid_t(-1);
};
ControlData takeControlData(const struct msghdr& msg);

// Sets SO_PASSCRED on a socket so that FrameReader can check senders.
Result<void> enableSenderCredentials(int sock);

}  // namespace velmo::ipc::wire
