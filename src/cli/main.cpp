// ravelkin-cli: the chapter list, the download, the state and update of followed books, and the
// rule export, from a terminal or a script.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "book/ledger.h"
#include "catalogue/catalogue.h"
#include "catalogue/rulecheck.h"
#include "cli/options.h"
#include "download/run.h"
#include "files/files.h"
#include "net/cookies.h"
#include "net/url.h"
#include "preview/preview.h"
#include "suggest/suggest.h"
#include "rules/rulefile.h"
#include "text/codepage.h"

namespace ravelkin::cli {
namespace {

// Exit statuses. 1 covers failed chapters or assembly, and also failed update, export and suggest
// runs. 2 covers usage errors and runs refused before they start. 3 means the catalogue page
// failed. 130 follows the shell convention of 128 plus SIGINT.
constexpr int kExitOk = 0;
constexpr int kExitChaptersFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCatalogue = 3;
constexpr int kExitInterrupted = 130;

// An output root whose bytes are no UTF-8 (so no Text can name it) is reached through an open
// descriptor of the folder: "/proc/self/fd/N/" stands for it inside the program and is turned
// back into the root's own bytes wherever a path is shown.
std::string rootAlias;  // "/proc/self/fd/N/", or empty
// Set only by outputRootOf, together with rootAlias. Both stay empty while every root is valid
// UTF-8.
std::string rootBytes;  // the root as given

// Replaces each occurrence of the alias with the root's own bytes. The search resumes after the
// inserted bytes, so text just put in is never scanned again. Example: with alias
// "/proc/self/fd/5/" and root R/, the path "/proc/self/fd/5/a/b.txt" becomes R/a/b.txt.
std::string shown(std::string utf8) {
  if (rootAlias.empty()) return utf8;
  for (size_t at = utf8.find(rootAlias); at != std::string::npos;
       at = utf8.find(rootAlias, at + rootBytes.size())) {
    utf8.replace(at, rootAlias.size(), rootBytes);
  }
  return utf8;
}

// Serialises tell() and ProgressLine's redraws, so a message never lands in the middle of a
// half-drawn progress line.
std::mutex terminalMutex;
bool progressShown = false;  // a live progress line stands on stderr; guarded by terminalMutex

// Writes a line to stderr, first clearing a live progress line.
void tell(const std::string& utf8) {
  std::lock_guard lock(terminalMutex);
  // "\r\033[K" moves to the start of the line and erases it. A message therefore replaces the
  // progress line instead of being appended to it.
  if (progressShown) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s\n", shown(utf8).c_str());
  progressShown = false;
}

std::string out(const Text& text) { return textToUtf8(text); }

// Stops the run (or the catalogue fetch) on Ctrl-C or SIGTERM. The signals are blocked in every
// thread and taken by this one, so the handler may do anything.
class InterruptWatcher {
 public:
  // pthread_sigmask affects only the calling thread, and threads created later inherit its mask.
  // The watcher must therefore exist before any download thread starts, or those threads could
  // receive the signals themselves.
  InterruptWatcher() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);  // used to wake the watcher when the program ends
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      int sig = 0;
      // Each signal repeats the stop and the cancel, so a second Ctrl-C is harmless. Only SIGUSR1,
      // sent by the destructor, ends the loop.
      while (sigwait(&set_, &sig) == 0) {
        if (sig == SIGUSR1) return;
        interrupted_ = true;
        // The stop token reaches catalogue fetches, previews and suggestions. cancel() reaches a
        // download that has already been registered through watch().
        stop_.request_stop();
        std::lock_guard lock(mutex_);
        if (downloader_) downloader_->cancel();
      }
    });
  }
  // Sends SIGUSR1 to the watcher thread itself, so its blocked sigwait returns and the join cannot
  // hang.
  ~InterruptWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  // If a signal arrived before the downloader was registered, it is cancelled at once, so an
  // interrupt that comes between startDownload and watch is not lost. Passing nullptr unregisters
  // the downloader before it is destroyed.
  void watch(Downloader* d) {
    std::lock_guard lock(mutex_);
    downloader_ = d;
    if (d && interrupted_) d->cancel();
  }
  std::stop_token token() const { return stop_.get_token(); }
  bool interrupted() const { return interrupted_; }

 private:
  sigset_t set_;
  std::stop_source stop_;
  std::mutex mutex_;
  Downloader* downloader_ = nullptr;
  std::atomic<bool> interrupted_{false};
  std::thread thread_;
};

