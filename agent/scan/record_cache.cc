/*
 * Turns track records into lines of tab-separated text and back, and answers lookups from the
 * parsed lines. Writing escapes the path and tags, so a raw tab or newline in the text is a
 * separator; parsing relies on this to split first and unescape each field afterwards. Entries are
 * gathered in a local object that is returned at the end, so a damaged line throws and leaves no
 * partial cache behind. Writer and parser share one field order, and a change to either must be
 * made in both.
 */
#include "agent/scan/record_cache.h"

#include <charconv>
#include <system_error>

namespace agent {
namespace {

// A line: key, size, mtime, duration, title, artist, album, separated by tabs. Names and tags may
// hold tabs, newlines and backslashes, which are escaped; the duration is the double's exact
// value in hexadecimal, so a cached record's JSON is the same to the byte as a read one's.
constexpr std::size_t FIELDS = 7;

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Undoes append_escaped in one pass from left to right, taking each backslash together with the
// character after it. Two backslashes and a t therefore come back as one backslash and a t, not as
// a tab.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Steps onto the escaped character and checks the end before it is read; a lone backslash at
    // the end would otherwise index past the field.
    if (++i == field.size()) throw RecordCacheError("a line ends in an escape");
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      default: throw RecordCacheError("an unknown escape");
    }
  }
  return out;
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

RecordCache RecordCache::parse(std::string_view text) {
  if (!text.starts_with(RECORD_CACHE_HEADER)) {
    throw RecordCacheError("it is not a record cache of this version");
  }
  text.remove_prefix(RECORD_CACHE_HEADER.size());
  RecordCache cache;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) throw RecordCacheError("its last line is cut short");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::string_view fields[FIELDS];
    for (std::size_t i = 0; i < FIELDS; ++i) {
      // The first six fields end at a tab; the seventh takes the rest of the line, extra tabs
      // included, which the check after the loop refuses.
      const std::size_t tab = i + 1 < FIELDS ? line.find('\t') : line.size();
      if (tab == std::string_view::npos) throw RecordCacheError("a line has too few fields");
      fields[i] = line.substr(0, tab);
      // Skips the tab along with the field. After the last field there is no tab, and removing one
      // more character would go past the end of the view.
      line.remove_prefix(tab == line.size() ? tab : tab + 1);
    }
    if (fields[FIELDS - 1].find('\t') != std::string_view::npos) {
      throw RecordCacheError("a line has too many fields");
    }
    // The duration is the fourth field of a line but the last member of CachedTags, hence the
    // index out of sequence.
    Entry entry{whole_number(fields[1]), whole_number(fields[2]),
                CachedTags{unescaped(fields[4]), unescaped(fields[5]), unescaped(fields[6]),
                           duration(fields[3])}};
    // A key that occurs twice keeps its last line, so size() counts distinct keys.
    cache.entries_.insert_or_assign(unescaped(fields[0]), std::move(entry));
  }
  return cache;
}

const CachedTags* RecordCache::find(std::string_view key, std::int64_t file_size,
                                    std::int64_t mtime) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.file_size != file_size || it->second.mtime != mtime) {
    return nullptr;
  }
  // The pointer leads into the cache's own entry, so it must not be used after the cache is gone.
  return &it->second.tags;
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
