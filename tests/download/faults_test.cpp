// Runs against a server that misbehaves in every way a real one does: whatever happens, each
// chapter ends either right byte for byte or failed with a reason, never wrong and never empty.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <random>

#include "download/run.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/run_support.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::RawServer;
using test::readFile;
using test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each value picks how FaultySite::serve answers one request. None sends the whole chapter page
// with a correct Content-Length. Every other value withholds, cuts short or replaces that page.
enum class Fault {
  None,
  Reset,
  Stall,
  ShortBody,        // the connection ends before the declared length
  TooManyRequests,  // 429 with Retry-After
  ServerError,      // 502
  Challenge,        // a challenge page that holds the body markers
  ShortPage,        // a page with the markers and next to nothing between them
  NotFound,         // 404
};

// Serves NovelSite's chapter pages (GBK) at /c/N.html, failing requests as plan(N, attempt) says.
class FaultySite {
 public:
  // The handler captures this, and server_ is declared after plan_, mutex_ and attempts_. So it is
  // built after them, and a connection that arrives at once finds them ready.
  explicit FaultySite(std::function<Fault(int chapter, int attempt)> plan)
      : plan_(std::move(plan)), server_([this](int fd) { serve(fd); }) {}
  std::string url(int chapter) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/c/" + std::to_string(chapter) +
           ".html";
  }

 private:
  // Handles one connection: it reads one request, counts it as the next attempt for its chapter,
  // and answers as plan_(chapter, attempt) says.
  void serve(int fd) {
    const std::string request = test::readRequest(fd);
    const size_t at = request.find("/c/");
    // A request whose path holds no /c/ gets no answer at all.
    if (at == std::string::npos) return;
    // stoi stops at the first non-digit, so "12.html HTTP/1.1…" yields 12.
    const int chapter = std::stoi(request.substr(at + 3));
    int attempt;
    {
      // The count is kept under the lock so that connections served at the same time still number
      // their attempts 1, 2, 3… with no gaps or repeats.
      std::lock_guard lock(mutex_);
      attempt = ++attempts_[chapter];
    }
    // The real page, which is sent whole for None, half for Stall, and whole but under a longer
    // declared length for ShortBody.
    const std::string page = NovelSite::chapterPage(chapter, NovelSite::Charset::Gbk);
    // Shared by every 200 answer; Connection: close means each connection carries exactly one
    // exchange, so each attempt is a new connection.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
    switch (plan_(chapter, attempt)) {
      case Fault::None:
        test::sendAll(fd,
                      head + "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
        break;
      case Fault::Reset: {
        // Nothing is sent. With linger on and a zero timeout, closing the socket sends a reset, so
        // the client sees a broken connection rather than an empty reply.
        const linger hardClose{1, 0};  // close with a reset, not a clean end
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hardClose, sizeof hardClose);
        break;
      }
      case Fault::Stall: {
        // Declares the full length but sends only the first half of the body. The blocking recv
        // then keeps the connection open, so only the client's own stall limit can end it.
        test::sendAll(fd, head + "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" +
                              page.substr(0, page.size() / 2));
        char c;
        ::recv(fd, &c, 1, 0);  // until the client gives up
        break;
      }
      case Fault::ShortBody:
        // The declared length is 100 bytes more than is sent. For example, a 3,000-byte page is
        // announced as 3,100, and the connection closes with the body incomplete.
        test::sendAll(
            fd, head + "Content-Length: " + std::to_string(page.size() + 100) + "\r\n\r\n" + page);
        break;
      case Fault::TooManyRequests:
        // No body, and a Retry-After of one second.
        test::sendAll(fd,
                      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case Fault::ServerError:
        test::sendAll(fd,
                      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case Fault::NotFound:
        test::sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case Fault::Challenge:
      // Both answer 200 with both markers present, so only the text between the markers can give
      // them away: a waiting notice under a waiting title, or a single character.
      case Fault::ShortPage: {
        const std::string body =
            plan_(chapter, attempt) == Fault::Challenge
                ? gbk("<html><head><title>请稍候…</title></head><body>" +
                      NovelSite::startMarker() + "正在检查您的浏览器，请稍候。" +
                      NovelSite::endMarker() + "</body></html>")
                : gbk("<html><body>" + NovelSite::startMarker() + "短" + NovelSite::endMarker() +
                      "</body></html>");
        test::sendAll(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
        break;
      }
    }
  }

  // Decides each answer from the chapter number and its 1-based attempt number.
  std::function<Fault(int, int)> plan_;
  std::mutex mutex_;
  // Requests seen per chapter, never reset, so a later run against the same site keeps counting
  // from where the earlier one stopped.
  std::map<int, int> attempts_;
  RawServer server_;
};

// Drops every message and always declines to merge anyway, so chapters that failed stay failed in
// the result.
class NeverMerge : public MessageBox {
 public:
  void showMessage(const Text&) override {}
  bool askMergeAnyway(const Text&) override { return false; }
};

// Ignores progress; the tests judge a run by the list's status column, the ledger and the files
// instead.
class NoProgress : public ProgressBar {
 public:
  void setMaximum(int) override {}
  void setPosition(int) override {}
};

TEST(Faults, EveryChapterRightOrFailedWithAReason) {
  // A fixed seed gives a fixed sequence of draws, but which request gets which draw still depends
  // on the order the threads reach the plan.
  std::mt19937 rng(2026);
  // The plan is called from connections that may be served at the same time, and one mt19937 must
  // not be drawn from by two threads at once.
  std::mutex rngMutex;
  // Chapter number mod 6 picks the behaviour. Residues 1 to 4 fail at first and then heal, 5
  // always fails, and 0 fails at random on every attempt.
  FaultySite site([&](int chapter, int attempt) {
    switch (chapter % 6) {
      case 1:
        return attempt == 1 ? Fault::Reset : Fault::None;
      case 2:
        return attempt == 1 ? Fault::Stall : Fault::None;
      case 3:
        // Residue 3 fails on its first two attempts, so it succeeds only if the run tries a third
        // time.
        return attempt <= 2 ? Fault::ShortBody : Fault::None;
      case 4:
        return attempt == 1 ? Fault::TooManyRequests : Fault::None;
      case 5:
        return Fault::ServerError;  // never recovers
      default: {
        std::lock_guard lock(rngMutex);
        // Draws 0 to 9 and fails on 0, 1 or 2, so about 3 attempts in 10 get a 502. Each attempt
        // draws again, so such a chapter may end either done or failed.
        return std::uniform_int_distribution<int>(0, 9)(rng) < 3 ? Fault::ServerError : Fault::None;
      }
    }
  });
  const int chapters = 24;
  std::vector<MemoryChapterList::Row> rows;
  for (int i = 1; i <= chapters; ++i) {
    // A row is {status, title, url}. The first column starts as the chapter number, and the run
    // overwrites it with the status read back below.
    rows.push_back({numberToText(i), gbk(NovelSite::title(i)), site.url(i)});
  }
  MemoryChapterList list(rows);
  TempDir dir;
  Pacing pacing = test::quickRetries();
  // A one-second stall limit lets chapter 2's first attempt, which never completes, be given up
  // quickly and retried.
  pacing.fetchLimits.stallSeconds = 1;
  Downloader downloader(pacing);
  NoProgress progress;
  NeverMerge messages;
  // An empty string from startDownload means the run was accepted and has started.
  ASSERT_TRUE(downloader
                  .startDownload(
                      {RuleSet{.startMarker = NovelSite::startMarker(),
                               .novelName = "book",
                               .endMarker = NovelSite::endMarker()},
                       dir.path() + "/"},
                      list, progress, messages)
                  .empty());
  const RunResult result = downloader.wait();
  // Chapters 5, 11, 17 and 23 never get a good answer, so the run cannot end Assembled.
  EXPECT_EQ(result.outcome, RunResult::Outcome::ChaptersFailed);

  std::map<int, Text> reasons;
  // Failures here are keyed by 0-based row, the same index as list.rows().
  for (const ChapterFailure& f : result.failures) reasons[f.row] = f.reason;
  // The ledger lives in the folder named by novelName inside the output directory.
  auto ledger = Ledger::open(gbk(dir / "book/ledger.db"), Ledger::Open::ReadOnly);
  ASSERT_TRUE(ledger) << ledger.error().message;
  for (int i = 1; i <= chapters; ++i) {
    const int row = i - 1;
    // The outer result must exist for every chapter URL. Its inner optional holds stored text only
    // for a chapter that was fetched successfully.
    const auto record = ledger->record(site.url(i));
    ASSERT_TRUE(record);
    const Text status = list.rows()[static_cast<size_t>(row)][0];
    // A chapter passes only if it is done with exactly the site's record and no failure listed, or
    // failed with nothing stored and a non-empty reason.
    if (status == statusDone()) {
      EXPECT_EQ(record->value_or(""), NovelSite::chapterRecord(i)) << "chapter " << i;
      EXPECT_EQ(reasons.count(row), 0u);
    } else {
      EXPECT_EQ(status, statusFailed()) << "chapter " << i;
      EXPECT_FALSE(record->has_value()) << "chapter " << i;
      EXPECT_FALSE(reasons[row].empty()) << "chapter " << i;
    }
    // Residues 1 to 4 heal within the retries, so they must be done. Residue 0 may go either way
    // and is held only to the rule above.
    if (i % 6 >= 1 && i % 6 <= 4) {
      EXPECT_EQ(status, statusDone()) << "chapter " << i;
    } else if (i % 6 == 5) {
      EXPECT_EQ(status, statusFailed()) << "chapter " << i;
    }
  }
  // No file with the .part extension may be left in the book folder once the run has ended.
  for (const auto& entry : fs::directory_iterator(dir / "book")) {
    EXPECT_NE(entry.path().extension(), ".part");
  }
}

// A run where about 30 % of the requests go wrong in every way at once, after a first run has put
// chapters in the book (so that a short page can be told from a short chapter): every chapter is
// exact or listed as failed with its reason, and a second run fetches only the failed ones.
TEST(Faults, ThirtyPercentFaultsThenARerunOfTheFailedOnly) {
  // The first eight chapters come from a clean first run, which gives the book earlier chapters to
  // judge a short page against.
  const int chapters = 40, clean = 8;
  // The server threads read this flag while the test changes it between runs.
  std::atomic<bool> faulty{false};
  std::mutex mutex;
  std::mt19937 rng(12);
  // Counts every request per chapter across all runs, always under mutex.
  std::map<int, int> requests;
  // These faults repeat on every attempt. Multiples of 7 get challenge pages, other multiples of
  // 11 get short pages, and 20 gets a 404. For example, 14, 21 and 35 are challenges, 22 and 33
  // are short, and 77 would be a challenge because 7 is checked first.
  auto persistent = [](int chapter) {
    if (chapter % 7 == 0) return Fault::Challenge;
    if (chapter % 11 == 0) return Fault::ShortPage;
    if (chapter == 20) return Fault::NotFound;
    return Fault::None;
  };
  FaultySite site([&](int chapter, int attempt) {
    std::lock_guard lock(mutex);
    ++requests[chapter];
    // In the clean run, and for chapters 1 to 8 in any run, every answer is good.
    if (!faulty || chapter <= clean) return Fault::None;
    if (const Fault f = persistent(chapter); f != Fault::None) return f;
    // Transient faults strike only first attempts, so a chapter without a persistent fault always
    // succeeds on its second attempt.
    if (attempt > 1) return Fault::None;
    static constexpr Fault kTransient[] = {Fault::ServerError, Fault::TooManyRequests,
                                           Fault::Reset, Fault::ShortBody};
    // Three draws in ten lead to one of the four transient faults, which is picked by a second
    // draw.
    if (std::uniform_int_distribution<int>(0, 9)(rng) >= 3) return Fault::None;
    return kTransient[std::uniform_int_distribution<int>(0, 3)(rng)];
  });
  auto rowsUpTo = [&](int n) {
    std::vector<MemoryChapterList::Row> rows;
    for (int i = 1; i <= n; ++i) {
      rows.push_back({numberToText(i), gbk(NovelSite::title(i)), site.url(i)});
    }
    return rows;
  };
  TempDir dir;
  Pacing pacing = test::quickRetries();
  const RunSettings settings{RuleSet{.startMarker = NovelSite::startMarker(),
                                     .novelName = "book",
                                     .endMarker = NovelSite::endMarker()},
                             dir.path() + "/"};
  NoProgress progress;
  NeverMerge messages;
  // Each run gets a new Downloader with the same settings and folder, so every later run starts
  // from the ledger the earlier ones left behind.
  auto runOver = [&](MemoryChapterList& list) {
    Downloader downloader(pacing);
    EXPECT_TRUE(downloader.startDownload(settings, list, progress, messages).empty());
    return downloader.wait();
  };
  MemoryChapterList first(rowsUpTo(clean));
  // With faulty still false, the first eight chapters must make a complete book.
  ASSERT_EQ(runOver(first).outcome, RunResult::Outcome::Assembled);

  faulty = true;
  MemoryChapterList list(rowsUpTo(chapters));
  const RunResult result = runOver(list);
  EXPECT_EQ(result.outcome, RunResult::Outcome::ChaptersFailed);
  // The run must go through to its end rather than be halted partway.
  EXPECT_TRUE(result.halted.empty());
  std::map<int, Text> reasons;
  // Failures here are keyed by 1-based chapter number, unlike the first test.
  for (const ChapterFailure& f : result.failures) reasons[f.row + 1] = f.reason;
  auto ledger = Ledger::open(gbk(dir / "book/ledger.db"), Ledger::Open::ReadOnly);
  ASSERT_TRUE(ledger) << ledger.error().message;
  // Chapters 9 to 40 are checked. Persistent faults must fail with their own reason, and
  // everything else must have healed.
  for (int i = clean + 1; i <= chapters; ++i) {
    const auto record = ledger->record(site.url(i));
    ASSERT_TRUE(record);
    const Text status = list.rows()[static_cast<size_t>(i - 1)][0];
    switch (persistent(i)) {
      case Fault::Challenge:
        EXPECT_EQ(reasons[i], gbk("疑似验证页面")) << i;
        break;
      case Fault::ShortPage:
        EXPECT_EQ(reasons[i], gbk("正文过短")) << i;
        break;
      case Fault::NotFound:
        EXPECT_EQ(reasons[i], gbk("HTTP 404（页面不存在）")) << i;
        EXPECT_EQ(requests[i], 1) << i;  // fails at once
        break;
      // Any other chapter met at most one transient fault, which heals on the second attempt, so
      // it must have no failure.
      default:
        EXPECT_EQ(reasons.count(i), 0u) << i << ": " << textToUtf8(reasons[i]);
        break;
    }
    // Whatever the reason, a failed chapter has nothing stored, and a done chapter holds the
    // site's exact record.
    if (reasons.count(i)) {
      EXPECT_EQ(status, statusFailed()) << i;
      EXPECT_FALSE(record->has_value()) << i;
    } else {
      EXPECT_EQ(status, statusDone()) << i;
      EXPECT_EQ(record->value_or(""), NovelSite::chapterRecord(i)) << i;
    }
  }

  // The site mends; the rerun asks for the failed chapters alone.
  faulty = false;
  // A snapshot of the counts, taken under the lock, so the rerun's requests can be told apart from
  // all earlier ones.
  std::map<int, int> before;
  {
    std::lock_guard lock(mutex);
    before = requests;
  }
  const RunResult again = runOver(list);
  // Now that every page answers normally, the rerun must assemble the whole book.
  EXPECT_EQ(again.outcome, RunResult::Outcome::Assembled);
  for (int i = 1; i <= chapters; ++i) {
    std::lock_guard lock(mutex);
    // Exactly one new request for each chapter that failed, and none for chapters already stored
    // in the ledger.
    EXPECT_EQ(requests[i] - before[i], reasons.count(i) ? 1 : 0) << i;
  }
  Text book;
  // The expected book is every chapter's record followed by CRLF, in catalogue order.
  for (int i = 1; i <= chapters; ++i) book += NovelSite::chapterRecord(i) + "\r\n";
  EXPECT_EQ(readFile(dir / "book/book.txt"), book);
}

}  // namespace
}  // namespace ravelkin
