#include "agent/scan/library_tree.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace agent {

struct LibraryTree::Node {
  WalkDirectory dir;
  std::vector<std::unique_ptr<Node>> children;  // in listing order

  std::unique_ptr<Node> copy() const {
    auto n = std::make_unique<Node>();
    n->dir = dir;
    n->children.reserve(children.size());
    for (const auto& c : children) n->children.push_back(c->copy());
    return n;
  }
};

namespace {

bool holds_gap(const WalkDirectory& dir) { return !dir.complete || !dir.unknown.empty(); }

// `rel` lies below the directory `parent` ("" for the root).
bool below(std::string_view rel, std::string_view parent) {
  if (parent.empty()) return !rel.empty();
  return rel.size() > parent.size() && rel.starts_with(parent) && rel[parent.size()] == '/';
}

// A file of `now` has more than one name and did not have them, as far as anything tells, in
// `before` (the same name, size and time, with more than one name then).
bool newly_shared(const WalkDirectory& before, const WalkDirectory& now) {
  std::unordered_map<std::string_view, const WalkFile*> old;
  for (const WalkFile& f : before.files) {
    if (f.shared) old.emplace(f.name, &f);
  }
  for (const WalkFile& f : now.files) {
    if (!f.shared) continue;
    const auto it = old.find(f.name);
    if (it == old.end() || it->second->size != f.size || it->second->mtime != f.mtime) return true;
  }
  return false;
}

}  // namespace

void DirtyDirectories::merge(const DirtyDirectories& other) {
  full = full || other.full;
  listed.insert(other.listed.begin(), other.listed.end());
  fresh.insert(other.fresh.begin(), other.fresh.end());
}

LibraryTree::LibraryTree(const LibraryTree& other)
    : root_(other.root_ ? other.root_->copy() : nullptr),
      complete_(other.complete_),
      gaps_(other.gaps_) {}

LibraryTree& LibraryTree::operator=(const LibraryTree& other) {
  if (this != &other) *this = LibraryTree(other);
  return *this;
}

LibraryTree::LibraryTree() = default;
LibraryTree::LibraryTree(LibraryTree&&) noexcept = default;
LibraryTree& LibraryTree::operator=(LibraryTree&&) noexcept = default;
LibraryTree::~LibraryTree() = default;

void LibraryTree::clear() noexcept {
  root_.reset();
  complete_ = false;
  gaps_ = false;
}

std::vector<WalkDirectory> LibraryTree::directories() const {
  std::vector<WalkDirectory> out;
  std::vector<const Node*> todo;
  if (root_) todo.push_back(root_.get());
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    out.push_back(n->dir);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
  }
  return out;
}

RecordingWalk::RecordingWalk(WalkSource& inner, LibraryTree& tree) : inner_(inner), tree_(tree) {
  tree_.clear();
}

const WalkDirectory* RecordingWalk::next() {
  const WalkDirectory* dir = inner_.next();
  if (dir == nullptr) {
    tree_.complete_ = tree_.root_ != nullptr;
    return nullptr;
  }
  auto node = std::make_unique<LibraryTree::Node>();
  node->dir = *dir;
  if (holds_gap(*dir)) tree_.gaps_ = true;
  LibraryTree::Node* raw = node.get();
  if (dir->rel.empty()) {
    tree_.root_ = std::move(node);
    path_.assign(1, raw);
    return dir;
  }
  while (!path_.empty() && !below(dir->rel, path_.back()->dir.rel)) path_.pop_back();
  if (path_.empty()) {
    tree_.gaps_ = true;  // not in pre-order after all: never to be taken as a walk
    return dir;
  }
  path_.back()->children.push_back(std::move(node));
  path_.push_back(raw);
  return dir;
}

TargetedWalk::TargetedWalk(std::string root, std::vector<std::string> extensions,
                           std::function<void(std::string_view)> entering, LibraryTree& tree,
                           const DirtyDirectories& dirty)
    : root_(std::move(root)),
      extensions_(std::move(extensions)),
      entering_(std::move(entering)),
      tree_(tree),
      dirty_(dirty) {
  // Taken apart as the walk goes: until it ends, the tree is no walk to start from.
  tree_.complete_ = false;
  if (tree_.root_) order_.push_back(Step{tree_.root_.get(), dirty_.fresh.contains("")});
}

const WalkDirectory* TargetedWalk::next() {
  if (rethrow_) std::rethrow_exception(std::exchange(rethrow_, nullptr));
  if (order_.empty()) {
    tree_.complete_ = true;
    tree_.gaps_ = gaps_;
    return nullptr;
  }
  const Step step = order_.back();
  order_.pop_back();
  LibraryTree::Node& node = *step.node;
  const std::string& rel = node.dir.rel;
  // A folder holding links or files with other names is listed on every pass: what changes
  // through them raises no event in it.
  const bool relist = step.whole || node.dir.links || node.dir.shared ||
                      dirty_.listed.contains(rel) || dirty_.fresh.contains(rel);
  std::vector<bool> whole;
  if (relist) {
    WalkDirectory dir;
    dir.rel = rel;
    std::vector<std::string> subdirs;
    rethrow_ = list_directory(root_, extensions_, entering_, dir, subdirs);
    ++listed_;
    std::unordered_map<std::string_view, std::unique_ptr<LibraryTree::Node>*> old;
    if (!step.whole) {
      old.reserve(node.children.size());
      for (auto& child : node.children) old.emplace(child->dir.rel, &child);
    }
    std::vector<std::unique_ptr<LibraryTree::Node>> children;
    children.reserve(subdirs.size());
    whole.reserve(subdirs.size());
    for (std::string& sub : subdirs) {
      std::unique_ptr<LibraryTree::Node> child;
      if (!step.whole && !dirty_.fresh.contains(sub)) {
        const auto it = old.find(sub);
        if (it != old.end()) child = std::move(*it->second);
      }
      whole.push_back(child == nullptr);
      if (child == nullptr) {
        child = std::make_unique<LibraryTree::Node>();
        child->dir.rel = sub;
      }
      children.push_back(std::move(child));
    }
    std::unordered_set<std::string_view> present(subdirs.begin(), subdirs.end());
    for (const auto& child : node.children) {
      if (child != nullptr && !present.contains(child->dir.rel)) vanished_.push_back(child->dir.rel);
    }
    // A file that has just got another name here: the folders of its other names raised no
    // event and are not marked as holding one, so only a whole walk finds them.
    if (dir.shared && (step.whole || newly_shared(node.dir, dir))) gaps_ = true;
    node.dir = std::move(dir);
    node.children = std::move(children);
  } else {
    whole.assign(node.children.size(), false);
  }
  for (std::size_t i = node.children.size(); i-- > 0;) {
    order_.push_back(Step{node.children[i].get(), whole[i]});
  }
  if (holds_gap(node.dir)) gaps_ = true;
  return &node.dir;
}

}  // namespace agent
