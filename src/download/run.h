// A download run: the driver that walks the chapter list and paces the workers, the chapter
// workers, and the end of the run (assembly or the report of failed chapters).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "book/book.h"
#include "book/follow.h"
#include "book/ledger.h"
#include "book/output.h"
#include "download/pacing.h"
#include "download/ports.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

// The snapshot a run works from; later edits of the rules do not reach a running run.
struct RunSettings {
  RuleSet rules;    // the whole rule set: it is stored in the book's ledger; the novel name is
                    // made safe before it names any file
  Text outputRoot;  // the folder that holds every novel's folder, ending in '/'
  enum class Ledger {
    Use,      // the book's ledger, created when there is none
    Rebuild,  // a new ledger made from the book and the catalogue (the old one set aside)
  };
  Ledger ledger = Ledger::Use;
  // Keeps a chapter that looks like a block page (a known challenge text, or a body far shorter
  // than the book's chapters) instead of failing it.
  bool acceptShort = false;
};

struct ChapterFailure {
  int row = 0;
  Text title;
  Text reason;
};

struct RunResult {
  enum class Outcome {
    Assembled,       // every chapter is in the book
    ChaptersFailed,  // some chapters failed; the book was not assembled
    AssemblyFailed,  // the book could not be written; the chapter files stay
    Cancelled,       // stopped before the end; the chapter files written so far stay
  };
  Outcome outcome = Outcome::Cancelled;
  int rows = 0;
  int downloaded = 0;  // chapters fetched and written in this run
  int existing = 0;    // rows skipped because the ledger already holds their chapter
  int added = 0;       // chapters that went into the book in this run
  bool rebuilt = false;         // the book was written anew in catalogue order
  std::vector<Text> vanished;   // titles the catalogue no longer lists; kept in the book
  Settlement settlement;        // what was found and mended before the run began
  std::vector<ChapterFailure> failures;
  // Readable text: the paragraphs found to be the site's boilerplate, with their chapter counts;
  // left out of the book unless the rules keep them.
  std::vector<BoilerplateParagraph> boilerplate;
  bool boilerplateRemoved = false;
  bool boilerplateChanged = false;  // the book was rebuilt for it, when rebuilt
  long long nonGbkCharacters = 0;  // "txt": characters written in their GB18030 form
  Text bookNote;  // what the assembly had to say (boilerplate, the GBK hint); part of message
  Text bookPath;  // the book file in the chosen format, when assembled
  Text message;   // the last message shown for the run

  int skippedEmptyLinks = 0;  // catalogue rows left out because their link is empty
  // Chapters kept whose purge rules removed more than a safe share of the text, and why.
  std::vector<ChapterFailure> purgeWarnings;
  std::vector<int> purgeHits;  // matches of each purge rule over the run, rule order
  // Set when the run stopped handing out chapters because one host kept failing.
  Text halted;
  // The pacing gate's own record: when each request of the run was let go, and how many the
  // site refused (429, 503, challenge pages).
  std::vector<std::chrono::steady_clock::time_point> requestStarts;
  int refusals = 0;
};

// The state statuses a run writes in the status column.
Text statusExisting();  // "存在"
Text statusDone();      // "完成"
Text statusFailed();    // "失败"
Text statusDownloading();  // "下载中": a request of the chapter has been sent
Text statusRetrying(int attempt, int of);  // "重试中（2/3）": waiting for or in a later try

// After this many chapters failed in a row on one host the run stops handing out chapters and
// asks whether to go on (MessageBox::askContinue).
inline constexpr int kHostFailureStreak = 5;

// Why a run over these rules and rows would be refused before any request, or the empty Text:
// malformed extension rules, an empty end marker without a body selector, a catalogue URL that
// is not http or https, or rows none of which has a link. `skipped` gets the rows with an empty
// link (left out of the run).
Text refuseRun(const RuleSet& rules, const std::vector<Text>& rowUrls, int* skipped = nullptr);

// Runs one download at a time. The driver and up to pacing.workerLimit workers run on threads of
// their own; the workers take the rows in order themselves, and every request of the run passes
// one RequestGate (at most workerLimit in flight, starts startPause apart, slower when the site
// refuses). The front end's list, progress bar and message box are reached only through the
// ports. One mutex (the list lock) guards the workers' ledger writes and counts.
class Downloader {
 public:
  explicit Downloader(Pacing pacing = {});
  ~Downloader();  // cancels a run in progress and waits for it
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts a run over the rows the list holds now and returns at once. Refuses, returning why,
  // when the novel name is empty, a file of the book would have a name the file system refuses,
  // the output root cannot be created, a run is in progress, another run (in this process or
  // another) holds the book folder, or the book's ledger cannot be read; returns the empty Text
  // when started. Rows whose chapter the ledger holds are not fetched again. The ports must
  // outlive the run. `finished` (optional) is
  // called on the driver thread as the run's last step.
  Text startDownload(const RunSettings& settings, ChapterList& list, ProgressBar& progress,
                     MessageBox& messages, std::function<void(const RunResult&)> finished = {});

  bool running() const { return running_; }
  // Asks the run to stop: fetches are abandoned at once, nothing is assembled.
  void cancel();
  // Waits for the run to end and returns its result (a default result when none ran).
  RunResult wait();
  // Workers started and not yet ended.
  int activeDownloads() const { return activeDownloads_; }

 private:
  struct Run;
  void downloadDriver(std::stop_token stop, Run& run);
  void workerLoop(std::stop_token stop, Run& run);
  void chapterWorker(std::stop_token stop, Run& run, size_t index);
  // Commits the chapters waiting for the ledger in one transaction, then shows them done; when
  // the ledger cannot store them they fail with its reason. Called under the list lock.
  void commitPending(Run& run);

  const Pacing pacing_;
  std::mutex listLock_;
  std::atomic<int> activeDownloads_{0};
  std::atomic<bool> running_{false};
  std::mutex runMutex_;   // guards starting a run and the stop source
  std::mutex joinMutex_;  // guards joining the driver; never held by the driver itself
  std::unique_ptr<Run> run_;
  std::stop_source stopSource_;
  std::jthread driver_;
};

}  // namespace ravelkin
