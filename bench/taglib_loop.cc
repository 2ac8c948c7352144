// The baseline of the tag-reading benchmark: a plain single-threaded TagLib loop, as a program
// that reads tags without any of our own machinery would be written. For each path listed on
// standard input (one per line) it opens the file with FileRef, takes TITLE, ARTIST and ALBUM
// from the property map and the length from the audio properties.
//
//   taglib_loop DIR           the audio files below DIR (.mp3 .flac .wav .m4a, any case), found
//                             by a recursive walk that is timed too, as the scan's walk is
//   taglib_loop < LIST        the paths listed on standard input, one per line
// Prints "files={n} read={n} seconds={s} us_per_file={us}".
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool is_audio(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".mp3" || ext == ".flac" || ext == ".wav" || ext == ".m4a";
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  if (argc > 1) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1])) {
      if (e.is_regular_file() && is_audio(e.path())) paths.push_back(e.path().string());
    }
  } else {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  std::size_t read = 0;
  std::size_t checksum = 0;  // keeps the reads from being optimised away
  for (const std::string& path : paths) {
    const TagLib::FileRef f(path.c_str(), true, TagLib::AudioProperties::Average);
    if (f.isNull()) continue;
    const TagLib::PropertyMap props = f.file()->properties();
    for (const char* key : {"TITLE", "ARTIST", "ALBUM"}) {
      const auto it = props.find(key);
      if (it != props.end() && !it->second.isEmpty()) checksum += it->second.front().size();
    }
    if (f.audioProperties() != nullptr) {
      checksum += static_cast<std::size_t>(f.audioProperties()->lengthInMilliseconds());
    }
    ++read;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%zu read=%zu seconds=%.4f us_per_file=%.1f checksum=%zu\n", paths.size(),
              read, secs, paths.empty() ? 0.0 : secs * 1e6 / static_cast<double>(paths.size()),
              checksum);
  return 0;
}
