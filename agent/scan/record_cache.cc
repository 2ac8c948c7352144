#include "agent/scan/record_cache.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "base/in_shares.h"

namespace agent {
namespace {

// A line: key, size, mtime, duration, title, artist, album, separated by tabs. Names and tags may
// hold tabs, newlines and backslashes, which are escaped; the duration is the double's exact
// value in hexadecimal, so a cached record's JSON is the same to the byte as a read one's.
constexpr std::size_t FIELDS = 7;

void append_escaped(std::string& out, std::string_view text) {
  // Names and tags seldom hold any of the three: each run without one goes in one append.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\t' && c != '\n') continue;
    out.append(text, from, i - from);
    out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : "\\n";
    from = i + 1;
  }
  out.append(text, from);
}

// The field's text, unescaped where it lies: it never grows.
std::string_view unescape_in_place(char* begin, char* end) {
  char* out = static_cast<char*>(std::memchr(begin, '\\', static_cast<std::size_t>(end - begin)));
  if (out == nullptr) return {begin, static_cast<std::size_t>(end - begin)};
  for (const char* in = out; in != end; ++in) {
    if (*in != '\\') {
      *out++ = *in;
      continue;
    }
    if (++in == end) throw RecordCacheError("a line ends in an escape");
    switch (*in) {
      case '\\': *out++ = '\\'; break;
      case 't': *out++ = '\t'; break;
      case 'n': *out++ = '\n'; break;
      default: throw RecordCacheError("an unknown escape");
    }
  }
  return {begin, static_cast<std::size_t>(out - begin)};
}

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

constexpr std::size_t TABLES = 8;  // a power of two
std::size_t table_of(std::size_t hash) {
  return hash >> (8 * sizeof(std::size_t) - std::countr_zero(TABLES));
}

std::int64_t whole_number(std::string_view field) {
  std::int64_t value = 0;
  // from_chars reports success when only the start of the field is a number, so the end is
  // compared too: "1k" gives 1 with the end at the k, and is refused.
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) {
    throw RecordCacheError("a size or mtime is not a whole number");
  }
  return value;
}

std::optional<double> duration(std::string_view field) {
  if (field == "null") return std::nullopt;
  double value = 0;
  // The hex format takes no 0x prefix: 1.5 is held as 1.8p+0.
  const auto [end, error] =
      std::from_chars(field.data(), field.data() + field.size(), value, std::chars_format::hex);
  if (error != std::errc() || end != field.data() + field.size() || field.empty()) {
    throw RecordCacheError("a duration is not a number");
  }
  return value;
}

void append_duration(std::string& out, const std::optional<double>& value) {
  if (!value) {
    out += "null";
    return;
  }
  // The longest hexadecimal double is 22 characters (sign, digit, point, 13 digits, p, sign, 4
  // exponent digits), so 64 leaves ample room.
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::hex);
  if (error != std::errc()) throw RecordCacheError("a duration cannot be written");
  out.append(buffer, end);
}

}  // namespace

// The entries of the whole lines in [at, end), each line's fields unescaped where they lie, to
// `out` on, and their keys' hashes to `hashes` on.
void RecordCache::parse_lines(char* at, char* const end, Entry* out, std::size_t* hashes) {
  while (at != end) {
    char* const eol = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (eol == nullptr) throw RecordCacheError("its last line is cut short");
    // Each field ends at a tab, the last at the line's end.
    char* fields[FIELDS + 1];
    fields[0] = at;
    for (std::size_t i = 1; i < FIELDS; ++i) {
      char* const tab = static_cast<char*>(
          std::memchr(fields[i - 1], '\t', static_cast<std::size_t>(eol - fields[i - 1])));
      if (tab == nullptr) throw RecordCacheError("a line has too few fields");
      fields[i] = tab + 1;
    }
    fields[FIELDS] = eol + 1;
    const auto field = [&fields](std::size_t i) {
      return std::string_view(fields[i], static_cast<std::size_t>(fields[i + 1] - 1 - fields[i]));
    };
    if (field(FIELDS - 1).find('\t') != std::string_view::npos) {
      throw RecordCacheError("a line has too many fields");
    }
    const auto text_of = [&fields](std::size_t i) {
      return unescape_in_place(fields[i], fields[i + 1] - 1);
    };
    const std::int64_t file_size = whole_number(field(1));
    const std::int64_t mtime = whole_number(field(2));
    const std::optional<double> seconds = duration(field(3));
    const std::string_view key = text_of(0);
    ::new (static_cast<void*>(out++))
        Entry{key, file_size, mtime, CachedTags{text_of(4), text_of(5), text_of(6), seconds}};
    *hashes++ = hash_of(key);
    at = eol + 1;
  }
}

RecordCache RecordCache::parse(std::string_view text) {
  base::FileBytes copy{std::make_unique_for_overwrite<char[]>(text.size()), text.size()};
  std::memcpy(copy.bytes.get(), text.data(), text.size());
  return parse(std::move(copy));
}

