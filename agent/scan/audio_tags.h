// The audio tag reader: the common tags and the playing time of one audio file.
// The only part of the agent that includes TagLib, so replacing it stays local.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct AudioTags {
  // First value of each tag; empty when the tag is absent or its first value is empty.
  std::string title;
  std::string artist;
  std::string album;
  // Playing time in seconds; 0.0 when the file gives no length.
  double duration_sec = 0.0;
};

struct AudioFileInfo {
  enum class Outcome {
    Read,           // `tags` holds what the file gave
    TagsOnly,       // tags read, but the file holds no audio stream: `duration_sec` means nothing
    NotRecognised,  // not a type the reader handles (also a file that is not a regular file)
    Error,          // a type it handles that cannot be opened or parsed: `error` says why
  };
  Outcome outcome = Outcome::NotRecognised;
  AudioTags tags;
  std::string error;
};

// Reads tags and playing time with a single read-only open of `path`. The type is decided from
// the content first (container signatures, MPEG frames) and then from the lowered name's
// extension. Open failures carry the system's error text ("Permission denied"); a recognised
// file that does not parse says so ("not a valid FLAC file"), and so does one with neither an
// audio stream nor any tag ("no audio stream found in MPEG file"); one with tags but no audio
// stream is TagsOnly. Never opens for writing: a watched folder sees
// no write event. Safe to call from several threads at once. Throws only std::bad_alloc.
AudioFileInfo read_audio_file(const std::string& path);

// Writes the given tags into an existing audio file (a tag given as nullopt is left out), for
// the library generator and the tests. Throws std::runtime_error when the file is not an audio
// file TagLib handles or cannot be saved.
void write_audio_tags(const std::string& path, const std::optional<std::string>& title,
                      const std::optional<std::string>& artist,
                      const std::optional<std::string>& album);

}  // namespace agent
