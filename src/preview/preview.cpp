/*
 * Runs an edited rule set through the download code against cached pages and reports what each
 * rule found. PageCache is a mutex-guarded map from requested URL to response.
 * PreviewSession::fetchCached fills it through the session's fetcher, or through fetch when none
 * was given. preview reads the cache through a fetcher that records every URL asked and, in
 * CacheOnly mode, lists missing pages instead of fetching them. It checks the rules, reads the
 * catalogue with refreshChapters and one chapter with downloadChapter, and turns each failure into
 * a PreviewProblem tied to a rule field; describePreview and fieldCaption render the result as
 * text.
 */
#include "preview/preview.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/rulecheck.h"
#include "download/chapter.h"
#include "html/document.h"
#include "html/selector.h"
#include "net/charset.h"
#include "text/codepage.h"

namespace ravelkin {

// Returns a copy made under the lock, so the caller holds no reference into the map while another
// thread stores.
std::optional<FetchResponse> PageCache::find(const Text& url) const {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(url);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

// A later store for the same URL replaces the earlier response.
void PageCache::store(const Text& url, const FetchResponse& response) {
  std::lock_guard lock(mutex_);
  pages_[url] = response;
}

size_t PageCache::size() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

void PageCache::clear() {
  std::lock_guard lock(mutex_);
  pages_.clear();
}

PreviewSession::PreviewSession(PageFetcher fetchPage) : fetchPage_(std::move(fetchPage)) {}

// The lookup and the store each take the lock on their own; the fetch between them runs without
// holding the mutex.
FetchResponse PreviewSession::fetchCached(const FetchRequest& request) const {
  if (auto cached = cache_.find(request.url)) return *cached;
  // Uses the session's fetcher when one was given, otherwise the plain fetch.
  FetchResponse response = fetchPage_ ? fetchPage_(request) : fetch(request);
  // A cancelled fetch says nothing about the page: the next preview asks again.
  if (!request.stop.stop_requested()) cache_.store(request.url, response);
  return response;
}

PageFetcher gatedFetcher(std::shared_ptr<RequestGate> gate) {
  // The lambda holds its own shared_ptr to gate, so the gate lives as long as any copy of the
  // fetcher.
  return [gate = std::move(gate)](const FetchRequest& request) {
    // No pass means the stop was requested while waiting at the gate. The request then fails as
    // cancelled without touching the network.
    std::optional<RequestGate::Pass> pass = gate->enter(request.stop);
    if (!pass) {
      FetchResponse stopped;
      stopped.error = utf8ToText("已停止");
      stopped.errorKind = FetchErrorKind::cancelled;
      return stopped;
    }
    FetchResponse response = fetch(request);
    // 429 and 503 are reported to the gate as refused and an ok response as accepted. Any other
    // outcome reports neither.
    if (response.status == 429 || response.status == 503) {
      pass->refused();
    } else if (response.ok()) {
      pass->accepted();
    }
    return response;
  };
}

namespace {

using Field = PreviewProblem::Field;

Text u(const std::string& utf8) { return utf8ToText(utf8); }

// Rule-check fields with a preview field of their own keep it. Header, text mode, output format
// and conversion all map to Rules.
Field fieldOf(RuleCheckError::Field f) {
  switch (f) {
    case RuleCheckError::Field::NextPage: return Field::NextPage;
    case RuleCheckError::Field::TocNextPage: return Field::TocNextPage;
    case RuleCheckError::Field::ListSelector: return Field::ListSelector;
    case RuleCheckError::Field::BodySelector: return Field::BodySelector;
    case RuleCheckError::Field::Purge: return Field::Purge;
    case RuleCheckError::Field::Header:
    case RuleCheckError::Field::TextMode:
    case RuleCheckError::Field::OutputFormat:
    case RuleCheckError::Field::Conversion: return Field::Rules;
  }
  // Reached only for a value outside the enum's named cases.
  return Field::Rules;
}

// Why the body could not be cut from a page the chapter unit rejected: which marker is not on
// the page. The chapter unit's own cut (findBetween) answers both questions, so a marker written
// with "#引号" is judged as a run reads it.
PreviewProblem bodyProblem(const ChapterRules& rules, const Text& page, const Text& where) {
  // With a body selector the markers are not used, so the selector is the field to blame.
  if (rules.bodySelector()) {
    return {Field::BodySelector, where + u("正文选择器没有选中任何元素")};
  }
  // One character more keeps the region after a start marker at the page's very end non-empty.
  if (!findBetween(page + ' ', rules.startMarker(), Text())) {
    return {Field::StartMarker, where + u("页面中没有开始标记")};
  }
  // The start marker was found, so the missing piece is an end marker after it.
  return {Field::EndMarker, where + u("开始标记之后没有结束标记")};
}

}  // namespace

PreviewResult PreviewSession::preview(const RuleSet& rules, int chapter, PreviewAccess access,
                                      std::stop_token stop) const {
  PreviewResult result;
  // A rule set that fails checkRules gives one problem and fetches nothing.
  if (auto checked = checkRules(rules); !checked) {
    result.problems.push_back({fieldOf(checked.error().field), checked.error().message});
    return result;
  }
  if (trimText(rules.catalogueUrl).empty()) {
    result.problems.push_back({Field::CatalogueUrl, u("没有填写目录页网址")});
    return result;
  }

  // Every page the run would request goes through here: from the cache, from the network when
  // allowed, otherwise noted as missing.
  std::vector<Text> asked;
  // Reflects only the last response served, not any earlier one. It is set when that response is
  // not ok or has status 400 or above; a page noted as missing leaves it unchanged.
  bool failed = false;
  const PageFetcher fromCache = [&](const FetchRequest& request) {
    asked.push_back(request.url);
    FetchResponse response;
    if (auto cached = cache_.find(request.url)) {
      response = std::move(*cached);
    } else if (access == PreviewAccess::Network) {
      // fetchCached looks in the cache again and stores what it fetches, so the next preview finds
      // the page there.
      response = fetchCached(request);
    } else {
      // In CacheOnly mode the URL is listed, and a response marked cancelled is returned in place
      // of the page.
      result.missing.push_back(request.url);
      response.error = u("页面尚未下载");
      response.errorKind = FetchErrorKind::cancelled;
      return response;
    }
    failed = !response.ok() || response.status >= 400;
    return response;
  };

  const CatalogueResult catalogue = refreshChapters(rules, stop, fromCache);
  result.cataloguePages = catalogue.pages;
  result.catalogueNote = catalogue.note;
  // With pages missing, any catalogue error means nothing, so only the page count and note go
  // back; the caller fetches those pages and previews again.
  if (!result.missing.empty()) return result;
  if (!catalogue.error.empty()) {
    // A failed last page blames the catalogue URL. Otherwise the list selector is blamed when one
    // is set, and the chapter pattern when it is not.
    const Field field = failed                          ? Field::CatalogueUrl
                        : !rules.listSelector.empty()   ? Field::ListSelector
                                                        : Field::ChapterPattern;
    result.problems.push_back({field, catalogue.error});
    return result;
  }
  const std::vector<ChapterRow>& rows = catalogue.rows;
  result.rowCount = static_cast<int>(rows.size());
  // First and last rows never overlap: 5 rows give rows 1–3 and 4–5, and 10 rows give 1–3 and
  // 8–10.
  const size_t shown = std::min<size_t>(3, rows.size());
  result.firstRows.assign(rows.begin(), rows.begin() + static_cast<long>(shown));
  if (rows.size() > 3) {
    result.lastRows.assign(rows.end() - static_cast<long>(std::min<size_t>(3, rows.size() - 3)),
                           rows.end());
  }
  // A catalogue next-page rule that left the catalogue at one page found nothing.
  if (!rules.tocNextPage.empty() && catalogue.pages == 1) {
    result.problems.push_back({Field::TocNextPage, u("目录下一页规则在目录页上没有找到下一页")});
  }

  // For example, chapter 0 becomes 1, and chapter 50 of 20 rows becomes 20.
  result.chapter = std::clamp(chapter, 1, result.rowCount);
  const ChapterRow& row = rows[static_cast<size_t>(result.chapter - 1)];
  result.chapterTitle = row.title;
  result.chapterUrl = row.url;
  // checkRules passed above, so the chapter side compiles.
  const ChapterRules chapterRules = *ChapterRules::compile(rules);
  std::vector<Text> urls;
  urls.reserve(rows.size());
  for (const ChapterRow& r : rows) urls.push_back(r.url);
  // Cleared so that from here on, asked holds only the chapter's own pages.
  asked.clear();
  const auto content =
      downloadChapter(row.url, row.title, chapterRules, CatalogueUrls(urls), fromCache, stop,
                      FetchLimits{.maxBodyBytes = kChapterPageMaxBytes});
  // As with the catalogue, missing chapter pages end the preview before any chapter error is
  // judged.
  if (!result.missing.empty()) return result;
  if (!content) {
    const ChapterError& e = content.error();
    result.chapterPageUrls = asked;
    // A problem on a later page names that page, as in "第 2 页："; the first page gets no prefix.
    const Text where = e.page > 1 ? u("第 " + std::to_string(e.page) + " 页：") : Text();
    if (e.kind == ChapterError::Kind::BodyMissing && !asked.empty()) {
      // The page asked for last is read back from the cache, decoded by its content type, and
      // searched for the markers as a run reads them.
      const FetchResponse page = *cache_.find(asked.back());
      result.problems.push_back(
          bodyProblem(chapterRules, decodePage(page.body, page.contentType), where));
    } else {
      Text why = u("章节页面下载失败：") + e.reason;
      // Only an HTTP status on the first page adds the hint to check the URL prefix and the
      // chapter pattern.
      if (e.kind == ChapterError::Kind::HttpStatus && e.page == 1) {
        why += u("（请检查网址前缀和章节正则）");
      }
      result.problems.push_back({Field::Chapter, why});
    }
    return result;
  }

  result.bodyFound = true;
  result.chapterPageUrls = content->pageUrls;
  result.purgeWarning = content->purgeWarning;
  result.body = content->body;
  const std::vector<int>& hits = content->purgeHits;
  for (size_t i = 0; i < rules.purge.size(); ++i) {
    // hits may be shorter than the rule list; counts past its end read as 0.
    const int n = i < hits.size() ? hits[i] : 0;
    result.purge.push_back({rules.purge[i], n});
    // Empty rules match nothing by design, so only a non-empty rule without a hit becomes a
    // problem.
    if (n == 0 && !rules.purge[i].empty()) {
      result.problems.push_back(
          {Field::Purge, u("第 " + std::to_string(i + 1) + " 条净化规则在本章没有命中")});
    }
  }
  // A chapter next-page rule that left the chapter at one page found nothing.
  if (!rules.nextPage.empty() && content->pageUrls.size() == 1) {
    result.problems.push_back({Field::NextPage, u("章节下一页规则在本章第 1 页上没有找到下一页")});
  }
  if (trimText(result.body).empty()) {
    // An empty body blames the selector when one is used, otherwise the end marker.
    const Field field = chapterRules.bodySelector() ? Field::BodySelector : Field::EndMarker;
    result.problems.push_back({field, u("截取到的正文是空的")});
  }
  return result;
}

Text fieldCaption(PreviewProblem::Field field) {
  switch (field) {
    case Field::Rules: return u("规则");
    case Field::CatalogueUrl: return u("目录页网址");
    case Field::ChapterPattern: return u("章节正则");
    case Field::ListSelector: return u("章节列表选择器");
    case Field::TocNextPage: return u("目录下一页");
    case Field::StartMarker: return u("开始标记");
    case Field::EndMarker: return u("结束标记");
    case Field::BodySelector: return u("正文选择器");
    case Field::NextPage: return u("章节下一页");
    case Field::Purge: return u("净化规则");
    case Field::Chapter: return u("章节");
  }
  return {};
}

std::string describePreview(const PreviewResult& r) {
  std::string out;
  // Every line ends with '\n', and each section is printed only when it has data.
  const auto line = [&](const std::string& s) { out += s + "\n"; };
  const auto rowLine = [&](const ChapterRow& row) {
    line("  " + textToUtf8(row.status) + "\t" + textToUtf8(row.title) + "\t" + textToUtf8(row.url));
  };
  if (r.rowCount > 0) {
    line("章节：" + std::to_string(r.rowCount) + " 章（目录 " + std::to_string(r.cataloguePages) +
         " 页）");
    for (const ChapterRow& row : r.firstRows) rowLine(row);
    if (!r.lastRows.empty()) {
      // The ellipsis marks a gap between first and last rows. With 6 rows or fewer the two runs
      // are contiguous.
      if (r.rowCount > 6) line("  …");
      for (const ChapterRow& row : r.lastRows) rowLine(row);
    }
    if (!r.catalogueNote.empty()) line(textToUtf8(r.catalogueNote));
  }
  // chapter stays 0 when preview returned before choosing a row.
  if (r.chapter > 0) {
    line("");
    line("第 " + std::to_string(r.chapter) + " 章《" + textToUtf8(r.chapterTitle) + "》 " +
         textToUtf8(r.chapterUrl) + "（" + std::to_string(r.chapterPageUrls.size()) + " 页）");
    if (r.bodyFound) {
      // The size is counted in UTF-8 bytes, not characters.
      line("正文（" + std::to_string(textToUtf8(r.body).size()) + " 字节）：");
      line(textToUtf8(r.body));
    }
  }
  if (!r.purge.empty()) {
    line("");
    line("净化规则：");
    for (size_t i = 0; i < r.purge.size(); ++i) {
      line("  " + std::to_string(i + 1) + ". " + textToUtf8(r.purge[i].rule) + "：命中 " +
           std::to_string(r.purge[i].hits) + " 次");
    }
    if (!r.purgeWarning.empty()) line("  " + textToUtf8(r.purgeWarning));
  }
  if (!r.problems.empty()) {
    line("");
    line("问题：");
    for (const PreviewProblem& p : r.problems) {
      line("  " + textToUtf8(fieldCaption(p.field)) + "：" + textToUtf8(p.message));
    }
  }
  return out;
}

}  // namespace ravelkin
