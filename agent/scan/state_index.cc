#include "agent/scan/state_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace agent {
namespace {

std::uint32_t hash_key(std::string_view key) noexcept {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// A test's stand-in for another program writing to the state file (see StateRead).
std::function<void(StateRead)>& state_read_hook() {
  static std::function<void(StateRead)> hook;
  return hook;
}

void reached(StateRead point) {
  if (state_read_hook()) state_read_hook()(point);
}

// Bytes the writer puts into a string as they are: printable ASCII but '"' and '\\'.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A lower-case hex digit's value; 0x10 for any other byte.
constexpr auto HEX_DIGIT = [] {
  std::array<unsigned char, 256> value{};
  for (unsigned c = 0; c < 256; ++c) value[c] = 0x10;
  for (unsigned c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
  for (unsigned c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
  return value;
}();

constexpr const char* WRITTEN_TO = "the state file was written to by something else during the pass";

constexpr std::size_t PIECE = StateIndex::READ_PIECE;
// The index's window is moved to its start when less than this is left unread in it.
constexpr std::size_t DROP_AT_UNREAD = 1 << 14;
// Read for a carried entry away from the last one read: a jump in the file's order.
constexpr std::size_t SMALL_PIECE = 1 << 14;

// A read failed: the generic reader is left to read the file and say why.
struct ReadFailed {};

}  // namespace

void read_state_exactly(int fd, char* to, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read state file");
    }
    if (n == 0) throw std::runtime_error(WRITTEN_TO);
    to += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

namespace {

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The text being indexed: all of it when it is in memory; from a file, the part read so far
// less what was dropped before a point the reading has passed for good. The file's bytes are
// read straight into a buffer that is never cleared first, and dropped only when little of what
// was read is left, so that each byte is copied once, by the read.
class TextWindow {
 public:
  explicit TextWindow(std::string_view text) : text_(text), size_(text.size()) {}
  TextWindow(int fd, std::size_t size) : fd_(fd), size_(size) {}

  std::string_view view() const {
    return fd_ < 0 ? text_ : std::string_view(buffer_.get(), length_);
  }
  // Where view() begins in the text.
  std::size_t base() const { return base_; }
  std::size_t total_size() const { return size_; }
  // What view() holds beyond `pos`, read but not yet passed.
  std::size_t unread_after(std::size_t pos) const { return view().size() - pos; }

  // Makes view() hold at least `end` bytes, reading more of the file; false when the text ends
  // before that.
  bool extend(std::size_t end) {
    if (fd_ < 0) return end <= text_.size();
    while (length_ < end) {
      const std::size_t read_to = base_ + length_;
      if (read_to >= size_) return false;
      const std::size_t n = std::min(std::max(PIECE, end - length_), size_ - read_to);
      make_room(length_ + n);
      try {
        read_state_exactly(fd_, buffer_.get() + length_, n, read_to);
      } catch (const std::system_error&) {
        throw ReadFailed();
      }
      length_ += n;
      if (read_to == 0) reached(StateRead::Indexing);
    }
    return true;
  }

  // A text held whole is never dropped from.
  bool held_whole() const { return fd_ < 0; }

  // Forgets the bytes before `pos` of view(); positions then count from there.
  void drop_before(std::size_t pos) {
    if (fd_ < 0) return;
    std::memmove(buffer_.get(), buffer_.get() + pos, length_ - pos);
    length_ -= pos;
    base_ += pos;
  }

 private:
  void make_room(std::size_t size) {
    if (size <= capacity_) return;
    const std::size_t capacity = std::max(size, 2 * capacity_);
    std::unique_ptr<char[]> grown(new char[capacity]);  // not cleared: the reads fill it
    if (length_ > 0) std::memcpy(grown.get(), buffer_.get(), length_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }

  std::string_view text_;
  int fd_ = -1;
  std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::size_t base_ = 0;
};

}  // namespace

// Reads the text with the exact layout the writer produces, failing (false) at the first thing
// that is not in it; nothing is guessed or repaired.
class StateIndexBuilder {
 public:
  StateIndexBuilder(StateIndex& index, TextWindow& window)
      : ix_(index), window_(window), t_(window.view()) {}

  bool run() {
    if (window_.total_size() >= std::numeric_limits<std::uint32_t>::max()) return false;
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
    return !have(pos_ + 1);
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

  // Whether the text holds `end` bytes from the start of t_: reads more when it can.
  bool have(std::size_t end) {
    if (end <= t_.size()) return true;
    const bool had = window_.extend(end);
    t_ = window_.view();
    return had;
  }

  // A literal, so that the comparison is a few instructions of known length.
  template <std::size_t N>
  bool expect(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (!have(pos_ + n) || std::memcmp(t_.data() + pos_, s, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // What an escape the writer would write stands for, or -1 for one it would not write, or
  // -2 for one that only the reader and writer themselves can judge (NUL and surrogates, whose
  // written form depends on their neighbours).
  int escape_at(std::size_t i, std::size_t& length) {
    length = 2;
    if (!have(i + 2)) return -1;
    switch (t_[i + 1]) {
      case '"': case '\\': case 'n': case 'r': case 't': case 'b': case 'f': return 0;
      case 'u': break;
      default: return -1;  // "\/" among them: the writer leaves "/" alone
    }
    if (!have(i + 6)) return -1;
    unsigned v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = t_[k];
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
    if (!have(pos_ + 1) || t_[pos_] != '"') return false;
    const std::size_t start = pos_;
    bool escaped = false;
    bool judge = false;  // an escape the writer's own code must judge
    std::size_t i = pos_ + 1;
    for (;;) {
      const char* const text = t_.data();
      const std::size_t size = t_.size();
      while (i < size && PLAIN[static_cast<unsigned char>(text[i])]) ++i;
      if (i >= size) {
        if (!have(i + 1)) return false;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') break;
      if (c != '\\') return false;  // a control character, DEL or above: the writer escapes it
      escaped = true;
      std::size_t length = 0;
      const int verdict = escape_at(i, length);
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
  template <class Bytes>
  void append_decoded(const Token& token, Bytes& to) const {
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
    if (have(i + 1) && t_[i] == '-') ++i;
    const std::size_t digits = i;
    while (have(i + 1) && t_[i] >= '0' && t_[i] <= '9') ++i;
    if (i == digits || (t_[digits] == '0' && i - digits > 1)) return false;
    if (t_[digits] == '0' && digits != start) return false;
    const auto result = std::from_chars(t_.data() + start, t_.data() + i, out.integer);
    if (result.ec != std::errc{} || result.ptr != t_.data() + i) return false;
    out.kind = Token::Integer;
    pos_ = i;
    return true;
  }

  bool scalar(Token& out) {
    if (!have(pos_ + 1)) return false;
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
      drop_read_text();
      if (!expect("    ")) return false;
      Token key;
      if (!string_token(key) || !expect(": ")) return false;
      decoded_.clear();
      append_decoded(key, decoded_);
      if (decoded_.size() > StateIndex::MAX_KEY_LENGTH) return false;
      StateIndex::Entry e{};
      place_key(e, decoded_);
      if (!entry(e)) return false;
      ix_.entries_.push_back(e);
      // Hashed while the key is at hand; the slots are made once the entries are counted.
      hashes_.push_back(hash_key(decoded_));
      if (expect(",\n")) continue;
      if (expect("\n  }")) return ix_.index_entries(hashes_);
      return false;
    }
  }

  // Puts the key into keys_: its folder once for the keys in it that follow one another, then
  // its name (see StateIndex::Entry).
  void place_key(StateIndex::Entry& e, std::string_view key) {
    const std::size_t slash = key.rfind('/');
    const std::size_t folder_length = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view folder = key.substr(0, folder_length);
    constexpr std::size_t MAX_BACK = 0xFFFF;
    constexpr std::size_t LENGTH_SIZE = sizeof(std::uint16_t);
    ReallocArray<char>& keys = ix_.keys_;
    std::size_t back = 0;
    // A folder too long for a record is left in the name, whole.
    if (folder_length > 0 && LENGTH_SIZE + folder_length <= MAX_BACK) {
      const bool same = folder_length == folder_length_ &&
                        keys.size() - folder_record_ <= MAX_BACK &&
                        std::memcmp(keys.data() + folder_record_ + LENGTH_SIZE, folder.data(),
                                    folder_length) == 0;
      if (!same) {
        folder_record_ = keys.size();
        folder_length_ = folder_length;
        const auto length = static_cast<std::uint16_t>(folder_length);
        char length_bytes[LENGTH_SIZE];
        std::memcpy(length_bytes, &length, LENGTH_SIZE);
        keys.append(length_bytes, LENGTH_SIZE);
        keys.append(folder.data(), folder_length);
      }
      back = keys.size() - folder_record_;
    }
    const std::string_view name = back > 0 ? key.substr(folder_length) : key;
    e.key_offset = static_cast<std::uint32_t>(keys.size());
    e.folder_back = static_cast<std::uint16_t>(back);
    e.key_length = static_cast<std::uint16_t>(name.size());
    keys.append(name.data(), name.size());
  }

  bool entry(StateIndex::Entry& e) {
    const std::size_t start = pos_;
    Token id;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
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
        const std::string_view raw = t_.substr(name_start, pos_ - name_start);
        for (const auto& [offset, length] : names_) {
          if (t_.substr(offset, length) == raw) return false;
        }
        names_.emplace_back(name_start, raw.size());
        if (!expect(": ")) return false;
        Token value;
        if (!scalar(value)) return false;
        // Reading the value may have read more of the file into a larger buffer: the name is
        // taken again from where the text now is.
        const std::string_view member = t_.substr(name_start, raw.size());
        if (member == "\"file_size\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_SIZE;
          size = value.integer;
        } else if (member == "\"mtime\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_MTIME;
          mtime = value.integer;
        } else if (member == "\"track_id\"" && value.kind == Token::String && value.length > 0) {
          e.flags |= StateIndex::HAS_ID;
          id = value;
        }
        if (expect(",\n")) continue;
        if (expect("\n    }")) break;
        return false;
      }
    }
    if (pos_ - start > StateIndex::MAX_VALUE_LENGTH) return false;
    place_numbers(e, size, mtime);
    e.value_offset = static_cast<std::uint32_t>(window_.base() + start);
    e.value_length = static_cast<std::uint16_t>(pos_ - start);
    if ((e.flags & StateIndex::HAS_ID) != 0 && pack_id(id, e)) return true;
    if ((e.flags & StateIndex::HAS_ID) != 0) {
      const std::size_t before = ix_.keys_.size();
      append_decoded(id, ix_.keys_);
      const std::size_t id_length = ix_.keys_.size() - before;
      if (id_length > StateIndex::MAX_ID_LENGTH) return false;
      e.id_length = static_cast<std::uint8_t>(id_length);
    }
    return true;
  }

  void place_numbers(StateIndex::Entry& e, std::int64_t size, std::int64_t mtime) {
    const auto fits = [](std::int64_t n, unsigned bits) {
      return n >= 0 && static_cast<std::uint64_t>(n) >> bits == 0;
    };
    if (fits(size, StateIndex::SIZE_BITS) && fits(mtime, StateIndex::MTIME_BITS)) {
      e.numbers = static_cast<std::uint64_t>(mtime) << StateIndex::SIZE_BITS |
                  static_cast<std::uint64_t>(size);
      return;
    }
    e.flags |= StateIndex::LARGE_NUMBERS;
    e.numbers = ix_.large_numbers_.size() / 2;
    ix_.large_numbers_.push_back(size);
    ix_.large_numbers_.push_back(mtime);
  }

  // A track id the agent made, 16 lower-case hex digits, is kept as the 8 bytes they spell.
  bool pack_id(const Token& id, StateIndex::Entry& e) {
    if (id.escaped || id.length != 2 * StateIndex::PACKED_ID_LENGTH) return false;
    const auto* digits = reinterpret_cast<const unsigned char*>(t_.data() + id.offset);
    char packed[StateIndex::PACKED_ID_LENGTH];
    unsigned bad = 0;
    for (std::size_t i = 0; i < sizeof packed; ++i) {
      const unsigned high = HEX_DIGIT[digits[2 * i]];
      const unsigned low = HEX_DIGIT[digits[2 * i + 1]];
      bad |= (high | low) & 0x10;
      packed[i] = static_cast<char>(high << 4 | (low & 0xf));
    }
    if (bad != 0) return false;
    ix_.keys_.append(packed, sizeof packed);
    e.id_length = static_cast<std::uint8_t>(sizeof packed);
    e.flags |= StateIndex::PACKED_ID;
    return true;
  }

  // What lies before the entry about to be read is not read again: a file's window lets it go
  // once only a little of what was read is left to move, or once the window has grown large
  // (entries of some kilobytes may never leave a little).
  void drop_read_text() {
    if (window_.held_whole() || pos_ < PIECE / 2) return;
    if (window_.unread_after(pos_) > DROP_AT_UNREAD && pos_ < 2 * PIECE) return;
    window_.drop_before(pos_);
    t_ = window_.view();
    pos_ = 0;
  }

  StateIndex& ix_;
  TextWindow& window_;
  std::string_view t_;  // window_'s view, taken again whenever it reads more
  std::size_t pos_ = 0;  // in t_
  std::vector<std::pair<std::size_t, std::size_t>> names_;  // of the entry being read, in t_
  std::string decoded_;  // the key of the entry being read
  ReallocArray<std::uint32_t> hashes_;  // of every entry's key, in order
  // The folder record the last key was placed after, in ix_.keys_ (see place_key).
  std::size_t folder_record_ = 0;
  std::size_t folder_length_ = 0;
};

std::optional<StateIndex> StateIndex::build(std::string text) {
  StateIndex index;
  index.text_ = std::move(text);
  TextWindow window(index.text_);
  if (!StateIndexBuilder(index, window).run()) return std::nullopt;
  return index;
}

std::optional<StateIndex> StateIndex::open(const std::string& path) {
  StateIndex index;
  index.file_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!index.file_) {
    if (errno == ENOENT) return StateIndex();
    return std::nullopt;
  }
  index.path_ = path;
  struct stat& st = index.file_stat_;
  if (::fstat(index.file_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) >= std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  ::posix_fadvise(index.file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  TextWindow window(index.file_.get(), static_cast<std::size_t>(st.st_size));
  bool indexed = false;
  try {
    indexed = StateIndexBuilder(index, window).run();
  } catch (const ReadFailed&) {
    return std::nullopt;
  }
  // What was read is one version of the file only if nothing wrote to it meanwhile.
  index.check_unchanged();
  if (!indexed) return std::nullopt;
  reached(StateRead::Indexed);
  return index;
}

void set_state_read_hook_for_tests(std::function<void(StateRead)> hook) {
  state_read_hook() = std::move(hook);
}

void StateIndex::check_unchanged() const {
  if (!file_) return;
  struct stat now {};
  if (::fstat(file_.get(), &now) != 0 || !same_version(now, file_stat_)) {
    throw std::runtime_error(WRITTEN_TO);
  }
}

std::string_view StateIndex::carried_text(const Entry& e) const {
  return text_at(e.value_offset, e.value_length);
}

std::string_view StateIndex::carried_entry(std::uint32_t position) const {
  // Entries follow one another with ENTRY_SEPARATOR between them, and each key stands as the
  // writer writes it (the reader takes no other form): the bytes from the end of the one before
  // are the key, ": " and the value.
  const std::uint64_t start = end_of(at(position - 1)) + ENTRY_SEPARATOR.size();
  return text_at(start, end_of(at(position)) - start);
}

std::string_view StateIndex::text_at(std::uint64_t offset, std::uint64_t length) const {
  if (!file_) return std::string_view(text_).substr(offset, length);
  const std::uint64_t window_end = window_offset_ + window_.size();
  if (offset < window_offset_ || offset + length > window_end) {
    // Entries mostly come in the file's order: onward, a large piece serves the next ones too;
    // a jump back or far ahead reads little, so that an order unlike the file's costs no more
    // than some kilobytes per entry.
    const bool onward = offset >= window_offset_ && offset <= window_end + PIECE;
    const auto file_size = static_cast<std::uint64_t>(file_stat_.st_size);
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(onward ? PIECE : SMALL_PIECE, length),
        file_size > offset ? file_size - offset : 0));
    window_.clear();
    window_offset_ = offset;
    window_.resize(size);
    try {
      read_state_exactly(file_.get(), window_.data(), size, offset);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "read " + path_);
    }
    if (size < length) throw std::runtime_error(WRITTEN_TO);
  }
  return std::string_view(window_).substr(offset - window_offset_, length);
}

std::size_t StateIndex::home_slot(std::uint32_t hash) const noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * slots_.size()) >> 32);
}

std::size_t StateIndex::slot_of(std::string_view wanted, std::uint32_t hash) const {
  const std::size_t size = slots_.size();
  for (std::size_t i = home_slot(hash);; i = i + 1 == size ? 0 : i + 1) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return i;
    if (tag_matches(slot, hash) && key_is(entries_[position_in(slot)], wanted)) return i;
  }
}

// A repeated key is left to the generic reader, which keeps the first place and the last value.
bool StateIndex::index_entries(const ReallocArray<std::uint32_t>& hashes) {
  const std::size_t n = entries_.size();
  // Every position + 1 fits, with some bits of the hash left; only a file of nearly 4 GiB of
  // empty entries holds more, and the generic reader takes it.
  position_bits_ = static_cast<unsigned>(std::bit_width(n));
  if (position_bits_ > 28) return false;
  // A quarter of the slots stay empty: a probe that finds no key ends within a few more.
  slots_.assign(std::max<std::size_t>(16, n + n / 3 + 1), 0);
  constexpr std::size_t AHEAD = 16;  // slots fetched this many entries before they are filled
  for (std::size_t i = 0; i < std::min(AHEAD, n); ++i) {
    __builtin_prefetch(&slots_[home_slot(hashes[i])]);
  }
  const std::size_t size = slots_.size();
  for (std::size_t position = 0; position < n; ++position) {
    if (position + AHEAD < n) __builtin_prefetch(&slots_[home_slot(hashes[position + AHEAD])]);
    const std::uint32_t hash = hashes[position];
    std::size_t i = home_slot(hash);
    for (;; i = i + 1 == size ? 0 : i + 1) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) break;
      if (tag_matches(slot, hash) &&
          key_is(entries_[position_in(slot)], key(entries_[position]))) {
        return false;
      }
    }
    slots_[i] = hash << position_bits_ | static_cast<std::uint32_t>(position + 1);
  }
  return true;
}

