/*
 * Exercises read_audio_file and write_audio_tags on real files in a temporary directory. The
 * format tests copy a small fixture per audio format, write tags into the copy with one function
 * and read them back with the other, so text and playing time are checked across the round trip.
 * The remaining tests use the same two file helpers to build wrongly named, damaged, tag-only or
 * inaccessible files and compare the outcome and error text.
 */
#include "agent/scan/audio_tags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/id3v2_tag.h"
#include "testing/privilege_drop.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing_support::id3v2_tag;
using testing_support::run_unprivileged;

namespace fs = std::filesystem;
using Outcome = AudioFileInfo::Outcome;

const fs::path FIXTURES = TA_SOURCE_DIR "/testing/fixtures/audio";

// Holds the directory that the helpers fill; each test gets a fresh fixture object, so tests can
// reuse file names without colliding.
class AudioTagsTest : public ::testing::Test {
 protected:
  std::string copy_fixture(const std::string& format, const std::string& name) {
    const fs::path to = dir_ / name;
    // With default options copy_file throws when the target exists, so a name can be used once per
    // test. Working on a copy keeps write_audio_tags away from the committed fixture.
    fs::copy_file(FIXTURES / ("tone." + format), to);
    return to.string();
  }
  std::string write_bytes(const std::string& name, const std::string& bytes) {
    const fs::path to = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path is returned.
    std::ofstream(to, std::ios::binary) << bytes;
    return to.string();
  }

  testing_support::TempDir temp_{"audio_tags_test"};
  // Initialised from temp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path dir_ = temp_.path();
};

struct FormatCase {
  const char* format;
  double duration_sec;  // what the committed fixture gives
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in FormatCase's namespace;
// a failure then shows the format instead of raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format; }

class AudioTagsFormats : public AudioTagsTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(AudioTagsFormats, ReadsWrittenTagsAndDuration) {
  const FormatCase c = GetParam();
  const std::string path = copy_fixture(c.format, std::string("song.") + c.format);
  write_audio_tags(path, "Jóga ♪", "Björk", "Homogenic");

  const AudioFileInfo info = read_audio_file(path);
  ASSERT_EQ(info.outcome, Outcome::Read) << info.error;
  EXPECT_EQ(info.tags.title, "Jóga ♪");
  EXPECT_EQ(info.tags.artist, "Björk");
  EXPECT_EQ(info.tags.album, "Homogenic");
  EXPECT_DOUBLE_EQ(info.tags.duration_sec, c.duration_sec);
}

TEST_P(AudioTagsFormats, UntaggedFileHasEmptyTagsAndItsDuration) {
  const FormatCase c = GetParam();
  // Relies on the committed fixtures carrying no title, artist or album of their own.
  const AudioFileInfo info = read_audio_file(copy_fixture(c.format, std::string("a.") + c.format));
  ASSERT_EQ(info.outcome, Outcome::Read) << info.error;
  EXPECT_EQ(info.tags.title, "");
  EXPECT_EQ(info.tags.artist, "");
  EXPECT_EQ(info.tags.album, "");
  EXPECT_DOUBLE_EQ(info.tags.duration_sec, c.duration_sec);
}

// Tags far larger than one read buffer: the tag reader's stream must hand TagLib long reads and
// reads that straddle what it has buffered, byte for byte.
TEST_P(AudioTagsFormats, ReadsTagsLargerThanAReadBuffer) {
  const FormatCase c = GetParam();
  const std::string path = copy_fixture(c.format, std::string("long.") + c.format);
  std::string title;
  // The counter makes every piece different ("0é,1é,2é,"), so a chunk that is lost, repeated or
  // misplaced changes the string. In UTF-8 the pieces grow from 4 to 8 bytes, and the loop ends at
  // 70,002 bytes.
  for (int i = 0; title.size() < 70000; ++i) title += std::to_string(i) + "é,";
  write_audio_tags(path, title, "A", std::string(20000, 'b'));

  const AudioFileInfo info = read_audio_file(path);
  ASSERT_EQ(info.outcome, Outcome::Read) << info.error;
  EXPECT_EQ(info.tags.title, title);
  EXPECT_EQ(info.tags.album, std::string(20000, 'b'));
  EXPECT_DOUBLE_EQ(info.tags.duration_sec, c.duration_sec);
}

// The lambda turns the format into the test name's suffix, such as "/mp3", so formats must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Fixtures, AudioTagsFormats,
                         ::testing::Values(FormatCase{"mp3", 0.648}, FormatCase{"flac", 0.25},
                                           FormatCase{"wav", 0.25}, FormatCase{"m4a", 0.628},
                                           FormatCase{"ogg", 0.5}),
                         [](const auto& info) { return std::string(info.param.format); });

