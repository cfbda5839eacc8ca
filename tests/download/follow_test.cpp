// Following a serial: runs over a book that has a ledger fetch only what is new, and the book
// always equals a fresh download of the current catalogue.
#include <gtest/gtest.h>

#include <filesystem>

#include "book/ledger.h"
#include "catalogue/catalogue.h"
#include "download/run.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/run_support.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Acts as both progress bar and message box. It keeps every message shown so that run() can return
// the last one.
class Quiet : public ProgressBar, public MessageBox {
 public:
  void setMaximum(int) override {}
  void setPosition(int) override {}
  void showMessage(const Text& text) override { shown.push_back(text); }
  bool askMergeAnyway(const Text&) override { return false; }
  std::vector<Text> shown;
};

class Follow : public ::testing::Test {
 protected:
  // No pause before the first request and 10 ms between retries keep these runs short.
  static Pacing fast() {
    Pacing p;
    p.startPause = 0ms;
    p.firstRetry = p.secondRetry = 10ms;
    return p;
  }
  // The novel name is GBK-encoded and used for the book folder and file inside the temp directory.
  RunSettings settings(const std::string& name) const {
    return {RuleSet{.startMarker = NovelSite::startMarker(),
                    .novelName = gbk(name),
                    .endMarker = NovelSite::endMarker()},
            dir_.path() + "/"};
  }
  // Fetches the catalogue from the site again on every call, so a catalogue changed with
  // setCatalogue is what the next run sees. The last message shown is copied into the result for
  // the test to read.
  RunResult run(NovelSite& site, const std::string& name = "书") {
    const CatalogueResult c =
        refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix());
    MemoryChapterList list(test::listRows(c));
    Downloader d(fast());
    Quiet quiet;
    const Text refused = d.startDownload(settings(name), list, quiet, quiet);
    EXPECT_TRUE(refused.empty()) << refused;
    RunResult r = d.wait();
    if (!quiet.shown.empty()) r.message = quiet.shown.back();
    return r;
  }
  std::string book(const std::string& name = "书") const {
    // The book is name/name.txt; for example, the default name gives 书/书.txt.
    return dir_ / (name + "/" + name + ".txt");
  }

  TempDir dir_;
};

TEST_F(Follow, InsertedAppendedAndRetitledChaptersGiveTheFreshBook) {
  NovelSite site(30);
  RunResult r = run(site);
  ASSERT_EQ(r.outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(30));

  // One chapter inserted in the middle, two at the end, one known chapter retitled.
  NovelSite::Catalogue changed = site.catalogue();
  // Chapter 31 is inserted at index 15, between chapters 15 and 16, so the new catalogue order can
  // no longer be reached by appending.
  changed.insert(changed.begin() + 15, {31, "第15.5章 插曲"});
  changed.emplace_back(32, NovelSite::title(32));
  changed.emplace_back(33, NovelSite::title(33));
  // Index 9 is chapter 10. Only its title changes, and its URL stays the same.
  changed[9].second = "第10章 改名了";
  site.setCatalogue(changed);
  const int before = site.totalRequests();
  r = run(site);
  EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled);
  // Only the three new URLs are fetched. The retitled chapter is not fetched again, because its
  // URL is already in the ledger.
  EXPECT_EQ(site.totalRequests() - before, 3);
  for (const int chapter : {31, 32, 33}) EXPECT_EQ(site.requests(chapter), 1);
  EXPECT_EQ(r.added, 3);
  // The insertion in the middle forces the book to be rebuilt in catalogue order. rfind at
  // position 0 checks that the message starts with the expected text.
  EXPECT_TRUE(r.rebuilt);
  EXPECT_EQ(r.message.rfind(gbk("采集完毕！新增 3 章，目录有变，书籍已按目录重建。"), 0), 0u)
      << r.message;
  EXPECT_EQ(readFile(book()), NovelSite::bookOf(changed));
  // The temporary rebuild file must be gone once the rebuilt book has taken its place.
  EXPECT_FALSE(fs::exists(dir_ / "书/.book.tmp"));

  r = run(site);
  EXPECT_EQ(site.totalRequests() - before, 3);  // nothing fetched the third time
  // All 33 chapters are found in the ledger, and nothing is rebuilt because nothing changed.
  EXPECT_EQ(r.existing, 33);
  EXPECT_FALSE(r.rebuilt);
  EXPECT_EQ(readFile(book()), NovelSite::bookOf(changed));
}

