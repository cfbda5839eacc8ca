#include "download/run.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <system_error>

#include "files/files.h"
#include "html/readable.h"
#include "net/charset.h"
#include "net/fetch.h"
#include "text/cleanup.h"
#include "text/codepage.h"

namespace ravelkin {

// Converted once: the statuses are written and compared for every chapter.
Text statusExisting() {
  static const Text status = utf8ToText("存在");
  return status;
}
Text statusDone() {
  static const Text status = utf8ToText("完成");
  return status;
}
Text statusFailed() {
  static const Text status = utf8ToText("失败");
  return status;
}

struct Downloader::Run {
  RunSettings settings;
  BookPaths paths;
  ChapterList& list;
  ProgressBar& progress;
  MessageBox& messages;
  std::function<void(const RunResult&)> finished;
  std::vector<CatalogueEntry> catalogue;  // the rows as the run began
  std::optional<BookLock> lock;           // held from start to end; none for an empty list
  std::optional<Ledger> ledger;           // written by workers only under the list lock
  RunResult result;  // failures and counts are written under the list lock
};

ChapterAttempt fetchChapter(const Text& url, const RuleSet& rules, const FetchLimits& limits,
                            std::stop_token stop, const Text& title) {
  ChapterAttempt attempt;
  const FetchResponse response = fetch({.url = url, .stop = stop, .limits = limits});
  if (!response.ok()) {
    attempt.reason = response.error;
  } else if (response.status >= 400) {
    attempt.reason = "HTTP " + numberToText(response.status);
    if (response.status == 429 || response.status == 503) {
      if (const auto after = retryAfter(response)) attempt.retryAfter = *after;
    }
  } else if (response.body.empty()) {
    attempt.reason = utf8ToText("服务器返回了空白页面");
  } else {
    const Text page = decodePage(response.body, response.contentType);
    std::optional<Text> raw = findBetween(page, rules.startMarker, rules.endMarker);
    if (raw) {
      Text text = textModeOf(rules) == TextMode::Readable
                      ? renderParagraphs(readableParagraphs(*raw, title),
                                         rules.blankLines ? ParagraphSpacing::BlankLine
                                                          : ParagraphSpacing::Tight)
                      : stripHtml(*raw);
      attempt.content = FetchedChapter{std::move(*raw), std::move(text)};
    } else {
      attempt.reason = utf8ToText("页面中找不到正文的开始标记或结束标记");
    }
  }
  return attempt;
}

namespace {

// Up to `limit` long-lived worker threads that take rows as the driver hands them out. Keeping
// the threads, rather than starting one per chapter, keeps what each thread caches alive from one
// chapter to the next: its HTTP connection, its compiled patterns, its converters.
class WorkerPool {
 public:
  WorkerPool(size_t limit, std::function<void(int)> work) : limit_(limit), work_(std::move(work)) {}
  ~WorkerPool() { close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the row to an idle worker, starting one when none is idle; false when no thread could
  // be started to run it.
  bool submit(int row) {
    std::unique_lock lock(mutex_);
    rows_.push_back(row);
    if (idle_ < rows_.size() && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          rows_.pop_back();
          return false;
        }
      }
    }
    lock.unlock();
    wake_.notify_one();
    return true;
  }

  // Lets the workers finish what they were given, then ends them.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void serve() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return !rows_.empty() || closed_; });
      --idle_;
      if (rows_.empty()) return;
      const int row = rows_.front();
      rows_.pop_front();
      lock.unlock();
      work_(row);
    }
  }

  const size_t limit_;
  const std::function<void(int)> work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<int> rows_;
  size_t idle_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

Text failureMessage(size_t failed) {
  return utf8ToText("有 ") + numberToText(failed) +
         utf8ToText(" 章下载失败，书籍尚未合并。再次点击“开始下载”将只重新下载失败的章节。");
}

}  // namespace

Downloader::Downloader(Pacing pacing) : pacing_(pacing) {}

Downloader::~Downloader() {
  cancel();
  wait();
}