// Counts the status cells as the downloader writes them, for ProgressLine. The counters are atomic
// because the progress thread reads them while they are being written.
class CliList : public MemoryChapterList {
 public:
  using MemoryChapterList::MemoryChapterList;
  void setCellText(int row, int column, const Text& text) override {
    MemoryChapterList::setCellText(row, column, text);
    if (column != kStatusColumn) return;
    if (text == statusDone()) ++done;
    if (text == statusExisting()) ++existing;
    if (text == statusFailed()) ++failed;
  }
  // Rows are 0-based, so row 0 is reported as chapter 1.
  void noteFailure(int row, const Text& reason) override {
    tell("第 " + std::to_string(row + 1) + " 章《" + out(cellText(row, kTitleColumn)) +
         "》下载失败：" + out(reason));
  }
  std::atomic<int> done{0}, existing{0}, failed{0};
};

// Only stores the values; ProgressLine's thread reads them, hence the atomics.
class CliProgress : public ProgressBar {
 public:
  void setMaximum(int m) override { maximum = m; }
  void setPosition(int p) override { position = p; }
  std::atomic<int> maximum{0}, position{0};
};

class CliMessages : public MessageBox {
 public:
  explicit CliMessages(bool mergeAnyway) : mergeAnyway_(mergeAnyway) {}
  void showMessage(const Text& text) override { tell(out(text)); }
  // The answer is fixed in advance by --merge-anyway, so a script never waits for a reply.
  bool askMergeAnyway(const Text& text) override {
    tell(out(text));
    if (mergeAnyway_) tell("--merge-anyway：仍然合并，失败的章节只保留标题。");
    return mergeAnyway_;
  }
  // A terminal run does not go on against a host that keeps failing: it stops and lists why.
  bool askContinue(const Text& text) override {
    tell(out(text));
    return false;
  }

 private:
  bool mergeAnyway_;
};

// Redraws "dispatched of N, done, existing, failed, speed, time left" on stderr while a run goes.
class ProgressLine {
 public:
  // When stderr is not a terminal no thread is started, so redirected output gets no escape
  // sequences. Otherwise the line is redrawn every 250 ms, and pumpingDelay wakes early when a
  // stop is requested.
  ProgressLine(const CliList& list, const CliProgress& progress)
      : list_(list), progress_(progress), began_(std::chrono::steady_clock::now()) {
    if (!isatty(STDERR_FILENO)) return;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        draw();
        pumpingDelay(std::chrono::milliseconds(250), stop);
      }
    });
  }
  // Assigning an empty jthread requests a stop and joins the drawing thread. After that no redraw
  // can follow the clearing below, which is done under the same mutex that tell() uses.
  ~ProgressLine() {
    thread_ = {};
    std::lock_guard lock(terminalMutex);
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
  }

 private:
  // The rate counts only chapters downloaded in this run, not existing ones. The time left divides
  // the chapters not yet settled by that rate. Example: with 100 chapters, 30 done, 10 existing
  // and 0 failed after 15 s, the rate is 2.0 and 60 are left, so it shows "00:30".
  void draw() {
    const int n = progress_.maximum, done = list_.done, existing = list_.existing,
              failed = list_.failed;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const int left = n - done - existing - failed;
    char line[256];
    std::snprintf(line, sizeof line, "进度 %d/%d  完成 %d  存在 %d  失败 %d  %.1f 章/秒",
                  progress_.position.load(), n, done, existing, failed, rate);
    std::string text = line;
    if (rate > 0 && left > 0) {
      const int eta = static_cast<int>(left / rate);
      std::snprintf(line, sizeof line, "  剩余 %02d:%02d", eta / 60, eta % 60);
      text += line;
    }
    std::lock_guard lock(terminalMutex);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    progressShown = true;
  }

  const CliList& list_;
  const CliProgress& progress_;
  std::chrono::steady_clock::time_point began_;
  std::jthread thread_;
};

