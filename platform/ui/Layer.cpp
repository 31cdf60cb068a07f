/*
 * Keeps trees of layers and publishes them as text files, one for each remote context. A change to
 * a layer climbs to the nearest layer that has a context and marks that context dirty;
 * LayerTransaction::flush then runs the pending handlers and commits the live contexts, and a
 * commit writes only when dirty. A process-wide registry of weak pointers lets flush find the
 * contexts without keeping them alive.
 */
#include "ui/Layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "foundation/Format.h"
#include "foundation/Log.h"
#include "foundation/NeverDestroyed.h"
#include "foundation/Root.h"

namespace velmo::ui {

namespace {

const Log& log() {
  static const Log l("com.velmo.ui", "layers");
  return l;
}

struct Registry {
  std::mutex m;
  std::map<uint32_t, std::weak_ptr<RemoteLayerContext>> contexts;
};
// Never destroyed, so a context released during process exit can still lock the registry in its
// destructor.
Registry& registry() {
  static NeverDestroyed<Registry> r;
  return *r;
}
std::atomic<uint64_t> gFlushes{0};
std::mutex gPreCommitMutex;
std::vector<std::function<void()>>& preCommit() {
  static NeverDestroyed<std::vector<std::function<void()>>> v;
  return *v;
}

std::string contextsDir() { return root::pathOf(root::Dir::Run) + "/layer-contexts"; }
// Context 42 is published as "42.layers" in the layer-contexts directory.
std::string contextPath(uint32_t id) { return contextsDir() + "/" + std::to_string(id) + ".layers"; }

}  // namespace

// Layers must be owned by a shared_ptr, because changed() and addSublayer() take shared and weak
// pointers to themselves.
std::shared_ptr<Layer> Layer::create(std::string name) { return std::shared_ptr<Layer>(new Layer(std::move(name))); }

// Stops at the first live context on the way up. A tree attached to none records nothing here;
// setLayer marks the context dirty when the tree is attached.
void Layer::changed() {
  for (auto l = shared_from_this(); l; l = l->superlayer()) {
    if (auto c = l->context_.lock()) {
      c->markChanged();
      return;
    }
  }
}

void Layer::setFrame(Rect r) {
  // As in the other setters, an equal value returns early, so it does not cause the file to be
  // written again.
  if (r == frame_) return;
  frame_ = r;
  changed();
}
void Layer::setBackgroundColor(Color c) {
  if (c == background_) return;
  background_ = c;
  changed();
}
void Layer::setHidden(bool h) {
  if (h == hidden_) return;
  hidden_ = h;
  changed();
}
void Layer::setContents(std::string c) {
  if (c == contents_) return;
  contents_ = std::move(c);
  changed();
}
void Layer::setRightToLeft(bool rtl) {
  if (rtl == rtl_) return;
  rtl_ = rtl;
  changed();
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // Detaching first keeps a layer under one parent. Adding A again to a parent holding A, B, C
  // moves it to the end: B, C, A.
  layer->removeFromSuperlayer();
  sublayers_.push_back(layer);
  layer->superlayer_ = weak_from_this();
  changed();
}

void Layer::removeFromSuperlayer() {
  auto parent = superlayer();
  if (!parent) return;
  auto& s = parent->sublayers_;
  s.erase(std::remove_if(s.begin(), s.end(), [this](const LayerPtr& p) { return p.get() == this; }), s.end());
  superlayer_.reset();
  // Reported through the parent, since the link is already cut and a walk from this layer would no
  // longer reach the context.
  parent->changed();
}

std::string Layer::describeTree(int indent) const {
  std::string line(static_cast<size_t>(indent) * 2, ' ');
  line += name_ + " frame=" + frame_.description() + " background=" + background_.description();
  if (hidden_) line += " hidden";
  if (rtl_) line += " rtl";
  if (!contents_.empty()) line += " " + contents_;
  line += "\n";
  for (auto& s : sublayers_) line += s->describeTree(indent + 1);
  return line;
}

std::shared_ptr<RemoteLayerContext> RemoteLayerContext::create(bool secure) {
  static std::mt19937 rng{std::random_device{}()};
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  uint32_t id;
  // Drawn and inserted under one lock, so two threads cannot take the same ID. 0 and 0xFFFFFFFF,
  // the invalid context ID, are drawn again.
  do {
    id = static_cast<uint32_t>(rng());
  } while (id == 0 || id == 0xFFFFFFFFu || r.contexts.count(id));
  auto c = std::shared_ptr<RemoteLayerContext>(new RemoteLayerContext(id, secure));
  r.contexts[id] = c;
  return c;
}

RemoteLayerContext::~RemoteLayerContext() {
  // The file is removed before the ID is released; otherwise a new context given the same ID could
  // lose its file to this one.
  invalidate();
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  r.contexts.erase(id_);
}

void RemoteLayerContext::setLayer(const LayerPtr& layer) {
  {
    std::lock_guard<std::mutex> g(m_);
    layer_ = layer;
    dirty_ = true;
  }
  // Called after m_ is released, because layer code reaches markChanged(), which locks the same
  // mutex.
  if (layer) layer->setContext(shared_from_this());
}

LayerPtr RemoteLayerContext::layer() const {
  std::lock_guard<std::mutex> g(m_);
  return layer_;
}

void RemoteLayerContext::markChanged() {
  std::lock_guard<std::mutex> g(m_);
  dirty_ = true;
}

bool RemoteLayerContext::isValid() const {
  std::lock_guard<std::mutex> g(m_);
  return valid_;
}

void RemoteLayerContext::invalidate() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!valid_) return;
    // Cleared before the file is unlinked. A commit that renames its file into place after that
    // unlink then finds the context invalid and removes the file itself.
    valid_ = false;
    layer_.reset();
  }
  ::unlink(contextPath(id_).c_str());
}