Text Downloader::startDownload(const RunSettings& settings, ChapterList& list,
                               ProgressBar& progress, MessageBox& messages,
                               std::function<void(const RunResult&)> finished) {
  std::lock_guard lock(runMutex_);
  if (running_) return utf8ToText("正在下载中，请等本次下载结束后再开始。");
  if (settings.rules.novelName.empty()) return utf8ToText("请输入小说名称！");
  Text why;
  if (!isDirectory(settings.outputRoot) && !ensureDirectoryPath(settings.outputRoot, &why)) {
    return utf8ToText("无法创建输出文件夹：") + settings.outputRoot + utf8ToText("：") + why;
  }
  {
    std::lock_guard join(joinMutex_);
    if (driver_.joinable()) driver_.join();  // the previous run has ended; collect its thread
  }
  const BookPaths paths{settings.outputRoot, safeNovelName(settings.rules.novelName)};
  auto run = std::make_unique<Run>(
      Run{settings, paths, list, progress, messages, std::move(finished), {}, {}, {}, {}});
  const int rows = list.rowCount();
  for (int r = 0; r < rows; ++r) {
    run->catalogue.push_back({list.cellText(r, kTitleColumn), list.cellText(r, kUrlColumn)});
  }
  if (rows > 0) {
    // Every check that can refuse the run comes before the first file is written.
    if (Text tooLong = checkFileNames(paths); !tooLong.empty()) return tooLong;
    // A root that exists but takes no writes (read-only, no permission) fails here, once, with
    // its reason, rather than as every chapter failing one by one.
    if (!isDirectory(paths.folder()) && !ensureDirectoryPath(paths.folder(), &why)) {
      return utf8ToText("无法创建输出文件夹：") + paths.folder() + utf8ToText("：") + why;
    }
    auto held = BookLock::acquire(paths);
    if (!held) return held.error();
    run->lock.emplace(std::move(*held));
    if (settings.ledger == RunSettings::Ledger::Rebuild) {
      finishAssembly(paths);
      auto settled = rebuildLedger(paths, run->catalogue);
      if (!settled) return settled.error().message;
      run->result.settlement = *settled;
    }
    auto ledger = Ledger::open(paths.ledgerFile(), Ledger::Open::CreateIfMissing);
    if (!ledger) {
      Text message = ledger.error().message;
      if (ledger.error().kind == LedgerError::Kind::Unreadable) {
        message += utf8ToText("\n书籍未作改动。可用“ravelkin-cli download --rebuild-ledger”"
                              "按书籍和目录重新建立账本。");
      }
      return message;
    }
    run->ledger.emplace(std::move(*ledger));
  }
  run_ = std::move(run);
  running_ = true;
  std::lock_guard join(joinMutex_);
  driver_ =
      std::jthread([this, run = run_.get()](std::stop_token stop) { downloadDriver(stop, *run); });
  stopSource_ = driver_.get_stop_source();
  return {};
}

void Downloader::cancel() {
  std::stop_source source;
  {
    std::lock_guard lock(runMutex_);
    source = stopSource_;
  }
  source.request_stop();
}

RunResult Downloader::wait() {
  std::lock_guard join(joinMutex_);
  if (driver_.joinable()) driver_.join();
  return run_ ? run_->result : RunResult();
}

void Downloader::waitForWorkers(std::stop_token stop, int below) {
  std::unique_lock lock(countMutex_);
  // Woken by every worker that ends; the re-check period bounds the wait all the same.
  while (activeDownloads_ >= below && !stop.stop_requested()) {
    countChanged_.wait_for(lock, stop, pacing_.recheck, [&] { return activeDownloads_ < below; });
  }
}