TEST_F(AudioTagsTest, TagWithoutTitleLeavesTitleEmpty) {
  const std::string path = copy_fixture("flac", "x.flac");
  write_audio_tags(path, std::nullopt, "Artist", std::nullopt);
  const AudioFileInfo info = read_audio_file(path);
  ASSERT_EQ(info.outcome, Outcome::Read);
  EXPECT_EQ(info.tags.title, "");
  EXPECT_EQ(info.tags.artist, "Artist");
  EXPECT_EQ(info.tags.album, "");
}

// Content decides first, the name second; a type it handles that does not parse is an error
// with a description, anything else is "not recognised".
TEST_F(AudioTagsTest, RecognitionAndErrors) {
  // Holds no 0xFF byte, which an MPEG frame header starts with, so only the file's extension can
  // give it a type.
  const std::string noise(3000, '\x5a');
  const std::string tag_only = id3v2_tag({{"TIT2", "Only a tag"}, {"TPE1", "Someone"}});
  struct Case {
    std::string path;
    Outcome outcome;
    std::string error;
    std::optional<std::string> title = std::nullopt;  // checked (with the artist) when given
  };
  // The files are created while this array is initialised, so all exist before the first read,
  // except missing.mp3, which is deliberately never written.
  const Case cases[] = {
      {write_bytes("noise.mp3", noise), Outcome::Error, "no audio stream found in MPEG file"},
      {write_bytes("empty.mp3", ""), Outcome::Error, "no audio stream found in MPEG file"},
      {write_bytes("noise.flac", noise), Outcome::Error, "not a valid FLAC file"},
      {write_bytes("noise.M4A", noise), Outcome::Error, "not a valid MP4 file"},
      {write_bytes("noise.wav", noise), Outcome::Error, "no audio stream found in WAV file"},
      {write_bytes("notes.txt", "just text\n"), Outcome::NotRecognised, ""},
      {write_bytes("no_extension", noise), Outcome::NotRecognised, ""},
      {copy_fixture("flac", "really_flac.mp3"), Outcome::Read, ""},
      {copy_fixture("ogg", "no_extension_ogg"), Outcome::Read, ""},
      {copy_fixture("mp3", "no_extension_mp3"), Outcome::Read, ""},
      {(dir_ / "missing.mp3").string(), Outcome::Error, "No such file or directory"},
      // A tag editor's tag with no audio after it: the tags are there to read, only the
      // playing time is not.
      {write_bytes("tag_only.mp3", tag_only), Outcome::TagsOnly, "", "Only a tag"},
      {write_bytes("tag_then_noise.mp3", tag_only + noise), Outcome::TagsOnly, "", "Only a tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const AudioFileInfo info = read_audio_file(c.path);
    EXPECT_EQ(info.outcome, c.outcome);
    EXPECT_EQ(info.error, c.error);
    // Duration is not compared here, as it means nothing for TagsOnly.
    if (c.title) {
      EXPECT_EQ(info.tags.title, *c.title);
      EXPECT_EQ(info.tags.artist, "Someone");
      EXPECT_EQ(info.tags.album, "");
    }
  }
}

TEST_F(AudioTagsTest, FifoIsNotRecognisedWithoutBlocking) {
  // The .mp3 name would pass a check by extension, so the result must come from the file's type.
  const std::string path = (dir_ / "pipe.mp3").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Opening a fifo for reading without a writer would block forever if the open waited.
  EXPECT_EQ(read_audio_file(path).outcome, Outcome::NotRecognised);
}

TEST_F(AudioTagsTest, UnreadableFileReportsTheSystemError) {
  const std::string path = copy_fixture("mp3", "locked.mp3");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Other users need search permission on the directory; otherwise the same error could come from
  // the directory instead of the file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Root bypasses permission bits, so the read has to happen without its privileges for mode 0 to
  // have an effect.
  run_unprivileged([&] {
    const AudioFileInfo info = read_audio_file(path);
    return info.outcome == Outcome::Error && info.error == "Permission denied";
  });
}

}  // namespace
}  // namespace agent
