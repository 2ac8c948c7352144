#include "agent/scan/library_tree.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace agent {

namespace {

// A directory's name held in one allocation of its length and bytes: a serving agent keeps one
// for each folder of the library between passes, and a std::string's own 32 bytes would be
// most of a node's size.
class CompactName {
 public:
  CompactName() = default;
  CompactName(const CompactName& other) { *this = other.view(); }
  CompactName& operator=(const CompactName& other) {
    if (this != &other) *this = other.view();
    return *this;
  }
  CompactName& operator=(std::string_view text) {
    if (text.empty()) {
      bytes_.reset();
      return *this;
    }
    const auto length = static_cast<std::uint32_t>(text.size());
    std::unique_ptr<char[]> bytes(new char[sizeof length + text.size()]);
    std::memcpy(bytes.get(), &length, sizeof length);
    std::memcpy(bytes.get() + sizeof length, text.data(), text.size());
    bytes_ = std::move(bytes);
    return *this;
  }

  std::string_view view() const noexcept {
    if (!bytes_) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, bytes_.get(), sizeof length);
    return std::string_view(bytes_.get() + sizeof length, length);
  }

 private:
  std::unique_ptr<char[]> bytes_;  // null: the root's empty name
};

// The last segment of a directory's path below the library.
std::string_view name_in(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

void append_below(std::string& rel, std::string_view name) {
  if (!rel.empty()) rel += '/';
  rel += name;
}

}  // namespace

// What a pass needs of a directory the walk found: where it stands, and which of its files have
// more than one name. A serving agent keeps one per folder of the library between passes; the
// files themselves are not kept, since a pass lists again every directory it hands to the scan.
struct LibraryTree::Node {
  struct SharedFile {
    std::string name;
    std::int64_t size;
    std::int64_t mtime;
  };
  // Its last segment only: a pass makes the paths as it goes down from the root, and the tree
  // holds the folders of a large library with a fraction of their paths' bytes.
  CompactName name;
  std::vector<std::unique_ptr<Node>> children;  // in listing order
  // The files with more than one name, in listing order, or null when there is none (nearly
  // every folder): a pass compares them with the next listing to see a name made elsewhere since.
  std::unique_ptr<std::vector<SharedFile>> shared_files;
  // Where the state file the tree knows (see LibraryTree::knows_state) holds its entries.
  StateRun run;
  bool links = false;
  // Listed again by a pass that saved nothing: the run may hold entries a walk no longer finds.
  bool stale = false;

  bool shared() const noexcept { return shared_files != nullptr; }

  void keep(const WalkDirectory& d) {
    name = name_in(d.rel);
    links = d.links;
    std::unique_ptr<std::vector<SharedFile>> kept;
    if (d.shared) {
      for (const WalkFile& f : d.files) {
        if (!f.shared) continue;
        if (!kept) kept = std::make_unique<std::vector<SharedFile>>();
        kept->push_back(SharedFile{f.name, f.size, f.mtime});
      }
    }
    shared_files = std::move(kept);
  }

