#include "agent/scan/library_tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace agent {

// A directory as the walk found it, held compactly: a serving agent keeps one per folder of the
// library between passes, and hands them to the scan as WalkDirectory again.
struct LibraryTree::Node {
  // 16 bytes, not 24: a file's size is never negative, so its top bit holds whether the file
  // has more than one name (a million files' tree is 8 MB smaller for it).
  struct File {
    File(std::int64_t size, std::int64_t mtime, bool shared)
        : size_and_shared(static_cast<std::uint64_t>(size) | (shared ? SHARED : 0)),
          mtime(mtime) {}
    std::int64_t size() const { return static_cast<std::int64_t>(size_and_shared & ~SHARED); }
    bool shared() const { return (size_and_shared & SHARED) != 0; }
    static constexpr std::uint64_t SHARED = std::uint64_t{1} << 63;
    std::uint64_t size_and_shared;
    std::int64_t mtime;
  };
  static_assert(sizeof(File) == 16);
  std::string rel;
  std::string names;  // the files' names in listing order, each followed by a NUL
  std::vector<File> files;
  std::vector<std::string> unknown;
  bool complete = true;
  bool empty = false;
  bool links = false;
  bool shared = false;
  // Where the state file the tree knows (see LibraryTree::knows_state) holds its entries.
  StateRun run;
  // Listed again by a pass that saved nothing: the run may hold entries a walk no longer finds.
  bool stale = false;
  std::vector<std::unique_ptr<Node>> children;  // in listing order

  void keep(const WalkDirectory& d) {
    rel = d.rel;
    std::size_t bytes = 0;
    for (const WalkFile& f : d.files) bytes += f.name.size() + 1;
    std::string n;
    n.reserve(bytes);
    std::vector<File> fs;
    fs.reserve(d.files.size());
    for (const WalkFile& f : d.files) {
      n.append(f.name).push_back('\0');
      fs.emplace_back(f.size, f.mtime, f.shared);
    }
    names = std::move(n);
    files = std::move(fs);
    unknown = d.unknown;
    complete = d.complete;
    empty = d.empty;
    links = d.links;
    shared = d.shared;
  }

  // Into `d`, whose strings' room is used again.
  void give(WalkDirectory& d) const {
    d.rel = rel;
    d.files.resize(files.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::size_t end = names.find('\0', at);
      WalkFile& f = d.files[i];
      f.name.assign(names, at, end - at);
      f.size = files[i].size();
      f.mtime = files[i].mtime;
      f.shared = files[i].shared();
      at = end + 1;
    }
    d.unknown = unknown;
    d.complete = complete;
    d.empty = empty;
    d.links = links;
    d.shared = shared;
  }