std::string RemoteLayerContext::describeTree() const {
  std::lock_guard<std::mutex> g(m_);
  std::string s = format("context %u %s\n", id_, secure_ ? "secure" : "insecure");
  if (layer_) s += layer_->describeTree(1);
  return s;
}

Result<void> RemoteLayerContext::commit() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!valid_ || !dirty_) return {};
    // Cleared before the text is built, so a change made during the write marks the context again
    // and goes out with the next flush.
    dirty_ = false;
  }
  std::string text = describeTree();
  auto run = root::ensure(root::Dir::Run);
  if (!run) return run.error();
  std::string dir = contextsDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::posix(errno, "mkdir " + dir);
  struct stat st {};
  // EEXIST from mkdir may mean a file or a link. lstat does not follow links, so even a link to a
  // directory is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::withDescription(kPOSIXErrorDomain, ENOTDIR, dir + " is not a directory");
  // Written beside the target and then renamed over it, so a reader sees the old text or the new
  // one, not a partial file.
  std::string path = contextPath(id_), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::posix(errno, "open " + tmp);
  size_t off = 0;
  // write may take less than asked: if 60 of 100 bytes go out, the next round sends the remaining
  // 40.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::posix(e, "write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::posix(e, "rename " + tmp);
  }
  // Invalidated while writing: withdraw what was just published.
  if (!isValid()) ::unlink(path.c_str());
  return {};
}

// Reads the published file, not the registry, so changes since the last commit do not show.
std::optional<std::string> RemoteLayerContext::committedTree(uint32_t contextId) {
  std::ifstream f(contextPath(contextId), std::fstream::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t RemoteLayerContext::liveCount() {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.m);
  size_t n = 0;
  for (auto& [id, w] : r.contexts)
    if (auto c = w.lock(); c && c->isValid()) ++n;
  return n;
}

void LayerTransaction::addPreCommitHandler(std::function<void()> work) {
  std::lock_guard<std::mutex> g(gPreCommitMutex);
  preCommit().push_back(std::move(work));
}

void LayerTransaction::flush() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> g(gPreCommitMutex);
    // Swapped out so the handlers run without the lock and can add others, which wait for the next
    // flush. They run before the commits so that their layer changes are included.
    work.swap(preCommit());
  }
  for (auto& w : work) w();
  std::vector<RemoteLayerContextPtr> live;
  {
    auto& r = registry();
    // Only the strong references are gathered under the lock; committing does file work, and a
    // context's destructor needs this same lock.
    std::lock_guard<std::mutex> g(r.m);
    for (auto& [id, w] : r.contexts)
      if (auto c = w.lock()) live.push_back(c);
  }
  for (auto& c : live) {
    auto ok = c->commit();
    // A failed commit is logged and the remaining contexts are still committed; the flush is
    // counted either way.
    if (!ok) log().error("cannot commit layer context %u: %{public}@", c->contextId(), ok.error());
  }
  ++gFlushes;
}

uint64_t LayerTransaction::flushCount() { return gFlushes.load(); }

}  // namespace velmo::ui