// The default root is the relative folder shown, and a trailing '/' is always added. A root that
// survives the round trip through Text unchanged is used directly. Otherwise the folder is
// created, an O_PATH descriptor is opened, and that descriptor's /proc path becomes the alias.
// Later calls return the cached alias.
Text outputRootOf(const Options& o) {
  std::string root = o.outputRoot ? *o.outputRoot : std::string("自建规则TXT");
  if (root.empty() || root.back() != '/') root += '/';
  if (textToUtf8(utf8ToText(root)) == root) return utf8ToText(root);
  if (!rootAlias.empty()) return rootAlias;
  // Used as given: made and opened by its own bytes.
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return utf8ToText(root);  // refused later with the reason, as any root
  rootAlias = "/proc/self/fd/" + std::to_string(fd) + "/";
  rootBytes = root;
  return rootAlias;
}

// The chapter rows, or the exit status when there are none (the reason told on stderr).
std::variant<CatalogueResult, int> listChapters(const RuleSet& rules, InterruptWatcher& watcher) {
  CatalogueResult catalogue =
      refreshChapters(rules, watcher.token());
  if (watcher.interrupted()) return kExitInterrupted;
  if (!catalogue.error.empty()) {
    tell(out(catalogue.error));
    return kExitCatalogue;
  }
  return catalogue;
}

int runChapters(const RuleSet& rules, InterruptWatcher& watcher) {
  auto listed = listChapters(rules, watcher);
  // std::get_if yields the exit code when the variant holds one; otherwise the variant holds the
  // rows.
  if (const int* exitCode = std::get_if<int>(&listed)) return *exitCode;
  const CatalogueResult& catalogue = std::get<CatalogueResult>(listed);
  for (const ChapterRow& row : catalogue.rows) {
    std::printf("%s\t%s\t%s\n", out(row.status).c_str(), out(row.title).c_str(),
                out(row.url).c_str());
  }
  return kExitOk;
}

// When the run never started, result keeps its default values and only exitCode carries meaning.
struct BookRun {
  int exitCode = kExitOk;
  RunResult result;
};

// Lists the chapters and runs one download of the book, telling what happens on stderr.
BookRun downloadBook(const RuleSet& rules, const Text& root, RunSettings::Ledger ledger,
                     bool mergeAnyway, bool acceptShort, InterruptWatcher& watcher) {
  // What would refuse the run is said before the catalogue is fetched.
  if (const Text refused = refuseRun(rules, {}); !refused.empty()) {
    tell(out(refused));
    return {kExitUsage, {}};
  }
  auto listed = listChapters(rules, watcher);
  if (const int* exitCode = std::get_if<int>(&listed)) return {*exitCode, {}};
  const CatalogueResult& catalogue = std::get<CatalogueResult>(listed);
  // The catalogue's status, title and URL become the list's rows. The list then receives status
  // writes from the downloader.
  std::vector<MemoryChapterList::Row> rows;
  for (const ChapterRow& r : catalogue.rows) rows.push_back({r.status, r.title, r.url});
  CliList list(std::move(rows));
  CliProgress progress;
  CliMessages messages(mergeAnyway);
  Downloader downloader;
  RunSettings settings{rules, root, ledger};
  settings.acceptShort = acceptShort;
  const Text refused = downloader.startDownload(settings, list, progress, messages);
  if (!refused.empty()) {
    tell(out(refused));
    return {kExitUsage, {}};
  }
  // Registered only after startDownload has accepted the run. A signal received earlier is still
  // honoured through the interrupted flag in watch().
  watcher.watch(&downloader);
  BookRun run;
  {
    // The scope makes ProgressLine's destructor clear the live line before the outcome is told
    // below.
    ProgressLine line(list, progress);
    run.result = downloader.wait();
  }
  // Unregistered before the downloader leaves scope, so the watcher thread never cancels a
  // destroyed object.
  watcher.watch(nullptr);
  switch (run.result.outcome) {
    case RunResult::Outcome::Assembled:
      run.exitCode = kExitOk;
      break;
    case RunResult::Outcome::Cancelled:
      tell("已中断：已下载的章节保留在账本中，再次运行将从中断处继续。");
      run.exitCode = kExitInterrupted;
      break;
    case RunResult::Outcome::ChaptersFailed:
    case RunResult::Outcome::AssemblyFailed:
      run.exitCode = kExitChaptersFailed;
      break;
  }
  return run;
}

