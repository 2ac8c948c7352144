// What the stalling file system (testing/stalling_fs.cc) holds, shared by the program that
// mounts it and the tests that read through it: the files' names and sizes, where each one
// stalls, and every byte, so that a test can tell a right answer from bytes out of place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::stalling_fs {

// Files whose open waits until the test releases it.
inline constexpr int OPEN_STALLS = 8;
// Files whose read waits, from the read that reaches read_stall_offset() on.
inline constexpr int READ_STALLS = 8;
inline constexpr std::uint64_t SMALL_SIZE = 256 * 1024;

inline std::string open_stall_name(int i) { return "open-" + std::to_string(i) + ".flac"; }
inline std::string read_stall_name(int i) { return "read-" + std::to_string(i) + ".flac"; }
// Even ones at their first read, odd ones once two blocks of 64 KiB have been read: an answer
// held before a byte of its body, and one held in the middle.
inline std::uint64_t read_stall_offset(int i) { return i % 2 == 0 ? 0 : 128 * 1024; }

// A track whose status (getattr, which fstat asks for) stalls in the middle of its transfer:
// once the test has asked for it, from the time the track has been read up to STREAM_STALL_AT.
// Whatever the socket buffers hold, the server has then read part of it and not yet all.
inline constexpr std::string_view STREAM_NAME = "stream.flac";
inline constexpr std::uint64_t STREAM_SIZE = 4 << 20;
inline constexpr std::uint64_t STREAM_STALL_AT = 1 << 20;

// Every file's modification time, fixed: the answer's change check sees no change.
inline constexpr std::int64_t MODIFIED = 1600000000;

// The byte at `offset` of the file `name`: different for every file and, within one, with no
// period a misplaced block could hide in.
inline char byte_at(std::string_view name, std::uint64_t offset) {
  std::uint64_t seed = 1469598103934665603ull;
  for (const char c : name) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::uint64_t x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<char>(x >> 56);
}

inline std::string content(std::string_view name, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = byte_at(name, offset + i);
  return out;
}

}  // namespace testing_support::stalling_fs
