// End-to-end figures of a download run against a local server that adds 50 ms to every
// response: wall time against the pacing bound, CPU time per chapter (paced, unpaced, and beside
// curl --parallel fetching the same pages), peak memory, the ledger's costs, a run against a site
// that allows 5 requests a second, and the time to assemble 5,000 chapter files. Each run is a
// child process, so its CPU time and peak RSS are its own and not the server's.
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "book/book.h"
#include "book/follow.h"
#include "book/ledger.h"
#include "download/run.h"
#include "files/files.h"
#include "text/codepage.h"

extern char** environ;

namespace ravelkin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLatencyMs = 50;

std::string input(const char* name) {
  std::ifstream in(std::string(RAVELKIN_BENCH_INPUTS) + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Quiet : public MessageBox, public ProgressBar {
 public:
  void showMessage(const Text&) override {}
  bool askMergeAnyway(const Text&) override { return false; }
  void setMaximum(int) override {}
  void setPosition(int) override {}
};

// CPU seconds (user and system) of this process so far, all threads.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// Peak resident memory of this process image in KB. Read here rather than from wait4: a spawned
// child's ru_maxrss starts from the parent's, which holds the whole test server.
long peakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Child: downloads n chapters from the server at port with the given start pause; prints the
// wall time in seconds, whether the book came out whole, CPU seconds, peak RSS, the refusals the
// run's gate counted and the chapters fetched. A run still going after cutOffS seconds (when
// given) is stopped there, so that a slow figure cannot hold up the rest.
int runClient(int port, int n, int pauseMs, const std::string& out, double cutOffS = 0) {
  std::vector<MemoryChapterList::Row> rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({numberToText(i + 1), "T" + numberToText(i),
                    "http://127.0.0.1:" + std::to_string(port) + "/c/" + std::to_string(i)});
  }
  MemoryChapterList list(std::move(rows));
  Pacing pacing;
  pacing.startPause = std::chrono::milliseconds(pauseMs);
  Downloader downloader(pacing);
  Quiet quiet;
  const auto began = Clock::now();
  const Text refused = downloader.startDownload(
      {RuleSet{.startMarker = "<div id=\"content\">", .novelName = "book", .endMarker = "</div>"},
       out + "/"},
      list, quiet, quiet);
  if (!refused.empty()) return 2;
  if (cutOffS > 0) {
    const auto cutOff = began + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(cutOffS));
    while (downloader.running() && Clock::now() < cutOff) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (downloader.running()) downloader.cancel();
  }
  const RunResult r = downloader.wait();
  std::printf("%f %d %f %ld %d %d\n", seconds(Clock::now() - began),
              r.outcome == RunResult::Outcome::Assembled ? 1 : 0, cpuSeconds(), peakKb(),
              r.refusals, r.downloaded);
  return 0;
}

// Child: writes count chapter files of the bench chapter's text and times their assembly.
int runAssembly(int count, const std::string& out) {
  const BookPaths paths{out + "/", "book"};
  ensureDirectoryPath(paths.folder());
  const std::string chapter = input("chapter-30k-gbk.html");
  for (int r = 0; r < count; ++r) writeWholeFile(paths.chapterFile(r), chapter);
  const auto began = Clock::now();
  const AssemblyResult a = assembleBook(paths, count);
  std::printf("%f %d\n", seconds(Clock::now() - began), a.error.empty() ? 1 : 0);
  return 0;
}

// Child: the ledger's own costs over n chapters of the bench page: storing the fetched chapters,
// deciding which of the n catalogue rows are new, and rendering the whole book from the ledger.
// Prints "wall ok put_ms_per_chapter decide_ms" then the peak RSS is read after the render.
int runLedger(int n, const std::string& out) {
  const BookPaths paths{out + "/", "book"};
  ensureDirectoryPath(paths.folder());
  const std::string page = input("chapter-30k-gbk.html");
  auto ledger = Ledger::open(paths.ledgerFile(), Ledger::Open::CreateIfMissing);
  if (!ledger) return 2;
  std::vector<CatalogueEntry> catalogue;
  for (int i = 0; i < n; ++i) {
    catalogue.push_back({"T" + numberToText(i), "http://127.0.0.1/c/" + numberToText(i)});
  }
  // Stored as a run stores them: kChaptersPerCommit chapters to a transaction.
  auto began = Clock::now();
  std::vector<LedgerChapter> group;
  for (int i = 0; i < n; ++i) {
    const CatalogueEntry& e = catalogue[static_cast<size_t>(i)];
    group.push_back({e.url, i, e.title, page, e.title + "\r\n" + page + "\r\n", 1, false});
    if (group.size() == kChaptersPerCommit || i == n - 1) {
      if (!ledger->putChapters(group)) return 2;
      group.clear();
    }
  }
  const double putMs = seconds(Clock::now() - began) * 1000 / n;
  if (!ledger->commitBook({}, 0, BookMark{})) return 2;
  // Ten rows the ledger does not know, in the middle of the catalogue.
  for (int i = 0; i < 10; ++i) {
    catalogue.insert(catalogue.begin() + n / 2, {"new" + numberToText(i), "http://127.0.0.1/n/" + numberToText(i)});
  }
  began = Clock::now();
  auto chapters = ledger->chapters();
  auto layout = ledger->bookLayout();
  int fresh = 0;
  for (const CatalogueEntry& e : catalogue) fresh += chapters->count(e.url) == 0;
  const BookPlan plan = planBook(catalogue, *chapters, *layout);
  const double decideMs = seconds(Clock::now() - began) * 1000;
  began = Clock::now();
  const bool ok = fresh == 10 && renderBook(*ledger, paths, plan.layout).has_value();
  std::printf("%f %d %f %ld %f\n", seconds(Clock::now() - began), ok ? 1 : 0, putMs, peakKb(),
              decideMs);
  return 0;
}

