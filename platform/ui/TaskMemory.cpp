/*
 * Reads the kernel's status text for this process and turns it into byte counts; taskVMInfo()
 * fetches the text and parseTaskStatus() does all the interpreting.
 */
#include "ui/TaskMemory.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace velmo::ui {

Result<TaskVMInfo> parseTaskStatus(const std::string& text) {
  TaskVMInfo info;
  bool sawRss = false, sawAnon = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::istringstream rest(line.substr(colon + 1));
    uint64_t v = 0;
    std::string unit;
    // Lines whose value does not start with a number, such as the process name, are skipped.
    if (!(rest >> v)) continue;
    rest >> unit;
    // "VmRSS: 2048 kB" becomes 2097152 bytes.
    if (unit == "kB") v *= 1024;
    if (key == "VmSize")
      info.virtualSize = v;
    else if (key == "VmRSS")
      info.residentSize = v, sawRss = true;
    else if (key == "RssAnon")
      info.internal = v, sawAnon = true;
    else if (key == "RssFile" || key == "RssShmem")
      info.external += v;
    else if (key == "VmSwap")
      info.compressed = v;
  }
  // Resident and anonymous sizes are required; a missing VmSwap just counts as 0 in the footprint.
  if (!sawRss || !sawAnon)
    return Error::withDescription(kPOSIXErrorDomain, ENOENT, "the status has no resident memory fields");
  info.physFootprint = info.internal + info.compressed;
  return info;
}

Result<TaskVMInfo> taskVMInfo() {
  std::ifstream f("/proc/self/status");
  // A failed stream open need not set errno, so EIO keeps the error code from being 0.
  if (!f) return Error::posix(errno ? errno : EIO, "open /proc/self/status");
  std::stringstream ss;
  ss << f.rdbuf();
  return parseTaskStatus(ss.str());
}

}  // namespace velmo::ui