  std::unique_ptr<Node> copy() const {
    auto n = std::make_unique<Node>();
    n->rel = rel;
    n->names = names;
    n->files = files;
    n->unknown = unknown;
    n->complete = complete;
    n->empty = empty;
    n->links = links;
    n->shared = shared;
    n->run = run;
    n->stale = stale;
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
bool newly_shared(const std::string& names, const std::vector<LibraryTree::Node::File>& files,
                  const WalkDirectory& now) {
  std::unordered_map<std::string_view, const LibraryTree::Node::File*> old;
  std::size_t at = 0;
  for (const auto& f : files) {
    const std::size_t end = names.find('\0', at);
    if (f.shared()) old.emplace(std::string_view(names).substr(at, end - at), &f);
    at = end + 1;
  }
  for (const WalkFile& f : now.files) {
    if (!f.shared) continue;
    const auto it = old.find(f.name);
    if (it == old.end() || it->second->size() != f.size || it->second->mtime != f.mtime) {
      return true;
    }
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
      gaps_(other.gaps_),
      layout_(other.layout_) {}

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
  layout_.reset();
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool LibraryTree::knows_state(const struct stat& st) const noexcept {
  return layout_ && root_ && layout_->dev == st.st_dev && layout_->ino == st.st_ino &&
         layout_->size == st.st_size && same_time(layout_->mtime, st.st_mtim) &&
         same_time(layout_->ctime, st.st_ctim);
}

bool LibraryTree::note_state(const struct stat& st, std::uint32_t tracks_start,
                             const std::vector<StateRun>& runs) {
  layout_.reset();
  std::size_t next = 0;
  std::size_t entries = 0;
  std::vector<Node*> todo;
  if (root_) todo.push_back(root_.get());
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (next == runs.size()) return false;
    n->run = runs[next++];
    n->stale = false;
    entries += n->run.entries;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
  }
  if (next != runs.size() || root_ == nullptr) return false;
  layout_ = StateLayout{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                        tracks_start, entries, {}};
  return true;
}

void LibraryTree::note_spliced_state(const struct stat& st, std::uint32_t tracks_start,
                                     const StateSplice& splice,
                                     const std::vector<StateRun>& runs) {
  std::size_t entries = 0;
  for (std::size_t i = 0; i < splice.items.size(); ++i) {
    Node& n = *splice.items[i].node;
    n.run = runs[i];
    n.stale = false;
    entries += n.run.entries;
  }
  layout_ = StateLayout{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                        tracks_start, entries, {}};
}

std::vector<WalkDirectory> LibraryTree::directories() const {
  std::vector<WalkDirectory> out;
  std::vector<const Node*> todo;
  if (root_) todo.push_back(root_.get());
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    out.emplace_back();
    n->give(out.back());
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
  node->keep(*dir);
  if (holds_gap(*dir)) tree_.gaps_ = true;
  LibraryTree::Node* raw = node.get();
  if (dir->rel.empty()) {
    tree_.root_ = std::move(node);
    path_.assign(1, raw);
    return dir;
  }
  while (!path_.empty() && !below(dir->rel, path_.back()->rel)) path_.pop_back();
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
                           const DirtyDirectories& dirty, StateSplice* splice)
    : root_(std::move(root)),
      extensions_(std::move(extensions)),
      entering_(std::move(entering)),
      tree_(tree),
      dirty_(dirty),
      splice_(splice) {
  // Taken apart as the walk goes: until it ends, the tree is no walk to start from. Gaps it
  // holds already (a walk that gave up splicing found them) stay for the next pass to see.
  tree_.complete_ = false;
  gaps_ = tree_.gaps_;
  // Only a pass that copies the other directories' entries keeps what is known of the file.
  if (splice_ == nullptr || !tree_.layout_) {
    tree_.layout_.reset();
    splice_ = nullptr;
  } else {
    splice_->loaded = tree_.layout_->orphans;
  }
  if (tree_.root_) {
    const bool everything = dirty_.fresh.contains("") || names_shared_anew();
    order_.push_back(Step{tree_.root_.get(), everything});
  }
}

// A file in a folder this pass lists again has just got another name: the folders of its other
// names raised no event and the tree does not mark them as holding one, and a change made
// through the new name shows only there. Found before anything is handed out, by listing
// those folders (and the new ones below them) once more, so that the pass can walk everything
// instead; as can a listing that fails.
bool TargetedWalk::names_shared_anew() const {
  // Found from the root down, one step a path segment: a map of every directory would cost a
  // pass over a large library more than all the rest it does.
  const auto node_of = [this](std::string_view rel) -> const LibraryTree::Node* {
    const LibraryTree::Node* node = tree_.root_.get();
    for (std::size_t at = 0; node != nullptr && !rel.empty() && at <= rel.size();) {
      const std::size_t slash = std::min(rel.find('/', at), rel.size());
      const std::string_view upto = rel.substr(0, slash);
      const LibraryTree::Node* next = nullptr;
      for (const auto& child : node->children) {
        if (child->rel == upto) {
          next = child.get();
          break;
        }
      }
      node = next;
      at = slash + 1;
      if (slash == rel.size()) break;
    }
    return node;
  };
  std::vector<std::string> check(dirty_.listed.begin(), dirty_.listed.end());
  check.insert(check.end(), dirty_.fresh.begin(), dirty_.fresh.end());
  // Every file, audio or not: a new name that is not an audio file's (or no longer is, renamed)
  // still lets the file change without an event where its audio name is.
  const std::vector<std::string> every_file = {""};
  while (!check.empty()) {
    WalkDirectory dir;
    dir.rel = std::move(check.back());
    check.pop_back();
    std::vector<std::string> subdirs;
    if (list_directory(root_, every_file, {}, dir, subdirs)) return true;
    const LibraryTree::Node* node = node_of(dir.rel);
    if (dir.shared && (node == nullptr || newly_shared(node->names, node->files, dir))) return true;
    for (std::string& sub : subdirs) {
      if (node_of(sub) == nullptr && !dirty_.fresh.contains(sub)) check.push_back(std::move(sub));
    }
  }
  return false;
}

void TargetedWalk::drop_runs(LibraryTree::Node& node) {
  for (std::vector<LibraryTree::Node*> todo{&node}; !todo.empty();) {
    LibraryTree::Node* n = todo.back();
    todo.pop_back();
    if (n->run.entries > 0) {
      splice_->loaded.push_back(n->run);
      tree_.layout_->orphans.push_back(n->run);
    }
    for (const auto& child : n->children) todo.push_back(child.get());
  }
}

const WalkDirectory* TargetedWalk::next() {
  if (rethrow_) std::rethrow_exception(std::exchange(rethrow_, nullptr));
  bool relist = false;
  for (;;) {
    if (order_.empty()) {
      tree_.complete_ = true;
      tree_.gaps_ = gaps_;
      return nullptr;
    }
    LibraryTree::Node& n = *order_.back().node;
    // A folder holding links or files with other names is listed on every pass: what changes
    // through them raises no event in it.
    relist = order_.back().whole || n.links || n.shared || dirty_.listed.contains(n.rel) ||
             dirty_.fresh.contains(n.rel);
    if (splice_ == nullptr || relist || n.stale) break;
    // Neither listed nor handed out: its entries go into the new state file as they are.
    order_.pop_back();
    if (n.run.entries > 0) splice_->items.push_back({&n, n.run, false});
    for (std::size_t i = n.children.size(); i-- > 0;) {
      order_.push_back(Step{n.children[i].get(), false});
    }
  }
  const Step step = order_.back();
  order_.pop_back();
  LibraryTree::Node& node = *step.node;
  if (splice_ != nullptr) {
    // Its entries in the old file are what the scan compares with; until a new file is saved,
    // they are all the file says of it.
    if (node.run.entries > 0) splice_->loaded.push_back(node.run);
    node.stale = true;
    splice_->items.push_back({&node, node.run, true});
  }
  std::vector<bool> whole;
  if (relist) {
    current_ = WalkDirectory{};
    current_.rel = node.rel;
    std::vector<std::string> subdirs;
    rethrow_ = list_directory(root_, extensions_, entering_, current_, subdirs);
    ++listed_;
    std::unordered_map<std::string_view, std::unique_ptr<LibraryTree::Node>*> old;
    if (!step.whole) {
      old.reserve(node.children.size());
      for (auto& child : node.children) old.emplace(child->rel, &child);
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
        child->rel = sub;
      }
      children.push_back(std::move(child));
    }
    std::unordered_set<std::string_view> present(subdirs.begin(), subdirs.end());
    for (const auto& child : node.children) {
      if (child == nullptr) continue;
      if (!present.contains(child->rel)) vanished_.push_back(child->rel);
      if (splice_ != nullptr) drop_runs(*child);  // gone, or replaced by a new one
    }
    // A file that has just got another name here: the folders of its other names raised no
    // event and are not marked as holding one, so only a whole walk finds them.
    if (current_.shared && (step.whole || newly_shared(node.names, node.files, current_))) {
      gaps_ = true;
    }
    node.keep(current_);
    node.children = std::move(children);
  } else {
    node.give(current_);
    whole.assign(node.children.size(), false);
  }
  for (std::size_t i = node.children.size(); i-- > 0;) {
    order_.push_back(Step{node.children[i].get(), whole[i]});
  }
  if (holds_gap(current_)) gaps_ = true;
  return &current_;
}

}  // namespace agent
