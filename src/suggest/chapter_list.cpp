// The chapter list: the page's links grouped into families by the shape of their URL and of
// the markup around them, the family that reads most like a table of contents, and a pattern
// that today's catalogue code turns into exactly that list.
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <set>

#include "catalogue/catalogue.h"
#include "html/document.h"
#include "suggest/suggest.h"
#include "suggest/tokens.h"
#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {
namespace {

using namespace suggest;

// A link as written in the page.
struct RawAnchor {
  size_t begin = 0;     // '<' of <a ...>
  size_t openEnd = 0;   // after its '>'
  size_t tokenIndex = 0;
  AttributeValue href;
  std::string innerShape;   // tags (digit-shaped) and "T" for each text run
  std::string leadingTags;  // pattern for the tags before the title text
  std::string titleEnd;     // pattern for what follows the title text
  std::string title;        // the first text run inside the link, as written
};

struct Link {
  RawAnchor raw;
  std::string text;  // as libxml2 reads it, trimmed
  std::string url;   // absolute
  std::string host;
  std::string literal;   // the part of href left out of the capture
  std::string captured;  // the part of href captured, so prefix + captured == url
  std::string prefix;
  std::string key;       // the family it belongs to
};

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  s = s.substr(first, last - first + 1);
  // A non-breaking space (U+00A0) at either end.
  while (s.rfind("\xC2\xA0", 0) == 0) s.erase(0, 2);
  while (s.size() >= 2 && s.compare(s.size() - 2, 2, "\xC2\xA0") == 0) s.resize(s.size() - 2);
  return s;
}

std::vector<RawAnchor> rawAnchors(std::string_view page, const std::vector<Token>& tokens) {
  std::vector<RawAnchor> out;
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Token& tok = tokens[t];
    if (tok.kind != TokenKind::Tag || tok.closing || tok.name != "a") continue;
    const std::string_view tag = page.substr(tok.begin, tok.end - tok.begin);
    auto href = rawAttribute(tag, "href");
    if (!href) continue;
    RawAnchor a;
    a.begin = tok.begin;
    a.openEnd = tok.end;
    a.tokenIndex = t;
    a.href = *href;
    bool titleSeen = false;
    for (size_t u = t + 1; u < tokens.size(); ++u) {
      const Token& in = tokens[u];
      if (in.kind == TokenKind::Tag && in.name == "a") {
        if (!titleSeen && a.titleEnd.empty()) a.titleEnd = "</a>";
        break;
      }
      const std::string_view raw = page.substr(in.begin, in.end - in.begin);
      if (in.kind == TokenKind::Text) {
        if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        a.innerShape += "T";
        if (!titleSeen) {
          a.title = std::string(raw);
          titleSeen = true;
        }
        continue;
      }
      const std::string shape = digitShape(raw);
      a.innerShape += shape;
      if (!titleSeen) {
        a.leadingTags += "\\s*" + digitShapeRegex(raw);
      } else if (a.titleEnd.empty()) {
        a.titleEnd = digitShapeRegex(raw);
      }
    }
    if (a.titleEnd.empty()) a.titleEnd = "</a>";
    out.push_back(std::move(a));
  }
  return out;
}

void collectAnchors(const xmlNode* node, std::vector<std::pair<std::string, std::string>>& out) {
  for (const xmlNode* n = node; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>("a")) == 0 &&
        xmlHasProp(n, reinterpret_cast<const xmlChar*>("href"))) {
      out.emplace_back(attributeUtf8(n, "href"), trimmed(nodeTextUtf8(n)));
    }
    collectAnchors(n->children, out);
  }
}

std::string decodedHref(const std::string& href) {
  // Built anew rather than replaced in place: GCC 12 warns falsely about the in-place replace at
  // -O3, and warnings are errors.
  std::string out;
  out.reserve(href.size());
  for (size_t i = 0; i < href.size();) {
    if (href.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 5;
    } else {
      out += href[i++];
    }
  }
  return trimmed(out);
}

bool looksLikeChapterTitle(const std::string& text) {
  thread_local const Regex title(
      "^\\s*(第\\s*[0-9０-９零〇一二两三四五六七八九十百千万壹贰叁肆伍陆柒捌玖拾佰仟]+\\s*"
      "[章回节節卷集部篇话話]|[0-9０-９]+\\s*[、.．:：,，_\\-\\s]|chapter\\s*[0-9]+|序章|楔子|引子|尾声)");
  std::vector<size_t> offsets;
  return title.matchAll(text, false, offsets) && !offsets.empty();
}

