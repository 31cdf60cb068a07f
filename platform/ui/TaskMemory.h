// The calling process's memory, from its own accounting (/proc/self/status).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Error.h"

namespace velmo::ui {

struct TaskVMInfo {
  uint64_t virtualSize = 0;    // VmSize
  uint64_t residentSize = 0;   // VmRSS
  uint64_t internal = 0;       // RssAnon: memory of the process's own (anonymous) pages
  uint64_t external = 0;       // RssFile + RssShmem: file-backed and shared pages
  uint64_t compressed = 0;     // VmSwap: pages moved out of memory
  uint64_t physFootprint = 0;  // internal + compressed
};

Result<TaskVMInfo> taskVMInfo();
// Parses the text of a status file (tests).
Result<TaskVMInfo> parseTaskStatus(const std::string& text);

}  // namespace velmo::ui
