// The chapter body: the run of text between block tags that is largest and differs from page to
// page, the literal markers around it (checked with the run's own cut on every sample), the
// chapter's next page link and the lines every sample repeats.
#include <algorithm>
#include <map>
#include <set>

#include "html/readable.h"
#include "suggest/suggest.h"
#include "suggest/tokens.h"
#include "text/cleanup.h"
#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {
namespace {

using namespace suggest;

// Fewer visible characters than this are no chapter body.
constexpr size_t kMinBodyLength = 30;
// How many tokens a marker may reach beyond the body's own edge.
constexpr size_t kMaxMarkerTokens = 8;

// A run of tokens with no block tag in it: [first, last) tokens, [begin, end) bytes.
struct Block {
  size_t first = 0;
  size_t last = 0;
  size_t begin = 0;
  size_t end = 0;
  size_t length = 0;   // visible characters
  std::string key;     // its text without white space, to compare pages
  std::string where;   // the shapes of the block tags around it
};

struct Sample {
  std::string utf8;
  std::vector<Token> tokens;
  std::vector<Block> blocks;
  const Text* page = nullptr;
  std::string url;
};

std::string_view raw(const Sample& s, size_t begin, size_t end) {
  return std::string_view(s.utf8).substr(begin, end - begin);
}

size_t runLength(const Sample& s, size_t first, size_t last, std::string* key = nullptr) {
  size_t length = 0;
  for (size_t t = first; t < last; ++t) {
    const Token& tok = s.tokens[t];
    if (tok.kind != TokenKind::Text) continue;
    const std::string_view text = raw(s, tok.begin, tok.end);
    length += visibleLength(text);
    if (key) *key += withoutSpace(text);
  }
  return length;
}

std::vector<Block> blocksOf(const Sample& s) {
  std::vector<Block> out;
  const auto& tokens = s.tokens;
  size_t t = 0;
  while (t < tokens.size()) {
    if (isBlockTag(tokens[t])) {
      ++t;
      continue;
    }
    Block b;
    b.first = t;
    while (t < tokens.size() && !isBlockTag(tokens[t])) ++t;
    b.last = t;
    b.begin = tokens[b.first].begin;
    b.end = t < tokens.size() ? tokens[t].begin : s.utf8.size();
    b.length = runLength(s, b.first, b.last, &b.key);
    const std::string before =
        b.first > 0 ? digitShape(raw(s, tokens[b.first - 1].begin, tokens[b.first - 1].end)) : "";
    const std::string after = t < tokens.size() ? digitShape(raw(s, tokens[t].begin, tokens[t].end)) : "";
    b.where = before + '\n' + after;
    if (b.length > 0) out.push_back(std::move(b));
  }
  return out;
}

// Grows a block over a small element inside it (an advertisement between paragraphs) when more
// running text follows: markers around only the first part would cut the chapter short.
void growOverSmallElements(const Sample& s, Block& b) {
  const auto& tokens = s.tokens;
  while (b.last < tokens.size()) {
    const Token& open = tokens[b.last];
    if (open.closing || isVoidTag(open.name)) return;
    int depth = 0;
    size_t t = b.last;
    for (; t < tokens.size(); ++t) {
      const Token& tok = tokens[t];
      if (tok.kind != TokenKind::Tag || !isBlockTag(tok) || isVoidTag(tok.name)) continue;
      depth += tok.closing ? -1 : 1;
      if (depth == 0) break;
    }
    if (t >= tokens.size()) return;
    const size_t islandLength = runLength(s, b.last, t + 1);
    size_t next = t + 1;
    while (next < tokens.size() && !isBlockTag(tokens[next])) ++next;
    const size_t moreLength = runLength(s, t + 1, next);
    if (moreLength < kMinBodyLength || islandLength * 4 > moreLength) return;
    b.last = next;
    b.end = next < tokens.size() ? tokens[next].begin : s.utf8.size();
    b.length += islandLength + moreLength;
  }
}

Text normalisedCut(const Text& text) { return utf8ToText(withoutSpace(textToUtf8(stripHtml(text)))); }

// Lines of the body as a reader sees them: the paragraphs readable text makes of it, white space
// inside kept as the reader sees it (runs as one space), so a "text:" purge rule written from one
// finds the same line in the chapter unit's readable text.
std::vector<Text> bodyLines(std::string_view body) {
  return readableParagraphs(utf8ToText(body));
}

bool isChapterNextText(const std::string& text) {
  return text == "下一页" || text == "下页" || text == "下一頁" || text == "下一页>>" ||
         text == "下一页→";
}

std::string stem(const std::string& url) {
  const size_t slash = url.rfind('/');
  const size_t dot = url.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? url.substr(0, dot)
                                                                                : url;
}

// A link after the body to the next page of the same chapter: "下一页", or "下一章" leading to a
// page outside the catalogue whose address extends the chapter's own (12.html -> 12_2.html).
std::string nextPagePattern(const Sample& s, const Block& b, const std::set<std::string>& chapters) {
  const auto& tokens = s.tokens;
  for (size_t t = b.last; t < tokens.size(); ++t) {
    const Token& tok = tokens[t];
    if (tok.kind != TokenKind::Tag || tok.closing || tok.name != "a") continue;
    const auto href = rawAttribute(raw(s, tok.begin, tok.end), "href");
    if (!href || t + 2 >= tokens.size()) continue;
    const Token& text = tokens[t + 1];
    const Token& close = tokens[t + 2];
    if (text.kind != TokenKind::Text || close.kind != TokenKind::Tag || !close.closing ||
        close.name != "a") {
      continue;
    }
    const std::string words(raw(s, text.begin, text.end));
    std::string trimmedWords = withoutSpace(words);
    bool wanted = isChapterNextText(trimmedWords);
    if (!wanted && trimmedWords == "下一章") {
      const auto url = resolveUrl(s.url, href->value);
      const std::string own = stem(s.url);
      wanted = url && !chapters.count(*url) && url->size() > own.size() &&
               url->compare(0, own.size(), own) == 0 && stem(*url) != own;
    }
    if (!wanted) continue;
    const std::string q = href->quote ? std::string(1, href->quote) : std::string();
    return "<a\\b[^>]*?\\bhref\\s*=\\s*" + q + "(" + digitShapeRegex(href->value) + ")" +
           (href->quote ? q : "(?=[\\s>])") + "[^>]*>\\s*" + escapeRegex(trimmedWords) + "\\s*</a>";
  }
  return {};
}

}  // namespace