bool isNextPageText(const std::string& text) {
  std::string t = text;
  for (const char* strip : {">>", "»", "→", ">", " "}) {
    for (size_t at; (at = t.find(strip)) != std::string::npos;) t.erase(at, std::string(strip).size());
  }
  std::string lower = t;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "下一页" || t == "下页" || t == "下一頁" || lower == "next" || lower == "nextpage";
}

// The longest ending of href that is also the ending of url: what the pattern captures so that
// prefix + capture gives the absolute URL.
size_t commonSuffix(const std::string& href, const std::string& url) {
  size_t n = 0;
  while (n < href.size() && n < url.size() &&
         href[href.size() - 1 - n] == url[url.size() - 1 - n]) {
    ++n;
  }
  return n;
}

// The capture group for a family's links: digit runs that differ between links become \d+,
// the rest stays literal. A family of one link (a catalogue still short) leaves its last digit
// run open: that is the chapter's number, the others name the book.
std::string capturePattern(const std::vector<const Link*>& family) {
  const std::string& first = family.front()->captured;
  std::string out;
  size_t run = 0;
  size_t runs = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    const bool digit = first[i] >= '0' && first[i] <= '9';
    if (digit && (i == 0 || first[i - 1] < '0' || first[i - 1] > '9')) ++runs;
  }
  for (size_t i = 0; i < first.size();) {
    if (first[i] >= '0' && first[i] <= '9') {
      size_t end = i;
      while (end < first.size() && first[end] >= '0' && first[end] <= '9') ++end;
      const std::string digits = first.substr(i, end - i);
      bool same = true;
      for (const Link* l : family) {
        // The n-th digit run of each link (they share the shape, so it exists).
        size_t seen = 0;
        const std::string& c = l->captured;
        for (size_t k = 0; k < c.size();) {
          if (c[k] >= '0' && c[k] <= '9') {
            size_t e = k;
            while (e < c.size() && c[e] >= '0' && c[e] <= '9') ++e;
            if (seen++ == run) {
              same = same && c.substr(k, e - k) == digits;
              break;
            }
            k = e;
          } else {
            ++k;
          }
        }
      }
      if (family.size() < 2 && run + 1 == runs) same = false;
      out += same ? digits : "\\d+";
      ++run;
      i = end;
    } else {
      out += escapeRegex(first.substr(i, 1));
      ++i;
    }
  }
  return out;
}

}  // namespace

