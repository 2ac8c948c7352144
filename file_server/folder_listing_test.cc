/*
 * Lists real folders, made file by file in a temporary directory, through FolderCopies, and
 * compares what ListingBody reads from the copies with the expected pages byte for byte. Whether a
 * folder was read again is told by comparing pointers: the same address means the shared copy,
 * another one a new read. Tests that expect sharing first set the folder's modification time far
 * back with settle, and do so after the last change of its entries, since making an entry sets
 * that time to the present.
 */
#include "file_server/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/listing_page.h"
#include "testing/test_support.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Holds characters that must come out escaped in each link, so a query put in raw would show as a
// difference in the page.
constexpr const char* QUERY = "token=t<&>";

// The page of `body`, asked for `piece` bytes at a time.
std::string read_in_pieces(ListingBody& body, std::size_t piece) {
  // What has been gathered so far is also the next position, so the position only grows, as read()
  // requires, and a return of 0 ends the loop.
  std::string page;
  std::vector<char> buf(piece);
  while (const std::size_t n = body.read(page.size(), buf.data(), piece)) {
    // A count above the buffer's size would make the append run past the end of buf, so the page
    // stops here with a mark that makes the comparison fail.
    if (n > piece) return page + "<read past the piece>";
    page.append(buf.data(), n);
  }
  return page;
}

void make_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A failure here leaves only this helper; the calling test goes on without the file.
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

// A folder's entries last changed long ago, as a library's folders mostly were: a copy of it
// may serve later requests.
void settle(const fs::path& folder, std::time_t when = 1600000000) {
  // Sets access and modification time alike. The change time cannot be chosen and moves to the
  // present with the call, so settling itself alters the folder's stamp.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

// Names in the page's order.
std::vector<std::string> names_of(const FolderCopy& copy) {
  // Folders get a trailing slash, so a file and a folder of the same name do not compare equal.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < copy.entry_count(); ++i)
    names.emplace_back(std::string(copy.name(i)) + (copy.is_folder(i) ? "/" : ""));
  return names;
}

class FolderListingTest : public ::testing::Test {
 protected:
  // `count` entries in `folder` of several forms: names to escape and encode, multi-byte
  // UTF-8, bytes that are not UTF-8, names equal but for case, and a few folders.
  std::vector<ListedName> fill(const fs::path& folder, int count) {
    fs::create_directories(folder);
    // Taken in turn by i % 7, the last form being the one for folders: of 10 entries only i = 6,
    // "Sub 00006", is a folder. The number in each form keeps the names distinct.
    const char* forms[] = {"Song %05d.flac", "song %05d.mp3", "a&b <%d> \"q\" 'x'.mp3",
                           "B\xC3\xB6rk %05d.m4a", "\xE6\x97\xA5 %05d.ogg", "\xFF\xFE %05d.wav",
                           "Sub %05d"};
    std::vector<ListedName> names;
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, forms[i % std::size(forms)], i);
      const bool is_folder = i % std::size(forms) == std::size(forms) - 1;
      if (is_folder) {
        fs::create_directory(folder / name);
      } else {
        make_file(folder / name);
      }
      names.push_back({name, is_folder});
    }
    return names;
  }

  TempDir dir_{"folder_listing_test"};
  // Initialised from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
};