BodyProposal proposeBody(const std::vector<SamplePage>& pages, const std::vector<Text>& chapterUrls) {
  BodyProposal result;
  if (pages.empty()) {
    result.notes.push_back(utf8ToText("没有可用的章节页，无法找出正文的开始和结束标记"));
    return result;
  }
  std::vector<Sample> samples(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    samples[i].utf8 = textToUtf8(pages[i].page);
    samples[i].tokens = tokenize(samples[i].utf8);
    samples[i].blocks = blocksOf(samples[i]);
    samples[i].page = &pages[i].page;
    samples[i].url = textToUtf8(pages[i].url);
  }

  // The place (the block tags around a run) whose text is largest and, with several samples,
  // not the same on all of them.
  std::map<std::string, std::vector<const Block*>> byPlace;  // place -> largest block per sample
  for (size_t i = 0; i < samples.size(); ++i) {
    std::map<std::string, const Block*> largest;
    for (const Block& b : samples[i].blocks) {
      const Block*& at = largest[b.where];
      if (!at || b.length > at->length) at = &b;
    }
    for (const auto& [where, b] : largest) {
      auto& list = byPlace[where];
      if (list.size() == i) list.push_back(b);
    }
  }
  std::string bestPlace;
  size_t bestLength = 0;
  for (const auto& [where, blocks] : byPlace) {
    if (blocks.size() != samples.size()) continue;
    size_t total = 0;
    bool differs = samples.size() == 1;
    for (const Block* b : blocks) {
      total += b->length;
      differs = differs || b->key != blocks.front()->key;
    }
    if (!differs || blocks.front()->length < kMinBodyLength) continue;
    if (total > bestLength) {
      bestLength = total;
      bestPlace = where;
    }
  }
  if (bestLength == 0) {
    result.notes.push_back(utf8ToText(samples.size() > 1
                                          ? "章节页上没有找到各页不同的大段正文，无法提出正文标记"
                                          : "章节页上没有找到大段正文，无法提出正文标记"));
    return result;
  }
  std::vector<Block> chosen;
  for (const Block* b : byPlace[bestPlace]) chosen.push_back(*b);
  for (size_t i = 0; i < samples.size(); ++i) growOverSmallElements(samples[i], chosen[i]);

  // Markers from the first sample's own text around the block, shortest first, each pair checked
  // on every sample: the cut must hold the whole block and nothing more that shows.
  std::vector<Text> wanted;
  for (size_t i = 0; i < samples.size(); ++i) {
    wanted.push_back(normalisedCut(utf8ToText(raw(samples[i], chosen[i].begin, chosen[i].end))));
  }
  const Sample& s0 = samples.front();
  const Block& b0 = chosen.front();
  // A start marker that opens with an element's own tag reads best (<div id="content">), so
  // those come first; within each kind, shorter first.
  std::vector<Text> starts;
  std::vector<Text> otherStarts;
  for (size_t k = 1; k <= kMaxMarkerTokens && k <= b0.first; ++k) {
    const Token& tok = s0.tokens[b0.first - k];
    if (tok.kind == TokenKind::Text) continue;
    const bool opening = tok.kind == TokenKind::Tag && !tok.closing;
    (opening ? starts : otherStarts).push_back(utf8ToText(raw(s0, tok.begin, b0.begin)));
  }
  starts.insert(starts.end(), otherStarts.begin(), otherStarts.end());
  std::vector<Text> ends;
  for (size_t k = 0; k < kMaxMarkerTokens && b0.last + k < s0.tokens.size(); ++k) {
    const Token& tok = s0.tokens[b0.last + k];
    if (tok.kind == TokenKind::Text) continue;
    ends.push_back(utf8ToText(raw(s0, b0.end, tok.end)));
  }
  for (const Text& start : starts) {
    for (const Text& end : ends) {
      bool all = true;
      for (size_t i = 0; i < samples.size() && all; ++i) {
        const auto cut = findBetween(*samples[i].page, start, end);
        all = cut && normalisedCut(*cut) == wanted[i];
      }
      if (all) {
        result.startMarker = start;
        result.endMarker = end;
        break;
      }
    }
    if (!result.startMarker.empty()) break;
  }
  if (result.startMarker.empty()) {
    result.notes.push_back(
        utf8ToText("找到了正文，但没有一对文字标记能在每个章节页上完整地截出它（可改用选择器）"));
  }

  std::set<std::string> chapters;
  for (const Text& u : chapterUrls) chapters.insert(textToUtf8(u));
  for (size_t i = 0; i < samples.size() && result.chapterNextPage.empty(); ++i) {
    result.chapterNextPage = utf8ToText(nextPagePattern(samples[i], chosen[i], chapters));
  }

  if (samples.size() > 1) {
    std::vector<Text> common = bodyLines(raw(samples[0], chosen[0].begin, chosen[0].end));
    for (size_t i = 1; i < samples.size(); ++i) {
      const std::vector<Text> lines = bodyLines(raw(samples[i], chosen[i].begin, chosen[i].end));
      const std::set<Text> here(lines.begin(), lines.end());
      std::erase_if(common, [&](const Text& l) { return !here.count(l); });
    }
    std::set<Text> seen;
    for (const Text& l : common) {
      if (seen.insert(l).second) result.purgeLines.push_back(l);
    }
  }
  return result;
}

}  // namespace ravelkin
