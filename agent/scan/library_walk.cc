#include "agent/scan/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <new>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/cpus.h"
#include "base/unique_fd.h"

namespace agent {

struct LibraryWalk::Node {
  enum class State { Found, Listing, Listed };
  State state = State::Found;
  bool by_helper = false;
  WalkDirectory dir;
  std::vector<std::shared_ptr<Node>> subdirs;  // in listing order
  std::exception_ptr failure;  // a status query's, thrown after the files listed before it
  std::exception_ptr thrown;   // what escaped a helper's listing, thrown instead of the directory
};

namespace {

// What one getdents64 call may return: a directory of some hundred names in one call, and its
// end in the next.
constexpr std::size_t LISTING_BYTES = 32768;

// Stored in whole seconds truncated toward zero, also before 1970 (where tv_sec rounds down).
std::int64_t mtime_seconds(const struct stat& st) {
  std::int64_t s = st.st_mtim.tv_sec;
  if (s < 0 && st.st_mtim.tv_nsec > 0) ++s;
  return s;
}

std::string joined(const std::string& root, std::string_view rel) {
  std::string p = root;
  if (!rel.empty()) {
    if (p.back() != '/') p += '/';
    p += rel;
  }
  return p;
}

}  // namespace

std::size_t LibraryWalk::entries(const Node& node) {
  return 1 + node.dir.files.size() + node.subdirs.size();
}

LibraryWalk::LibraryWalk(std::string root, std::vector<std::string> extensions, unsigned helpers,
                         EnteringDirectory entering, std::size_t lookahead, unsigned quick_helpers)
    : root_(std::move(root)),
      extensions_(std::move(extensions)),
      helped_(helpers > 0),
      max_helpers_(helpers),
      entering_(std::move(entering)),
      lookahead_(lookahead),
      resume_below_(std::max(lookahead - lookahead / 4, std::min(WAKE_AHEAD, lookahead))),
      allowed_helpers_(quick_helpers > 0 ? std::min(quick_helpers, helpers) : helpers) {
  auto top = std::make_shared<Node>();
  order_.push_back(top);
  todo_.push_back(std::move(top));
  unlisted_ = 1;
  helpers_.reserve(helpers);
  std::unique_lock lock(mutex_);
  start_helpers(lock);
}

LibraryWalk::~LibraryWalk() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  for (std::jthread& t : helpers_) t.request_stop();
  helpers_.clear();
}

// One more helper for each directory waiting that no idle helper will take. Starting a thread
// costs about as much as listing a small directory, so a library of a few folders never starts
// all of them.
void LibraryWalk::start_helpers(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  while (!closing_ && helpers_.size() < allowed_helpers_ && unlisted_ > idle_helpers_ &&
         ahead_ < lookahead_) {
    ++idle_helpers_;  // counted as waiting from the start, so the loop does not overshoot
    helpers_.emplace_back([this](const std::stop_token& stop) { help(stop); });
  }
}

unsigned LibraryWalk::started_helpers() {
  const std::lock_guard lock(mutex_);
  return static_cast<unsigned>(helpers_.size());
}

unsigned LibraryWalk::default_helpers() { return std::max(16u, base::usable_cpus()); }

unsigned LibraryWalk::quick_helpers() {
  return std::min(MAX_QUICK_HELPERS, base::usable_cpus());
}

std::exception_ptr list_directory(const std::string& root,
                                  const std::vector<std::string>& extensions,
                                  const std::function<void(std::string_view)>& entering,
                                  WalkDirectory& out, std::vector<std::string>& subdirs) {
  const std::string path = joined(root, out.rel);
  // Listed with getdents64 into a buffer of our own: a directory stream would add a status query
  // and two fcntl calls per directory, about a tenth of a warm walk's system calls.
  const base::UniqueFd dir(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (out.rel.empty() ? 0 : O_NOFOLLOW)));
  if (!dir) {  // cannot be listed: skipped, with everything below it, and never entered
    out.complete = false;
    return nullptr;
  }
  if (entering) entering(out.rel);
  const int dfd = dir.get();
  alignas(dirent64) char listing[LISTING_BYTES];
  std::size_t listed = 0;
  std::size_t at = 0;
  bool any_entry = false;
  for (;;) {
    if (at >= listed) {
      const ssize_t n = ::getdents64(dfd, listing, sizeof listing);
      if (n <= 0) {
        // A directory removed while open may say ENOENT instead of ending, as readdir knows.
        if (n < 0 && errno != ENOENT) out.complete = false;  // an I/O error: the rest is unknown
        break;
      }
      listed = static_cast<std::size_t>(n);
      at = 0;
    }
    const auto* e = reinterpret_cast<const dirent64*>(listing + at);
    at += e->d_reclen;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any_entry = true;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Vanished since it was listed; anything else leaves its kind, and so what it held,
        // unknown.
        if (errno != ENOENT) out.complete = false;
        continue;
      }
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      subdirs.push_back(out.rel.empty() ? std::string(name) : out.rel + '/' + e->d_name);
      continue;
    }
    // Fifos, sockets and devices are not audio files, and opening a fifo would hang the run.
    if (type != DT_REG && type != DT_LNK) continue;
    if (std::none_of(extensions.begin(), extensions.end(), [name](const std::string& ext) {
          return base::lowered_ends_with(name, ext);
        })) {
      continue;
    }
    if (type == DT_LNK) out.links = true;
    // Following links: a link to a file is a file, a link to a directory is neither entered
    // nor a file, and a dangling link is skipped like a file that vanished.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (errno == ELOOP || errno == EACCES || errno == ENAMETOOLONG) {
        out.unknown.emplace_back(name);
        continue;
      }
      return std::make_exception_ptr(std::system_error(
          errno, std::generic_category(), "stat " + joined(path, name)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    const bool shared = st.st_nlink > 1;
    if (shared) out.shared = true;
    out.files.push_back(WalkFile{std::string(name), st.st_size, mtime_seconds(st), shared});
  }
  out.empty = out.complete && !any_entry;
  return nullptr;
}