TEST_F(FolderListingTest, PageIsTheSameWhateverThePiecesAskedFor) {
  // A small folder whose page is written out in full, and one of many pages' worth whose
  // lines fall across every piece boundary.
  const fs::path small = root_ / "R&B <live>";
  fs::create_directories(small / "Zeta");
  for (const char* name : {"b.mp3", "A.mp3", "a b.mp3", "c<d>&\"e'.mp3", "B\xC3\xB6rk.flac",
                           "X.mp3", "x.mp3", "\xE6\x97\xA5.mp3", "\xFF.mp3"})
    make_file(small / name);
  const std::string q = "?token=t&lt;&amp;&gt;";
  // The order ignores case first: "a b.mp3" precedes "A.mp3" because a space sorts before a dot,
  // and "X.mp3" precedes "x.mp3" only by the tie on bytes. Folders stand among the files, and
  // names starting with non-ASCII bytes come last. Links are percent-encoded while the visible
  // text is HTML-escaped, so "&" is %26 in one and &amp; in the other.
  const std::string small_page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Directory listing for /R&amp;B &lt;live&gt;/</title>\n</head>\n<body>\n"
      "<h1>Directory listing for /R&amp;B &lt;live&gt;/</h1>\n<hr>\n<ul>\n"
      "<li><a href=\"a%20b.mp3" + q + "\">a b.mp3</a></li>\n"
      "<li><a href=\"A.mp3" + q + "\">A.mp3</a></li>\n"
      "<li><a href=\"b.mp3" + q + "\">b.mp3</a></li>\n"
      "<li><a href=\"B%C3%B6rk.flac" + q + "\">B\xC3\xB6rk.flac</a></li>\n"
      "<li><a href=\"c%3Cd%3E%26%22e%27.mp3" + q + "\">c&lt;d&gt;&amp;&quot;e&#x27;.mp3</a></li>\n"
      "<li><a href=\"X.mp3" + q + "\">X.mp3</a></li>\n"
      "<li><a href=\"x.mp3" + q + "\">x.mp3</a></li>\n"
      "<li><a href=\"Zeta/" + q + "\">Zeta/</a></li>\n"
      "<li><a href=\"%E6%97%A5.mp3" + q + "\">\xE6\x97\xA5.mp3</a></li>\n"
      "<li><a href=\"%FF.mp3" + q + "\">\xFF.mp3</a></li>\n"
      "</ul>\n<hr>\n</body>\n</html>\n";
  const fs::path large = root_ / "a" / "large";
  const std::string large_page =
      expected_listing_page("/a/large/", fill(large, 3000), QUERY);
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  // The title follows rel_path, not the folder's own name, so this folder can stand in as the top
  // one.
  const std::string empty_page = expected_listing_page("/", {}, QUERY);

  const struct {
    fs::path folder;
    std::string rel_path;
    const std::string& page;
  } folders[] = {
      {small, "R&B <live>", small_page},
      {large, "a/large", large_page},
      {empty, "", empty_page},
  };
  FolderCopies copies(QUERY);
  for (const auto& f : folders) {
    const std::shared_ptr<const FolderCopy> copy = copies.get(f.folder);
    ASSERT_TRUE(copy) << f.folder;
    // One byte at a time puts a boundary at every place in every line, while the page's own length
    // gives a buffer that could take it whole. Each size gets a new body starting at 0, all on the
    // same copy.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                                    std::size_t{65536}, f.page.size()}) {
      SCOPED_TRACE(f.rel_path + ", pieces of " + std::to_string(piece));
      ListingBody body(copy, f.rel_path);
      EXPECT_EQ(body.size(), f.page.size());
      EXPECT_EQ(read_in_pieces(body, piece), f.page);
      // Asked again at its end, the body must still return 0.
      char c;
      EXPECT_EQ(body.read(f.page.size(), &c, 1), 0u);
    }
  }
}

TEST_F(FolderListingTest, OneCopyWhileUnchangedReadAgainOnEveryChange) {
  const fs::path folder = root_ / "album";
  fill(folder, 10);
  make_file(root_ / "elsewhere.mp3");
  settle(folder);
  FolderCopies copies(QUERY);
  // Keeps every copy alive to the end of the test; otherwise a new copy could be given a freed
  // one's address and pass for the old one.
  std::vector<std::shared_ptr<const FolderCopy>> held = {copies.get(folder)};
  ASSERT_TRUE(held.back());
  EXPECT_TRUE(copies.get(folder) == held.back()) << "an unchanged folder was read again";

  // The changes build on one another, so their order matters: 10 entries become 11, then 10 again,
  // stay 10 through the rename and reach 11 with the file moved in, which is the count that
  // setting the time must leave.
  const struct {
    const char* change;
    std::function<void()> make;
    std::function<bool(const std::vector<std::string>&)> shows;
  } changes[] = {
      {"entry added", [&] { make_file(folder / "new.mp3"); },
       [](const auto& names) { return std::count(names.begin(), names.end(), "new.mp3") == 1; }},
      {"entry removed", [&] { fs::remove(folder / "new.mp3"); },
       [](const auto& names) { return std::count(names.begin(), names.end(), "new.mp3") == 0; }},
      {"entry renamed", [&] { fs::rename(folder / "Song 00000.flac", folder / "Z.flac"); },
       [](const auto& names) {
         return std::count(names.begin(), names.end(), "Z.flac") == 1 &&
                std::count(names.begin(), names.end(), "Song 00000.flac") == 0;
       }},
      {"entry moved in from elsewhere",
       [&] { fs::rename(root_ / "elsewhere.mp3", folder / "elsewhere.mp3"); },
       [](const auto& names) {
         return std::count(names.begin(), names.end(), "elsewhere.mp3") == 1;
       }},
      {"modification time set", [&] { settle(folder, 1500000000); },
       [](const auto& names) { return names.size() == 11; }},
      {"folder replaced by another",
       [&] {
         fs::create_directories(root_ / "other");
         make_file(root_ / "other" / "only.mp3");
         settle(root_ / "other", 1500000000);
         // The old folder has to move away first, as a rename onto a folder that is not empty
         // fails.
         fs::rename(folder, root_ / "old");
         fs::rename(root_ / "other", folder);
       },
       [](const auto& names) { return names == std::vector<std::string>{"only.mp3"}; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    c.make();
    const std::shared_ptr<const FolderCopy> changed = copies.get(folder);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed != held.back()) << "the old copy was served";
    EXPECT_TRUE(c.shows(names_of(*changed)));
    // Pushed before settling, so that held.size() gives each round a time of its own: 1400000002,
    // then 1400000004, up to 1400000012.
    held.push_back(changed);
    // Settled again, the new state is shared in turn.
    settle(folder, 1400000000 + static_cast<std::time_t>(held.size()));
    // Settling changed the stamp, so this is another read with the same names; the request after
    // it must share its result.
    held.push_back(copies.get(folder));
    EXPECT_TRUE(copies.get(folder) == held.back()) << "an unchanged folder was read again";
    EXPECT_EQ(names_of(*held.back()), names_of(*changed));
  }
  // A copy read before the changes still holds what it was read with.
  EXPECT_EQ(held.front()->entry_count(), 10u);
}

// Its modification time cannot yet tell a later change in the same tick from none.
TEST_F(FolderListingTest, FolderChangedMomentsAgoIsReadForEachRequest) {
  const fs::path folder = root_ / "fresh";
  fill(folder, 5);
  FolderCopies copies(QUERY);
  // Both copies are held at once, so two reads cannot end up at the same address.
  const std::shared_ptr<const FolderCopy> first = copies.get(folder);
  const std::shared_ptr<const FolderCopy> second = copies.get(folder);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first != second) << "a copy that may miss a change was served again";
  settle(folder);
  const std::shared_ptr<const FolderCopy> settled = copies.get(folder);
  EXPECT_TRUE(copies.get(folder) == settled) << "a settled folder was read again";
}