namespace {

Text joinTitles(const std::vector<Text>& titles) {
  Text out;
  for (const Text& t : titles) out += utf8ToText("《") + t + utf8ToText("》");
  return out;
}

// The end message of a run that wrote its book: what changed, then where the book is.
Text finishedMessage(const RunResult& r) {
  Text m = utf8ToText("采集完毕！");
  if (r.added > 0) {
    m += utf8ToText("新增 ") + numberToText(r.added) + utf8ToText(" 章");
    m += !r.rebuilt ? utf8ToText("。")
         : r.boilerplateChanged ? utf8ToText("，网站套话有变，书籍已按账本重建。")
                                : utf8ToText("，目录有变，书籍已按目录重建。");
  } else if (r.rebuilt) {
    m += r.boilerplateChanged ? utf8ToText("没有新章节；网站套话有变，书籍已按账本重建。")
                              : utf8ToText("没有新章节；目录有变，书籍已按目录重建。");
  } else {
    m += utf8ToText("没有新章节。");
  }
  // Appended piece by piece: GCC 12 warns falsely about "\n" + a temporary at -O3 (bug 105329).
  auto line = [&m](std::initializer_list<Text> parts) {
    m += '\n';
    for (const Text& p : parts) m += p;
  };
  if (r.settlement.adopted > 0) {
    line({utf8ToText("原有书籍中的 "), numberToText(r.settlement.adopted),
          utf8ToText(" 章已记入账本，不再下载。")});
  }
  if (!r.settlement.keptAs.empty()) {
    line({utf8ToText("原有书籍与账本或目录不符，已另存为："), r.settlement.keptAs});
  }
  if (!r.bookNote.empty()) line({r.bookNote});
  if (!r.vanished.empty()) {
    line({utf8ToText("网站目录中已没有以下 "), numberToText(r.vanished.size()),
          utf8ToText(" 章，仍保留在书中原处："), joinTitles(r.vanished)});
  }
  if (!r.bookPath.empty()) line({r.bookPath});
  return m;
}

}  // namespace

void Downloader::downloadDriver(std::stop_token stop, Run& run) {
  RunResult& result = run.result;
  const int n = static_cast<int>(run.catalogue.size());
  result.rows = n;
  run.progress.setMaximum(n);
  auto endRun = [&] {
    run.ledger.reset();
    run.lock.reset();
    running_ = false;
    if (run.finished) run.finished(result);
  };
  auto failRun = [&](const Text& message) {
    result.outcome = RunResult::Outcome::AssemblyFailed;
    result.message = message;
    run.messages.showMessage(result.message);
    endRun();
  };
  if (n == 0) {
    result.outcome = RunResult::Outcome::Assembled;
    result.message = utf8ToText("采集完毕！");
    run.messages.showMessage(result.message);
    endRun();
    return;
  }

  // Before anything is counted: an assembly an older version left half-done, then whatever a
  // killed run left between the book and the ledger, then chapter files of an older version.
  Ledger& ledger = *run.ledger;
  finishAssembly(run.paths);
  auto settled = settleBook(ledger, run.paths, run.catalogue);
  if (!settled) return failRun(settled.error().message);
  if (result.settlement.keptAs.empty()) result.settlement.keptAs = settled->keptAs;
  result.settlement.adopted += settled->adopted;
  result.settlement.repaired = result.settlement.repaired || settled->repaired;
  if (auto imported = importChapterFiles(ledger, run.paths, run.catalogue); !imported) {
    return failRun(imported.error().message);
  }
  if (auto stored = ledger.setRules(run.settings.rules); !stored) {
    return failRun(stored.error().message);
  }
  auto chapters = ledger.chapters();
  if (!chapters) return failRun(chapters.error().message);
  if (auto titled = applyTitles(ledger, run.catalogue, *chapters); !titled) {
    return failRun(titled.error().message);
  }

  WorkerPool workers(static_cast<size_t>(std::max(pacing_.workerLimit, 1)),
                     [this, stop, &run](int row) { chapterWorker(stop, run, row); });
  std::vector<int> notStarted;
  for (int i = 1; i <= n && !stop.stop_requested(); ++i) {
    const int row = i - 1;
    const auto known = chapters->find(run.catalogue[static_cast<size_t>(row)].url);
    if (known != chapters->end() && !known->second.placeholder) {
      run.list.setCellText(row, kStatusColumn, statusExisting());
      ++result.existing;
    } else {
      // Counted before the worker can end, so the count is never seen below zero.
      ++activeDownloads_;
      if (!workers.submit(row)) {
        --activeDownloads_;
        notStarted.push_back(row);  // not counted; the row keeps its status
      }
      waitForWorkers(stop, pacing_.workerLimit);
      pumpingDelay(pacing_.startPause, stop);
    }
    run.progress.setPosition(i);
  }
  waitForWorkers(std::stop_token(), 1);  // workers end soon after a stop as well
  workers.close();

  for (const int row : notStarted) {
    result.failures.push_back(
        {row, run.catalogue[static_cast<size_t>(row)].title, utf8ToText("无法启动下载线程")});
  }
  std::sort(result.failures.begin(), result.failures.end(),
            [](const ChapterFailure& a, const ChapterFailure& b) { return a.row < b.row; });

  if (stop.stop_requested()) {
    result.outcome = RunResult::Outcome::Cancelled;
    endRun();
    return;
  }
  if (!result.failures.empty()) {
    result.outcome = RunResult::Outcome::ChaptersFailed;
    result.message = failureMessage(result.failures.size());
    if (!run.messages.askMergeAnyway(result.message)) {
      endRun();
      return;
    }
    // Merging anyway puts each failed chapter in as an empty chapter, its title line alone; the
    // ledger marks it, so that a later run fetches it again.
    for (const ChapterFailure& f : result.failures) {
      const CatalogueEntry& e = run.catalogue[static_cast<size_t>(f.row)];
      const auto known = chapters->find(e.url);
      if (known != chapters->end() && known->second.placeholder) continue;
      LedgerChapter placeholder{e.url, f.row, e.title, std::nullopt, e.title + "\r\n\r\n", 0,
                                true};
      if (auto ok = ledger.putChapter(placeholder); !ok) {
        return failRun(utf8ToText("书籍合并失败：") + ok.error().message);
      }
    }
  }
  auto assembled = assembleFromLedger(ledger, run.paths, run.catalogue,
                                     OutputOptions::of(run.settings.rules));
  if (!assembled) return failRun(utf8ToText("书籍合并失败：") + assembled.error().message);
  const BookPlan& plan = assembled->plan;
  result.outcome = RunResult::Outcome::Assembled;
  result.added = plan.added;
  result.rebuilt = plan.rebuild;
  result.vanished = plan.vanished;
  result.boilerplate = assembled->boilerplate.paragraphs();
  result.boilerplateRemoved = assembled->boilerplateRemoved;
  result.boilerplateChanged = assembled->boilerplateChanged;
  result.nonGbkCharacters = assembled->nonGbkCharacters;
  result.bookNote = assembled->note;
  result.bookPath = assembled->bookPath;
  result.message = finishedMessage(result);
  run.messages.showMessage(result.message);
  endRun();
}