bool StateIndex::key_is(const Entry& e, std::string_view wanted) const {
  const std::string_view folder = key_folder(e);
  const std::string_view name = key_name(e);
  return wanted.size() == folder.size() + name.size() && wanted.starts_with(folder) &&
         wanted.substr(folder.size()) == name;
}

const StateIndex::Entry* StateIndex::find(std::string_view wanted) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t slot = slots_[slot_of(wanted, hash_key(wanted))];
  return slot == 0 ? nullptr : &entries_[position_in(slot)];
}

void append_state_head(std::string& out, std::string_view user_id, const Json& library_version) {
  out += "{\n  \"user_id\": ";
  append_json_string(out, user_id);
  out += ",\n  \"library_version\": ";
  out += write_state_json(library_version);
  out += ",\n  \"tracks\": ";
}

void append_state_entry(std::string& out, const IndexedState& state,
                        const std::vector<TrackRecord>& records, std::uint32_t track) {
  if ((track & IndexedState::CARRIED) != 0) {
    const std::uint32_t position = track & ~IndexedState::CARRIED;
    if (position > 0) {
      out += state.previous.carried_entry(position);
      return;
    }
    const StateIndex::Entry& e = state.previous.at(position);
    thread_local std::string key;
    key.clear();
    state.previous.append_key(key, e);
    append_json_string(out, key);
    out += ": ";
    out += state.previous.carried_text(e);
    return;
  }
  const TrackRecord& r = records[track];
  append_json_string(out, r.rel_path);
  out += ": {\n      \"file_size\": ";
  out += std::to_string(r.file_size);
  out += ",\n      \"mtime\": ";
  out += std::to_string(r.mtime);
  out += ",\n      \"track_id\": ";
  append_json_string(out, r.track_id);
  out += "\n    }";
}

