#include "download/run.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>
#include <system_error>

#include "download/chapter.h"
#include "download/gate.h"
#include "files/files.h"
#include "html/readable.h"
#include "net/charset.h"
#include "net/fetch.h"
#include "net/url.h"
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

Text statusDownloading() {
  static const Text status = utf8ToText("下载中");
  return status;
}
Text statusRetrying(int attempt, int of) {
  return utf8ToText("重试中（") + numberToText(attempt) + "/" + numberToText(of) +
         utf8ToText("）");
}

namespace {

// A row whose link part is empty is no chapter: the pattern matched nothing there, and the
// request would go to the bare prefix (or, resolved, to the catalogue page itself).
bool emptyLink(const RuleSet& rules, const Text& url) {
  if (url.empty()) return true;
  if (!rules.urlPrefix.empty() && url == rules.urlPrefix) return true;
  return rules.resolveLinks && url == rules.catalogueUrl;
}

Text skippedText(int skipped) {
  return numberToText(skipped) + utf8ToText(" 行链接为空，已略过");
}

}  // namespace

Text refuseRun(const RuleSet& rules, const std::vector<Text>& rowUrls, int* skipped) {
  if (auto compiled = ChapterRules::compile(rules); !compiled) return compiled.error();
  // An empty end marker (or one a NUL byte cut short) would make every chapter "succeed" empty.
  if (rules.bodySelector.empty() && (rules.endMarker.empty() || rules.endMarker[0] == '\0')) {
    return utf8ToText("结束标记为空");
  }
  if (const auto scheme = unfetchableScheme(rules.catalogueUrl)) {
    return utf8ToText("只下载 http 和 https 网址，不支持 " + *scheme + "：") + rules.catalogueUrl;
  }
  int empty = 0;
  for (const Text& url : rowUrls) empty += emptyLink(rules, url);
  if (skipped) *skipped = empty;
  if (empty > 0 && empty == static_cast<int>(rowUrls.size())) {
    return utf8ToText("目录中没有可下载的章节：") + skippedText(empty);
  }
  return {};
}

struct Downloader::Run {
  RunSettings settings;
  BookPaths paths;
  ChapterList& list;
  ProgressBar& progress;
  MessageBox& messages;
  std::function<void(const RunResult&)> finished;
  std::vector<CatalogueEntry> catalogue;  // the rows with a link, as the run began
  std::vector<int> listRows;              // the list row of each catalogue entry
  std::vector<Text> statusBefore;         // each entry's status cell before the run
  std::optional<BookLock> lock;           // held from start to end; none for an empty list
  std::optional<Ledger> ledger;           // written by workers only under the list lock
  std::optional<ChapterRules> rules;      // compiled once, read by every worker
  CatalogueUrls catalogueUrls;
  std::unique_ptr<RequestGate> gate;      // every request of the run passes it
  RunResult result;  // failures and counts are written under the list lock

  // Set by the driver before the workers start.
  std::vector<size_t> toFetch;  // catalogue entries to fetch, in order
  size_t medianBody = 0;        // bytes; 0 while the book holds too few chapters to judge by

  // Handing out entries; guarded by dispatchMutex (taken after the list lock, never before).
  std::mutex dispatchMutex;
  std::condition_variable_any dispatchChanged;
  size_t cursor = 0;
  int workersLeft = 0;
  bool haltPending = false;  // a host kept failing: the driver asks whether to go on
  bool dispatchStopped = false;
  Text haltText;
  // When the chapters waiting for the ledger must be committed even if no other chapter finishes
  // (the driver does it then); none while none waits.
  std::optional<std::chrono::steady_clock::time_point> commitDue;

  // Under the list lock.
  int finishedRows = 0;
  // Chapters fetched and waiting for the ledger's next commit; shown as done only once it is in.
  std::vector<LedgerChapter> pending;
  std::vector<size_t> pendingEntries;  // their catalogue entries
  std::chrono::steady_clock::time_point pendingSince;
  std::unordered_map<Text, int> hostStreak;                 // failures in a row, by host
  std::unordered_map<Text, std::vector<Text>> hostRecent;   // their lines, by host
  std::map<size_t, LedgerChapter> suspects;  // failed as block pages; kept when merging anyway
};