void Downloader::chapterWorker(std::stop_token stop, Run& run, int row) {
  const CatalogueEntry& entry = run.catalogue[static_cast<size_t>(row)];
  ChapterAttempt attempt;
  for (int n = 1; n <= pacing_.attempts && !stop.stop_requested(); ++n) {
    attempt = fetchChapter(entry.url, run.settings.rules, pacing_.fetchLimits, stop, entry.title);
    if (attempt.content || n == pacing_.attempts) break;
    std::chrono::milliseconds pause = n == 1 ? pacing_.firstRetry : pacing_.secondRetry;
    if (attempt.retryAfter) pause = std::min(*attempt.retryAfter, pacing_.longestRetryAfter);
    if (!pumpingDelay(pause, stop)) break;
  }

  if (!stop.stop_requested()) {
    std::lock_guard lock(listLock_);
    if (attempt.content) {
      // The record the book gets: title, CR LF, body, CR LF.
      LedgerChapter chapter{entry.url,
                            row,
                            entry.title,
                            std::move(attempt.content->raw),
                            entry.title + "\r\n" + attempt.content->text + "\r\n",
                            static_cast<long long>(std::time(nullptr)),
                            false};
      if (auto ok = run.ledger->putChapter(chapter); !ok) {
        attempt.content.reset();
        attempt.reason = ok.error().message;
      }
    }
    if (attempt.content) {
      ++run.result.downloaded;
      run.list.setCellText(row, kStatusColumn, statusDone());
    } else {
      run.result.failures.push_back({row, entry.title, attempt.reason});
      std::ignore = run.ledger->putFailure({entry.url, row, entry.title, attempt.reason});
      run.list.setCellText(row, kStatusColumn, statusFailed());
      run.list.noteFailure(row, attempt.reason);
    }
    run.list.makeVisible(row);
  }
  {
    std::lock_guard lock(countMutex_);
    --activeDownloads_;
  }
  countChanged_.notify_all();
}

}  // namespace ravelkin
