/*
 * Keeps one process-wide table of open holds under a single mutex. begin() enters a name under a
 * fresh id, end() or the destructor takes it out, and the static queries read the same table.
 */
#include "foundation/Transaction.h"

#include <map>
#include <mutex>

#include "foundation/NeverDestroyed.h"

namespace velmo {

namespace {
struct Table {
  std::mutex m;
  // Ids only grow, so the map's key order is the order of opening.
  unsigned long long next = 1;
  std::map<unsigned long long, std::string> open;  // by id: oldest first
};
Table& table() {
  static NeverDestroyed<Table> t;
  return *t;
}
}  // namespace

std::shared_ptr<ProcessTransaction> ProcessTransaction::begin(std::string name) {
  auto& t = table();
  unsigned long long id;
  {
    std::lock_guard<std::mutex> g(t.m);
    id = t.next++;
    // Copies the name, which is moved into the handle below.
    t.open.emplace(id, name);
  }
  return std::make_shared<ProcessTransaction>(std::move(name), id);
}

ProcessTransaction::ProcessTransaction(std::string name, unsigned long long id) : name_(std::move(name)), id_(id) {}

ProcessTransaction::~ProcessTransaction() { end(); }

void ProcessTransaction::end() {
  auto& t = table();
  // The lock guards open_ as well, so of two racing calls just one erases the entry.
  std::lock_guard<std::mutex> g(t.m);
  if (!open_) return;
  open_ = false;
  t.open.erase(id_);
}

bool ProcessTransaction::isOpen() const {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  return open_;
}

std::vector<std::string> ProcessTransaction::openNames() {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  std::vector<std::string> names;
  for (const auto& [id, n] : t.open) names.push_back(n);
  return names;
}

size_t ProcessTransaction::openCount() {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  return t.open.size();
}

size_t ProcessTransaction::openCount(const std::string& name) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.m);
  size_t c = 0;
  // Adds 1 per match, since several holds may share a name.
  for (const auto& [id, n] : t.open) c += n == name;
  return c;
}

}  // namespace velmo