namespace {

// The texts of block and challenge pages that sites (and the services in front of them) send
// instead of the page asked for.
const std::vector<Text>& challengeTexts() {
  static const std::vector<Text> texts = {
      "Just a moment",          "Checking your browser",     utf8ToText("请稍候"),
      utf8ToText("访问过于频繁"), utf8ToText("验证码"),
  };
  return texts;
}

// The same texts as UTF-8 bytes, for pages not yet decoded.
const std::vector<std::string>& challengeUtf8() {
  static const std::vector<std::string> texts = {"Just a moment", "Checking your browser",
                                                 "请稍候", "访问过于频繁", "验证码"};
  return texts;
}

bool containsAny(std::string_view haystack, const std::vector<Text>& needles) {
  for (const Text& n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// A page whose <title> names a challenge: looked for in the raw bytes (UTF-8 or GBK), so that
// ordinary pages cost one short search near their top.
bool challengeTitle(const Bytes& body) {
  const std::string_view page(body.data(), std::min<size_t>(body.size(), 64 * 1024));
  size_t open = std::string_view::npos;
  for (size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at + 1)) {
    if (page.size() - at >= 6 && (page[at + 1] | 0x20) == 't' && (page[at + 2] | 0x20) == 'i' &&
        (page[at + 3] | 0x20) == 't' && (page[at + 4] | 0x20) == 'l' &&
        (page[at + 5] | 0x20) == 'e') {
      open = at;
      break;
    }
  }
  if (open == std::string_view::npos) return false;
  const size_t close = page.find('<', open + 6);
  const std::string_view title =
      page.substr(open, close == std::string_view::npos ? 512 : close - open);
  if (containsAny(title, challengeTexts())) return true;
  for (const std::string& t : challengeUtf8()) {
    if (title.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// A chapter shorter than this that holds a challenge text is taken for the challenge.
constexpr size_t kShortChallengeBody = 2048;

// Why a fetched chapter looks like a block page rather than the chapter, or empty.
Text suspectReason(const ChapterContent& c, bool challengePage, size_t medianBody) {
  if (challengePage ||
      (c.body.size() < kShortChallengeBody && containsAny(c.body, challengeTexts()))) {
    return utf8ToText("疑似验证页面");
  }
  // Under a fifth of the median body of the book's chapters.
  if (medianBody > 0 && c.body.size() * 5 < medianBody) return utf8ToText("正文过短");
  return {};
}

Text chapterLine(int row, const Text& title, const Text& why) {
  return utf8ToText("第 ") + numberToText(row + 1) + utf8ToText(" 章《") + title +
         utf8ToText("》：") + why;
}

void appendLines(Text& m, const std::vector<ChapterFailure>& items) {
  for (const ChapterFailure& f : items) {
    m += '\n';
    m += chapterLine(f.row, f.title, f.reason);
  }
}

// What the run noticed beside its chapters: rows left out, purge rules and their hits.
void appendNotes(Text& m, const RunResult& r) {
  if (r.skippedEmptyLinks > 0) {
    m += '\n';
    m += skippedText(r.skippedEmptyLinks);
    m += utf8ToText("。");
  }
  if (!r.purgeHits.empty()) {
    m += '\n';
    m += utf8ToText("净化规则命中：");
    for (size_t i = 0; i < r.purgeHits.size(); ++i) {
      if (i > 0) m += utf8ToText("，");
      m += utf8ToText("第 ") + numberToText(static_cast<long long>(i + 1)) + utf8ToText(" 条 ") +
           numberToText(r.purgeHits[i]) + utf8ToText(" 次");
    }
  }
  if (!r.purgeWarnings.empty()) {
    m += '\n';
    m += utf8ToText("以下章节被净化规则删去了过多文字，请检查：");
    appendLines(m, r.purgeWarnings);
  }
}

Text failedRunMessage(const RunResult& r) {
  Text m = utf8ToText("有 ") + numberToText(static_cast<long long>(r.failures.size())) +
           utf8ToText(" 章下载失败，书籍尚未合并。再次点击“开始下载”将只重新下载失败的章节。");
  appendLines(m, r.failures);
  appendNotes(m, r);
  return m;
}

Text haltedMessage(const RunResult& r) {
  Text m = r.halted;
  m += '\n';
  m += utf8ToText("已停止下载，书籍尚未合并。失败的章节：");
  appendLines(m, r.failures);
  appendNotes(m, r);
  return m;
}

// The median body size of the chapters the book already holds, or 0 when it holds fewer than
// kMedianSample: a fresh book has nothing to judge a short chapter by.
constexpr size_t kMedianSample = 5;
size_t medianBodyOf(const std::unordered_map<Text, ChapterSummary>& chapters) {
  std::vector<long long> sizes;
  for (const auto& [url, c] : chapters) {
    if (c.placeholder) continue;
    // The record is title CR LF body CR LF.
    sizes.push_back(std::max(0LL, c.size - static_cast<long long>(c.title.size()) - 4));
  }
  if (sizes.size() < kMedianSample) return 0;
  auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), mid, sizes.end());
  return static_cast<size_t>(*mid);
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
  std::unique_ptr<Run> run(
      new Run{settings, paths, list, progress, messages, std::move(finished)});
  const int rows = list.rowCount();
  std::vector<Text> urls;
  urls.reserve(static_cast<size_t>(std::max(rows, 0)));
  for (int r = 0; r < rows; ++r) urls.push_back(list.cellText(r, kUrlColumn));
  if (rows > 0) {
    // Refused before any request and before any file is written.
    if (Text refused = refuseRun(settings.rules, urls, &run->result.skippedEmptyLinks);
        !refused.empty()) {
      return refused;
    }
    run->rules.emplace(*ChapterRules::compile(settings.rules));
  }
  for (int r = 0; r < rows; ++r) {
    Text& url = urls[static_cast<size_t>(r)];
    if (emptyLink(settings.rules, url)) continue;
    run->catalogue.push_back({list.cellText(r, kTitleColumn), std::move(url)});
    run->listRows.push_back(r);
    run->statusBefore.push_back(list.cellText(r, kStatusColumn));
  }
  if (!settings.rules.nextPage.empty()) {  // only a next-page link is checked against the rows
    std::vector<Text> chapterUrls;
    chapterUrls.reserve(run->catalogue.size());
    for (const CatalogueEntry& e : run->catalogue) chapterUrls.push_back(e.url);
    run->catalogueUrls = CatalogueUrls(chapterUrls);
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
  appendNotes(m, r);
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

  // The rows the ledger holds are done; the rest go to the workers, who take them in order.
  for (size_t i = 0; i < run.catalogue.size(); ++i) {
    const auto known = chapters->find(run.catalogue[i].url);
    if (known != chapters->end() && !known->second.placeholder) {
      run.list.setCellText(run.listRows[i], kStatusColumn, statusExisting());
      ++result.existing;
    } else {
      run.toFetch.push_back(i);
    }
  }
  run.finishedRows = result.existing;
  run.progress.setPosition(run.finishedRows);
  run.medianBody = medianBodyOf(*chapters);
  result.purgeHits.assign(run.rules->purger().size(), 0);
  GateSettings gate;
  gate.limit = std::max(pacing_.workerLimit, 1);
  gate.pause = pacing_.startPause;
  run.gate = std::make_unique<RequestGate>(gate);

  // Workers that pull their rows need no one to hand them out: the only waits of a chapter are
  // the gate's (where the request is sent) and the fetch itself.
  std::vector<std::jthread> workers;
  const size_t wanted = std::min(run.toFetch.size(), static_cast<size_t>(gate.limit));
  {
    std::lock_guard lock(run.dispatchMutex);
    run.workersLeft = static_cast<int>(wanted);
  }
  for (size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back([this, stop, &run] { workerLoop(stop, run); });
    } catch (const std::system_error&) {
      std::lock_guard lock(run.dispatchMutex);
      --run.workersLeft;
    }
  }
  if (workers.empty() && !run.toFetch.empty()) {
    std::lock_guard lock(listLock_);
    for (const size_t i : run.toFetch) {
      result.failures.push_back({run.listRows[i], run.catalogue[i].title,
                                 utf8ToText("无法启动下载线程")});
    }
  }
  // Woken when the workers are done, or when a host kept failing and the user must be asked;
  // and when chapters have waited a commit interval for the ledger while the other workers
  // still wait for the site.
  for (std::unique_lock lock(run.dispatchMutex);;) {
    const auto over = [&] { return run.workersLeft == 0 || run.haltPending; };
    if (!over()) {
      if (const auto due = run.commitDue) {
        if (!run.dispatchChanged.wait_until(lock, *due,
                                            [&] { return over() || run.commitDue != due; })) {
          lock.unlock();
          {
            std::lock_guard list(listLock_);
            commitPending(run);
          }
          lock.lock();
        }
      } else {
        run.dispatchChanged.wait(lock, [&] { return over() || run.commitDue.has_value(); });
      }
      continue;
    }
    if (run.workersLeft == 0) break;
    const Text text = run.haltText;
    const bool rowsLeft = run.cursor < run.toFetch.size();
    lock.unlock();
    const bool goOn =
        !rowsLeft || (!stop.stop_requested() &&
                      run.messages.askContinue(text + utf8ToText("\n是否继续下载其余章节？")));
    if (goOn) {
      std::lock_guard list(listLock_);
      run.hostStreak.clear();
      run.hostRecent.clear();
    }
    lock.lock();
    run.haltPending = false;
    if (!goOn) {
      run.dispatchStopped = true;
      result.halted = text;
    }
    run.dispatchChanged.notify_all();
  }
  workers.clear();  // joins them
  {
    // Whatever the run's end, the chapters fetched are kept.
    std::lock_guard list(listLock_);
    commitPending(run);
  }
  result.requestStarts = run.gate->starts();
  result.refusals = run.gate->refusals();

  const auto byRow = [](const ChapterFailure& a, const ChapterFailure& b) { return a.row < b.row; };
  std::sort(result.failures.begin(), result.failures.end(), byRow);
  std::sort(result.purgeWarnings.begin(), result.purgeWarnings.end(), byRow);

  if (stop.stop_requested()) {
    result.outcome = RunResult::Outcome::Cancelled;
    endRun();
    return;
  }
  if (!result.halted.empty()) {
    // Stopped handing out chapters: the rows not reached are neither failed nor done, so there
    // is no book to merge; the next run takes up the rest.
    result.outcome = RunResult::Outcome::ChaptersFailed;
    result.message = haltedMessage(result);
    run.messages.showMessage(result.message);
    endRun();
    return;
  }
  if (!result.failures.empty()) {
    result.outcome = RunResult::Outcome::ChaptersFailed;
    result.message = failedRunMessage(result);
    if (!run.messages.askMergeAnyway(result.message)) {
      endRun();
      return;
    }
    // Merging anyway keeps a chapter that only looked like a block page as it came; any other
    // failed chapter goes in as an empty chapter, its title line alone, which the ledger marks
    // so that a later run fetches it again.
    std::unordered_map<int, size_t> indexOfRow;
    for (size_t i = 0; i < run.listRows.size(); ++i) indexOfRow[run.listRows[i]] = i;
    for (const ChapterFailure& f : result.failures) {
      const size_t index = indexOfRow.at(f.row);
      const CatalogueEntry& e = run.catalogue[index];
      LedgerChapter chapter{e.url, static_cast<int>(index), e.title, std::nullopt,
                            e.title + "\r\n\r\n", 0, true};
      if (const auto suspect = run.suspects.find(index); suspect != run.suspects.end()) {
        chapter = std::move(suspect->second);
      } else if (const auto known = chapters->find(e.url);
                 known != chapters->end() && known->second.placeholder) {
        continue;
      }
      if (auto ok = ledger.putChapter(chapter); !ok) {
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

void Downloader::workerLoop(std::stop_token stop, Run& run) {
  for (;;) {
    size_t index;
    {
      std::unique_lock lock(run.dispatchMutex);
      run.dispatchChanged.wait(lock, stop, [&] { return !run.haltPending; });
      if (stop.stop_requested() || run.dispatchStopped || run.cursor >= run.toFetch.size()) break;
      index = run.toFetch[run.cursor++];
    }
    chapterWorker(stop, run, index);
  }
  std::lock_guard lock(run.dispatchMutex);
  if (--run.workersLeft == 0) run.dispatchChanged.notify_all();
}

namespace {

// What the gate saw of one try of a chapter: the last response's failure and whether any page
// was a challenge page.
struct TryRecord {
  FetchErrorKind kind = FetchErrorKind::none;
  int status = 0;
  bool challenge = false;
  bool sent = false;
};

bool refusal(int status) { return status == 429 || status == 503; }

}  // namespace

void Downloader::chapterWorker(std::stop_token stop, Run& run, size_t index) {
  ++activeDownloads_;
  const CatalogueEntry& entry = run.catalogue[index];
  const int row = run.listRows[index];
  FetchLimits limits = pacing_.fetchLimits;
  limits.maxBodyBytes = std::min(limits.maxBodyBytes, kChapterPageMaxBytes);

  std::optional<ChapterContent> content;
  std::optional<ChapterContent> suspect;  // a block page kept for "merge anyway"
  Text reason;
  TryRecord record;
  const Text& downloading = statusDownloading();
  Text status;  // shown from the first request of a try on
  // Every page of the chapter, every try, passes the run's gate.
  const PageFetcher throughGate = [&](const FetchRequest& request) {
    std::optional<RequestGate::Pass> pass = run.gate->enter(request.stop);
    if (!pass) {
      FetchResponse cancelled;
      cancelled.error = utf8ToText("已停止");
      cancelled.errorKind = FetchErrorKind::cancelled;
      return cancelled;
    }
    if (!record.sent) {
      record.sent = true;
      run.list.setCellText(row, kStatusColumn, status);
    }
    FetchResponse response = fetch(request);
    record.kind = failureKind(response);
    record.status = response.status;
    const bool challenge = response.ok() && response.status < 400 && challengeTitle(response.body);
    record.challenge = record.challenge || challenge;
    // Only the site's own word slows the pace: a challenge page may be a one-off for one page.
    if (refusal(response.status)) {
      pass->refused();
    } else {
      pass->accepted();
    }
    return response;
  };

  for (int attempt = 1; attempt <= pacing_.attempts && !stop.stop_requested(); ++attempt) {
    record = {};
    status = attempt == 1 ? downloading : statusRetrying(attempt, pacing_.attempts);
    auto got = downloadChapter(entry.url, entry.title, *run.rules, run.catalogueUrls, throughGate,
                               stop, limits);
    if (stop.stop_requested()) break;
    bool retryable = true;
    std::optional<std::chrono::milliseconds> retryAfter;
    if (got) {
      Text why = suspectReason(*got, record.challenge, run.medianBody);
      if (why.empty() || run.settings.acceptShort) {
        content = std::move(*got);
        break;
      }
      reason = std::move(why);
      suspect = std::move(*got);
    } else {
      const ChapterError& e = got.error();
      reason = e.reason;
      retryable = e.retryable;
      retryAfter = e.retryAfter;
      const Text onPage =
          e.page > 1 ? utf8ToText("第 " + std::to_string(e.page) + " 页：") : Text();
      if (e.kind == ChapterError::Kind::HttpStatus) {
        reason = onPage + describeHttpStatus(record.status);
      }
      if (e.kind == ChapterError::Kind::Network || e.kind == ChapterError::Kind::HttpStatus) {
        // A bad URL, a TLS failure, a body over the cap, 404 or 410 stay what they are.
        retryable = retryable && canHeal(record.kind, record.status);
      }
      if (record.challenge && e.kind == ChapterError::Kind::BodyMissing) {
        reason = onPage + utf8ToText("疑似验证页面");
      }
    }
    if (!retryable || attempt == pacing_.attempts) break;
    std::chrono::milliseconds pause = attempt == 1 ? pacing_.firstRetry : pacing_.secondRetry;
    if (retryAfter) pause = std::min(*retryAfter, pacing_.longestRetryAfter);
    run.list.setCellText(row, kStatusColumn, statusRetrying(attempt + 1, pacing_.attempts));
    if (!pumpingDelay(pause, stop)) break;
  }

  std::lock_guard lock(listLock_);
  --activeDownloads_;
  if (stop.stop_requested() && !content) {
    // Neither done nor failed: the row shows what it showed before the run.
    if (record.sent || !reason.empty()) {
      run.list.setCellText(row, kStatusColumn, run.statusBefore[index]);
    }
    return;
  }
  const Text host = hostOfUrl(entry.url);
  RunResult& result = run.result;
  if (content) {
    // The record the book gets: title, CR LF, body, CR LF; the ledger keeps the raw fragments.
    Text raw;
    for (const Text& f : content->rawFragments) raw += f;
    if (run.pending.empty()) {
      run.pendingSince = std::chrono::steady_clock::now();
      std::lock_guard dispatch(run.dispatchMutex);
      run.commitDue = run.pendingSince + kCommitInterval;
      run.dispatchChanged.notify_all();
    }
    run.pending.push_back({entry.url, static_cast<int>(index), entry.title, std::move(raw),
                           content->title + "\r\n" + content->body + "\r\n",
                           static_cast<long long>(std::time(nullptr)), false});
    run.pendingEntries.push_back(index);
    for (size_t i = 0; i < content->purgeHits.size() && i < result.purgeHits.size(); ++i) {
      result.purgeHits[i] += content->purgeHits[i];
    }
    if (!content->purgeWarning.empty()) {
      result.purgeWarnings.push_back({row, entry.title, content->purgeWarning});
    }
    run.hostStreak[host] = 0;
    run.hostRecent[host].clear();
    // Shown done, counted and made visible when the commit that holds it is in.
    if (run.pending.size() >= kChaptersPerCommit ||
        std::chrono::steady_clock::now() - run.pendingSince >= kCommitInterval) {
      commitPending(run);
    }
    return;
  }
  result.failures.push_back({row, entry.title, reason});
  std::ignore = run.ledger->putFailure({entry.url, static_cast<int>(index), entry.title, reason});
  if (suspect) {
    Text raw;
    for (const Text& f : suspect->rawFragments) raw += f;
    run.suspects[index] = LedgerChapter{entry.url,
                                        static_cast<int>(index),
                                        entry.title,
                                        std::move(raw),
                                        suspect->title + "\r\n" + suspect->body + "\r\n",
                                        static_cast<long long>(std::time(nullptr)),
                                        false};
  }
  run.list.setCellText(row, kStatusColumn, statusFailed());
  run.list.noteFailure(row, reason);
  std::vector<Text>& recent = run.hostRecent[host];
  recent.push_back(chapterLine(row, entry.title, reason));
  if (recent.size() > static_cast<size_t>(kHostFailureStreak)) recent.erase(recent.begin());
  if (++run.hostStreak[host] >= kHostFailureStreak) {
    Text text = utf8ToText("网站 ") + host + utf8ToText(" 连续 ") +
                numberToText(run.hostStreak[host]) + utf8ToText(" 章下载失败：");
    for (const Text& line : recent) {
      text += '\n';
      text += line;
    }
    std::lock_guard dispatch(run.dispatchMutex);
    if (!run.haltPending && !run.dispatchStopped) {
      run.haltPending = true;
      run.haltText = std::move(text);
      run.dispatchChanged.notify_all();
    }
  }
  ++run.finishedRows;
  run.progress.setPosition(run.finishedRows);
  run.list.makeVisible(row);
}

void Downloader::commitPending(Run& run) {
  if (run.pending.empty()) return;
  RunResult& result = run.result;
  const auto stored = run.ledger->putChapters(run.pending);
  for (const size_t index : run.pendingEntries) {
    const int row = run.listRows[index];
    if (stored) {
      ++result.downloaded;
      run.list.setCellText(row, kStatusColumn, statusDone());
    } else {
      const CatalogueEntry& entry = run.catalogue[index];
      result.failures.push_back({row, entry.title, stored.error().message});
      run.list.setCellText(row, kStatusColumn, statusFailed());
      run.list.noteFailure(row, stored.error().message);
    }
    ++run.finishedRows;
    run.list.makeVisible(row);
  }
  run.progress.setPosition(run.finishedRows);
  run.pending.clear();
  run.pendingEntries.clear();
  std::lock_guard dispatch(run.dispatchMutex);
  run.commitDue.reset();
}

}  // namespace ravelkin