int runDownload(const Options& o, const RuleSet& rules, InterruptWatcher& watcher) {
  const BookRun run =
      downloadBook(rules, outputRootOf(o),
                   o.rebuildLedger ? RunSettings::Ledger::Rebuild : RunSettings::Ledger::Use,
                   o.mergeAnyway, o.acceptShort, watcher);
  // Only a successful run prints the book's path on stdout, mapped back from the alias, so a
  // script can capture it.
  if (run.exitCode == kExitOk && !run.result.bookPath.empty()) {
    std::printf("%s\n", shown(out(run.result.bookPath)).c_str());
  }
  return run.exitCode;
}

std::string dateTime(long long seconds) {
  // Zero or a negative time means the book has never been updated.
  if (seconds <= 0) return "从未";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A book folder named on the command line, as the system's path with a trailing '/'.
Text folderText(const std::string& folder) {
  Text f = utf8ToText(folder);
  if (f.empty() || f.back() != '/') f += '/';
  return f;
}

// The output root and the name of the book in a folder: its parent and its last component.
BookPaths pathsOfFolder(const Text& folder) {
  // Requires the trailing '/' that folderText adds, drops it, and splits at the last '/'. Example:
  // "books/A/" gives root "books/" and name "A", while "A/" gives root "./" and name "A".
  const Text trimmed = folder.substr(0, folder.size() - 1);
  const size_t slash = trimmed.rfind('/');
  if (slash == Text::npos) return {"./", trimmed};
  return {trimmed.substr(0, slash + 1), trimmed.substr(slash + 1)};
}

// With a folder, the ledger inside it is read. Without a folder, the ledger path comes from the
// output root and the novel name. Everything up to the offline check reads only the ledger.
int runStatus(const Options& o, const RuleSet& fromOptions, InterruptWatcher& watcher) {
  const bool byFolder = !o.targets.empty();
  const BookPaths paths = byFolder ? pathsOfFolder(folderText(o.targets[0]))
                                   : BookPaths{outputRootOf(o), safeNovelName(fromOptions.novelName)};
  if (!byFolder && fromOptions.novelName.empty()) {
    tell("请给出规则文件或书籍文件夹。");
    return kExitUsage;
  }
  auto ledger = Ledger::open(paths.ledgerFile(), Ledger::Open::ReadOnly);
  if (!ledger) {
    tell(out(ledger.error().message));
    return kExitUsage;
  }
  auto stored = ledger->rules();
  auto layout = ledger->bookLayout();
  auto chapters = ledger->chapters();
  auto failures = ledger->failures();
  auto updated = ledger->lastUpdate();
  if (!stored || !layout || !chapters || !failures || !updated) {
    // Only the first read that failed is reported, in the order the reads were made.
    tell(out((!stored     ? stored.error()
              : !layout   ? layout.error()
              : !chapters ? chapters.error()
              : !failures ? failures.error()
                          : updated.error())
                 .message));
    return kExitUsage;
  }
  std::unordered_set<Text> inBook;
  for (const BookEntry& e : *layout) inBook.insert(e.url);
  int waiting = 0;
  // A chapter is waiting when the ledger holds its text but the book layout lacks it. Placeholder
  // entries hold no text and are not counted.
  for (const auto& [url, c] : *chapters) {
    if (!inBook.count(url) && !c.placeholder) ++waiting;
  }
  std::printf("书籍：%s\n", out(paths.bookFile()).c_str());
  std::printf("账本：%s\n", out(paths.ledgerFile()).c_str());
  std::printf("书中章节：%zu\n", layout->size());
  std::printf("最后更新：%s\n", dateTime(*updated).c_str());
  if (waiting > 0) std::printf("已下载、待合并：%d\n", waiting);
  std::printf("失败章节：%zu\n", failures->size());
  for (const LedgerFailure& f : *failures) {
    std::printf("  第 %d 章《%s》：%s\n", f.position + 1, out(f.title).c_str(),
                out(f.reason).c_str());
  }
  if (o.offline) return kExitOk;
  // With a folder, the rules saved in the ledger are used. A ledger without saved rules gives an
  // empty RuleSet.
  const RuleSet rules = byFolder ? stored->value_or(RuleSet{}) : fromOptions;
  auto listed = listChapters(rules, watcher);
  if (const int* exitCode = std::get_if<int>(&listed)) return *exitCode;
  const CatalogueResult& catalogue = std::get<CatalogueResult>(listed);
  std::vector<const ChapterRow*> fresh;
  for (const ChapterRow& r : catalogue.rows) {
    const auto it = chapters->find(r.url);
    // A chapter is new when the ledger has no entry for its URL, or only a placeholder.
    if (it == chapters->end() || it->second.placeholder) fresh.push_back(&r);
  }
  std::printf("网站新章节：%zu\n", fresh.size());
  for (const ChapterRow* r : fresh) {
    // The row's status field is printed as the chapter's number, as the chapters command prints
    // it.
    std::printf("  第 %s 章《%s》\n", out(r->status).c_str(), out(r->title).c_str());
  }
  return kExitOk;
}

int runUpdate(const Options& o, InterruptWatcher& watcher) {
  std::vector<Text> folders;
  // Without folders, each subfolder of the root that holds a ledger is updated, sorted so the
  // order is repeatable.
  for (const std::string& f : o.targets) folders.push_back(folderText(f));
  if (folders.empty()) {
    const Text root = outputRootOf(o);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(nativePath(root), ec)) {
      const Text folder = root + utf8ToText(entry.path().filename().string()) + "/";
      if (entry.is_directory() && fileExists(pathsOfFolder(folder).ledgerFile())) {
        folders.push_back(folder);
      }
    }
    std::sort(folders.begin(), folders.end());
    if (folders.empty()) tell("没有可更新的书籍：" + out(root) + " 下没有带账本的书籍文件夹。");
  }
  bool anyFailed = false;
  for (const Text& folder : folders) {
    if (watcher.interrupted()) return kExitInterrupted;
    const BookPaths paths = pathsOfFolder(folder);
    std::optional<RuleSet> rules;
    Text problem;
    if (auto ledger = Ledger::open(paths.ledgerFile(), Ledger::Open::ReadOnly); !ledger) {
      problem = ledger.error().message;
    } else if (auto stored = ledger->rules(); !stored) {
      problem = stored.error().message;
    } else if (!*stored) {
      problem = utf8ToText("账本中没有规则");
    } else if (safeNovelName((*stored)->novelName) != paths.name) {
      problem = utf8ToText("账本中的小说名称与文件夹名称不符");
    } else {
      rules = **stored;
    }
    if (!rules) {
      std::printf("%s：更新失败：%s\n", out(paths.name).c_str(), out(problem).c_str());
      anyFailed = true;
      continue;
    }
    const BookRun run =
        downloadBook(*rules, paths.root, RunSettings::Ledger::Use, false, o.acceptShort, watcher);
    // An interrupt stops the whole update, not just this book.
    if (run.exitCode == kExitInterrupted) return kExitInterrupted;
    std::string line = out(paths.name) + "：";
    if (run.exitCode == kExitCatalogue) {
      line += "目录页失败";
    } else if (run.exitCode == kExitUsage) {
      line += "无法开始";
    } else {
      line += "新增 " + std::to_string(run.result.added) + " 章，失败 " +
              std::to_string(run.result.failures.size()) + " 章";
      if (run.result.rebuilt) line += "，书籍已重建";
      if (run.result.outcome == RunResult::Outcome::ChaptersFailed) line += "，书籍未合并";
    }
    std::printf("%s\n", line.c_str());
    // Flushed per book so a script reading stdout sees each result as it comes.
    std::fflush(stdout);
    if (run.exitCode != kExitOk) anyFailed = true;
  }
  return anyFailed ? kExitChaptersFailed : kExitOk;
}

