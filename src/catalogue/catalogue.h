// The catalogue page turned into chapter rows.
#pragma once

#include <stop_token>
#include <vector>

#include "net/fetch.h"
#include "rules/rulefile.h"
#include "text/text.h"

namespace ravelkin {

// One row of the chapter list: status (first the 1-based row number), title, chapter URL.
struct ChapterRow {
  Text status;
  Text title;
  Text url;
  bool operator==(const ChapterRow&) const = default;
};

struct CatalogueResult {
  std::vector<ChapterRow> rows;
  // Why there are no rows: the fetch failed, the pattern did not compile, or it matched
  // nothing. Empty when rows were found.
  Text error;
  // Catalogue pages fetched (1 without a catalogue next-page rule).
  int pages = 0;
  // Said beside the rows when a paged catalogue stopped at the page limit; empty otherwise.
  Text note;
};

// A paged catalogue is read up to this many pages; a pager that never ends stops here.
inline constexpr int kMaxCataloguePages = 50;

// Fetches the catalogue page, decodes it as any page, runs the chapter pattern (case-insensitive,
// multi-line, all matches) and makes one row per match. The pattern's two groups hold the link
// and the title in either order: when group 2 of the first match holds any character outside
// 0x20..0x7F, group 2 is the title, otherwise group 1; that choice holds for every row. The
// prefix is joined in front of every link.
CatalogueResult refreshChapters(const Text& catalogueUrl, const Text& pattern, const Text& prefix,
                                std::stop_token stop = {});

// The rows a pattern gives over an already decoded page (the part of refreshChapters after the
// fetch).
CatalogueResult chaptersFromPage(const Text& page, const Text& pattern, const Text& prefix);

// The chapter list the whole rule set gives. With no catalogue extension in use this is exactly
// refreshChapters(catalogueUrl, chapterPattern, urlPrefix). Otherwise, after checkRules:
// - listSelector picks the link elements (title = the link's text, URL = its href) instead of
//   the pattern;
// - resolveLinks resolves each link (prefix + link) against the URL of the page it came from;
// - tocNextPage follows the catalogue's next pages (the link always resolved against its page),
//   taking rows from every page in order; a URL seen twice keeps its later place. Paging stops
//   when there is no link, the link reads "没有了" or "返回目录", the link was already fetched,
//   or after kMaxCataloguePages pages (then `note` says so). A page that fails fails the whole
//   catalogue.
// Every request carries the rules' header lines and goes through fetchPage (fetch when null).
CatalogueResult refreshChapters(const RuleSet& rules, std::stop_token stop = {},
                                const PageFetcher& fetchPage = {});

// True when the rules use any extension that changes how the catalogue is read.
bool usesCatalogueExtensions(const RuleSet& rules);

// True when a link's text says there is no further page ("没有了", "返回目录"; spaces ignored).
bool isEndOfPagesText(const Text& linkText);

}  // namespace ravelkin
