// receiver: a loopback stand-in for the streaming service, for trying the agent out.
//
//   receiver [--port N] [--port-file PATH] [--status CODE] [--fetch N] [--count N]
//          [--hold-ms N] [--list] [--bytes] [--unkept]
//
// Listens on 127.0.0.1 only (port 0 = any free one, written to --port-file once listening),
// prints a summary of each submission, answers CODE (default 200) with a JSON summary, and
// ends after --count submissions or on SIGINT/SIGTERM. --hold-ms holds each answer that long
// after the submission is handled (the agent serves its files meanwhile; for benchmarks).
// --list prints each record's key (rel_path) and title below the summary. Neither what it
// prints nor its answer holds an access token: stream URLs show their query values as
// "(hidden)". --bytes prints the size of each submission's body on a line of its own below the
// summary ("receiver: body of N bytes"). --unkept checks each record as it arrives and keeps no
// body, as a service that reads its input as it comes would: for timing a large first run, where
// holding and then reading half a gigabyte made the agent wait on the receiver. A body with
// anything wrong in it is then reported as one problem, without saying what; not with --list.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/loopback_receiver.h"

namespace {

int to_int(const char* text, const char* option) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) {
    throw std::runtime_error(std::string(option) + " needs a number from 0 to 65535, not '" + text + "'");
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    receiver::ReceiverOptions options;
    std::string port_file;
    long count = -1;
    bool print_bytes = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--list") {
        options.list_records = true;
        continue;
      }
      if (arg == "--bytes") {
        print_bytes = true;
        continue;
      }
      if (arg == "--unkept") {
        options.keep_bodies = false;
        continue;
      }
      if (i + 1 >= argc) throw std::runtime_error("usage: receiver [--port N] [--port-file PATH] [--status CODE] [--fetch N] [--count N] [--hold-ms N] [--list] [--bytes] [--unkept]");
      const char* value = argv[++i];
      if (arg == "--port") options.port = to_int(value, "--port");
      else if (arg == "--port-file") port_file = value;
      else if (arg == "--status") options.answer_status = to_int(value, "--status");
      else if (arg == "--fetch") options.fetch_count = static_cast<std::size_t>(to_int(value, "--fetch"));
      else if (arg == "--count") count = to_int(value, "--count");
      else if (arg == "--hold-ms") options.hold = std::chrono::milliseconds(to_int(value, "--hold-ms"));
      else throw std::runtime_error("unknown option " + arg);
    }
    if (options.list_records && !options.keep_bodies) {
      throw std::runtime_error("--list needs the bodies that --unkept lets go");
    }
    std::atomic<long> received{0};
    options.on_submission = [&](const receiver::Submission& s) {
      std::printf("%s\n", s.summary.c_str());
      if (print_bytes) {
        std::printf("receiver: body of %llu bytes\n", static_cast<unsigned long long>(s.body_size));
      }
      std::fflush(stdout);
      ++received;
    };
    // Signals are taken by sigtimedwait below; the server's threads inherit the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    receiver::LoopbackReceiver server(options);
    server.start();
    std::printf("receiver: listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    if (!port_file.empty()) {
      const std::string tmp = port_file + ".tmp";
      std::ofstream(tmp) << server.port() << "\n";
      if (std::rename(tmp.c_str(), port_file.c_str()) != 0) throw std::runtime_error("cannot write " + port_file);
    }
    const timespec tick{0, 100'000'000};
    while (count < 0 || received < count) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "receiver: %s\n", e.what());
    return 1;
  }
}