TEST_F(Follow, NewChaptersAtTheEndAreAppended) {
  NovelSite site(5);
  run(site);
  NovelSite::Catalogue grown = site.catalogue();
  grown.emplace_back(6, NovelSite::title(6));
  grown.emplace_back(7, NovelSite::title(7));
  site.setCatalogue(grown);
  // Taken before the run and compared after it, since appending is expected to leave the file's
  // permissions as they were.
  const auto inode = fs::status(book()).permissions();
  const RunResult r = run(site);
  EXPECT_EQ(r.added, 2);
  // Chapters 6 and 7 come after everything already in the book, so they are appended rather than
  // rebuilt.
  EXPECT_FALSE(r.rebuilt);
  EXPECT_EQ(fs::status(book()).permissions(), inode);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(7));
}

TEST_F(Follow, ChaptersTheSiteDroppedStayWhereTheyWere) {
  NovelSite site(5);
  run(site);
  NovelSite::Catalogue c = site.catalogue();
  // Index 2 is chapter 3.
  c.erase(c.begin() + 2);  // chapter 3 gone from the site
  c.emplace_back(6, NovelSite::title(6));
  site.setCatalogue(c);
  const RunResult r = run(site);
  // The dropped chapter is reported by title and kept where it was, so the book still equals a
  // download of chapters 1 to 6.
  EXPECT_EQ(r.vanished, std::vector<Text>{gbk(NovelSite::title(3))});
  EXPECT_FALSE(r.rebuilt);  // the new chapter still comes after everything in the book
  EXPECT_NE(r.message.find(gbk("仍保留在书中原处：《") + gbk(NovelSite::title(3))),
            std::string::npos);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(6));
}

TEST_F(Follow, NumericNovelNamesKeepTheirBook) {
  for (const auto& [name, rows] : std::vector<std::pair<std::string, int>>{
           {"0", 3}, {"1", 3}, {"2012", 2500}}) {
    NovelSite site(rows);
    RunResult r = run(site, name);
    ASSERT_EQ(r.outcome, RunResult::Outcome::Assembled) << name;
    EXPECT_EQ(readFile(book(name)), NovelSite::bookFor(rows)) << name;
    r = run(site, name);
    EXPECT_EQ(r.existing, rows) << name;
    EXPECT_EQ(readFile(book(name)), NovelSite::bookFor(rows)) << name;
  }
}

TEST_F(Follow, OneRunPerBookFolder) {
  NovelSite site(3);
  // Slows each answer so that the first run is still writing when the second one tries to start.
  site.delay = 300ms;
  const CatalogueResult c =
      refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix());
  const std::vector<MemoryChapterList::Row> rows = test::listRows(c);
  MemoryChapterList first(rows), second(rows);
  Downloader a(fast()), b(fast());
  Quiet qa, qb;
  ASSERT_TRUE(a.startDownload(settings("书"), first, qa, qa).empty());
  const Text refused = b.startDownload(settings("书"), second, qb, qb);
  // The second run is refused at once, with a message that starts with the expected text.
  EXPECT_EQ(refused.rfind(gbk("另一个下载正在写这本书（"), 0), 0u) << refused;
  EXPECT_EQ(a.wait().outcome, RunResult::Outcome::Assembled);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3));
  // Once the first run has ended the book is free again.
  ASSERT_TRUE(b.startDownload(settings("书"), second, qb, qb).empty());
  EXPECT_EQ(b.wait().existing, 3);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(3));
}

TEST_F(Follow, BookMadeBeforeTheLedgerIsAdoptedOrKept) {
  NovelSite site(5);
  fs::create_directories(dir_ / "书");
  // A book with chapters 1 to 3 written before any ledger existed.
  writeFile(book(), NovelSite::bookFor(3));
  RunResult r = run(site);
  // Its three chapters read as the catalogue's records and are adopted, so only chapters 4 and 5
  // are requested.
  EXPECT_EQ(r.settlement.adopted, 3);
  EXPECT_EQ(site.totalRequests(), 2);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(5));

  // A book that does not read as the catalogue's records (here: an older run appended twice).
  fs::remove_all(dir_ / "书");
  fs::create_directories(dir_ / "书");
  // Chapters 1 and 2 written twice do not read as the catalogue's records. So nothing is adopted,
  // the old text is kept under a second name, and a fresh book is written.
  const Text doubled = NovelSite::bookFor(2) + NovelSite::bookFor(2);
  writeFile(book(), doubled);
  r = run(site);
  EXPECT_EQ(r.settlement.adopted, 0);
  EXPECT_EQ(readFile(dir_ / "书/书（旧）.txt"), doubled);
  EXPECT_EQ(readFile(book()), NovelSite::bookFor(5));
}