TEST_F(FolderListingTest, RequestsArrivingTogetherShareOneRead) {
  const fs::path folder = root_ / "many";
  fill(folder, 5000);
  settle(folder);
  FolderCopies copies(QUERY);
  constexpr int REQUESTS = 8;
  // Sized beforehand, so each thread writes only its own element and needs no lock; the joins come
  // before the elements are read.
  std::vector<std::shared_ptr<const FolderCopy>> got(REQUESTS);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < REQUESTS; ++i)
    threads.emplace_back([&, i] {
      // Threads spin until all 8 have started, so their requests come close together. One that
      // arrives after the read has ended still gets the same copy, since the folder is settled and
      // got holds the copy.
      ++ready;
      while (ready < REQUESTS) std::this_thread::yield();
      got[static_cast<std::size_t>(i)] = copies.get(folder);
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& copy : got) EXPECT_TRUE(copy == got[0]) << "the folder was read twice";
  EXPECT_EQ(got[0]->entry_count(), 5000u);
}

TEST_F(FolderListingTest, CopiesNoAnswerHoldsAreLetGoButForAFewSmallOnes) {
  const fs::path big = root_ / "big";
  // At 16 bytes an entry, 5000 entries take 80000 bytes before their names are counted, above the
  // 65536 of SMALL_COPY_BYTES, so this copy is not among those kept.
  fill(big, 5000);
  settle(big);
  std::vector<fs::path> small;
  // The <= makes 17 folders, one more than the copies kept.
  for (std::size_t i = 0; i <= FolderCopies::RECENT_COPIES; ++i) {
    small.push_back(root_ / ("small" + std::to_string(i)));
    fill(small.back(), 3);
    settle(small.back());
  }
  FolderCopies copies(QUERY);
  std::shared_ptr<const FolderCopy> answering = copies.get(big);
  ASSERT_TRUE(answering);
  const std::weak_ptr<const FolderCopy> big_copy = answering;
  // Drops the last strong reference held here, so the copy can live on only if copies kept it.
  answering.reset();
  EXPECT_TRUE(big_copy.expired()) << "a copy of a large folder was kept with no answer on it";
  // The returned pointer is gone at the end of this statement, so from here only the recent copies
  // keep this one alive.
  std::weak_ptr<const FolderCopy> first_small = copies.get(small[0]);
  EXPECT_FALSE(first_small.expired());
  EXPECT_TRUE(copies.get(small[0]) == first_small.lock()) << "a small copy kept was read again";
  // Sixteen more small reads fill every recent place and push out the copy of small[0].
  for (std::size_t i = 1; i < small.size(); ++i) ASSERT_TRUE(copies.get(small[i]));
  EXPECT_TRUE(first_small.expired()) << "more small copies kept than stated";
}

TEST_F(FolderListingTest, WhatCannotBeListedSaysWhy) {
  make_file(root_ / "file.mp3");
  FolderCopies copies(QUERY);
  const struct {
    fs::path path;
    int error;
  } cases[] = {{root_ / "missing", ENOENT}, {root_ / "file.mp3", ENOTDIR}};
  for (const auto& c : cases) {
    // Cleared so that a value left by an earlier call cannot pass for the one get() sets.
    errno = 0;
    EXPECT_FALSE(copies.get(c.path)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

}  // namespace
}  // namespace file_server