RecordCache RecordCache::parse(base::FileBytes text) {
  if (!std::string_view(text.bytes.get(), text.size).starts_with(RECORD_CACHE_HEADER)) {
    throw RecordCacheError("it is not a record cache of this version");
  }
  RecordCache cache;
  cache.text_ = std::move(text);
  char* const begin = cache.text_.bytes.get() + RECORD_CACHE_HEADER.size();
  char* const end = cache.text_.bytes.get() + cache.text_.size;
  // A whole submission waits for this: the cache of a large library is read in shares of whole
  // lines, one per CPU, each counting its lines and then reading them into their place.
  constexpr std::size_t MIN_SHARE = 1 << 20;
  const std::size_t bytes = static_cast<std::size_t>(end - begin);
  const std::size_t wanted = base::shares_for(bytes, MIN_SHARE, 8);
  std::vector<char*> bounds{begin};
  for (std::size_t k = 1; k < wanted; ++k) {
    char* const from = std::max(bounds.back(), begin + bytes * k / wanted);
    char* const eol =
        static_cast<char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
    if (eol == nullptr) break;
    bounds.push_back(eol + 1);
  }
  bounds.push_back(end);
  const std::size_t shares = bounds.size() - 1;
  // Where each share's entries begin: a line cut short at the end is counted as one.
  std::vector<std::size_t> starts(shares + 1, 0);
  base::in_shares(shares, [&](std::size_t k) {
    starts[k + 1] = static_cast<std::size_t>(std::count(bounds[k], bounds[k + 1], '\n'));
  });
  if (end != begin && end[-1] != '\n') ++starts[shares];
  for (std::size_t k = 0; k < shares; ++k) starts[k + 1] += starts[k];
  const std::size_t count = starts[shares];
  if (count >= UINT32_MAX / 2) throw RecordCacheError("it has too many lines");
  cache.entries_.reset(static_cast<Entry*>(::operator new(count * sizeof(Entry))));
  Entry* const entries = cache.entries_.get();
  std::vector<std::size_t> hashes(count);
  base::in_shares(shares, [&](std::size_t k) {
    parse_lines(bounds[k], bounds[k + 1], entries + starts[k], hashes.data() + starts[k]);
  });
  cache.count_ = count;
  // The index is a few tables, a key's chosen by the top bits of its hash; a large cache's are
  // made on threads of their own, each going through every line in order so that a file's last
  // line holds.
  std::size_t table = 16;
  while (table * TABLES < count * 2) table *= 2;
  cache.slots_.assign(table * TABLES, 0);
  std::vector<std::size_t> files(TABLES, 0);
  const auto make_table = [&](std::size_t t) {
    std::uint32_t* const slots = cache.slots_.data() + t * table;
    const std::size_t mask = table - 1;
    for (std::uint32_t n = 0; n < count; ++n) {
      if (table_of(hashes[n]) != t) continue;
      const std::string_view key = entries[n].key;
      for (std::size_t s = hashes[n] & mask;; s = (s + 1) & mask) {
        std::uint32_t& slot = slots[s];
        if (slot == 0) {
          slot = n + 1;
          ++files[t];
          break;
        }
        if (hashes[slot - 1] == hashes[n] && entries[slot - 1].key == key) {
          entries[slot - 1].superseded = true;
          slot = n + 1;
          break;
        }
      }
    }
  };
  if (shares > 1) {
    base::in_shares(TABLES, make_table);
  } else {
    for (std::size_t t = 0; t < TABLES; ++t) make_table(t);
  }
  for (const std::size_t f : files) cache.files_ += f;
  return cache;
}

const RecordCache::Entry* RecordCache::entry(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t hash = hash_of(key);
  const std::size_t table = slots_.size() / TABLES;
  const std::uint32_t* const slots = slots_.data() + table_of(hash) * table;
  const std::size_t mask = table - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots[s];
    if (slot == 0) return nullptr;
    if (entries_.get()[slot - 1].key == key) return &entries_.get()[slot - 1];
  }
}

const CachedTags* RecordCache::find(std::string_view key, std::int64_t file_size,
                                    std::int64_t mtime, Cursor& cursor) const {
  constexpr std::size_t LOOK_AHEAD = 3;
  const Entry* e = nullptr;
  const Entry* const entries = entries_.get();
  for (std::size_t n = cursor.next; n < count_ && n < cursor.next + LOOK_AHEAD; ++n) {
    if (entries[n].key == key && !entries[n].superseded) {
      e = &entries[n];
      break;
    }
  }
  if (e == nullptr) e = entry(key);
  if (e != nullptr) cursor.next = static_cast<std::size_t>(e - entries) + 1;
  if (e == nullptr || e->file_size != file_size || e->mtime != mtime) return nullptr;
  return &e->tags;
}

bool RecordCache::fill(TrackRecord& record) const {
  const CachedTags* tags = find(record.rel_path, record.file_size, record.mtime);
  if (tags == nullptr) return false;
  record.title = tags->title;
  record.artist = tags->artist;
  record.album = tags->album;
  record.duration_sec = tags->duration_sec;
  return true;
}

void write_record_cache(const std::vector<TrackRecord>& records,
                        const std::function<void(std::string_view)>& write) {
  // The header goes out even when there are no records, so an empty library still gives a text
  // that parse accepts.
  write(RECORD_CACHE_HEADER);
  std::string piece;
  for (const TrackRecord& r : records) {
    append_escaped(piece, r.rel_path);
    piece += '\t';
    piece += std::to_string(r.file_size);
    piece += '\t';
    piece += std::to_string(r.mtime);
    piece += '\t';
    append_duration(piece, r.duration_sec);
    piece += '\t';
    append_escaped(piece, r.title);
    piece += '\t';
    append_escaped(piece, r.artist);
    piece += '\t';
    append_escaped(piece, r.album);
    piece += '\n';
    // Checked after a whole line, so a piece ends at a line's end and may run past 65536 bytes by
    // part of a line. The buffer is cleared right after the call: write must have used or copied
    // the bytes by the time it returns.
    if (piece.size() >= (1 << 16)) {
      write(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) write(piece);
}

}  // namespace agent
