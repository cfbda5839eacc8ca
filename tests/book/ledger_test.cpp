/*
 * Tests of the SQLite-backed Ledger, which refuses any file it did not create and names that file
 * in the error. The file also covers planBook, which decides whether new catalogue entries can be
 * appended to an existing book or the book must be rebuilt. It checks safeNovelName on malformed
 * multibyte input and the file-name limits in BookPaths and checkFileNames.
 */
#include "book/ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "book/book.h"
#include "book/follow.h"
#include "support/literals.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// sqlite3_open creates the file when it is missing, so this helper can build a foreign or newer
// database from nothing.
void sql(const std::string& path, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(Ledger, FilesThatAreNoLedgerOfOursAreRefusedByName) {
  TempDir dir;
  const std::string path = dir / "ledger.db";
  struct Case {
    const char* what;
    std::function<void()> make;
    LedgerError::Kind kind;
  } cases[] = {
      {"text", [&] { writeFile(path, "not a database"); }, LedgerError::Kind::Unreadable},
      {"empty", [&] { writeFile(path, ""); }, LedgerError::Kind::Unreadable},
      {"foreign database", [&] { sql(path, "CREATE TABLE t(x)"); }, LedgerError::Kind::Unreadable},
      {"newer", [&] {
         // A genuine ledger is created first, and its user_version is then raised past what this
         // code knows, so it reads as Newer.
         ASSERT_TRUE(Ledger::open(path, Ledger::Open::CreateIfMissing));
         sql(path, "PRAGMA user_version=99");
       }, LedgerError::Kind::Newer},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    c.make();
    const std::string before = readFile(path);
    auto ledger = Ledger::open(path, Ledger::Open::CreateIfMissing);
    ASSERT_FALSE(ledger) << c.what;
    EXPECT_EQ(ledger.error().kind, c.kind) << c.what;
    EXPECT_NE(ledger.error().message.find(path), std::string::npos) << c.what;
    // A refused file is never migrated or overwritten: its bytes are compared before and after
    // open.
    EXPECT_EQ(readFile(path), before) << c.what;  // left as it was
  }
  fs::remove(path);
  // Existing does not create, so an absent file is reported as Missing.
  EXPECT_EQ(Ledger::open(path, Ledger::Open::Existing).error().kind, LedgerError::Kind::Missing);
}

TEST(Ledger, RetitleKeepsTheBody) {
  TempDir dir;
  auto ledger = Ledger::open(dir / "ledger.db", Ledger::Open::CreateIfMissing);
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->putChapter({"u", 0, "Old", "<p>b</p>", "Old\r\nb\r\n\r\nc\r\n", 1, false}));
  ASSERT_TRUE(ledger->retitle("u", "New title", 3));
  // Only the first line of the record changes; the body lines after it stay as they were.
  EXPECT_EQ(ledger->record("u")->value(), "New title\r\nb\r\n\r\nc\r\n");
  // The stored check is recomputed from the new record, which is how planBook later notices the
  // change.
  EXPECT_EQ(ledger->chapters()->at("u").check, checkValue("New title\r\nb\r\n\r\nc\r\n"));
}

TEST(PlanBook, AppendOnlyWhenEverythingNewComesAfterTheBook) {
  auto entry = [](const char* url, std::uint64_t check = 1) { return BookEntry{url, check, 1}; };
  std::unordered_map<Text, ChapterSummary> chapters;
  // Every URL is a known chapter, so added counts only entries new to the book, never unknown
  // rows.
  for (const char* url : {"a", "b", "c", "d", "x"}) chapters[url] = {url, 1, 1, false};
  const std::vector<BookEntry> book{entry("a"), entry("b"), entry("c")};
  auto urls = [](const BookPlan& p) {
    Text s;
    for (const BookEntry& e : p.layout) s += e.url;
    return s;
  };
  struct Case {
    std::vector<const char*> catalogue;
    const char* layout;
    bool rebuild;
    int added;
  } cases[] = {
      {{"a", "b", "c"}, "abc", false, 0},
      {{"a", "b", "c", "d"}, "abcd", false, 1},
      {{"a", "x", "b", "c"}, "axbc", true, 1},
      {{"a", "c", "d"}, "abcd", false, 1},   // b dropped by the site: kept after a
      {{"b", "c"}, "abc", false, 0},         // a dropped: kept in front
      {{"c", "a", "b"}, "cab", true, 0},     // reordered
  };
  for (const Case& c : cases) {
    std::vector<CatalogueEntry> catalogue;
    for (const char* url : c.catalogue) catalogue.push_back({url, url});
    const BookPlan plan = planBook(catalogue, chapters, book);
    EXPECT_EQ(urls(plan), c.layout);
    EXPECT_EQ(plan.rebuild, c.rebuild) << c.layout;
    EXPECT_EQ(plan.added, c.added) << c.layout;
  }
  // A known chapter whose record changed (retitled) makes the book be rebuilt.
  chapters["b"].check = 2;
  const BookPlan plan = planBook({{"a", "a"}, {"b", "b"}, {"c", "c"}}, chapters, book);
  EXPECT_TRUE(plan.rebuild);
  EXPECT_EQ(plan.keep, 1u);
}

TEST(SafeNovelName, ByteWiseAsWellAsCharacterWise) {
  struct Case {
    Text name, want;
  } cases[] = {
      {"..\x81/..\x81/x", "..__..__x"},
      {"a\xFF", "a_"},
      {"\x80x", "_x"},
      {"\x81", "_"},
      {"\x81\x30\x81\x30", "\x81\x30\x81\x30"},  // a four-byte character stays whole
  };
  for (const Case& c : cases) EXPECT_EQ(safeNovelName(c.name), c.want) << c.name;
}

TEST(BookPaths, TheBookIsNeverAChapterFile) {
  for (const char* name : {"0", "1", "2012"}) {
    const BookPaths paths{"/r/", name};
    // A chapter file numbered like the book itself ("0.txt" for a book named "0") would collide,
    // so no old-chapter file is given for that number.
    EXPECT_FALSE(paths.oldChapterFile(std::stoi(name)).has_value()) << name;
    EXPECT_TRUE(paths.oldChapterFile(std::stoi(name) + 1).has_value()) << name;
  }
  // With the 15-byte "（旧99）.txt" suffix, 200 ASCII bytes make 215 and pass, while 245 make 260 and
  // exceed 255.
  EXPECT_TRUE(checkFileNames({"/tmp/", std::string(200, 'n')}).empty());
  EXPECT_FALSE(checkFileNames({"/tmp/", std::string(245, 'n')}).empty());
  // Lengths count the file system's (UTF-8) bytes: 80 characters of three bytes each and
  // "（旧99）.txt" make 255 bytes, 81 characters are too many.
  std::string name;
  for (int i = 0; i < 80; ++i) name += "书";
  EXPECT_TRUE(checkFileNames({"/tmp/", gbk(name)}).empty());
  EXPECT_FALSE(checkFileNames({"/tmp/", gbk(name + "书")}).empty());
}

}  // namespace
}  // namespace ravelkin
