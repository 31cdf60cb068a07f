// Bundles: a directory holding a shared object, its resources and string
// tables, loaded into a host with dlopen.
//
//   Name.ext/
//     Info.json          {"identifier": "...", "executable": "libName.so",
//                         "principalClass": "..."}
//     libName.so         the code; its classes register with the runtime as it loads
//     Resources/         images and other files, by plain name
//     Resources/Strings/<language>/<table>.json   {"key": "text", ...}
//
// The executable named in Info.json is a plain file name inside the bundle
// directory. Resource, table and language names are single path components;
// anything else is refused.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Runtime.h"

namespace velmo {

class Bundle {
 public:
  // Reads Info.json; does not load the code. The same directory gives the
  // same object.
  static Result<std::shared_ptr<Bundle>> bundleWithPath(const std::string& path);
  // The loaded bundle whose code registered the class, or nothing (for a
  // class of the host itself).
  static std::shared_ptr<Bundle> bundleForClass(const rt::Class* cls);

  const std::string& bundlePath() const { return path_; }
  const std::string& bundleIdentifier() const { return identifier_; }
  const std::string& executablePath() const { return executable_; }
  const std::string& principalClassName() const { return principalClass_; }

  // dlopen; once, however many threads ask. A failure is kept and returned
  // again.
  Result<void> load();
  bool isLoaded() const;
  // Loads, then the runtime class named by Info.json (nullptr when absent).
  const rt::Class* principalClass();

  // Resources/<name>[.<extension>], when it is a regular file.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view extension) const;
  // The text for key in the table, for the preferred language
  // ($VELMO_LANGUAGE, then "en"); value when the table or key is missing.
  std::string localizedStringForKey(std::string_view key, std::string_view value, std::string_view table) const;

  Bundle(std::string path, std::string identifier, std::string executable, std::string principalClass);

 private:
  std::string path_;
  std::string identifier_;
  std::string executable_;
  std::string principalClass_;
  mutable std::mutex m_;
  bool loaded_ = false;
  std::optional<Error> loadError_;
};

// True for a non-empty single path component other than "." and "..".
bool isPlainFileName(std::string_view name);

}  // namespace velmo