struct ChildFigures {  // as the child measured them
  double wall = 0;
  bool whole = false;
  double cpu = 0;  // user + system seconds
  long peakKb = 0;
  double extra = 0;
  int fetched = 0;
};

ChildFigures runChild(const char* self, std::vector<std::string> args) {
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid;
  posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string text;
  char buf[256];
  for (ssize_t k; (k = read(pipeFds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(k));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildFigures f;
  int whole = 0;
  std::sscanf(text.c_str(), "%lf %d %lf %ld %lf %d", &f.wall, &whole, &f.cpu, &f.peakKb, &f.extra,
              &f.fetched);
  f.whole = whole == 1;
  return f;
}

// The machine's load (1, 5 and 15 minute averages): the wall-clock figures depend on it.
void note(const char* when) {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  std::printf("  (load %.2f %.2f %.2f %s)\n", one, five, fifteen, when);
}

// One figure: its value, its bound and the ratio; the target holds while ratio <= limit.
void line(const char* name, double value, const char* unit, double bound, double limit = 1.0) {
  std::printf("%-38s %10.3f %-3s bound %8.3f  ratio %.3f  %s\n", name, value, unit, bound,
              value / bound, value / bound <= limit ? "ok" : "MISSED");
}

int runAll(const char* self, bool serveOnly) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const std::string page = input("chapter-30k-gbk.html");
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(100000);
  server.Get(R"(/c/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMs));
    res.set_content(page, "text/html");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (serveOnly) {  // for profiling a client by hand: bench_e2e client PORT N PAUSE DIR
    std::printf("serving on port %d\n", port);
    std::fflush(stdout);
    serving.join();
    return 0;
  }

  const std::string out = std::filesystem::temp_directory_path() / "ravelkin-bench";
  auto fresh = [&] {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
  };
  std::printf("chapter page %zu bytes, server latency %d ms per response\n", page.size(),
              kLatencyMs);

  fresh();
  const int paced = 300;
  ChildFigures a =
      runChild(self, {"client", std::to_string(port), std::to_string(paced), "100", out});
  line("run_300_real_pacing_wall", a.wall, "s", paced * 0.1 + kLatencyMs / 1000.0, 1.05);
  line("run_300_real_pacing_cpu_per_chapter", a.cpu / paced * 1000, "ms", 1.0);
  if (!a.whole) std::printf("  (the book was not assembled!)\n");
  note("after the paced run");

  ChildFigures small, large;
  for (const int n : {500, 5000}) {
    fresh();
    ChildFigures f = runChild(self, {"client", std::to_string(port), std::to_string(n), "0", out});
    if (!f.whole) std::printf("  (the %d-chapter book was not assembled!)\n", n);
    const std::string prefix = "run_" + std::to_string(n) + "_no_pause_";
    line((prefix + "cpu_per_chapter").c_str(), f.cpu / n * 1000, "ms", 0.3);
    line((prefix + "peak_rss").c_str(), f.peakKb / 1024.0, "MB", 60);
    (n == 500 ? small : large) = f;
  }
  line("peak_rss_5000_vs_500", static_cast<double>(large.peakKb) / small.peakKb, "x", 1.0, 1.10);
  // The same 500 pages fetched by curl --parallel (10 at once), as the yardstick of the unpaced
  // run: at most twice curl's CPU per chapter.
  {
    const std::string config = out + "/curl.cfg";
    {
      std::ofstream cfg(config);
      for (int i = 0; i < 500; ++i) {
        cfg << "url = \"http://127.0.0.1:" << port << "/c/" << i << "\"\noutput = \"/dev/null\"\n";
      }
    }
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const std::string command =
        "curl -s --compressed --parallel --parallel-max 10 -K " + config + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      getrusage(RUSAGE_CHILDREN, &after);
      auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
      const double curlCpu = sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) -
                             sec(before.ru_stime);
      const double curlMs = curlCpu / 500 * 1000;
      std::printf("%-38s %10.3f ms\n", "curl_parallel_cpu_per_chapter", curlMs);
      line("run_500_no_pause_vs_curl", small.cpu / 500 * 1000, "ms", 2 * curlMs);
    } else {
      std::printf("curl --parallel could not run\n");
    }
    note("after the unpaced runs and curl");
  }
  // The book of 5,000 is there with its ledger: a run over the same rows has nothing to fetch.
  ChildFigures again =
      runChild(self, {"client", std::to_string(port), "5000", "0", out});
  line("run_5000_nothing_new_wall", again.wall, "s", 0.5);
  if (!again.whole) std::printf("  (the book was not complete!)\n");

  ChildFigures ledgerSmall, ledgerLarge;
  for (const int n : {500, 5000}) {
    fresh();
    ChildFigures f = runChild(self, {"ledger", std::to_string(n), out});
    if (!f.whole) std::printf("  (the %d-chapter ledger run failed!)\n", n);
    (n == 500 ? ledgerSmall : ledgerLarge) = f;
  }
  line("ledger_put_per_chapter_5000", ledgerLarge.cpu, "ms", 0.2);
  line("ledger_decide_new_of_5000_rows", ledgerLarge.extra, "ms", 50);
  line("ledger_rebuild_5000_chapters", ledgerLarge.wall, "s", 2.0);
  line("ledger_rebuild_peak_rss_5000_vs_500",
       static_cast<double>(ledgerLarge.peakKb) / ledgerSmall.peakKb, "x", 1.0, 1.10);

  // A site that serves at most 5 requests in any second (a sliding window over the requests it
  // served) and answers 429 with Retry-After: 1 to every request beyond that. The share refused
  // is counted over every request the site saw, retries included. The bound on the wall time is
  // 1.15 times what the limit itself allows: 300 / 5 s.
  {
    httplib::Server strict;
    strict.new_task_queue = [] { return new httplib::ThreadPool(32); };
    std::mutex m;
    std::deque<Clock::time_point> recent;  // served within the last second
    std::vector<Clock::time_point> served;
    int requests = 0, refused = 0;
    strict.Get(R"(/c/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
      bool over;
      {
        std::lock_guard lock(m);
        const auto now = Clock::now();
        while (!recent.empty() && now - recent.front() >= std::chrono::seconds(1)) {
          recent.pop_front();
        }
        over = recent.size() >= 5;
        if (!over) {
          recent.push_back(now);
          served.push_back(now);
        }
        ++requests;
        refused += over;
      }
      if (over) {
        res.status = 429;
        res.set_header("Retry-After", "1");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyMs));
      res.set_content(page, "text/html");
    });
    const int strictPort = strict.bind_to_any_port("127.0.0.1");
    std::thread strictServing([&] { strict.listen_after_bind(); });
    while (!strict.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fresh();
    const int chapters = 300;
    const double bound = 1.15 * chapters / 5.0;
    // Stopped at four times the bound, so that a pace gone badly wrong cannot hold up the rest;
    // the share refused is then over the requests sent until the stop.
    ChildFigures limited = runChild(self, {"client", std::to_string(strictPort),
                                           std::to_string(chapters), "100", out,
                                           std::to_string(4 * bound)});
    if (!limited.whole) {
      std::printf("  (the 429 run's book was not assembled: %d of %d chapters fetched when it "
                  "ended at %.0f s)\n",
                  limited.fetched, chapters, limited.wall);
    }
    {
      std::lock_guard lock(m);
      std::printf("  %d requests for %d chapters, %d refused by the site (%d counted by the "
                  "run's gate)\n",
                  requests, chapters, refused, static_cast<int>(limited.extra));
      line("run_300_at_5_per_second_refused", 100.0 * refused / std::max(requests, 1), "%", 5.0);
    }
    line("run_300_at_5_per_second_wall", limited.wall, "s", bound);
    note("after the 429 run");
    strict.stop();
    strictServing.join();
  }

  fresh();
  ChildFigures assembly = runChild(self, {"assemble", "5000", out});
  line("assemble_5000_chapters", assembly.wall, "s", 2.0);
  std::filesystem::remove_all(out);

  server.stop();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace ravelkin

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client" && (argc == 6 || argc == 7)) {
    return ravelkin::runClient(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5],
                               argc == 7 ? std::atof(argv[6]) : 0);
  }
  if (mode == "assemble" && argc == 4) return ravelkin::runAssembly(std::atoi(argv[2]), argv[3]);
  if (mode == "ledger" && argc == 4) return ravelkin::runLedger(std::atoi(argv[2]), argv[3]);
  return ravelkin::runAll("/proc/self/exe", mode == "serve");
}
