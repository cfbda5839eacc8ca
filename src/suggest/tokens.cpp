/*
 * Lexes raw UTF-8 markup by byte offsets and supplies the string and URL helpers the proposal's
 * parts share. tokenize walks the page once, turning each '<' into a tag, a skipped block or plain
 * text, and merges adjacent text so callers can measure runs between block tags with isBlockTag,
 * visibleLength and withoutSpace. rawAttribute reads values straight from a tag's bytes, and
 * escapeRegex and digitShapeRegex turn literal bytes into patterns. digitShape gives a comparable
 * shape, and resolveUrl uses curl's URL API to make links absolute.
 */
#include "suggest/tokens.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace ravelkin::suggest {
namespace {

// The cast to unsigned char keeps bytes of multi-byte characters, which may be negative as char,
// valid arguments to std::tolower.
char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool isAsciiLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns the byte offset of the first case-insensitive match at or after from, or npos. A from
// beyond the end is clamped, and an empty needle returns from unchanged.
size_t findIgnoringCase(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.empty()) return from;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(std::min(from, haystack.size())),
                        haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  return it == haystack.end() ? std::string_view::npos
                              : static_cast<size_t>(it - haystack.begin());
}

// Deleters, so curl's handle and strings are released through curl's own functions on every return
// path.
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

// Returns nothing when curl reports an error or no string. The curl-allocated string is freed
// after it is copied.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  // Text that starts exactly where the previous text token ended is merged into it. This keeps
  // consecutive text as one token, including a stray '<' appended below.
  const auto addText = [&](size_t begin, size_t end) {
    if (begin >= end) return;
    if (!tokens.empty() && tokens.back().kind == TokenKind::Text && tokens.back().end == begin) {
      tokens.back().end = end;
    } else {
      tokens.push_back({TokenKind::Text, begin, end, {}, false});
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      addText(i, s.size());
      break;
    }
    addText(i, lt);
    // When '<' is the last byte, next is '\0', which matches none of the cases below.
    const char next = lt + 1 < s.size() ? s[lt + 1] : '\0';
    if (s.compare(lt, 4, "<!--") == 0) {
      const size_t close = s.find("-->", lt + 4);
      // An unclosed comment swallows the rest of the page.
      const size_t end = close == std::string_view::npos ? s.size() : close + 3;
      tokens.push_back({TokenKind::Skip, lt, end, {}, false});
      i = end;
      continue;
    }
    // Declarations such as a doctype, and processing instructions, end at the first '>'.
    if (next == '!' || next == '?') {
      const size_t close = s.find('>', lt);
      const size_t end = close == std::string_view::npos ? s.size() : close + 1;
      tokens.push_back({TokenKind::Skip, lt, end, {}, false});
      i = end;
      continue;
    }
    const bool closing = next == '/';
    const size_t nameAt = lt + (closing ? 2 : 1);
    // Without a letter after '<' or '</', the '<' is one byte of text. For example, "1 < 2" stays
    // a single text token.
    if (nameAt >= s.size() || !isAsciiLetter(s[nameAt])) {
      addText(lt, lt + 1);
      i = lt + 1;
      continue;
    }
    size_t nameEnd = nameAt;
    // Tag names are ASCII letters and digits, lower-cased for comparison, so "H1" becomes "h1".
    while (nameEnd < s.size() && (std::isalnum(static_cast<unsigned char>(s[nameEnd])) != 0)) {
      ++nameEnd;
    }
    std::string name(s.substr(nameAt, nameEnd - nameAt));
    std::transform(name.begin(), name.end(), name.begin(), lowerAscii);
    const size_t close = s.find('>', nameEnd);
    // An unclosed tag runs to the end of the page.
    size_t end = close == std::string_view::npos ? s.size() : close + 1;
    if (!closing && (name == "script" || name == "style")) {
      // The block's content is not markup: skip to its own closing tag.
      std::string closeTag = "</";
      closeTag.append(name);
      // The search for the closing tag ignores case and starts after the opening tag, so
      // "<script>…</SCRIPT>" becomes one Skip token carrying the name. A missing close runs to the
      // end.
      const size_t blockClose = findIgnoringCase(s, closeTag, end);
      if (blockClose == std::string_view::npos) {
        end = s.size();
      } else {
        const size_t gt = s.find('>', blockClose);
        end = gt == std::string_view::npos ? s.size() : gt + 1;
      }
      tokens.push_back({TokenKind::Skip, lt, end, name, false});
    } else {
      tokens.push_back({TokenKind::Tag, lt, end, name, closing});
    }
    i = end;
  }
  return tokens;
}

bool isBlockTag(const Token& token) {
  static constexpr std::array<std::string_view, 43> kBlock = {
      "a",      "article", "aside",   "blockquote", "body",   "button", "center",   "dd",
      "div",    "dl",      "dt",      "fieldset",   "figure", "footer", "form",     "h1",
      "h2",     "h3",      "h4",      "h5",         "h6",     "head",   "header",   "hr",
      "html",   "iframe",  "input",   "label",      "li",     "main",   "nav",      "ol",
      "option", "section", "select",  "table",      "tbody",  "td",     "textarea", "th",
      "thead",  "title",   "tr"};
  // Only tags count, opening and closing alike; text and skipped blocks never end a run.
  if (token.kind != TokenKind::Tag) return false;
  return std::find(kBlock.begin(), kBlock.end(), token.name) != kBlock.end() || token.name == "ul";
}