void write_indexed_state(const IndexedState& state, const std::vector<TrackRecord>& records,
                         const std::function<void(std::string_view)>& write,
                         const std::vector<std::uint32_t>* run_starts,
                         std::vector<StateRun>* runs) {
  constexpr std::size_t PIECE = 1 << 16;
  std::string out;
  out.reserve(PIECE + 4096);
  std::uint64_t flushed = 0;
  const auto flush_when_full = [&] {
    if (out.size() < PIECE) return;
    write(out);
    flushed += out.size();
    out.clear();
  };
  state.previous.check_unchanged();
  append_state_head(out, state.user_id, state.library_version);
  const bool note_runs = run_starts != nullptr && runs != nullptr;
  if (note_runs) runs->assign(run_starts->size(), StateRun{});
  std::size_t next_run = 0;  // the first run not begun yet
  StateRun* run = nullptr;   // the one the track being written is in
  if (state.tracks.empty()) {
    out += "{}\n}";
  } else {
    bool first = true;
    bool read_one = false;
    for (std::size_t t = 0; t < state.tracks.size(); ++t) {
      const std::uint32_t track = state.tracks[t];
      out += first ? TRACKS_OPENING : ENTRY_SEPARATOR;
      first = false;
      if (note_runs) {
        // Of several runs that begin here, all but the last hold no track.
        while (next_run < run_starts->size() && (*run_starts)[next_run] <= t) {
          run = &(*runs)[next_run++];
        }
        if (run != nullptr && run->entries == 0) {
          run->offset = static_cast<std::uint32_t>(flushed + out.size());
        }
      }
      append_state_entry(out, state, records, track);
      if ((track & IndexedState::CARRIED) != 0 && !read_one) {
        reached(StateRead::Saving);
        read_one = true;
      }
      if (run != nullptr) {
        ++run->entries;
        run->length = static_cast<std::uint32_t>(flushed + out.size() - run->offset);
      }
      flush_when_full();
    }
    out += TRACKS_CLOSING;
  }
  // After the last read of the old file and before the new one takes its place: a rewrite at
  // the same size since the first read would otherwise leave a mix of two versions.
  state.previous.check_unchanged();
  write(out);
}

std::string write_indexed_state(const IndexedState& state,
                                const std::vector<TrackRecord>& records) {
  std::string out;
  write_indexed_state(state, records, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace agent