int runExport(const Options& o, const RuleSet& rules) {
  const Text root = outputRootOf(o);
  Text why;
  // A missing root is created. Failure reports why and exits with 1, not 2.
  if (!isDirectory(root) && !ensureDirectoryPath(root, &why)) {
    tell("导出失败：" + out(root) + "：" + out(why));
    return kExitChaptersFailed;
  }
  const Text path = BookPaths{root, safeNovelName(rules.novelName)}.ruleFile();
  if (auto written = exportRuleFile(rules, path); !written) {
    tell(out(written.error().message));
    return kExitChaptersFailed;
  }
  tell("导出成功！");
  std::printf("%s\n", out(path).c_str());
  return kExitOk;
}

int runPreview(const Options& o, const RuleSet& rules, InterruptWatcher& watcher) {
  PreviewSession session(gatedFetcher(std::make_shared<RequestGate>()));
  // parseOptions has already limited --chapter to a whole number from 1 to 1000000, so stoi cannot
  // throw here.
  const int chapter = o.chapter ? std::stoi(*o.chapter) : 1;
  // The body comes in the rules' text mode (--text, or --readable), as a download would cut it.
  const PreviewResult result =
      session.preview(rules, chapter, PreviewAccess::Network, watcher.token());
  if (watcher.interrupted()) return kExitInterrupted;
  std::fputs(describePreview(result).c_str(), stdout);
  // Exit 3 only when no chapter rows were found and the first problem concerns the catalogue URL.
  // Any other problem gives 1.
  if (result.rowCount == 0 && !result.problems.empty() &&
      result.problems.front().field == PreviewProblem::Field::CatalogueUrl) {
    return kExitCatalogue;
  }
  return result.problems.empty() ? kExitOk : kExitChaptersFailed;
}