bool isVoidTag(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kVoid = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

// Each case-insensitive occurrence of the name is tried in turn. One counts only when it is
// preceded by white space and followed, after optional spaces, by '='.
std::optional<AttributeValue> rawAttribute(std::string_view tag, std::string_view name) {
  size_t at = 0;
  while ((at = findIgnoringCase(tag, name, at)) != std::string_view::npos) {
    const bool boundary = at > 0 && isAsciiSpace(tag[at - 1]);
    size_t i = at + name.size();
    // at moves past the match before any continue, so the loop always advances.
    at = i;
    if (!boundary) continue;
    while (i < tag.size() && isAsciiSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && isAsciiSpace(tag[i])) ++i;
    // An '=' at the end of the tag, or an unclosed quote below, ends the search with nothing
    // rather than trying later occurrences.
    if (i >= tag.size()) return std::nullopt;
    AttributeValue v;
    if (tag[i] == '"' || tag[i] == '\'') {
      v.quote = tag[i];
      const size_t close = tag.find(v.quote, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // offset is the value's first byte just past the quote, counted from the start of tag.
      v.offset = i + 1;
      v.value = std::string(tag.substr(i + 1, close - i - 1));
    } else {
      // An unquoted value ends at white space or '>', and quote stays 0.
      size_t end = i;
      while (end < tag.size() && !isAsciiSpace(tag[end]) && tag[end] != '>') ++end;
      v.offset = i;
      v.value = std::string(tag.substr(i, end - i));
    }
    return v;
  }
  return std::nullopt;
}

std::string escapeRegex(std::string_view literal) {
  std::string out;
  for (const char c : literal) {
    // Every regex metacharacter gets a backslash. Other bytes, including '-' and UTF-8 bytes, are
    // copied as written.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string digitShapeRegex(std::string_view literal) {
  std::string out;
  for (size_t i = 0; i < literal.size();) {
    // A digit run of any length becomes one \d+, e.g. "/12/345.html" gives /\d+/\d+\.html.
    if (isAsciiDigit(literal[i])) {
      while (i < literal.size() && isAsciiDigit(literal[i])) ++i;
      out += "\\d+";
    } else {
      out += escapeRegex(literal.substr(i, 1));
      ++i;
    }
  }
  return out;
}

// Example: "/Book/123/4567.HTML" becomes "/book/#/#.html", so links that differ only in their
// numbers share one shape.
std::string digitShape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (isAsciiDigit(text[i])) {
      while (i < text.size() && isAsciiDigit(text[i])) ++i;
      out += '#';
    } else {
      out += lowerAscii(text[i]);
      ++i;
    }
  }
  return out;
}

size_t visibleLength(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // An '&' starts an entity when a ';' follows within nine bytes, and the whole entity then
    // counts as nothing. For example, "a&nbsp;b" counts 2.
    if (c == '&') {
      const size_t semi = s.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 9) {
        i = semi + 1;
        continue;
      }
    }
    if (c < 0x80) {
      if (!isAsciiSpace(static_cast<char>(c))) ++count;
      ++i;
      continue;
    }
    // The lead byte gives the character's length, and each multi-byte character counts once unless
    // it is U+3000 or U+00A0.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch = s.substr(i, len);
    if (ch != "\u3000" && ch != "\u00a0") ++count;
    i += len;
  }
  return count;
}

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!isAsciiSpace(static_cast<char>(c))) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Same stepping as visibleLength, but entities are kept as written.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch = s.substr(i, len);
    if (ch != "\u3000" && ch != "\u00a0") out += ch;
    i += len;
  }
  return out;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& href,
                                      std::string* host) {
  // Entities an attribute may hold in a link; the rest stay as written.
  std::string link;
  // Each "&amp;" collapses to "&": the '&' is copied and the following four bytes are skipped.
  for (size_t i = 0; i < href.size(); ++i) {
    link += href[i];
    if (href.compare(i, 5, "&amp;") == 0) i += 4;
  }
  const auto first = link.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  link.erase(link.find_last_not_of(" \t\r\n") + 1);
  link.erase(0, first);
  // A link made only of a fragment stays on the same page.
  if (link[0] == '#') return std::nullopt;
  CurlUrlPtr url(curl_url());
  if (!url) return std::nullopt;
  // Setting the base and then the link lets curl resolve a relative link against the base, while
  // an absolute link replaces it.
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  // Any scheme other than http or https, such as javascript: or mailto:, gives nothing.
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  // A fragment names a place in a page, not another page.
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // A failed host lookup leaves an empty host rather than failing the call.
  if (host) *host = urlPart(url.get(), CURLUPART_HOST).value_or("");
  return urlPart(url.get(), CURLUPART_URL);
}

}  // namespace ravelkin::suggest
