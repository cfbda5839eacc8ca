// Rules proposed from a catalogue URL alone: the chapter list, the body markers, the novel's
// name and the optional extras, worked out from a handful of fetched pages. Everything except
// `proposeRules` is a pure function over pages already fetched and decoded, so the same code
// serves the command line, the workbench and the tests.
#pragma once

#include <functional>
#include <vector>

#include "catalogue/catalogue.h"
#include "net/fetch.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

// At most this many pages (the catalogue included) are fetched for one proposal.
inline constexpr int kMaxProposalFetches = 5;
// Pages larger than this are not analysed: no catalogue or chapter is that large.
inline constexpr size_t kMaxProposalPageBytes = 4u * 1024 * 1024;

// A whole proposed rule set. Every Text is the system's text (GB18030); a field that could not
// be worked out is empty and `notes` says why.
struct Proposal {
  Text catalogueUrl;
  Text urlPrefix;
  Text startMarker;
  Text chapterPattern;
  Text novelName;
  Text endMarker;

  Text tocNextPage;              // absolute URL of the catalogue's next page, when it has one
  Text chapterNextPage;          // pattern whose group 1 is the link to a chapter's next page
  std::vector<Text> purgeLines;  // body lines found on every sampled chapter page
  std::vector<Text> notes;       // what could not be found, and why (Chinese)

  std::vector<ChapterRow> chapters;  // the chapter list the proposal saw on the page
  int pagesFetched = 0;
  bool catalogueAnswered = false;    // the catalogue page arrived (whatever was found on it)
};

// The chapter list found on a catalogue page.
struct ChapterListProposal {
  std::vector<ChapterRow> chapters;  // title (as written in the page) and absolute URL, in order
  Text pattern;  // for chaptersFromPage: group 1 the link, group 2 the title; when not exact,
                 // the closest attempt (shown, never proposed)
  Text prefix;                       // joined in front of every captured link
  bool exact = false;  // chaptersFromPage(page, pattern, prefix) gives exactly `chapters`
  Text tocNextPage;    // absolute URL of a "下一页" link, or empty
  std::vector<Text> notes;
};

// The largest family of links that share a URL shape (same host, the same path once digit runs
// are set aside, the same markup around them) and whose texts look like chapter titles, in page
// order; a link that appears twice keeps only its later place. It is written as a pattern and
// a prefix and checked with chaptersFromPage. `page` is decoded text, `pageUrl` its address
// (absolute), used to resolve relative links.
ChapterListProposal proposeChapterList(const Text& page, const Text& pageUrl);

// One fetched chapter page.
struct SamplePage {
  Text url;
  Text page;  // decoded
};

struct BodyProposal {
  Text startMarker;
  Text endMarker;
  Text chapterNextPage;
  std::vector<Text> purgeLines;
  std::vector<Text> notes;
};

// The markers around the largest block of text that differs from sample to sample (with one
// sample, the largest block). The markers are literal and are checked with textBetween on every
// sample: the first start marker and the next end marker enclose the whole block.
// `chapterUrls` (absolute) are the catalogue's chapters, so that a "下一章" link is taken for a
// page of the same chapter only when it leads outside that list.
BodyProposal proposeBody(const std::vector<SamplePage>& samples,
                         const std::vector<Text>& chapterUrls = {});

// The novel's name from a page's <h1> or <title>, without the site's name and words such as
// 最新章节, 全文阅读 or 目录. Empty when there is neither.
Text proposeNovelName(const Text& page);

using FetchFunction = std::function<FetchResponse(const Text& url)>;

// Fetches the catalogue page, then chapter pages in catalogue order until three answer or
// kMaxProposalFetches requests in all have been made, and proposes a rule set from them. The
// callback does the pacing; it is never called more than kMaxProposalFetches times.
Proposal proposeRules(const Text& catalogueUrl, const FetchFunction& fetchPage);

// The rule a proposal gives for a catalogue's next page: the link whose whole text says
// "下一页" (group 1 the link).
inline constexpr const char* kTocNextPageRule =
    "<a\\b[^>]*?\\bhref\\s*=\\s*[\"']?([^\"'\\s>]+)[\"']?[^>]*>\\s*(?:下一页|下页|下一頁|next|nextpage)\\s*</a>";

// A proposal as a rule set: the six fields, and the extensions the proposal found (the
// catalogue's next page as kTocNextPageRule, the chapter's next page, each purge line as a
// "text:" purge rule). A proposal without extras gives a six-field rule set.
RuleSet toRuleSet(const Proposal& proposal);

}  // namespace ravelkin