TEST_F(Follow, WhatACrashLeavesIsMendedBeforeTheNextRun) {
  NovelSite site(4);
  run(site);
  const Text whole = NovelSite::bookFor(4);
  // Each case leaves the folder as an interrupted or tampered-with run would. The next run must
  // then restore the whole four-chapter book.
  struct Case {
    const char* what;
    std::function<void()> crash;
  } cases[] = {
      {"append not committed", [&] { writeFile(book(), whole + "half a chap"); }},
      {"rebuild not committed",
       [&] { writeFile(dir_ / "书/.book.tmp", "a rebuild that never finished"); }},
      {"rebuild committed, not renamed",
       [&] {
         // The finished rebuild sits in the temporary file while the book still holds older text.
         writeFile(dir_ / "书/.book.tmp", whole);
         writeFile(book(), "the book before the rebuild");
       }},
      {"book cut short by someone", [&] { writeFile(book(), whole.substr(0, 10)); }},
  };
  for (const Case& c : cases) {
    c.crash();
    const int before = site.totalRequests();
    const RunResult r = run(site);
    EXPECT_EQ(r.outcome, RunResult::Outcome::Assembled) << c.what;
    // No request is made, because every chapter is already in the ledger, so the book is mended
    // from the stored records.
    EXPECT_EQ(site.totalRequests(), before) << c.what;
    EXPECT_EQ(readFile(book()), whole) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "书/.book.tmp")) << c.what;
  }
  // The book that was cut short by someone else was kept, not thrown away.
  EXPECT_EQ(readFile(dir_ / "书/书（旧）.txt"), whole.substr(0, 10));
}

TEST_F(Follow, LedgerKeepsTheRawFragmentAndTheRuleSet) {
  NovelSite site(1);
  run(site);
  auto ledger = Ledger::open(gbk(dir_ / "书/ledger.db"), Ledger::Open::ReadOnly);
  ASSERT_TRUE(ledger);
  // The ledger keeps the run's rule set, each chapter's record under its URL, and a book mark
  // whose size equals the book's length in bytes.
  EXPECT_EQ(ledger->rules()->value().novelName, gbk("书"));
  EXPECT_EQ(ledger->record(site.prefix() + "/c/1.html")->value(), NovelSite::chapterRecord(1));
  EXPECT_EQ(ledger->bookMark()->value().size, static_cast<long long>(NovelSite::bookFor(1).size()));
  EXPECT_GT(ledger->lastUpdate().value(), 0);
}

TEST_F(Follow, NamesTheFileSystemRefusesStopTheRunBeforeAnyFile) {
  NovelSite site(1);
  const CatalogueResult c =
      refreshChapters(site.catalogueUrl(), NovelSite::pattern(), site.prefix());
  MemoryChapterList list({{c.rows[0].status, c.rows[0].title, c.rows[0].url}});
  Downloader d(fast());
  Quiet quiet;
  // Names of 252 and 300 bytes are both refused with the same message before anything is created.
  for (const size_t length : {252u, 300u}) {
    const Text refused =
        d.startDownload(settings(std::string(length, 'n')), list, quiet, quiet);
    EXPECT_EQ(refused.rfind(gbk("小说名称太长，无法用作文件名"), 0), 0u) << refused;
  }
  // The refusals left the output directory empty.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // A name byte of 0x80 or above before '/' makes no folder of its own.
  RunSettings s = settings("x");
  // Traced through the expected path, each 0x81 byte and the '/' after it become '_'. So the name
  // yields one folder and file, "..__..__x", and no ".." step.
  s.rules.novelName = "..\x81/..\x81/x";
  ASSERT_TRUE(d.startDownload(s, list, quiet, quiet).empty());
  EXPECT_EQ(d.wait().outcome, RunResult::Outcome::Assembled);
  EXPECT_TRUE(fs::exists(dir_ / "..__..__x/..__..__x.txt"));
}

}  // namespace
}  // namespace ravelkin
