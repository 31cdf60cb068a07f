// Process transactions: named keep-alive holds. While one is open the
// process has work in progress; tests list them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velmo {

class ProcessTransaction {
 public:
  // Opens a hold; it is released when the handle is ended or destroyed.
  static std::shared_ptr<ProcessTransaction> begin(std::string name);
  ~ProcessTransaction();
  ProcessTransaction(const ProcessTransaction&) = delete;
  ProcessTransaction& operator=(const ProcessTransaction&) = delete;

  const std::string& name() const { return name_; }
  // Releases early; later calls and the destructor do nothing more.
  void end();
  bool isOpen() const;

  // Names of the open holds, oldest first (a name appears once per hold).
  static std::vector<std::string> openNames();
  static size_t openCount();
  static size_t openCount(const std::string& name);

  explicit ProcessTransaction(std::string name, unsigned long long id);

 private:
  std::string name_;
  unsigned long long id_;
  bool open_ = true;
};

}  // namespace velmo
