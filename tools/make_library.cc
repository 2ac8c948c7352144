// Generates a synthetic music library for benchmarks and tests: N tagged audio files copied
// from the small templates in testing/fixtures/audio, in Artist/Album folders, with spaces and
// non-ASCII letters in the names. Deterministic: the same arguments give the same tree, down
// to the modification times.
//
//   make_library DIR N [--formats mp3,flac,m4a,wav] [--templates DIR] [--untagged] [--empty]
//
// --empty writes empty files under the same names (for walk-only benchmarks of huge trees,
// where only names, sizes and times matter).
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "agent/scan/audio_tags.h"

namespace {

// Builds the whole tree from one running index: main reads the options, loads one template per
// format into memory, then derives each file's track, album, artist, title and format from the
// index by division and remainder over the tables below. Each file is written, then tagged, then
// given its times; the times must come last because the earlier steps change them. Failures while
// loading or writing arrive as exceptions, which main turns into exit status 1, while bad
// arguments give 2.
constexpr int TRACKS_PER_ALBUM = 10;
constexpr int ALBUMS_PER_ARTIST = 5;
constexpr long long FIRST_MTIME = 1577836800;  // 2020-01-01

constexpr std::array<const char*, 8> ARTIST_NAMES{
    "Åsa Lindqvist", "Björk Nørgaard", "Zoë Müller", "Dvořák Ensemble",
    "Les Étoiles", "Mötley Crüe Tribute", "Sigur Þór", "Ana Peña"};
constexpr std::array<const char*, 6> ALBUM_WORDS{
    "Señales", "Nocturne", "Übergang", "Live in Kraków", "Ça Va", "First Light"};
constexpr std::array<const char*, 7> TITLE_WORDS{
    "Intro", "Café Song", "Déjà Vu", "Night Drive", "Fjäril", "Outro", "Señorita"};

// Zero-pads on the left and never cuts: pad(7, 2) is "07" and pad(123, 2) stays "123". The size
// check comes first because the subtraction is unsigned and would wrap for a number wider than the
// field.
std::string pad(int n, int width) {
  std::string s = std::to_string(n);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read template " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out a failed open or a full disk as an exception; the destructor would
  // close the stream without reporting either.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

int usage() {
  std::cerr << "usage: make_library DIR N [--formats mp3,flac,m4a,wav] [--templates DIR] "
               "[--untagged] [--empty]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::filesystem::path root = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  std::vector<std::string> formats{"mp3", "flac", "m4a", "wav"};
  std::filesystem::path templates = TA_SOURCE_DIR "/testing/fixtures/audio";
  bool tagged = true;
  bool empty = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--formats" && i + 1 < argc) {
      formats.clear();
      std::stringstream list(argv[++i]);
      for (std::string f; std::getline(list, f, ',');) formats.push_back(f);
    } else if (arg == "--templates" && i + 1 < argc) {
      templates = argv[++i];
    } else if (arg == "--untagged") {
      tagged = false;
    } else if (arg == "--empty") {
      tagged = false;
      empty = true;
    } else {
      return usage();
    }
  }
  // An empty format list must stop here, since its size is the divisor that picks each file's
  // format below.
  if (count < 0 || formats.empty()) return usage();

  try {
    std::map<std::string, std::string> bytes;
    for (const std::string& f : formats) {
      // Templates are read once, before the first folder is made, so a missing one fails with
      // nothing written. With --empty no template is opened, and a format is then just a file name
      // ending.
      bytes[f] = empty ? std::string() : read_file(templates / ("tone." + f));
    }

    for (long i = 0; i < count; ++i) {
      // For i = 57: track 8, album_no 5, artist_no 1, so the file is "Björk Nørgaard 0001/First
      // Light 01/08 Café Song.flac" with the default formats.
      const int track = static_cast<int>(i % TRACKS_PER_ALBUM) + 1;
      const long album_no = i / TRACKS_PER_ALBUM;
      const long artist_no = album_no / ALBUMS_PER_ARTIST;
      // The number keeps artists apart once the eight names repeat: artist 8 is "Åsa Lindqvist
      // 0008", not a second "Åsa Lindqvist 0000".
      const std::string artist = std::string(ARTIST_NAMES[artist_no % ARTIST_NAMES.size()]) +
                                 " " + pad(static_cast<int>(artist_no), 4);
      const std::string album = std::string(ALBUM_WORDS[album_no % ALBUM_WORDS.size()]) + " " +
                                pad(static_cast<int>(album_no % ALBUMS_PER_ARTIST) + 1, 2);
      const std::string title = TITLE_WORDS[i % TITLE_WORDS.size()];
      const std::string& format = formats[static_cast<std::size_t>(i) % formats.size()];

      const std::filesystem::path dir = root / artist / album;
      std::filesystem::create_directories(dir);
      const std::string path = (dir / (pad(track, 2) + " " + title + "." + format)).string();
      write_file(path, bytes[format]);
      if (tagged) agent::write_audio_tags(path, title, artist, album);
      // One second per index gives each file its own modification time, in the order of creation.
      const timespec times[2] = {{FIRST_MTIME + i, 0}, {FIRST_MTIME + i, 0}};
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "utimensat " + path);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "make_library: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