// A value as one shell word.
std::string shellWord(const std::string& s) {
  // The value is wrapped in single quotes; an embedded quote closes the quoting, adds an escaped
  // quote and reopens. Example: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int runSuggest(const Options& o, InterruptWatcher& watcher) {
  // Each fetch goes through a fresh request gate, and each page is capped at kChapterPageMaxBytes.
  const PageFetcher paced = gatedFetcher(std::make_shared<RequestGate>());
  const std::stop_token stop = watcher.token();
  Proposal p = proposeRules(utf8ToText(o.targets.front()), [&](const Text& url) {
    return paced({.url = url, .stop = stop, .limits = {.maxBodyBytes = kChapterPageMaxBytes}});
  });
  if (watcher.interrupted()) return kExitInterrupted;
  if (o.name) p.novelName = utf8ToText(*o.name);
  for (const Text& note : p.notes) tell(out(note));
  tell("目录中找到 " + std::to_string(p.chapters.size()) + " 章，共下载了 " +
       std::to_string(p.pagesFetched) + " 个页面。");
  if (!p.catalogueAnswered) return kExitCatalogue;
  // Without a chapter list there is no rule set worth writing down.
  if (p.chapterPattern.empty()) return kExitChaptersFailed;
  const RuleSet rules = toRuleSet(p);
  // The rules count as complete only with both a start marker and a name. Anything less still
  // prints or writes the rules, but exits with 1.
  const bool complete = !rules.startMarker.empty() && !rules.novelName.empty();
  if (o.outputFile) {
    // A rule file without a way to cut the body would make a book of empty chapters.
    if (rules.startMarker.empty() && rules.bodySelector.empty()) {
      tell("没有找到正文标记，没有写规则文件。");
      return kExitChaptersFailed;
    }
    if (auto written = exportRuleFile(rules, utf8ToText(*o.outputFile)); !written) {
      tell(out(written.error().message));
      return kExitChaptersFailed;
    }
    std::printf("%s\n", o.outputFile->c_str());
    return complete ? kExitOk : kExitChaptersFailed;
  }
  // The rule options are printed joined by " \" and a new line, so the output can be pasted into a
  // shell as one command.
  std::vector<std::pair<std::string, Text>> words = {
      {"--url", rules.catalogueUrl},     {"--pattern", rules.chapterPattern},
      {"--prefix", rules.urlPrefix},     {"--start", rules.startMarker},
      {"--end", rules.endMarker},        {"--name", rules.novelName},
      {"--toc-next-page", rules.tocNextPage}, {"--next-page", rules.nextPage}};
  for (const Text& purge : rules.purge) words.emplace_back("--purge", purge);
  std::string line;
  for (const auto& [flag, value] : words) {
    // An empty prefix is a real value; other empty fields were not found and are left out.
    if (value.empty() && flag != "--prefix") continue;
    if (!line.empty()) line += " \\\n  ";
    line += flag + " " + shellWord(out(value));
  }
  std::printf("%s\n", line.c_str());
  return complete ? kExitOk : kExitChaptersFailed;
}

