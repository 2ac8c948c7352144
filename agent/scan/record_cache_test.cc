#include "agent/scan/record_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

std::string cache_text(const std::vector<TrackRecord>& records) {
  std::string text;
  // Appending copies each piece, which is needed because the writer reuses its buffer between
  // calls.
  write_record_cache(records, [&text](std::string_view piece) { text += piece; });
  return text;
}

std::string record_bytes(const TrackRecord& r) {
  std::string out;
  append_track_record_json(out, r);
  return out;
}

// The track_id is the same in every record: the cache does not store it, so no result here depends
// on it.
TrackRecord record(std::string key, std::string title, std::string artist, std::string album,
                   std::optional<double> duration, std::int64_t size = 1000,
                   std::int64_t mtime = 1600000000) {
  TrackRecord r;
  r.rel_path = std::move(key);
  r.title = std::move(title);
  r.artist = std::move(artist);
  r.album = std::move(album);
  r.duration_sec = duration;
  r.file_size = size;
  r.mtime = mtime;
  r.track_id = "0123456789abcdef";
  return r;
}

// What a cached record is sent as must be what the read one was sent as, to the byte, whatever
// the names and tags hold.
TEST(RecordCache, AFilledRecordIsSentAsTheReadOneWas) {
  // The values aim at the escaping and the number format: a real tab beside a backslash followed
  // by t, a backslash at a field's end, empty tags, no duration, a negative mtime, 1/3, which has
  // no exact decimal form, and 5e-324, the smallest positive double.
  const std::vector<TrackRecord> read = {
      record("a.mp3", "Title", "Artist", "Album", 3.0),
      record("Artist/Album/01 tab\there.flac", "new\nline", "back\\slash", "\\t literal", 1.0 / 3),
      record("ünï/cödé 🎵.ogg", "Ünïcödé 🎵", "", "", std::nullopt),
      record("ends in backslash\\", "trailing\\", "\t", "\n", 123456.789, 0, -5),
      record("big.wav", "x", "y", "z", 1e300, 9'000'000'000'000, 4'000'000'000),
      record("tiny.mp3", "x", "y", "z", 5e-324),
  };
  const RecordCache cache = RecordCache::parse(cache_text(read));
  EXPECT_EQ(cache.size(), read.size());
  for (const TrackRecord& original : read) {
    SCOPED_TRACE(original.rel_path);
    // The copy keeps the key, size and mtime that fill looks up by. The tags and duration are then
    // set to values none of the records holds, so a field that fill passed over is not taken for a
    // filled one.
    TrackRecord blank = original;
    blank.title = blank.artist = blank.album = "?";
    // Matters most for the record without a duration: fill must take this value away again, not
    // merely leave the field alone.
    blank.duration_sec = 42.0;
    ASSERT_TRUE(cache.fill(blank));
    EXPECT_EQ(record_bytes(blank), record_bytes(original));
  }
}

TEST(RecordCache, OnlyTheSameKeySizeAndMtimeHit) {
  // Size and mtime are the helper's defaults, 1000 and 1600000000; the misses below differ from
  // them by one, or in the key alone.
  const RecordCache cache = RecordCache::parse(cache_text({record("a.mp3", "T", "A", "B", 1.5)}));
  struct Case {
    const char* what;
    const char* key;
    std::int64_t size;
    std::int64_t mtime;
    bool hit;
  };
  const Case cases[] = {
      {"the same file", "a.mp3", 1000, 1600000000, true},
      {"another size", "a.mp3", 1001, 1600000000, false},
      {"another mtime", "a.mp3", 1000, 1600000001, false},
      {"another key", "b.mp3", 1000, 1600000000, false},
      {"a key that differs in case", "A.mp3", 1000, 1600000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.find(c.key, c.size, c.mtime) != nullptr, c.hit) << c.what;
    TrackRecord r = record(c.key, "unread", "unread", "unread", std::nullopt, c.size, c.mtime);
    EXPECT_EQ(cache.fill(r), c.hit) << c.what;
    if (!c.hit) {
      EXPECT_EQ(r.title, "unread") << c.what << ": a miss leaves the record alone";
    }
  }
}

TEST(RecordCache, ATextOfAnotherVersionOrWithADamagedLineIsNotUsedAtAll) {
  // Seven valid fields. The damaged lines below are mostly this one with a single field changed,
  // so that the named fault is the reason for the throw.
  const std::string good_line = "a.mp3\t1000\t1600000000\tnull\tT\tA\tB\n";
  const std::string header(RECORD_CACHE_HEADER);
  struct Case {
    const char* what;
    std::string text;
  };
  // In the cut-short case a good line comes first, and the text must still be refused as a whole.
  // In the last case the backslash stands before the real newline: lines are split before
  // unescaping, so the album field ends in an unfinished escape.
  const Case cases[] = {
      {"empty", ""},
      {"another version", "thin_agent record cache 2\n" + good_line},
      {"the last line cut short", header + good_line + "b.mp3\t1000\t1"},
      {"too few fields", header + "a.mp3\t1000\t1600000000\tnull\tT\tA\n"},
      {"too many fields", header + "a.mp3\t1000\t1600000000\tnull\tT\tA\tB\tC\n"},
      {"a size that is no number", header + "a.mp3\t1k\t1600000000\tnull\tT\tA\tB\n"},
      {"an empty mtime", header + "a.mp3\t1000\t\tnull\tT\tA\tB\n"},
      {"a duration that is no number", header + "a.mp3\t1000\t1600000000\t3 s\tT\tA\tB\n"},
      {"an unknown escape", header + "a\\x.mp3\t1000\t1600000000\tnull\tT\tA\tB\n"},
      {"an escape at the end", header + "a.mp3\t1000\t1600000000\tnull\tT\tA\tB\\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(RecordCache::parse(c.text), RecordCacheError) << c.what;
  }
  // These two show that the header and the good line are accepted by themselves, so the throws
  // above come from the damage.
  EXPECT_EQ(RecordCache::parse(header).size(), 0u) << "an empty library's cache";
  EXPECT_EQ(RecordCache::parse(header + good_line).size(), 1u);
}

TEST(RecordCache, ALargeCacheIsWrittenInPiecesAndReadWhole) {
  std::vector<TrackRecord> records;
  for (int i = 0; i < 5000; ++i) {
    // The running number in the path makes all 5000 keys distinct, which the size check below
    // needs, since a repeated key would replace an entry.
    records.push_back(record("Artist " + std::to_string(i % 97) + "/Album/" + std::to_string(i) +
                                 ".mp3",
                             "Song " + std::to_string(i), "Artist", "Album", i * 0.25, i, i));
  }
  std::size_t pieces = 0;
  std::string text;
  write_record_cache(records, [&](std::string_view piece) {
    ++pieces;
    text += piece;
  });
  // The header is one piece and the remainder after the loop at most one more, so a third shows
  // that the buffer was also handed over while records were still being added.
  EXPECT_GT(pieces, 2u);
  const RecordCache cache = RecordCache::parse(text);
  ASSERT_EQ(cache.size(), records.size());
  // The last record has i = 4999 as both size and mtime. It is in the final piece, so it would be
  // missing if that piece were not written.
  const CachedTags* last = cache.find(records.back().rel_path, 4999, 4999);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->title, "Song 4999");
  // Quarters are exact in binary, so 1249.75 can be compared for plain equality.
  EXPECT_EQ(last->duration_sec, 4999 * 0.25);
}

// A cache of some megabytes is read in shares of whole lines on several threads: every file is
// found whatever the order it is asked for in (walk order, the cache's own, is only the fast
// one), a file that has two lines takes its last, and the earliest damaged line is the one
// named, whichever share it lies in.
TEST(RecordCache, ALargeCacheIsReadInSharesAndFindsEveryFileInAnyOrder) {
  std::vector<TrackRecord> records;
  for (int i = 0; i < 60000; ++i) {
    records.push_back(record("Artist " + std::to_string(i % 97) + "/Album\t" +
                                 std::to_string(i / 10) + "/" + std::to_string(i) + ".mp3",
                             "Song " + std::to_string(i), "Artist\\" + std::to_string(i / 100),
                             "Album\n", i * 0.25, i, i));
  }
  // The first file again, later on: its last line holds.
  records.push_back(record(records.front().rel_path, "Again", "A", "B", 1.0, 5, 5));
  const std::string text = cache_text(records);
  ASSERT_GT(text.size(), 4u << 20) << "too small to be read in shares";
  const RecordCache cache = RecordCache::parse(text);
  EXPECT_EQ(cache.size(), records.size() - 1);
  const auto check = [&](std::size_t i, RecordCache::Cursor& cursor) {
    const TrackRecord& r = i == 0 ? records.back() : records[i];
    const CachedTags* tags = cache.find(r.rel_path, r.file_size, r.mtime, cursor);
    ASSERT_NE(tags, nullptr) << i;
    EXPECT_EQ(tags->title, r.title.view()) << i;
    EXPECT_EQ(tags->artist, r.artist.view()) << i;
    EXPECT_EQ(tags->album, r.album.view()) << i;
    EXPECT_EQ(tags->duration_sec, std::optional<double>(r.duration_sec)) << i;
  };
  RecordCache::Cursor in_order;
  for (std::size_t i = 0; i + 1 < records.size(); ++i) check(i, in_order);
  RecordCache::Cursor backwards;
  for (std::size_t i = records.size() - 1; i-- > 0;) check(i, backwards);
  RecordCache::Cursor strided;
  for (std::size_t k = 0; k + 1 < records.size(); ++k) {
    check(k * 7919 % (records.size() - 1), strided);
  }
  EXPECT_EQ(cache.find(records.front().rel_path, 0, 0), nullptr) << "the first line no more";

  for (const std::size_t at : {text.size() / 9, text.size() / 2, text.size() - 10}) {
    std::string damaged = text;
    const std::size_t line = damaged.rfind('\n', at) + 1;
    damaged.insert(line, "broken\n");
    damaged += "a.mp3\t1k\t1\tnull\tT\tA\tB\n";  // damaged too, but later
    try {
      RecordCache::parse(damaged);
      ADD_FAILURE() << "a damaged line at " << at << " went unnoticed";
    } catch (const RecordCacheError& e) {
      EXPECT_STREQ(e.what(), "a line has too few fields") << "the earlier of the two, at " << at;
    }
  }
}

}  // namespace
}  // namespace agent
