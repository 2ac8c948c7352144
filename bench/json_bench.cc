// Times the state document's life in one run: build, write, read back, look up every key,
// write again. Beside it, in the same run, what merely reading the file's bytes costs and
// what a plain std::unordered_map of the same entries costs.
//
//   json_bench [ENTRIES] [DIRECTORY]     (defaults: 100000, the system's temporary directory)

#include "json/json.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using agent::Json;
using agent::JsonObject;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident set size now, in MB, after handing freed memory back, so that differences
// measure what is still alive.
double rss_mb() {
  malloc_trim(0);
  long pages_total = 0, pages_resident = 0;
  // The first two fields of statm are total and resident size in pages; a file that cannot be
  // opened or parsed gives 0. With 4096-byte pages, 25000 resident pages come to 102.4 MB.
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The high-water mark of the process so far, which never falls: main reads it last so that it
// covers the whole run.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1e3;  // kB
}

// Keys shaped like a real library's: artist/album/track, one in ten with a non-ASCII letter.
std::vector<std::string> make_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Twelve tracks to an album, ten albums to an artist, so each i has its own key: 245 gives
    // "Artist Name 2/Album Title 0/06 - Some Song Title.flac" (245 / 120 = 2, 245 / 12 % 10 = 0,
    // 245 % 12 + 1 = 6).
    const std::string artist = (i / 120) % 10 == 3 ? "Beyonc\xc3\xa9 " : "Artist Name ";
    char track[8];
    std::snprintf(track, sizeof track, "%02zu", i % 12 + 1);
    keys.push_back(artist + std::to_string(i / 120) + "/Album Title " + std::to_string(i / 12 % 10) +
                   "/" + track + " - Some Song Title.flac");
  }
  return keys;
}

std::string track_id_for(std::size_t i) {
  char id[17];
  // Sixteen hex digits and the terminator fill the buffer exactly. The product wraps modulo 2^64,
  // and since the multiplier is odd, different indexes still give different ids; index 0 gives
  // sixteen zeros.
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(i) * 0x9e3779b97f4a7c15ULL);
  return id;
}

