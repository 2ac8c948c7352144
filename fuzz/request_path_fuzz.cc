// A request target is whatever a stranger on the network sends. Whatever it holds, the handler
// may answer only with something at or below the root, and only when one "&"-separated part of
// the query is exactly the access query.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "file_server/request_handler.h"
#include "file_server/url_path.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view AUTH_QUERY = "token=Fz9-k_2Q";
constexpr std::string_view SECRET = "secret bytes outside the root";

// A root with a file and a folder, and two files it must never reach: one beside the root and
// one in a sibling folder whose name starts with the root's name.
struct Fixture {
  fs::path base, root;
  ino_t secret_inodes[2] = {};

  Fixture() {
    char tmpl[] = "/tmp/request_path_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    base = tmpl;
    root = base / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(base / "root2");
    std::ofstream(root / "song.mp3") << "song";
    std::ofstream(root / "sub" / "inner.flac") << "inner";
    const fs::path secrets[2] = {base / "secret.txt", base / "root2" / "secret.txt"};
    for (int i = 0; i < 2; ++i) {
      std::ofstream(secrets[i]) << SECRET;
      struct stat st;
      if (::stat(secrets[i].c_str(), &st) != 0) std::abort();
      secret_inodes[i] = st.st_ino;
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The access rule written out independently of the handler.
bool oracle_passes(std::string_view target) {
  target = target.substr(0, target.find('#'));
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    if (query.substr(0, amp) == AUTH_QUERY) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// Normalised form: segments joined by "/", none of them empty, "." or "..", no NUL byte.
void check_normal(const std::string& rel) {
  if (rel.find('\0') != std::string::npos) std::abort();
  if (rel.empty()) return;
  std::string_view rest = rel;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") std::abort();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  if (const auto rel = file_server::normalize_url_path(target)) {
    check_normal(*rel);
    // Already normal: encoding it and mapping again changes nothing.
    if (file_server::normalize_url_path(file_server::url_path_encode(*rel)) != *rel) std::abort();
  }

  const bool passes = oracle_passes(target);
  {
    std::string_view query = target.substr(0, target.find('#'));
    const std::size_t question = query.find('?');
    query = question == std::string_view::npos ? std::string_view() : query.substr(question + 1);
    if (file_server::query_has_access(query, AUTH_QUERY) != passes) std::abort();
  }

  static const file_server::RequestHandler handler(f.root.string(), std::string(AUTH_QUERY));
  for (const std::string_view method : {std::string_view("GET"), std::string_view("HEAD")}) {
    file_server::Request request;
    request.method = method;
    request.target = target;
    const file_server::Answer answer = handler.handle(request);
    if (!passes && (answer.status != 403 || answer.file)) std::abort();
    std::string body = answer.body;
    if (answer.listing) {
      char buf[4096];
      while (const std::size_t n = answer.listing->read(body.size(), buf, sizeof buf))
        body.append(buf, n);
    }
    if (body.find(SECRET) != std::string::npos) std::abort();
    if (body.find("secret.txt") != std::string::npos) std::abort();
    if (answer.file) {
      struct stat st;
      if (::fstat(answer.file.get(), &st) != 0) std::abort();
      for (const ino_t secret : f.secret_inodes)
        if (st.st_ino == secret) std::abort();
    }
    for (const auto& [name, value] : answer.headers) {
      // A redirect stays on this server: never "//host" or "/\host".
      const bool leaves = value.empty() || value[0] != '/' ||
                          (value.size() > 1 && (value[1] == '/' || value[1] == '\\'));
      if (name == "Location" && leaves) std::abort();
    }
  }
  return 0;
}
