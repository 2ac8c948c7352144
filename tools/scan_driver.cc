// Runs the incremental scan on a folder, for benchmarks and trying it out, without the rest of
// the agent (no server, no submission).
//
//   scan_driver LIBRARY [--state-in FILE] [--state-out FILE] [--workers N] [--walkers N]
//               [--extensions .mp3,.flac,...]
//
// --walkers sets the threads listing directories ahead of the scan (0: the scan's own thread).
//
// Prints the scan's own lines and then "new={n} changed={n} records={n} tracks={n}
// load_s={seconds} scan_s={seconds}": the time to read the previous state, and the time of the
// scan call itself.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "json/json.h"
#include "agent/scan/library_scan.h"

namespace {

int usage() {
  std::cerr << "usage: scan_driver LIBRARY [--state-in FILE] [--state-out FILE] [--workers N] "
               "[--walkers N] [--extensions LIST]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string library = argv[1];
  std::string state_in;
  std::string state_out;
  agent::ScanOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--state-in") {
      state_in = value;
    } else if (arg == "--state-out") {
      state_out = value;
    } else if (arg == "--walkers") {
      options.walk_helpers = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--workers") {
      options.workers = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--extensions") {
      options.valid_extensions.clear();
      std::stringstream list(value);
      std::string ext;
      while (std::getline(list, ext, ',')) options.valid_extensions.push_back(ext);
      if (!value.empty() && value.back() == ',') options.valid_extensions.emplace_back();
    } else {
      return usage();
    }
  }

  try {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point from, Clock::time_point to) {
      return std::chrono::duration<double>(to - from).count();
    };
    const Clock::time_point load_start = Clock::now();
    agent::Json previous = agent::Json::object();
    if (!state_in.empty()) {
      std::ifstream in(state_in, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + state_in);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      previous = agent::parse_json(text);
    }
    const Clock::time_point scan_start = Clock::now();
    const agent::ScanResult result = agent::scan_folder_incremental(
        "bench-user", library, "http://127.0.0.1:8765", "token=bench", std::move(previous),
        options);
    const Clock::time_point scan_end = Clock::now();
    const agent::Json* tracks = result.state.find("tracks");
    std::cout << "new=" << result.new_count << " changed=" << result.changed_count
              << " records=" << result.records.size()
              << " tracks=" << (tracks != nullptr ? tracks->as_object().size() : 0)
              << " load_s=" << seconds(load_start, scan_start)
              << " scan_s=" << seconds(scan_start, scan_end) << "\n";
    if (!state_out.empty()) {
      std::ofstream out(state_out, std::ios::binary | std::ios::trunc);
      out << agent::write_state_json(result.state);
      if (!out.flush()) throw std::runtime_error("cannot write " + state_out);
    }
  } catch (const std::exception& e) {
    std::cerr << "scan_driver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
