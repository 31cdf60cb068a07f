// Bodies of call and reply frames (internal to velmo_ipc).
//
//   call  := string selector, varint n, n × argument
//   reply := u8 0, varint n, n × argument        (values)
//          | u8 1, archived VError value          (the callee failed)
//   argument := varint length, archive bytes, varint descriptor count
//   string   := varint length, UTF-8 bytes
// varints are unsigned LEB128 of at most 10 bytes. Each argument is its own
// archive, decoded with the allowed classes of its position; its
// descriptors are the next ones of the frame, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Archiver.h"
#include "foundation/Error.h"
#include "ipc/Wire.h"

namespace velmo::ipc::detail {

struct EncodedBody {
  wire::Bytes bytes;  // wiped when freed: arguments may be secrets
  std::vector<UniqueFd> descriptors;
  std::vector<int> rawDescriptors() const;
};

Result<EncodedBody> encodeCall(const std::string& selector, const Value::Array& args,
                               const std::vector<ClassSet>* checkAgainst);
Result<EncodedBody> encodeReply(const Value::Array& values);
Result<EncodedBody> encodeErrorReply(const Error& error);

// Reads only the selector of a call body.
std::optional<std::string> peekSelector(const wire::Frame& frame);
// Decodes the arguments after the selector against the method's classes.
Result<Value::Array> decodeCallArguments(const wire::Frame& frame, const std::vector<ClassSet>& classes);

struct DecodedReply {
  Value::Array values;
  std::optional<Error> remoteError;
};
Result<DecodedReply> decodeReply(const wire::Frame& frame, const std::vector<ClassSet>& classes);

}  // namespace velmo::ipc::detail
