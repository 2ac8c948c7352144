#include "agent/scan/record_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace agent {
namespace {

using namespace std::string_literals;

// Lengths on both sides of what the word holds inline, a zero byte inside, and a text long
// enough that only its block can hold it.
const std::string TEXTS[] = {"",
                             "a",
                             "Unknown",              // 7: the longest held inline
                             "Unknown!",             // 8: the shortest in a block
                             "0123456789abcdef",     // a track id
                             "ab\0cd"s,              // a zero byte held inline
                             "Artist\0Album\0Title"s,  // and in a block
                             std::string(70000, 'x')};

TEST(RecordText, HoldsEveryTextAsGiven) {
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text.size());
    RecordText t;
    t = text;
    EXPECT_EQ(t.view(), text);
    EXPECT_EQ(t.size(), text.size());
    EXPECT_EQ(t.empty(), text.empty());
    EXPECT_EQ(std::string(t), text);
    EXPECT_EQ(Json(t), Json(text));
    EXPECT_TRUE(t == text);
    EXPECT_FALSE(t == text + "y");
    EXPECT_EQ(RecordText(text), t);
  }
}

// A pool's texts read as any others, the ones it leaves to a block of their own among them: the
// longest a chunk holds, one byte more, and texts that fill a chunk's end.
TEST(TextPool, HoldsEveryTextAsGiven) {
  std::vector<std::string> texts(std::begin(TEXTS), std::end(TEXTS));
  const std::size_t room = TextPool::CHUNK - 8;
  texts.push_back(std::string(room, 'c'));
  texts.push_back(std::string(room + 1, 'd'));
  for (std::size_t n = 8; n < 5000; n += 7) texts.push_back(std::string(n, char('a' + n % 26)));
  TextPool pool;
  std::vector<RecordText> made;
  for (const std::string& text : texts) made.push_back(pool.make(text));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].size());
    EXPECT_EQ(made[i].view(), texts[i]);
    EXPECT_EQ(made[i], RecordText(texts[i]));
    EXPECT_EQ(Json(made[i]), Json(texts[i]));
  }
}

// A chunk goes with its last text, whether the pool or a text goes last, in any order and on
// any thread: under AddressSanitizer an early free or a lost one fails here.
TEST(TextPool, TextsOutliveThePoolAndEachOtherInAnyOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back("Artist " + std::to_string(i) + "/Album/Song");
  std::vector<std::pair<std::size_t, RecordText>> held;
  {
    TextPool pool;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      held.emplace_back(i, pool.make(texts[i]));
      if (i % 3 == 0) held.emplace_back(i, held.back().second);  // a copy shares the chunk
    }
  }
  std::shuffle(held.begin(), held.end(), std::mt19937(7));
  // Three threads drop three quarters of them; the rest must still read as made.
  {
    std::vector<std::jthread> threads;
    const std::size_t share = held.size() / 4;
    for (std::size_t k = 0; k < 3; ++k) {
      threads.emplace_back([&held, &texts, k, share] {
        for (std::size_t i = k * share; i < (k + 1) * share; ++i) {
          ASSERT_EQ(held[i].second.view(), texts[held[i].first]);
          held[i].second = RecordText();
        }
      });
    }
  }
  for (std::size_t k = held.size() / 4 * 3; k < held.size(); ++k) {
    EXPECT_EQ(held[k].second.view(), texts[held[k].first]);
  }
}

// Copies share a block: what one copy is given, or its going, must not reach the others.
TEST(RecordText, CopiesKeepTheirTextWhateverBecomesOfTheOthers) {
  TextPool pool;
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "a block of its own");
    for (const std::string& text : TEXTS) {
      SCOPED_TRACE(text.size());
      auto original = std::make_unique<RecordText>(pooled ? pool.make(text) : RecordText(text));
      RecordText copy = *original;
      RecordText assigned;
      assigned = copy;
      *original = "changed after the copies were made";
      EXPECT_EQ(copy.view(), text);
      original.reset();
      EXPECT_EQ(assigned.view(), text);
      RecordText moved = std::move(copy);
      EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(moved.view(), text);
      const RecordText& same = moved;
      moved = same;  // a self-assignment keeps the text
      EXPECT_EQ(moved.view(), text);
      moved = std::move(assigned);
      EXPECT_EQ(moved.view(), text);
    }
  }
}

// The submission is counted on several threads from the records, and they may copy a text
// while another thread drops its own copy: the count of holders must not lose one.
TEST(RecordText, CopiesComeAndGoOnSeveralThreads) {
  const RecordText shared("an album shared by every record");
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 100000; ++i) {
          RecordText copy = shared;
          ASSERT_EQ(copy.size(), 31u);
        }
      });
    }
  }
  EXPECT_EQ(shared.view(), "an album shared by every record");
}

TEST(RecordText, ReadsAsAStringInExpressions) {
  const RecordText path("/music/Artist/01 Song.mp3");
  EXPECT_EQ("at " + path + "!", "at /music/Artist/01 Song.mp3!");
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "01 Song.mp3");
  EXPECT_EQ(RecordText("abc"), RecordText("abc"));
  EXPECT_NE(RecordText("abc"), RecordText("abd"));
  EXPECT_NE(RecordText(""), RecordText("a"));
}

}  // namespace
}  // namespace agent
