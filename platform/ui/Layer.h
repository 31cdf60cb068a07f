// Layers and remote layer contexts.
//
// Every view draws into a layer; a window that draws remotely hosts its
// layer tree in a RemoteLayerContext, which a client in another process
// shows by its context ID. Committing the current layer transaction
// (LayerTransaction::flush) publishes the tree of every changed context to
// the root's render directory, run/layer-contexts/<context ID>.layers (mode
// 0600), as the readable dump that describeTree() gives; invalidating a
// context withdraws it. committedTree() reads a published tree back, from
// any process of the same root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "ui/Color.h"
#include "ui/Geometry.h"

namespace velmo::ui {

class RemoteLayerContext;

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> create(std::string name);

  const std::string& name() const { return name_; }
  void setFrame(Rect r);
  Rect frame() const { return frame_; }
  void setBackgroundColor(Color c);
  Color backgroundColor() const { return background_; }
  void setHidden(bool h);
  bool isHidden() const { return hidden_; }
  // Free-form content description ("text=\"...\"", "image=...").
  void setContents(std::string c);
  const std::string& contents() const { return contents_; }
  void setRightToLeft(bool rtl);
  bool isRightToLeft() const { return rtl_; }

  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }

  // One line per layer, children indented by two spaces.
  std::string describeTree(int indent = 0) const;

  // The context this layer's tree is hosted in (set on the root layer).
  void setContext(const std::shared_ptr<RemoteLayerContext>& c) { context_ = c; }

 private:
  explicit Layer(std::string name) : name_(std::move(name)) {}
  void changed();
  std::string name_;
  Rect frame_;
  Color background_;
  bool hidden_ = false;
  bool rtl_ = false;
  std::string contents_;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  std::weak_ptr<RemoteLayerContext> context_;
};
using LayerPtr = std::shared_ptr<Layer>;

class RemoteLayerContext : public std::enable_shared_from_this<RemoteLayerContext> {
 public:
  // A context with a fresh non-zero ID (never 0xFFFFFFFF).
  static std::shared_ptr<RemoteLayerContext> create(bool secure);
  ~RemoteLayerContext();

  uint32_t contextId() const { return id_; }
  bool isSecure() const { return secure_; }
  void setLayer(const LayerPtr& layer);
  LayerPtr layer() const;
  // Withdraws the context; it shows nothing from now on.
  void invalidate();
  bool isValid() const;
  // "context <id> secure|insecure" and the layer tree under it.
  std::string describeTree() const;
  void markChanged();

  // The tree last committed for a context ID in this root, or nothing.
  static std::optional<std::string> committedTree(uint32_t contextId);
  // Number of contexts of this process that are valid.
  static size_t liveCount();

 private:
  friend class LayerTransaction;
  RemoteLayerContext(uint32_t id, bool secure) : id_(id), secure_(secure) {}
  Result<void> commit();
  uint32_t id_;
  bool secure_;
  mutable std::mutex m_;
  LayerPtr layer_;
  bool valid_ = true;
  bool dirty_ = true;
};
using RemoteLayerContextPtr = std::shared_ptr<RemoteLayerContext>;

class LayerTransaction {
 public:
  // Runs the pending pre-commit work (views bringing their layers up to
  // date), then commits every changed context.
  static void flush();
  // Work to run at the start of the next flush, once.
  static void addPreCommitHandler(std::function<void()> work);
  // Number of flushes so far (tests).
  static uint64_t flushCount();
};

}  // namespace velmo::ui