void LibraryWalk::list(Node& node, const std::vector<std::string>& extensions) const {
  std::vector<std::string> subdirs;
  std::function<void(std::string_view)> entering;
  if (entering_) {
    entering = [this](std::string_view rel) {
      const std::lock_guard lock(entering_mutex_);
      entering_(rel);
    };
  }
  node.failure = list_directory(root_, extensions, entering, node.dir, subdirs);
  node.subdirs.reserve(subdirs.size());
  for (std::string& rel : subdirs) {
    auto child = std::make_shared<Node>();
    child->dir.rel = std::move(rel);
    node.subdirs.push_back(std::move(child));
  }
}

// Called with the lock held once `node` is listed: its subdirectories become work, the first
// one on top, since the scan reaches it first.
void LibraryWalk::listed(Node& node, std::unique_lock<std::mutex>& lock) {
  (void)lock;
  node.state = Node::State::Listed;
  if (!helped_) return;
  todo_.insert(todo_.end(), node.subdirs.rbegin(), node.subdirs.rend());
  unlisted_ += node.subdirs.size();
  if (node.subdirs.empty()) return;
  start_helpers(lock);
  if (!paused_) work_ready_.notify_all();  // paused helpers would only go back to sleep
}

void LibraryWalk::help(const std::stop_token& stop) {
  // Every file name is compared with the extensions: a copy made by this thread, so that the
  // lines they are read from are never those of something another thread writes to all along
  // (in one build, the state index being built meanwhile made their listing take half as long
  // again). Without memory for it, the shared ones serve.
  std::vector<std::string> own;
  try {
    own = extensions_;
  } catch (const std::bad_alloc&) {
  }
  const std::vector<std::string>& extensions = own.size() == extensions_.size() ? own : extensions_;
  std::unique_lock lock(mutex_);
  while (true) {
    if (!work_ready_.wait(lock, stop, [this] { return !todo_.empty() && !paused_ && ahead_ < lookahead_; })) {
      return;
    }
    const std::shared_ptr<Node> node = std::move(todo_.back());
    todo_.pop_back();
    if (node->state != Node::State::Found) continue;  // the scan got there first
    --idle_helpers_;
    --unlisted_;
    node->state = Node::State::Listing;
    node->by_helper = true;
    wake_scan_if_due();  // nothing left to take: what the scan waits for is all under way
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    try {
      list(*node, extensions);
    } catch (...) {  // the announcement's failure, no memory: rethrown by the scan in walk order
      node->thrown = std::current_exception();
    }
    const bool slow = std::chrono::steady_clock::now() - start >
                      SLOW_LISTING + SLOW_LISTING_PER_ENTRY * static_cast<long>(entries(*node));
    lock.lock();
    ahead_ += entries(*node);
    if (ahead_ >= lookahead_) paused_ = true;
    ++idle_helpers_;
    // One slow listing may be a thread that lost the CPU on a busy machine; a run of them is a
    // device being waited on.
    slow_score_ = slow ? slow_score_ + SLOW_STEP : std::max(0, slow_score_ - 1);
    if (slow_score_ >= SLOW_RUN && allowed_helpers_ < max_helpers_) {
      allowed_helpers_ = max_helpers_;
      start_helpers(lock);
    }
    listed(*node, lock);
    wake_scan_if_due();
  }
}

// The scan waits for a directory a helper is listing only until it is listed and either the
// helpers have listed a good stretch beyond it or nothing is left that a helper has not taken:
// waking it for every directory cost a pair of context switches each, as it soon catches up
// with the helpers again.
bool LibraryWalk::scan_may_go_on() const {
  return awaited_->state == Node::State::Listed &&
         (ahead_ >= std::min(WAKE_AHEAD, lookahead_) || unlisted_ == 0);
}

void LibraryWalk::wake_scan_if_due() {
  if (awaited_ != nullptr && scan_may_go_on()) node_listed_.notify_one();
}

const WalkDirectory* LibraryWalk::next() {
  if (rethrow_) std::rethrow_exception(std::exchange(rethrow_, nullptr));
  if (current_ != nullptr) {
    // Its subdirectories come next, the first one on top.
    std::move(current_->subdirs.rbegin(), current_->subdirs.rend(), std::back_inserter(order_));
    current_.reset();
  }
  if (order_.empty()) return nullptr;
  current_ = std::move(order_.back());
  order_.pop_back();
  Node& node = *current_;
  if (!helped_) {
    list(node, extensions_);
  } else {
    std::unique_lock lock(mutex_);
    if (node.state == Node::State::Found) {
      --unlisted_;
      node.state = Node::State::Listing;
      lock.unlock();
      list(node, extensions_);
      lock.lock();
      listed(node, lock);
    } else if (node.state != Node::State::Listed) {
      awaited_ = &node;
      node_listed_.wait(lock, [this] { return scan_may_go_on(); });
      awaited_ = nullptr;
    }
    if (node.by_helper) {
      ahead_ -= entries(node);
      if (paused_ && ahead_ < resume_below_) {
        paused_ = false;
        work_ready_.notify_all();
      }
    }
  }
  if (node.thrown) std::rethrow_exception(node.thrown);
  rethrow_ = std::move(node.failure);
  return &node.dir;
}

}  // namespace agent