ChapterListProposal proposeChapterList(const Text& page, const Text& pageUrl) {
  ChapterListProposal result;
  const std::string utf8 = textToUtf8(page);
  const std::string base = textToUtf8(pageUrl);
  const std::vector<Token> tokens = tokenize(utf8);
  const std::vector<RawAnchor> raws = rawAnchors(utf8, tokens);

  const XmlDocPtr doc = parseHtmlUtf8(utf8);
  std::vector<std::pair<std::string, std::string>> parsed;
  collectAnchors(xmlDocGetRootElement(doc.get()), parsed);

  // Pair each link the tree holds with the place it is written, in page order.
  std::vector<Link> links;
  size_t r = 0;
  for (const auto& [href, text] : parsed) {
    const std::string want = decodedHref(href);
    size_t k = r;
    while (k < raws.size() && k < r + 64 && decodedHref(raws[k].href.value) != want) ++k;
    if (k >= raws.size() || k >= r + 64) continue;
    r = k + 1;
    Link link;
    link.raw = raws[k];
    link.text = text;
    auto url = resolveUrl(base, href, &link.host);
    if (!url) continue;
    link.url = *url;
    if (result.tocNextPage.empty() && isNextPageText(text) && link.url != base) {
      result.tocNextPage = utf8ToText(link.url);
    }
    const std::string& written = link.raw.href.value;
    const size_t common = commonSuffix(written, link.url);
    link.literal = written.substr(0, written.size() - common);
    link.captured = written.substr(written.size() - common);
    link.prefix = link.url.substr(0, link.url.size() - common);
    link.key = link.host + '\n' + digitShape(link.literal) + '\n' + digitShape(link.captured) +
               '\n' + std::string(1, link.raw.href.quote) + '\n' + link.raw.innerShape + '\n' +
               link.raw.leadingTags + '\n' + link.raw.titleEnd;
    links.push_back(std::move(link));
  }

  // Families in order of first appearance; a URL that appears twice keeps its later place.
  std::map<std::string, std::vector<const Link*>> families;
  for (const Link& l : links) families[l.key].push_back(&l);
  const std::vector<const Link*>* best = nullptr;
  size_t bestScore = 0;
  std::vector<const Link*> bestMembers;
  for (auto& [key, members] : families) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < members.size(); ++i) last[members[i]->url] = i;
    std::vector<const Link*> kept;
    for (size_t i = 0; i < members.size(); ++i) {
      if (last[members[i]->url] == i) kept.push_back(members[i]);
    }
    size_t score = 0;
    for (const Link* l : kept) score += looksLikeChapterTitle(l->text) ? 1 : 0;
    if (score > bestScore || (score == bestScore && score > 0 && kept.size() > bestMembers.size())) {
      best = &members;
      bestScore = score;
      bestMembers = std::move(kept);
    }
  }
  if (!best || bestScore == 0) {
    result.notes.push_back(utf8ToText("页面上没有找到像章节标题的一组链接（第…章、第…回、编号标题）"));
    return result;
  }

  bool samePrefix = true;
  for (const Link* l : bestMembers) {
    samePrefix = samePrefix && l->prefix == bestMembers.front()->prefix;
    result.chapters.push_back({numberToText(result.chapters.size() + 1), utf8ToText(l->raw.title),
                               utf8ToText(l->url)});
  }
  const Link& first = *bestMembers.front();
  result.prefix = utf8ToText(first.prefix);

  // The link itself, then variants that also require what stands before it, for pages where the
  // same kind of link appears outside the list (a repeated "latest chapters" block).
  const char quote = first.raw.href.quote;
  const std::string q = quote ? std::string(1, quote) : std::string();
  const std::string core = "<a\\b[^>]*?\\bhref\\s*=\\s*" + q + escapeRegex(first.literal) + "(" +
                           capturePattern(bestMembers) + ")" + (quote ? q : "(?=[\\s>])") +
                           "[^>]*>" + first.raw.leadingTags + "([^<]*)" + first.raw.titleEnd;
  std::vector<std::string> candidates = {core};
  // The tag written just before every link of the family, when it is the same for all.
  std::string before;
  bool sameBefore = true;
  for (const Link* l : bestMembers) {
    size_t t = l->raw.tokenIndex;
    std::string shape;
    while (t > 0) {
      --t;
      const Token& tok = tokens[t];
      const std::string_view raw = std::string_view(utf8).substr(tok.begin, tok.end - tok.begin);
      if (tok.kind == TokenKind::Text && raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        continue;
      }
      if (tok.kind == TokenKind::Tag) shape = digitShapeRegex(raw);
      break;
    }
    if (l == bestMembers.front()) before = shape;
    sameBefore = sameBefore && !shape.empty() && shape == before;
  }
  if (sameBefore) candidates.push_back(before + "\\s*" + core);
  // A text written once, just before the first link and after every earlier copy of it: the
  // list starts there and each further match must follow the one before.
  {
    // Where the pattern's own text starts: at the tag before the link when it requires one.
    size_t leadToken = first.raw.tokenIndex;
    if (sameBefore && leadToken > 0) {
      --leadToken;
      while (leadToken > 0 && tokens[leadToken].kind != TokenKind::Tag) --leadToken;
    }
    const size_t leadAt = tokens[leadToken].begin;
    size_t t = leadToken;
    for (int k = 0; k < 6 && t > 0; ++k) {
      --t;
      if (tokens[t].kind != TokenKind::Tag) continue;
      const std::string marker = utf8.substr(tokens[t].begin, leadAt - tokens[t].begin);
      if (utf8.find(marker) != tokens[t].begin) continue;
      const std::string lead = sameBefore ? before + "\\s*" + core : core;
      candidates.push_back("(?:" + escapeRegex(marker) + "|\\G(?!\\A))[\\s\\S]*?" + lead);
      break;
    }
  }

  size_t bestFound = 0;
  for (const std::string& candidate : candidates) {
    const Text pattern = utf8ToText(candidate);
    const CatalogueResult listed = chaptersFromPage(page, pattern, result.prefix);
    if (samePrefix && listed.rows == result.chapters) {
      result.pattern = pattern;
      result.exact = true;
      return result;
    }
    if (result.pattern.empty() || listed.rows.size() == result.chapters.size()) {
      result.pattern = pattern;
      bestFound = listed.rows.size();
    }
  }
  result.notes.push_back(utf8ToText("章节正则无法与找到的章节链接完全一致（找到 " +
                                    std::to_string(result.chapters.size()) + " 章，正则列出 " +
                                    std::to_string(bestFound) + " 行），没有提出章节正则"));
  return result;
}

}  // namespace ravelkin
