// One chapter from its URL to its cleaned text: page 1 and, when the rules say how to find
// them, its next pages; the body of every page (markers or body selector), joined in order,
// cleaned and purged. Any page that fails fails the whole chapter: never a half chapter.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "html/readable.h"
#include "html/selector.h"
#include "net/fetch.h"
#include "rules/purge.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

// A chapter is read up to this many pages; a pager that never ends fails the chapter here.
inline constexpr int kMaxChapterPages = 50;

// The chapter side of a rule set, compiled once per run and shared by every worker (read-only).
class ChapterRules {
 public:
  // Fails, saying which field and where, when a next-page rule, body selector, purge rule or
  // header line is malformed (checkRules gives the same message before a run starts).
  static tl::expected<ChapterRules, Text> compile(const RuleSet& rules);

  const Text& startMarker() const { return startMarker_; }
  const Text& endMarker() const { return endMarker_; }
  const Text& extraHeaders() const { return extraHeaders_; }
  const std::optional<NextLinkRule>& nextPage() const { return nextPage_; }
  const std::optional<Selector>& bodySelector() const { return bodySelector_; }
  const Purger& purger() const { return purger_; }
  bool purgeTitles() const { return purgeTitles_; }
  TextMode textMode() const { return textMode_; }
  ParagraphSpacing spacing() const { return spacing_; }

 private:
  Text startMarker_;
  Text endMarker_;
  Text extraHeaders_;
  std::optional<NextLinkRule> nextPage_;
  std::optional<Selector> bodySelector_;
  Purger purger_;
  bool purgeTitles_ = false;
  TextMode textMode_ = TextMode::Exact;
  ParagraphSpacing spacing_ = ParagraphSpacing::Tight;
};

// A chapter's text after the clean step, before its title is purged.
struct CleanText {
  Text body;
  std::vector<int> purgeHits;  // matches of each purge rule, rule order
  Text purgeWarning;           // see ChapterContent
};

// The clean step over the bodies of a chapter's pages, in order. Exact text: the fragments joined
// and stripHtml'd, then purged (byte for byte the classic text when there are no purge rules).
// Readable text: each fragment's readableParagraphs (a first paragraph repeating title left out,
// page by page), the purge rules applied to the paragraphs' text (a paragraph they empty is
// gone), rendered by renderParagraphs with the rules' spacing. Boilerplate is not removed here:
// that is decided over the whole book.
CleanText cleanChapter(const std::vector<Text>& fragments, const Text& title,
                       const ChapterRules& rules);

// The catalogue's chapter URLs in a form that compares two spellings of one page as equal: a
// chapter's next-page link that is another row's URL is the next chapter, not a next page.
class CatalogueUrls {
 public:
  CatalogueUrls() = default;
  explicit CatalogueUrls(const std::vector<Text>& urls);
  bool contains(const Text& url) const;
  size_t size() const { return urls_.size(); }

 private:
  std::unordered_set<Text> urls_;
};

struct ChapterContent {
  std::vector<Text> pageUrls;     // every page fetched, in order (the first is the chapter URL)
  std::vector<Text> rawFragments; // each page's body as cut (markers) or selected (outer HTML)
  Text body;                      // the fragments joined, cleaned (cleanChapter) and purged
  Text title;                     // the title, purged when the rules purge titles too
  std::vector<int> purgeHits;     // matches of each purge rule in body (and title), rule order
  // Set when one purge rule removed more than kPurgeWarningShare of the chapter's text; says
  // which rule and how much. Empty otherwise.
  Text purgeWarning;
};

struct ChapterError {
  enum class Kind {
    Network,      // the transfer failed (DNS, connect, TLS, time-out, size)
    HttpStatus,   // an HTTP error status
    EmptyPage,    // the server sent an empty page
    BodyMissing,  // a marker is missing or the body selector picked nothing (a block page)
    TooManyPages, // the next-page links went on past kMaxChapterPages
    Cancelled,    // the stop token was triggered
  };
  Kind kind = Kind::Network;
  Text reason;             // the system's text; names the page when it is not page 1
  bool retryable = true;   // false when another try would only do the same again
  int page = 1;            // the page that failed, 1-based
  // How long the server asked to wait (429/503 with Retry-After), when it said.
  std::optional<std::chrono::milliseconds> retryAfter;
};

// Downloads one chapter. Every request is {url, extraHeaders = the rules' header lines, stop,
// limits} and goes through fetchPage (fetch itself when empty), so a run can put its pacing gate
// in front of each page. With no extension in the rules this is one request and
// stripHtml(findBetween(page, start, end)), exactly the classic chapter worker's result.
// Next pages are followed while the rules find a link; paging stops, the chapter complete, when
// there is no link, the link reads "没有了" or "返回目录", it was already fetched for this
// chapter, or it is the URL of a row in `catalogue`. Past kMaxChapterPages the chapter fails
// with TooManyPages (not retryable).
tl::expected<ChapterContent, ChapterError> downloadChapter(
    const Text& url, const Text& title, const ChapterRules& rules, const CatalogueUrls& catalogue,
    const PageFetcher& fetchPage = {}, std::stop_token stop = {}, const FetchLimits& limits = {});

}  // namespace ravelkin
