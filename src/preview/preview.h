// The rule preview: what a rule set does to a site, recomputed on every edit from pages fetched
// once. The catalogue (with its next pages) and one chapter (with its next pages) are fetched
// into a cache; after that an edited rule set is run through exactly the code a download run
// uses (refreshChapters and downloadChapter, with a fetcher that serves the cache), so what the
// preview shows is what the book gets. The workbench and `ravelkin-cli preview` share it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "catalogue/catalogue.h"
#include "download/gate.h"
#include "net/fetch.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

// The pages a preview session has fetched, by the URL they were asked for. Safe from several
// threads: the workbench fetches in the background while the GUI thread reads.
class PageCache {
 public:
  std::optional<FetchResponse> find(const Text& url) const;
  void store(const Text& url, const FetchResponse& response);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<Text, FetchResponse> pages_;
};

// Whether a preview may fetch the pages the cache does not hold.
enum class PreviewAccess {
  CacheOnly,  // never touches the network; missing pages are listed in PreviewResult::missing
  Network,    // fetches missing pages through the session's fetcher and caches them
};

// One field of the rules that found nothing, and why (the system's text, Chinese).
struct PreviewProblem {
  enum class Field {
    Rules,          // the rule set as a whole (a malformed extension, see checkRules)
    CatalogueUrl,
    ChapterPattern,
    ListSelector,
    TocNextPage,
    StartMarker,
    EndMarker,
    BodySelector,
    NextPage,
    Purge,
    Chapter,        // the chosen row could not be fetched
  };
  Field field = Field::Rules;
  Text message;
  bool operator==(const PreviewProblem&) const = default;
};

struct PurgePreview {
  Text rule;
  int hits = 0;
};

struct PreviewResult {
  int rowCount = 0;
  int cataloguePages = 0;
  std::vector<ChapterRow> firstRows;  // up to three
  std::vector<ChapterRow> lastRows;   // up to three, none when rowCount <= 3
  Text catalogueNote;                 // refreshChapters' note (page limit), or empty

  int chapter = 0;        // the chosen row, 1-based; 0 when there is none
  Text chapterTitle;
  Text chapterUrl;
  std::vector<Text> chapterPageUrls;
  bool bodyFound = false;
  Text body;              // as the chapter unit cleans it, in the rules' own text mode
  std::vector<PurgePreview> purge;  // one per purge rule, in rule order
  Text purgeWarning;

  std::vector<PreviewProblem> problems;  // each field that found nothing, with why
  // Pages the preview needed but the cache does not hold (CacheOnly); fetch them and preview
  // again.
  std::vector<Text> missing;
};

class PreviewSession {
 public:
  // fetchPage does every network request (pacing belongs there); fetch itself when empty.
  explicit PreviewSession(PageFetcher fetchPage = {});

  // The preview of rules for row `chapter` (1-based; past the end: the last row). The body is
  // the chapter unit's, in the text mode the rules name (rules.textMode), so exact and readable
  // text come from the run's one extraction path; only the boilerplate decision, made over a
  // whole book, is not shown. With PreviewAccess::Network the pages missing from the cache are
  // fetched first (the catalogue, its next pages, the chapter and its next pages; nothing
  // else); CacheOnly never touches the network. A rule that cannot be compiled or a page that
  // failed is reported as a problem.
  PreviewResult preview(const RuleSet& rules, int chapter = 1,
                        PreviewAccess access = PreviewAccess::CacheOnly,
                        std::stop_token stop = {}) const;

  // A fetch through the cache: a cached page is answered from it, any other is fetched and
  // cached. The rule proposal runs through it, so its pages serve the preview afterwards.
  FetchResponse fetchCached(const FetchRequest& request) const;

  PageCache& cache() { return cache_; }
  const PageCache& cache() const { return cache_; }

 private:
  PageFetcher fetchPage_;
  mutable PageCache cache_;
};

// A fetcher whose every request first passes gate, paced like a run's requests; a request
// stopped while it waits fails as cancelled.
PageFetcher gatedFetcher(std::shared_ptr<RequestGate> gate);

// The field's name as the user knows it ("开始标记", "章节正则", ...).
Text fieldCaption(PreviewProblem::Field field);

// The preview as lines of text for a terminal (UTF-8), as `ravelkin-cli preview` prints it.
std::string describePreview(const PreviewResult& result);

}  // namespace ravelkin