Json make_state(const std::vector<std::string>& keys) {
  JsonObject tracks;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    JsonObject entry;
    entry.reserve(3);
    entry.set("file_size", static_cast<long long>(3'000'000 + 7 * i));
    // measure_document recomputes this value from the index to check each entry, so the two
    // formulas must change together.
    entry.set("mtime", static_cast<long long>(1'700'000'000 + i));
    entry.set("track_id", track_id_for(i));
    tracks.set(keys[i], Json(std::move(entry)));
  }
  JsonObject state;
  state.set("user_id", "test-user-001");
  state.set("library_version", 1'700'000'000);
  state.set("tracks", Json(std::move(tracks)));
  return Json(std::move(state));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out a failure to write buffered bytes, such as a full disk, while it can
  // still be reported; the destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void line(const char* what, double ms, const std::string& note = "") {
  std::printf("  %-30s %8.1f ms  %s\n", what, ms, note.c_str());
}

std::string mb(double megabytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f MB", megabytes);
  return text;
}

struct Figures {
  double read_ms, parse_ms, lookup_ms, write_ms;
};

// Our path: read and parse the file, look up every key, write the document again.
Figures measure_document(const std::filesystem::path& file, const std::vector<std::string>& keys) {
  Figures f{};
  const double rss_before = rss_mb();
  auto start = Clock::now();
  std::string bytes = read_file(file);
  f.read_ms = ms_since(start);
  start = Clock::now();
  Json doc = agent::parse_json(bytes);
  f.parse_ms = ms_since(start);
  const std::size_t text_size = bytes.size();
  // Swapping with an empty string frees the text's buffer, which clear() would keep, so the second
  // memory reading counts the parsed document and not its source. The size was saved above for the
  // report, and the document must not point into the text, as it is used from here on.
  std::string().swap(bytes);
  const double parsed_cost = rss_mb() - rss_before;

  start = Clock::now();
  // The result of find() is not tested for null: the file must hold a document from make_state.
  // The reference points into doc, which has to outlive it.
  const JsonObject& tracks = doc.find("tracks")->as_object();
  std::size_t found = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* entry = tracks.find(keys[i]);
    // Comparing mtime shows that the right entry came back, not just some entry: key 5 must hold
    // 1'700'000'005.
    if (entry && entry->find("mtime")->as_int() == static_cast<long long>(1'700'000'000 + i)) ++found;
  }
  f.lookup_ms = ms_since(start);

  start = Clock::now();
  const std::string again = agent::write_state_json(doc);
  f.write_ms = ms_since(start);

  line("read file", f.read_ms, std::to_string(text_size) + " bytes");
  line("parse", f.parse_ms, "parsed document " + mb(parsed_cost));
  line("look up every key", f.lookup_ms, std::to_string(found) + " of " + std::to_string(keys.size()) + " found");
  line("write again", f.write_ms, again == read_file(file) ? "byte-identical to the file" : "DIFFERS from the file");
  return f;
}

struct Entry {
  long long file_size, mtime;
  std::string track_id;
};

// Baselines: the bytes alone, and a plain hash map of the same entries.
void measure_baselines(const std::filesystem::path& file, const std::vector<std::string>& keys) {
  auto start = Clock::now();
  const std::string bytes = read_file(file);
  std::size_t lines = 0;
  // Each hit moves p one past the newline and the length shrinks to what is left; at the end the
  // length is 0 and memchr returns null. A text with one newline is reported as 2 lines.
  for (const char* p = bytes.data(); (p = static_cast<const char*>(std::memchr(p, '\n', bytes.data() + bytes.size() - p)));
       ++p) {
    ++lines;
  }
  line("read file + memchr scan", ms_since(start), std::to_string(lines + 1) + " lines");

  const double rss_before = rss_mb();
  start = Clock::now();
  std::unordered_map<std::string, Entry> map;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The same values as in make_state, so that both memory figures describe equal content;
    // nothing is reserved, so the time includes the map's rehashing as it grows.
    map.emplace(keys[i], Entry{static_cast<long long>(3'000'000 + 7 * i), static_cast<long long>(1'700'000'000 + i),
                               track_id_for(i)});
  }
  // Taken before rss_mb(), whose trimming and reading of /proc would otherwise count as insertion
  // time.
  const double insert_ms = ms_since(start);
  line("unordered_map insert", insert_ms, "map " + mb(rss_mb() - rss_before));
  start = Clock::now();
  std::size_t found = 0;
  for (const auto& key : keys) found += map.count(key);
  line("unordered_map look up every key", ms_since(start), std::to_string(found) + " found");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    const std::filesystem::path file = dir / ("json_bench_" + std::to_string(getpid()) + ".json");
    const std::vector<std::string> keys = make_keys(count);
    std::size_t key_bytes = 0;
    for (const auto& k : keys) key_bytes += k.size();
    std::printf("json_bench: %zu entries, keys of %.1f bytes on average\n", count,
                count ? static_cast<double>(key_bytes) / static_cast<double>(count) : 0.0);

    double rss_before = rss_mb();
    auto start = Clock::now();
    Json built = make_state(keys);
    line("build document", ms_since(start), "document " + mb(rss_mb() - rss_before));
    start = Clock::now();
    const std::string text = agent::write_state_json(built);
    line("write (state form)", ms_since(start), std::to_string(text.size()) + " bytes");
    write_file(file, text);
    // Frees the first document before measure_document takes its starting memory reading. text
    // stays alive throughout, but it is in both of that function's readings and cancels out.
    built = Json();

    const Figures f = measure_document(file, keys);
    // Reading the file is left out of this sum and added in the next.
    line("=> parse + look up + write", f.parse_ms + f.lookup_ms + f.write_ms);
    line("=> read + parse + look up + write", f.read_ms + f.parse_ms + f.lookup_ms + f.write_ms);
    std::printf("baselines (same run):\n");
    measure_baselines(file, keys);
    std::filesystem::remove(file);
    std::printf("peak RSS of the whole run: %.1f MB\n", peak_rss_mb());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "json_bench: %s\n", e.what());
    return 1;
  }
}