int run(int argc, char** argv) {
  std::string error;
  // Steps run in this order: parse, help, import the rule file, lay the options over it, check the
  // rules, check the URL's scheme and load the cookies. The watcher is created last, so Ctrl-C
  // before that point ends the program with the default action.
  const std::optional<Options> options =
      parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    tell(error);
    tell("用 ravelkin-cli --help 查看用法。");
    return kExitUsage;
  }
  if (options->command == Command::Help || options->help) {
    std::fputs(usage(options->command).c_str(), stdout);
    return kExitOk;
  }
  RuleSet fromFile;
  if (options->ruleFile) {
    auto imported = importRuleFile(utf8ToText(*options->ruleFile));
    if (!imported) {
      tell(*options->ruleFile + "：" + out(imported.error().message));
      return kExitUsage;
    }
    if (!imported->warning.empty()) tell(out(imported->warning));
    fromFile = std::move(imported->rules);
  }
  const RuleSet rules = applyRuleOptions(*options, fromFile);
  if (auto checked = checkRules(rules); !checked) {
    tell(out(checked.error().message));
    return kExitUsage;
  }
  // Export writes only a file and fetches nothing, so its URL's scheme is not checked.
  if (options->command != Command::Export) {
    if (const auto scheme = unfetchableScheme(rules.catalogueUrl)) {
      tell("只下载 http 和 https 网址，不支持 " + *scheme + "：" + out(rules.catalogueUrl));
      return kExitUsage;
    }
  }
  if (options->cookies) {
    // Sent beside the cookies the run collects, each only to the hosts and paths it names.
    auto loaded = loadCookiesFile(utf8ToText(*options->cookies));
    if (!loaded) {
      tell(out(loaded.error().message));
      return kExitUsage;
    }
  }
  InterruptWatcher watcher;
  switch (options->command) {
    case Command::Chapters:
      return runChapters(rules, watcher);
    case Command::Download:
      return runDownload(*options, rules, watcher);
    case Command::Export:
      return runExport(*options, rules);
    case Command::Status:
      return runStatus(*options, rules, watcher);
    case Command::Update:
      return runUpdate(*options, watcher);
    case Command::Preview:
      return runPreview(*options, rules, watcher);
    case Command::Suggest:
      return runSuggest(*options, watcher);
    case Command::Help:
      break;
  }
  return kExitOk;
}

}  // namespace
}  // namespace ravelkin::cli

int main(int argc, char** argv) { return ravelkin::cli::run(argc, argv); }