  std::unique_ptr<Node> copy() const {
    auto n = std::make_unique<Node>();
    n->name = name;
    if (shared_files) n->shared_files = std::make_unique<std::vector<SharedFile>>(*shared_files);
    n->run = run;
    n->links = links;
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
bool newly_shared(const LibraryTree::Node* before, const WalkDirectory& now) {
  std::unordered_map<std::string_view, const LibraryTree::Node::SharedFile*> old;
  if (before != nullptr && before->shared_files) {
    for (const auto& f : *before->shared_files) old.emplace(f.name, &f);
  }
  for (const WalkFile& f : now.files) {
    if (!f.shared) continue;
    const auto it = old.find(f.name);
    if (it == old.end() || it->second->size != f.size || it->second->mtime != f.mtime) {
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
                             const std::vector<StateRun>& runs, std::vector<StateRun> orphans) {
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
                        tracks_start, entries, std::move(orphans)};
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
  std::vector<std::pair<const Node*, std::string>> todo;
  if (root_) todo.emplace_back(root_.get(), "");
  while (!todo.empty()) {
    auto [n, rel] = std::move(todo.back());
    todo.pop_back();
    WalkDirectory& d = out.emplace_back();
    d.links = n->links;
    d.shared = n->shared();
    if (n->shared_files) {
      for (const auto& f : *n->shared_files) {
        d.files.push_back(WalkFile{f.name, f.size, f.mtime, true});
      }
    }
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
      std::string below = rel;
      append_below(below, (*it)->name.view());
      todo.emplace_back(it->get(), std::move(below));
    }
    d.rel = std::move(rel);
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
    path_lengths_.assign(1, 0);
    last_rel_.clear();
    return dir;
  }
  while (!path_.empty() &&
         !below(dir->rel, std::string_view(last_rel_).substr(0, path_lengths_.back()))) {
    path_.pop_back();
    path_lengths_.pop_back();
  }
  if (path_.empty()) {
    tree_.gaps_ = true;  // not in pre-order after all: never to be taken as a walk
    return dir;
  }
  path_.back()->children.push_back(std::move(node));
  path_.push_back(raw);
  path_lengths_.push_back(dir->rel.size());
  last_rel_ = dir->rel;
  return dir;
}

TargetedWalk::TargetedWalk(std::string root, std::vector<std::string> extensions,
                           std::function<void(std::string_view)> entering, LibraryTree& tree,
                           const DirtyDirectories& dirty, StateSplice& splice)
    : root_(std::move(root)),
      extensions_(std::move(extensions)),
      entering_(std::move(entering)),
      tree_(tree),
      dirty_(dirty),
      splice_(splice) {
  if (!tree_.layout_) {
    throw std::logic_error("a targeted walk over a tree that knows no state file");
  }
  // Taken apart as the walk goes: until it ends, the tree is no walk to start from.
  tree_.complete_ = false;
  splice_.loaded = tree_.layout_->orphans;
  if (tree_.root_) {
    const bool everything = dirty_.fresh.contains("") || names_shared_anew();
    order_.push_back(Step{tree_.root_.get(), 0, everything});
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
      const std::string_view segment = rel.substr(at, slash - at);
      const LibraryTree::Node* next = nullptr;
      for (const auto& child : node->children) {
        if (child->name.view() == segment) {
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
    if (dir.shared && newly_shared(node, dir)) return true;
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
      splice_.loaded.push_back(n->run);
      tree_.layout_->orphans.push_back(n->run);
    }
    for (const auto& child : n->children) todo.push_back(child.get());
  }
}

TargetedWalk::Step TargetedWalk::take_step() {
  const Step step = order_.back();
  order_.pop_back();
  rel_.resize(step.parent_length);
  if (step.node != tree_.root_.get()) append_below(rel_, step.node->name.view());
  return step;
}

const WalkDirectory* TargetedWalk::next() {
  if (rethrow_) std::rethrow_exception(std::exchange(rethrow_, nullptr));
  Step step{};
  for (;;) {
    if (order_.empty()) {
      tree_.complete_ = true;
      tree_.gaps_ = gaps_;
      return nullptr;
    }
    step = take_step();
    LibraryTree::Node& n = *step.node;
    // A folder holding links or files with other names is listed on every pass: what changes
    // through them raises no event in it. So is one a pass that saved nothing listed: its
    // entries in the file may be out of date.
    if (step.whole || n.links || n.shared() || n.stale || dirty_.listed.contains(rel_) ||
        dirty_.fresh.contains(rel_)) {
      break;
    }
    // Not listed: its entries go into the new state file as they are.
    if (n.run.entries > 0) splice_.items.push_back({&n, n.run, false});
    for (std::size_t i = n.children.size(); i-- > 0;) {
      order_.push_back(Step{n.children[i].get(), rel_.size(), false});
    }
  }
  LibraryTree::Node& node = *step.node;
  // Its entries in the old file are what the scan compares with; until a new file is saved,
  // they are all the file says of it.
  if (node.run.entries > 0) splice_.loaded.push_back(node.run);
  node.stale = true;
  splice_.items.push_back({&node, node.run, true});

  current_ = WalkDirectory{};
  current_.rel = rel_;
  std::vector<std::string> subdirs;
  rethrow_ = list_directory(root_, extensions_, entering_, current_, subdirs);
  std::unordered_map<std::string_view, std::unique_ptr<LibraryTree::Node>*> old;
  if (!step.whole) {
    old.reserve(node.children.size());
    for (auto& child : node.children) old.emplace(child->name.view(), &child);
  }
  std::vector<std::unique_ptr<LibraryTree::Node>> children;
  children.reserve(subdirs.size());
  std::vector<bool> whole;
  whole.reserve(subdirs.size());
  std::unordered_set<std::string_view> present;
  present.reserve(subdirs.size());
  for (const std::string& sub : subdirs) {
    const std::string_view name = name_in(sub);
    present.insert(name);
    std::unique_ptr<LibraryTree::Node> child;
    if (!step.whole && !dirty_.fresh.contains(sub)) {
      const auto it = old.find(name);
      if (it != old.end()) child = std::move(*it->second);
    }
    whole.push_back(child == nullptr);
    if (child == nullptr) {
      child = std::make_unique<LibraryTree::Node>();
      child->name = name;
    }
    children.push_back(std::move(child));
  }
  for (const auto& child : node.children) {
    if (child == nullptr) continue;
    if (!present.contains(child->name.view())) {
      std::string gone = rel_;
      append_below(gone, child->name.view());
      vanished_.push_back(std::move(gone));
    }
    drop_runs(*child);  // gone, or replaced by a new one
  }
  // A file that has just got another name here: the folders of its other names raised no
  // event and are not marked as holding one, so only a whole walk finds them.
  if (current_.shared && (step.whole || newly_shared(&node, current_))) gaps_ = true;
  node.keep(current_);
  node.children = std::move(children);
  for (std::size_t i = node.children.size(); i-- > 0;) {
    order_.push_back(Step{node.children[i].get(), rel_.size(), whole[i]});
  }
  if (holds_gap(current_)) gaps_ = true;
  return &current_;
}

}  // namespace agent
