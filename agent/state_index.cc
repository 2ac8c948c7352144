/*
 * Turns the text of a state document into a searchable index in one forward scan, and writes the
 * next document from that index and new records. StateIndex::build moves the text into the index
 * and runs StateIndexBuilder over it, which fills entries_ with offsets and then hashes the keys
 * into slots_. Any departure from the accepted layout abandons the index and gives the text back
 * to the caller. Lookups go through find and slot_of; key and track_id cut views out of text_ or
 * decoded_, as the entry's flags say.
 */
#include "agent/state_index.h"

#include <charconv>
#include <functional>
#include <limits>
#include <utility>

namespace agent {
namespace {

// Building and lookup must hash alike, so both go through here.
std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

// Reads the text with the exact layout the writer produces, failing (false) at the first thing
// that is not in it; nothing is guessed or repaired.
class StateIndexBuilder {
 public:
  explicit StateIndexBuilder(StateIndex& index) : ix_(index), t_(index.text_) {}

  bool run() {
    // Entries keep 32-bit offsets and lengths, so a text whose positions might not fit is refused
    // before anything is narrowed.
    if (t_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    if (!expect("{\n")) return false;
    std::vector<std::string> names;  // a handful: the document's own members
    for (;;) {
      if (!expect("  ")) return false;
      Token name;
      if (!string_token(name)) return false;
      // Copied, not viewed: a later string with escapes can grow decoded_ and move its bytes.
      std::string name_text(name.text(t_, ix_.decoded_));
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
          // The scalar has already been checked, so only its own slice of the text is parsed again
          // to get a Json value.
          ix_.library_version_ = parse_json(std::string_view(t_).substr(start, pos_ - start));
        }
      }
      names.push_back(std::move(name_text));
      if (expect(",\n")) continue;
      if (expect("\n}")) break;
      return false;
    }
    // Nothing may follow the closing brace, not even a newline. The keys are hashed last, when
    // entries_ is complete.
    return pos_ == t_.size() && index_keys();
  }

 private:
  struct Token {
    enum Kind { String, Integer, Other } kind = Other;
    std::size_t offset = 0;  // a string's bytes, in the text or (decoded) in decoded_
    std::size_t length = 0;
    bool decoded = false;
    std::int64_t integer = 0;
    std::string_view text(std::string_view text, std::string_view decoded_text) const {
      return (decoded ? decoded_text : text).substr(offset, length);
    }
  };

  // Moves pos_ only on a match, so callers can try one alternative after another from the same
  // place.
  bool expect(std::string_view s) {
    if (t_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }

  // A string exactly as append_json_string writes it. One without escapes is taken as it
  // stands; one with escapes is decoded by the reader and must be written back the same way.
  bool string_token(Token& out) {
    if (pos_ >= t_.size() || t_[pos_] != '"') return false;
    const std::size_t start = pos_;
    bool escaped = false;
    std::size_t i = pos_ + 1;
    for (;; ++i) {
      if (i >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x7f) return false;  // the writer escapes these
      if (c == '\\') {
        escaped = true;
        // Steps over the escaped character, so that the quote in \" does not end the string.
        ++i;
        if (i >= t_.size()) return false;
      }
    }
    pos_ = i + 1;
    out.kind = Token::String;
    if (!escaped) {
      out.offset = start + 1;
      out.length = i - start - 1;
      out.decoded = false;
      return true;
    }
    const std::string_view token = std::string_view(t_).substr(start, pos_ - start);
    Json value;
    try {
      value = parse_json(token);
    } catch (const JsonError&) {
      return false;
    }
    std::string again;
    append_json_string(again, value.as_string());
    if (again != token) return false;
    // Taken before the append below, so it is where this string will start. An offset stays good
    // when decoded_ reallocates.
    out.offset = ix_.decoded_.size();
    out.length = value.as_string().size();
    out.decoded = true;
    ix_.decoded_ += value.as_string();
    return true;
  }

  // An integer as the writer writes one that fits 64 bits: no "-0", no leading zeros.
  bool integer(Token& out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < t_.size() && t_[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i;
    // Refuses a lone minus sign and leading zeros: 0 passes, 007 does not. The next check refuses
    // -0.
    if (i == digits || (t_[digits] == '0' && i - digits > 1)) return false;
    if (t_[digits] == '0' && digits != start) return false;
    const auto result = std::from_chars(t_.data() + start, t_.data() + i, out.integer);
    // A number beyond 64 bits makes from_chars report an error, which leaves the whole file
    // unindexed.
    if (result.ec != std::errc{} || result.ptr != t_.data() + i) return false;
    out.kind = Token::Integer;
    pos_ = i;
    return true;
  }

  // Objects and arrays match nothing here and fail. For 1.5 the integer 1 is taken, and the caller
  // then fails on the point, where it expects a separator or a closing brace.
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
      e.key_offset = static_cast<std::uint32_t>(key.offset);
      e.key_length = static_cast<std::uint32_t>(key.length);
      if (key.decoded) e.flags |= StateIndex::KEY_DECODED;
      if (!entry(e)) return false;
      // File order is kept, so an entry's place in this vector is the position that later
      // identifies it.
      ix_.entries_.push_back(e);
      if (expect(",\n")) continue;
      if (expect("\n  }")) return true;
      return false;
    }
  }

