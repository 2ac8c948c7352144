#include "agent/scan/record_text.h"

#include <gtest/gtest.h>

#include <memory>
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

// Copies share a block: what one copy is given, or its going, must not reach the others.
TEST(RecordText, CopiesKeepTheirTextWhateverBecomesOfTheOthers) {
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text.size());
    auto original = std::make_unique<RecordText>(text);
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
