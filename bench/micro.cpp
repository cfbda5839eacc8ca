// Micro benchmarks of the per-chapter and per-catalogue text work, on the inputs in bench/inputs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "book/boilerplate.h"
#include "book/writers.h"
#include "catalogue/catalogue.h"
#include "html/readable.h"
#include "html/selector.h"
#include "net/charset.h"
#include "preview/preview.h"
#include "rules/rulefile.h"
#include "text/cleanup.h"
#include "text/codepage.h"
#include "text/text.h"

namespace ravelkin {
namespace {

Text gbk(std::string_view utf8) { return utf8ToText(utf8); }

std::string input(const char* name) {
  std::ifstream in(std::string(RAVELKIN_BENCH_INPUTS) + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const Bytes& chapterPage() {  // GBK, 30 KB
  static const Bytes page = input("chapter-30k-gbk.html");
  return page;
}
const Bytes& noisyPage() {  // UTF-8, 200 KB, scripts and styles
  static const Bytes page = input("page-200k-utf8.html");
  return page;
}
const Bytes& catalogue() {  // UTF-8, 10,000 rows
  static const Bytes page = input("catalogue-10k-utf8.html");
  return page;
}

void bytesPerIteration(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_StripHtml_Chapter30kGbk(benchmark::State& state) {
  const Text body = textBetween(decodePage(chapterPage()), "<div id=\"content\">", "</div>");
  for (auto _ : state) benchmark::DoNotOptimize(stripHtml(body));
  bytesPerIteration(state, body.size());
}
BENCHMARK(BM_StripHtml_Chapter30kGbk);

void BM_StripHtml_Page200kWithScripts(benchmark::State& state) {
  const Text page = decodePage(noisyPage());
  for (auto _ : state) benchmark::DoNotOptimize(stripHtml(page));
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_StripHtml_Page200kWithScripts);

void BM_DecodePage_Gbk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodePage(chapterPage(), "text/html"));
  bytesPerIteration(state, chapterPage().size());
}
BENCHMARK(BM_DecodePage_Gbk);

void BM_DecodePage_Utf8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decodePage(noisyPage(), "text/html"));
  bytesPerIteration(state, noisyPage().size());
}
BENCHMARK(BM_DecodePage_Utf8);

void BM_TextBetween(benchmark::State& state) {
  const Text page = decodePage(chapterPage());
  for (auto _ : state) {
    benchmark::DoNotOptimize(textBetween(page, "<div id=\"content\">", "</div>"));
  }
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_TextBetween);

void BM_FindText_Miss(benchmark::State& state) {
  const Text page = decodePage(chapterPage());
  for (auto _ : state) benchmark::DoNotOptimize(findText(page, "no such marker", {}, true));
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_FindText_Miss);

void BM_ReplaceText(benchmark::State& state) {
  const Text page = decodePage(chapterPage());
  for (auto _ : state) benchmark::DoNotOptimize(replaceText(page, "&nbsp;", " ", {}, {}, false));
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_ReplaceText);

void BM_PercentEncode(benchmark::State& state) {
  const Text page = decodePage(chapterPage());
  for (auto _ : state) benchmark::DoNotOptimize(percentEncode(page, true));
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_PercentEncode);

void BM_PercentDecode(benchmark::State& state) {
  const Text encoded = percentEncode(decodePage(chapterPage()), true);
  for (auto _ : state) benchmark::DoNotOptimize(percentDecode(encoded));
  bytesPerIteration(state, encoded.size());
}
BENCHMARK(BM_PercentDecode);

// What a worker does with a fetched chapter page besides the network: decode, cut the body out,
// clean it and make the chapter text.
void BM_ChapterProcessing30kGbk(benchmark::State& state) {
  const Text title = gbk("第一百章 试炼");
  for (auto _ : state) {
    const Text page = decodePage(chapterPage(), "text/html");
    const std::optional<Text> raw = findBetween(page, "<div id=\"content\">", "</div>");
    benchmark::DoNotOptimize(title + "\r\n" + stripHtml(raw.value_or(Text())));
  }
  bytesPerIteration(state, chapterPage().size());
}
BENCHMARK(BM_ChapterProcessing30kGbk)->Unit(benchmark::kMicrosecond);

// The HTML tree a body selector needs: parse a 30 KB GBK chapter page (decoded text, handed to
// libxml2 as UTF-8) and take the body element's outer HTML. Bound: 1.5 ms.
void BM_ParseAndSelectBody30kGbk(benchmark::State& state) {
  const Text page = decodePage(chapterPage(), "text/html");
  const Selector selector = *Selector::compile("css:#content");
  for (auto _ : state) {
    const XmlDocPtr doc = parseHtml(page);
    const std::optional<Text> body = selectOuterHtml(doc.get(), selector);
    if (!body) state.SkipWithError("no body");
    benchmark::DoNotOptimize(body);
  }
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_ParseAndSelectBody30kGbk)->Unit(benchmark::kMicrosecond);

void BM_Catalogue10kRows(benchmark::State& state) {
  const Text page = decodePage(catalogue());
  for (auto _ : state) {
    const CatalogueResult r = chaptersFromPage(
        page, R"re(<a href="([^"]+)" title="[^"]*">([^<]+)</a>)re", "http://example.com");
    if (r.rows.size() != 10000) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(r);
  }
  bytesPerIteration(state, page.size());
}
BENCHMARK(BM_Catalogue10kRows)->Unit(benchmark::kMillisecond);

// What the rule workbench does on each edit once the pages are cached: the catalogue (300 KB,
// about 4,000 rows) through the chapter pattern, and the chosen chapter (the 30 KB GBK page)
// through the chapter unit, cut and cleaned, in either text mode. Bound: 120 ms, so that with
// the workbench's 80 ms of quiet after a keystroke the screen follows within 200 ms.
void BM_PreviewEdit300kCatalogue(benchmark::State& state) {
  std::string page = "<html><head><meta charset=\"utf-8\"><title>某书</title></head><body><dl>";
  for (int i = 1; page.size() < 300 * 1024; ++i) {
    const std::string n = std::to_string(i);
    page += "<dd><a href=\"/b/" + n + ".html\" title=\"第" + n + "章 山行\">第" + n +
            "章 山行</a></dd>\n";
  }
  page += "</dl></body></html>";
  PreviewSession session;
  FetchResponse catalogueResponse;
  catalogueResponse.status = 200;
  catalogueResponse.body = page;
  catalogueResponse.contentType = "text/html; charset=utf-8";
  session.cache().store("http://example.com/b/", catalogueResponse);
  FetchResponse chapterResponse;
  chapterResponse.status = 200;
  chapterResponse.body = chapterPage();
  chapterResponse.contentType = "text/html";
  session.cache().store("http://example.com/b/1.html", chapterResponse);
  RuleSet rules{.catalogueUrl = "http://example.com/b/",
                .urlPrefix = "http://example.com",
                .startMarker = "<div id=\"content\">",
                .chapterPattern = R"re(<a href="([^"]+)" title="[^"]*">([^<]+)</a>)re",
                .novelName = "x",
                .endMarker = "</div>"};
  if (state.range(0)) rules.textMode = "readable";
  for (auto _ : state) {
    const PreviewResult r = session.preview(rules, 1);
    if (!r.bodyFound || r.rowCount < 3000) state.SkipWithError("preview found nothing");
    benchmark::DoNotOptimize(r);
  }
  bytesPerIteration(state, page.size() + chapterPage().size());
}
BENCHMARK(BM_PreviewEdit300kCatalogue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Readable text of a 30 KB chapter: parse, paragraphs, back to GB18030, indented lines.
void BM_Readable_Chapter30kGbk(benchmark::State& state) {
  const Text body = textBetween(decodePage(chapterPage()), "<div id=\"content\">", "</div>");
  const Text title = gbk("第一百章 试炼");
  for (auto _ : state) {
    benchmark::DoNotOptimize(renderParagraphs(readableParagraphs(body, title)));
  }
  bytesPerIteration(state, body.size());
}
BENCHMARK(BM_Readable_Chapter30kGbk)->Unit(benchmark::kMicrosecond);

// 5,000 chapters of 100 paragraphs each (about 30 KB), three site lines in every chapter.
const std::vector<std::vector<Text>>& bookOf5000() {
  static const std::vector<std::vector<Text>> book = [] {
    std::vector<std::vector<Text>> chapters(5000);
    const Text words = gbk("他抬起头看了看远处的山峰，心中默默盘算着接下来的路该怎么走，");
    for (size_t c = 0; c < chapters.size(); ++c) {
      chapters[c].push_back(gbk("请记住本书首发域名：ｗｗｗ．ｅｘａｍｐｌｅ．ｃｏｍ"));
      for (int p = 0; p < 100; ++p) {
        chapters[c].push_back(words + numberToText(c) + "-" + numberToText(p) + words);
      }
      chapters[c].push_back(gbk("本章未完，请点击下一页继续阅读"));
      chapters[c].push_back(gbk("最新章节请到顶点小说网阅读"));
    }
    return chapters;
  }();
  return book;
}

void BM_Boilerplate_5000Chapters(benchmark::State& state) {
  const auto& book = bookOf5000();
  for (auto _ : state) {
    const Boilerplate found = detectBoilerplate([&](const auto& visit) {
      for (const auto& chapter : book) visit(chapter);
    });
    if (found.paragraphs().size() != 3) state.SkipWithError("wrong boilerplate");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Boilerplate_5000Chapters)->Unit(benchmark::kMillisecond);

// An EPUB of 1,000 chapters of the 30 KB chapter's text, streamed to /tmp.
void BM_Epub_1000Chapters(benchmark::State& state) {
  const Text body = renderParagraphs(readableParagraphs(
      textBetween(decodePage(chapterPage()), "<div id=\"content\">", "</div>")));
  const Text path = "/tmp/ravelkin-bench-" + numberToText(static_cast<int>(getpid())) + ".epub";
  for (auto _ : state) {
    const ChapterSource source = [&](const ChapterVisitor& visit)
        -> tl::expected<void, BookError> {
      for (int i = 1; i <= 1000; ++i) visit({gbk("第") + numberToText(i) + gbk("章"), body});
      return {};
    };
    if (!writeBook(path, source, {.format = BookFormat::Epub, .title = gbk("测试")})) {
      state.SkipWithError("epub not written");
    }
  }
  std::remove(path.c_str());
  bytesPerIteration(state, body.size() * 1000);
}
BENCHMARK(BM_Epub_1000Chapters)->Unit(benchmark::kMillisecond);

// The figures the project holds itself to, by benchmark: a time per iteration (CPU time, so that
// other work on the machine does not count against them) or, for the HTML clean-up, a rate.
struct Figure {
  const char* benchmark;
  const char* name;
  double bound;      // milliseconds, or MB/s for a rate
  bool rate = false;  // a rate must stay at or above its bound
};

constexpr Figure kFigures[] = {
    {"BM_StripHtml_Chapter30kGbk", "strip_html_30k_gbk_chapter", 200, true},
    {"BM_StripHtml_Page200kWithScripts", "strip_html_200k_page_with_scripts", 200, true},
    {"BM_ChapterProcessing30kGbk", "chapter_decode_cut_clean_30k", 0.3},
    {"BM_ParseAndSelectBody30kGbk", "parse_and_select_body_30k", 1.5},
    {"BM_Catalogue10kRows", "catalogue_10k_rows_pattern", 50},
    {"BM_PreviewEdit300kCatalogue/0", "workbench_edit_300k_exact", 120},
    {"BM_PreviewEdit300kCatalogue/1", "workbench_edit_300k_readable", 120},
    {"BM_Readable_Chapter30kGbk", "readable_30k_chapter", 0.3},
    {"BM_Boilerplate_5000Chapters", "boilerplate_5000_chapters", 1000},
    {"BM_Epub_1000Chapters", "epub_1000_chapters", 2000},
};

// Shows the usual table and keeps each run's times for the figures printed after it.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  struct Seen {
    double cpuMs = 0;
    double wallMs = 0;
    double mbPerSecond = 0;
    bool failed = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Seen& seen = seen_[run.benchmark_name()];
      seen.failed = run.error_occurred;
      const double toMs = 1000.0 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      seen.cpuMs = run.GetAdjustedCPUTime() * toMs;
      seen.wallMs = run.GetAdjustedRealTime() * toMs;
      if (auto c = run.counters.find("bytes_per_second"); c != run.counters.end()) {
        seen.mbPerSecond = c->second.value / (1024.0 * 1024.0);
      }
    }
  }

  // One line per figure: value, bound, ratio (value over bound, or bound over value for a
  // rate; the figure holds while it is at most 1). Returns how many figures were missed.
  int printFigures() const {
    std::printf("\n%-36s %12s %12s %10s %7s\n", "figure (CPU time)", "value", "wall", "bound",
                "ratio");
    int missed = 0;
    for (const Figure& f : kFigures) {
      const auto it = seen_.find(f.benchmark);
      if (it == seen_.end()) continue;  // left out by --benchmark_filter
      const Seen& s = it->second;
      const double value = f.rate ? s.mbPerSecond : s.cpuMs;
      const double ratio = f.rate ? f.bound / value : value / f.bound;
      const bool ok = !s.failed && ratio <= 1.0;
      missed += ok ? 0 : 1;
      if (f.rate) {
        std::printf("%-36s %9.1f MB/s %12s %7.0f MB/s %5.3f  %s\n", f.name, value, "", f.bound,
                    ratio, ok ? "ok" : "MISSED");
      } else {
        std::printf("%-36s %9.3f ms %9.3f ms %7.3f ms %5.3f  %s\n", f.name, value, s.wallMs,
                    f.bound, ratio, ok ? "ok" : (s.failed ? "FAILED" : "MISSED"));
      }
    }
    return missed;
  }

 private:
  std::map<std::string, Seen> seen_;
};

}  // namespace
}  // namespace ravelkin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ravelkin::FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printFigures();
  return 0;
}