  bool entry(StateIndex::Entry& e) {
    const std::size_t start = pos_;
    if (expect("{}")) {
      e.flags |= StateIndex::EMPTY;
    } else {
      if (!expect("{\n")) return false;
      // Cleared rather than recreated, so one buffer serves every entry. The views point into the
      // text, which does not change during the scan.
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
        // A known member with another kind of value only leaves its flag unset; the entry is still
        // indexed and its text kept whole.
        if (raw == "\"file_size\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_SIZE;
          e.file_size = value.integer;
        } else if (raw == "\"mtime\"" && value.kind == Token::Integer) {
          e.flags |= StateIndex::HAS_MTIME;
          e.mtime = value.integer;
        } else if (raw == "\"track_id\"" && value.kind == Token::String && value.length > 0) {
          e.flags |= StateIndex::HAS_ID;
          if (value.decoded) e.flags |= StateIndex::ID_DECODED;
          e.id_offset = static_cast<std::uint32_t>(value.offset);
          e.id_length = static_cast<std::uint32_t>(value.length);
        }
        if (expect(",\n")) continue;
        if (expect("\n    }")) break;
        return false;
      }
    }
    // The span runs from the opening to the closing brace, so entry_text returns the entry
    // complete, including members not looked at here.
    e.value_offset = static_cast<std::uint32_t>(start);
    e.value_length = static_cast<std::uint32_t>(pos_ - start);
    return true;
  }

  // A repeated key is left to the generic reader, which keeps the first place and the last value.
  bool index_keys() {
    const std::size_t n = ix_.entries_.size();
    if (n == 0) return true;
    // The slot count is a power of two, as the mask in slot_of needs, and at least twice the
    // entries: 9 entries give 32 slots. At least half stay empty, which is what ends a probe for
    // an absent key.
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    ix_.slots_.assign(slots, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = ix_.key(ix_.entries_[i]);
      const std::size_t slot = ix_.slot_of(key, hash_key(key));
      if (ix_.slots_[slot] != 0) return false;
      // Stored as position + 1, because 0 marks an empty slot.
      ix_.slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return true;
  }

  StateIndex& ix_;
  const std::string& t_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> names_;  // of the entry being read
};

std::optional<StateIndex> StateIndex::build(std::string& text) {
  StateIndex index;
  // The text must be in place before the builder is made, since the builder keeps a reference to
  // it. Entries hold offsets, not pointers, so the finished index can be moved.
  index.text_ = std::move(text);
  if (!StateIndexBuilder(index).run()) {
    text = std::move(index.text_);
    return std::nullopt;
  }
  index.entries_.shrink_to_fit();
  index.decoded_.shrink_to_fit();
  return index;
}

// The slot holding `key`, or the empty slot where it would go.
std::size_t StateIndex::slot_of(std::string_view wanted, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  // Linear probing that wraps at the end: with 16 slots, 15 is followed by 0. The table must not
  // be empty, which find checks first.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0 || key(entries_[slot - 1]) == wanted) return i;
  }
}

// Returns nullptr for an unknown key. The pointer refers into entries_, so it must not outlive
// them, and position() relies on that.
const StateIndex::Entry* StateIndex::find(std::string_view wanted) const {
  if (slots_.empty()) return nullptr;
  const std::uint32_t slot = slots_[slot_of(wanted, hash_key(wanted))];
  return slot == 0 ? nullptr : &entries_[slot - 1];
}

std::string_view StateIndex::key(const Entry& e) const {
  return std::string_view((e.flags & KEY_DECODED) != 0 ? decoded_ : text_)
      .substr(e.key_offset, e.key_length);
}

std::string_view StateIndex::track_id(const Entry& e) const {
  // An empty view can only mean that there is no usable id, since HAS_ID is set for non-empty
  // strings alone.
  if ((e.flags & HAS_ID) == 0) return {};
  return std::string_view((e.flags & ID_DECODED) != 0 ? decoded_ : text_)
      .substr(e.id_offset, e.id_length);
}

std::string write_indexed_state(const IndexedState& state,
                                const std::vector<TrackRecord>& records) {
  // Sizes the buffer in a first pass to avoid repeated growth. It is only a hint; a low estimate
  // costs a reallocation, not correctness.
  std::size_t estimate = 64 + state.user_id.size();
  for (const std::uint32_t t : state.tracks) {
    if ((t & IndexedState::CARRIED) != 0) {
      // Clearing the top bit leaves the position: 0x80000003 is carried entry 3, while a plain 3
      // is records[3].
      const StateIndex::Entry& e = state.previous.at(t & ~IndexedState::CARRIED);
      // The 10 covers the comma, newline and four spaces, the key's two quotes, and the colon with
      // its space.
      estimate += e.key_length + e.value_length + 10;
    } else {
      estimate += records[t].rel_path.size() + 100;
    }
  }
  std::string out;
  out.reserve(estimate);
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
        // The key is escaped anew from its decoded bytes, which gives the text it was read from
        // because string_token accepted only keys that survive that round trip.
        append_json_string(out, state.previous.key(e));
        out += ": ";
        out += state.previous.entry_text(e);
      } else {
        const TrackRecord& r = records[t];
        append_json_string(out, r.rel_path);
        // Spacing must match what entry() expects, six spaces before a member and four before the
        // closing brace, or the next load could not index the file.
        out += ": {\n      \"file_size\": ";
        out += std::to_string(r.file_size);
        out += ",\n      \"mtime\": ";
        out += std::to_string(r.mtime);
        out += ",\n      \"track_id\": ";
        append_json_string(out, r.track_id);
        out += "\n    }";
      }
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace agent
