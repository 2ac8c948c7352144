#include "agent/scan/state_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace agent {
namespace {

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// Bytes the writer puts into a string as they are: printable ASCII but '"' and '\\'.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// Reads the text with the exact layout the writer produces, failing (false) at the first thing
// that is not in it; nothing is guessed or repaired.
class StateIndexBuilder {
 public:
  // `mapped`: `text` is a mapping of which the pages read are given back as reading goes on.
  StateIndexBuilder(StateIndex& index, std::string_view text, bool mapped)
      : ix_(index), t_(text), mapped_(mapped) {}

  bool run() {
    if (t_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    if (!expect("{\n")) return false;
    std::vector<std::string> names;  // a handful: the document's own members
    for (;;) {
      if (!expect("  ")) return false;
      Token name;
      if (!string_token(name)) return false;
      std::string name_text(t_.substr(name.offset, name.length));  // as written
      for (const std::string& seen : names) {
        if (seen == name_text) return false;  // the generic reader's rule for repeats applies
      }
      if (!expect(": ")) return false;
      if (name_text == "tracks") {
        if (!tracks()) return false;
      } else {
        const std::size_t start = pos_;
        Token value;
        if (!scalar(value)) return false;
        if (name_text == "library_version") {
          ix_.library_version_ = parse_json(std::string_view(t_).substr(start, pos_ - start));
        }
      }
      names.push_back(std::move(name_text));
      if (expect(",\n")) continue;
      if (expect("\n}")) break;
      return false;
    }
    return pos_ == t_.size() && index_keys();
  }

 private:
  struct Token {
    enum Kind { String, Integer, Other } kind = Other;
    std::size_t offset = 0;  // a string's bytes as written, without the quotes
    std::size_t length = 0;
    bool escaped = false;
    bool judged = false;  // holds an escape that only the reader and writer can judge
    std::int64_t integer = 0;
  };

  // A literal, so that the comparison is a few instructions of known length.
  template <std::size_t N>
  bool expect(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (t_.size() - pos_ < n || std::memcmp(t_.data() + pos_, s, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // What an escape the writer would write stands for, or -1 for one it would not write, or
  // -2 for one that only the reader and writer themselves can judge (NUL and surrogates, whose
  // written form depends on their neighbours).
  static int escape_at(std::string_view t, std::size_t i, std::size_t& length) {
    length = 2;
    if (i + 1 >= t.size()) return -1;
    switch (t[i + 1]) {
      case '"': case '\\': case 'n': case 'r': case 't': case 'b': case 'f': return 0;
      case 'u': break;
      default: return -1;  // "\/" among them: the writer leaves "/" alone
    }
    if (i + 6 > t.size()) return -1;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = t[k];
      if (c >= '0' && c <= '9') {
        v = v << 4 | static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v << 4 | static_cast<unsigned>(c - 'a' + 10);
      } else {
        return -1;  // the writer's hex digits are lower case
      }
    }
    length = 6;
    if (v == 0 || (v >= 0xd800 && v <= 0xdfff)) return -2;
    if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return -1;
    if (v >= 0x20 && v < 0x7f) return -1;
    return 0;
  }

  // A string exactly as append_json_string writes it; `out` gets its bytes as written.
  bool string_token(Token& out) {
    if (pos_ >= t_.size() || t_[pos_] != '"') return false;
    const std::size_t start = pos_;
    bool escaped = false;
    bool judge = false;  // an escape the writer's own code must judge
    std::size_t i = pos_ + 1;
    const char* const text = t_.data();
    const std::size_t size = t_.size();
    for (;;) {
      while (i < size && PLAIN[static_cast<unsigned char>(text[i])]) ++i;
      if (i >= size) return false;
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') break;
      if (c != '\\') return false;  // a control character, DEL or above: the writer escapes it
      escaped = true;
      std::size_t length = 0;
      const int verdict = escape_at(t_, i, length);
      if (verdict == -1) return false;
      if (verdict == -2) judge = true;
      i += length;
    }
    pos_ = i + 1;
    out.kind = Token::String;
    out.offset = start + 1;
    out.length = i - start - 1;
    out.escaped = escaped;
    out.judged = judge;
    if (!judge) return true;
    std::string again;
    append_json_string(again, judged(out));
    return again == t_.substr(start, pos_ - start);
  }

  // The bytes of a string token as the reader reads them, by the reader itself.
  std::string judged(const Token& token) const {
    const std::string_view written = t_.substr(token.offset - 1, token.length + 2);
    try {
      return parse_json(written).as_string();
    } catch (const JsonError&) {
      return std::string(1, '\0') + "invalid";  // escape_at has let nothing invalid through
    }
  }

  // Appends the bytes of a string token as the reader reads them.
  void append_decoded(const Token& token, ReallocArray<char>& to) const {
    const std::string_view written = t_.substr(token.offset, token.length);
    if (!token.escaped) {
      to.append(written.data(), written.size());
      return;
    }
    if (token.judged) {
      const std::string bytes = judged(token);
      to.append(bytes.data(), bytes.size());
      return;
    }
    // Only the escapes escape_at lets through without judging: one character each, none of
    // them a surrogate or NUL.
    char buffer[4];
    for (std::size_t i = 0; i < written.size();) {
      const char c = written[i];
      if (c != '\\') {
        const std::size_t run = std::min(written.find('\\', i), written.size()) - i;
        to.append(written.data() + i, run);
        i += run;
        continue;
      }
      const char kind = written[i + 1];
      char one = kind;
      switch (kind) {
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'u': break;
        default: break;  // '"' and '\\' stand for themselves
      }
      if (kind != 'u') {
        to.push_back(one);
        i += 2;
        continue;
      }
      unsigned cp = 0;
      std::from_chars(written.data() + i + 2, written.data() + i + 6, cp, 16);
      std::size_t n = 0;
      if (cp < 0x80) {
        buffer[n++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        buffer[n++] = static_cast<char>(0xc0 | cp >> 6);
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        buffer[n++] = static_cast<char>(0xe0 | cp >> 12);
        buffer[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3f));
      }
      to.append(buffer, n);
      i += 6;
    }
  }

  // An integer as the writer writes one that fits 64 bits: no "-0", no leading zeros.
  bool integer(Token& out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < t_.size() && t_[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i;
    if (i == digits || (t_[digits] == '0' && i - digits > 1)) return false;
    if (t_[digits] == '0' && digits != start) return false;
    const auto result = std::from_chars(t_.data() + start, t_.data() + i, out.integer);
    if (result.ec != std::errc{} || result.ptr != t_.data() + i) return false;
    out.kind = Token::Integer;
    pos_ = i;
    return true;
  }

  bool scalar(Token& out) {
    if (pos_ >= t_.size()) return false;
    const char c = t_[pos_];
    if (c == '"') return string_token(out);
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    out.kind = Token::Other;
    return expect("null") || expect("true") || expect("false");
  }

  bool tracks() {
    if (expect("{}")) return true;
    if (!expect("{\n")) return false;
    for (;;) {
      if (!expect("    ")) return false;
      Token key;
      if (!string_token(key) || !expect(": ")) return false;
      StateIndex::Entry e{};
      e.key_offset = static_cast<std::uint32_t>(ix_.keys_.size());
      append_decoded(key, ix_.keys_);
      e.key_length = static_cast<std::uint32_t>(ix_.keys_.size() - e.key_offset);
      if (!entry(e)) return false;
      ix_.entries_.push_back(e);
      give_back_read_pages();
      if (expect(",\n")) continue;
      if (expect("\n  }")) return true;
      return false;
    }
  }

  bool entry(StateIndex::Entry& e) {
    const std::size_t start = pos_;
    Token id;
    if (expect("{}")) {
      e.flags |= StateIndex::EMPTY;
    } else {
      if (!expect("{\n")) return false;
      names_.clear();
      for (;;) {
        if (!expect("      ")) return false;
        const std::size_t name_start = pos_;
        Token name;
        if (!string_token(name)) return false;
        // Written forms are unique to their text, so the raw names compare as the decoded do.
        const std::string_view raw = std::string_view(t_).substr(name_start, pos_ - name_start);
        for (const std::string_view seen : names_) {
          if (seen == raw) return false;
        }
        names_.push_back(raw);
        if (!expect(": ")) return false;
        Token value;
        if (!scalar(value)) return false;
        if (raw == "\"file_size\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_SIZE;
          e.file_size = value.integer;
        } else if (raw == "\"mtime\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_MTIME;
          e.mtime = value.integer;
        } else if (raw == "\"track_id\"" && value.kind == Token::String && value.length > 0) {
          e.flags |= StateIndex::HAS_ID;
          id = value;
        }
        if (expect(",\n")) continue;
        if (expect("\n    }")) break;
        return false;
      }
    }
    e.value_offset = static_cast<std::uint32_t>(start);
    e.value_length = static_cast<std::uint32_t>(pos_ - start);
    if ((e.flags & StateIndex::HAS_ID) != 0) {
      const std::size_t before = ix_.keys_.size();
      append_decoded(id, ix_.keys_);
      e.id_length = static_cast<std::uint32_t>(ix_.keys_.size() - before);
    }
    return true;
  }

  // What lies behind the entry just read is not read again: its pages go back to the page cache.
  void give_back_read_pages() {
    constexpr std::size_t STEP = 1 << 22;
    if (!mapped_ || pos_ - given_back_ < STEP) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = pos_ / page * page;
    ::madvise(const_cast<char*>(t_.data()) + given_back_, upto - given_back_, MADV_DONTNEED);
    given_back_ = upto;
  }

  // A repeated key is left to the generic reader, which keeps the first place and the last value.
  bool index_keys() {
    const std::size_t n = ix_.entries_.size();
    if (n == 0) return true;
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    ix_.slots_.assign(slots, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = ix_.key(ix_.entries_[i]);
      const std::size_t slot = ix_.slot_of(key, hash_key(key));
      if (ix_.slots_[slot] != 0) return false;
      ix_.slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return true;
  }

  StateIndex& ix_;
  const std::string_view t_;
  const bool mapped_;
  std::size_t pos_ = 0;
  std::size_t given_back_ = 0;
  std::vector<std::string_view> names_;  // of the entry being read
};

std::optional<StateIndex> StateIndex::build(std::string text) {
  StateIndex index;
  index.text_ = std::move(text);
  if (!StateIndexBuilder(index, index.text_, false).run()) return std::nullopt;
  return index;
}

std::optional<StateIndex> StateIndex::open(const std::string& path) {
  StateIndex index;
  index.file_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!index.file_) {
    if (errno == ENOENT) return StateIndex();
    return std::nullopt;
  }
  struct stat& st = index.file_stat_;
  if (::fstat(index.file_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) >= std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, index.file_.get(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  ::madvise(map, size, MADV_SEQUENTIAL);
  const bool indexed =
      StateIndexBuilder(index, std::string_view(static_cast<const char*>(map), size), true).run();
  ::munmap(map, size);
  if (!indexed) return std::nullopt;
  return index;
}

std::string_view StateIndex::map_text() const {
  if (!file_) return text_;
  struct stat now {};
  if (::fstat(file_.get(), &now) != 0 || now.st_size != file_stat_.st_size ||
      now.st_mtim.tv_sec != file_stat_.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != file_stat_.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != file_stat_.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != file_stat_.st_ctim.tv_nsec) {
    throw std::runtime_error("the state file was written to by something else during the pass");
  }
  const auto size = static_cast<std::size_t>(file_stat_.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file_.get(), 0);
  if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap state file");
  return std::string_view(static_cast<const char*>(map), size);
}

void StateIndex::unmap_text(std::string_view text) const {
  if (file_) ::munmap(const_cast<char*>(text.data()), text.size());
}

// The slot holding `key`, or the empty slot where it would go.
std::size_t StateIndex::slot_of(std::string_view wanted, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0 || key(entries_[slot - 1]) == wanted) return i;
  }
}

const StateIndex::Entry* StateIndex::find(std::string_view wanted) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t slot = slots_[slot_of(wanted, hash_key(wanted))];
  return slot == 0 ? nullptr : &entries_[slot - 1];
}

void write_indexed_state(const IndexedState& state, const std::vector<TrackRecord>& records,
                         const std::function<void(std::string_view)>& write) {
  constexpr std::size_t PIECE = 1 << 16;
  std::string out;
  out.reserve(PIECE + 4096);
  const auto flush_when_full = [&] {
    if (out.size() < PIECE) return;
    write(out);
    out.clear();
  };
  state.previous.with_text([&](std::string_view text) {
    out += "{\n  \"user_id\": ";
    append_json_string(out, state.user_id);
    out += ",\n  \"library_version\": ";
    out += write_state_json(state.library_version);
    out += ",\n  \"tracks\": ";
    if (state.tracks.empty()) {
      out += "{}";
    } else {
      out += '{';
      bool first = true;
      for (const std::uint32_t t : state.tracks) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        if ((t & IndexedState::CARRIED) != 0) {
          const StateIndex::Entry& e = state.previous.at(t & ~IndexedState::CARRIED);
          append_json_string(out, state.previous.key(e));
          out += ": ";
          out += text.substr(e.value_offset, e.value_length);
        } else {
          const TrackRecord& r = records[t];
          append_json_string(out, r.rel_path);
          out += ": {\n      \"file_size\": ";
          out += std::to_string(r.file_size);
          out += ",\n      \"mtime\": ";
          out += std::to_string(r.mtime);
          out += ",\n      \"track_id\": ";
          append_json_string(out, r.track_id);
          out += "\n    }";
        }
        flush_when_full();
      }
      out += "\n  }";
    }
    out += "\n}";
    write(out);
  });
}

std::string write_indexed_state(const IndexedState& state,
                                const std::vector<TrackRecord>& records) {
  std::string out;
  write_indexed_state(state, records, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace agent
