#include "html/readable.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "html5_entities.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

bool isAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool isAsciiAlnum(unsigned char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isNameChar(unsigned char c) {
  return isAsciiAlnum(c) || c == ':' || c == '-' || c == '_' || c == '.';
}
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Elements whose contents are not part of what a reader sees: everything up to their end tag is
// skipped (to the end of the fragment when it has none, as a browser does with a script).
constexpr std::string_view kHidden[] = {"script", "style", "template", "noscript", "title"};

// Elements that start and end a paragraph (br and hr included: they are empty).
constexpr std::string_view kBlocks[] = {
    "p",       "br",      "div",     "h1",     "h2",         "h3",     "h4",      "h5",
    "h6",      "li",      "hr",      "ul",     "ol",         "dl",     "dt",      "dd",
    "table",   "tr",      "td",      "th",     "tbody",      "thead",  "tfoot",   "caption",
    "pre",     "center",  "section", "article", "blockquote", "header", "footer", "nav",
    "aside",   "main",    "address", "figure", "figcaption", "form",   "fieldset", "legend",
    "details", "summary", "body",    "html"};

constexpr size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

// The name's index in names, or -1.
template <size_t N>
int indexIn(std::string_view lowerName, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i].size() == lowerName.size() && names[i] == lowerName) return static_cast<int>(i);
  }
  return -1;
}

// The characters a named reference stands for: one code point, or two (second is 0 if none).
struct EntityChars {
  unsigned first = 0;
  unsigned second = 0;
};

// The code points of a well-formed UTF-8 string of at most two characters (the generated table's
// values).
EntityChars decodeUtf8(std::string_view utf8) {
  unsigned cps[2] = {0, 0};
  size_t count = 0;
  for (size_t i = 0; i < utf8.size() && count < 2; ++count) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    unsigned cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    cps[count] = cp;
    i += len;
  }
  return {cps[0], cps[1]};
}

// A name from the HTML5 list (generated from Python's html.entities.html5 at build time), as
// written after '&': with its ';', or one of the legacy names the list also has without it.
static_assert(std::is_sorted(std::begin(html5::kEntities), std::end(html5::kEntities),
                             [](const html5::Entity& a, const html5::Entity& b) {
                               return a.name < b.name;
                             }),
              "the binary search needs the generated table sorted by name");
std::optional<EntityChars> html5Entity(std::string_view written) {
  const auto* end = std::end(html5::kEntities);
  const auto* it = std::lower_bound(
      std::begin(html5::kEntities), end, written,
      [](const html5::Entity& e, std::string_view name) { return e.name < name; });
  if (it == end || it->name != written) return std::nullopt;
  return decodeUtf8(it->utf8);
}

// The characters of a named reference as written after '&' ("hellip;", or "nbsp" without its
// ';'). A name with ';' is looked up in libxml2's table first (the HTML 4 set and &apos;), then
// in the HTML5 list, which also holds the names a browser reads without ';'. libxml2 searches
// its table linearly, and a chapter may hold hundreds of "&nbsp;", so the names met are
// remembered per thread (a bounded number, names that are none included).
std::optional<EntityChars> entityValue(std::string_view written) {
  thread_local std::unordered_map<std::string, std::optional<EntityChars>> known;
  std::string key(written);
  if (const auto it = known.find(key); it != known.end()) return it->second;
  std::optional<EntityChars> value;
  if (written.ends_with(';')) {
    key.pop_back();  // libxml2's names have no ';'
    if (const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(key.c_str()))) {
      value = EntityChars{e->value, 0};
    }
    key += ';';
  }
  if (!value) value = html5Entity(written);
  if (known.size() < 4096) known.emplace(std::move(key), value);
  return value;
}

// A code point as GB18030, remembered per thread (bounded) since the same few recur.
const Text& encodeCodePoint(unsigned cp) {
  thread_local std::unordered_map<unsigned, Text> cache;
  if (const auto it = cache.find(cp); it != cache.end()) return it->second;
  char utf8[4];
  size_t n = 0;
  if (cp < 0x800) {
    utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
    utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
    utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  thread_local Text scratch;
  if (cache.size() >= 1024) {
    scratch = utf8ToText(std::string_view(utf8, n));
    return scratch;
  }
  return cache.emplace(cp, utf8ToText(std::string_view(utf8, n))).first->second;
}

// A character XML (and so libxml2) accepts from a numeric reference; others are dropped.
bool isXmlChar(unsigned cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Gathers the paragraphs (GB18030) as a browser lays out text: runs of white space are one
// space, a line break of the source is white space except between two wide characters (Chinese
// is not written with spaces), and no space is kept at a paragraph's edges.
class Paragraphs {
 public:
  void space(bool lineBreak) {
    space_ = true;
    segmentBreak_ = segmentBreak_ || lineBreak;
  }

  void character(std::string_view bytes, bool wide) {
    if (space_ && !current_.empty() && !(segmentBreak_ && wide && lastWide_)) current_ += ' ';
    space_ = false;
    segmentBreak_ = false;
    current_.append(bytes);
    lastWide_ = wide;
  }

  void end() {
    space_ = false;
    segmentBreak_ = false;
    lastWide_ = false;
    // Full-width spaces are the usual indentation in the source; ASCII ones never reach the
    // edges (they are only put between characters).
    static constexpr std::string_view kIdeographicSpace = "\xA1\xA1";
    std::string_view p = current_;
    while (p.starts_with(kIdeographicSpace) || p.starts_with(' ')) {
      p.remove_prefix(p.front() == ' ' ? 1 : 2);
    }
    // In GB18030 the last two bytes A1 A1 are always the full-width space itself.
    while (p.ends_with(kIdeographicSpace) || p.ends_with(' ')) {
      p.remove_suffix(p.back() == ' ' ? 1 : 2);
    }
    if (!p.empty()) out_.emplace_back(p);
    current_.clear();
  }

  std::vector<Text>& paragraphs() { return out_; }

 private:
  Text current_;
  std::vector<Text> out_;
  bool space_ = false;
  bool segmentBreak_ = false;
  bool lastWide_ = false;
};

// One pass over the GB18030 fragment, reading markup as an HTML parser does where it matters for
// text: tags (quoted attribute values may hold '>'), comments, declarations, the contents of
// hidden elements, character references. Nothing is converted unless an entity asks for it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::vector<Text> run() {
    const size_t n = s_.size();
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '<') {
        tag();
      } else if (c == '&') {
        reference();
      } else if (c < 0x80) {
        ascii();
      } else {
        multibyte();
      }
    }
    out_.end();
    return std::move(out_.paragraphs());
  }

 private:
  void ascii() {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '\n' || c == '\r') {
      out_.space(true);
      ++i_;
    } else if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      out_.space(false);
      ++i_;
    } else {
      size_t j = i_ + 1;
      while (j < s_.size()) {
        const auto d = static_cast<unsigned char>(s_[j]);
        if (d <= ' ' || d >= 0x80 || d == '<' || d == '&') break;
        ++j;
      }
      out_.character(s_.substr(i_, j - i_), false);
      i_ = j;
    }
  }

  void multibyte() {
    const size_t n = s_.size();
    const auto b1 = static_cast<unsigned char>(s_[i_]);
    if (b1 == 0x80) {  // GBK's euro sign
      out_.character("\xA2\xE3", true);
      ++i_;
      return;
    }
    if (b1 == 0xFF) return invalid(1);
    if (i_ + 1 >= n) return cutOff();
    const auto b2 = static_cast<unsigned char>(s_[i_ + 1]);
    if (b2 >= 0x30 && b2 <= 0x39) {
      if (i_ + 3 >= n) {
        const bool prefix = i_ + 2 >= n || (static_cast<unsigned char>(s_[i_ + 2]) >= 0x81 &&
                                           static_cast<unsigned char>(s_[i_ + 2]) <= 0xFE);
        return prefix ? cutOff() : invalid(1);
      }
      const auto b3 = static_cast<unsigned char>(s_[i_ + 2]);
      const auto b4 = static_cast<unsigned char>(s_[i_ + 3]);
      if (b3 < 0x81 || b3 > 0xFE || b4 < 0x30 || b4 > 0x39) return invalid(1);
      const unsigned linear = (((b1 - 0x81) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 + (b4 - 0x30);
      // The BMP part (81 30 81 30 to 84 31 A4 39) and the supplementary planes (90 30 81 30 on).
      constexpr unsigned kBmpEnd = ((3 * 10 + 1) * 126 + 0x23) * 10 + 9;
      constexpr unsigned kSupplementary = (15 * 10) * 126 * 10;
      if (!(linear <= kBmpEnd || (linear >= kSupplementary && linear < kSupplementary + 0x100000))) {
        return invalid(1);
      }
      const std::string_view c = s_.substr(i_, 4);
      // The ranges above are the standard's; iconv, which turns the book into its other
      // encodings, leaves a few code points of them unmapped. Those would not survive a
      // conversion, so they count as invalid here too (four-byte characters are rare enough for
      // the check to cost nothing).
      if (!isValidGb18030(c)) return invalid(1);
      i_ += 4;
      if (c == "\x81\x30\x84\x32") return out_.space(false);  // no-break space
      // zero-width space, word joiner, zero-width no-break space
      if (c == "\x81\x36\xA4\x37" || c == "\x81\x36\xAB\x36" || c == "\x84\x31\x95\x33") return;
      return out_.character(c, true);
    }
    if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
      out_.character(s_.substr(i_, 2), true);
      i_ += 2;
      return;
    }
    invalid(1);
  }

  // A byte that starts no character reads as '?', as the charset conversion gives it.
  void invalid(size_t bytes) {
    out_.character("?", false);
    i_ += bytes;
  }
  // A character cut off by the end of the fragment: one '?', and nothing after it.
  void cutOff() {
    out_.character("?", false);
    i_ = s_.size();
  }

  void codePoint(unsigned cp) {
    if (cp == ' ' || cp == '\t' || cp == '\f' || cp == 0xA0) return out_.space(false);
    if (cp == '\n' || cp == '\r') return out_.space(true);
    if (cp == 0x200B || cp == 0x2060 || cp == 0xFEFF) return;
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      return out_.character(std::string_view(&c, 1), false);
    }
    out_.character(encodeCodePoint(cp), true);
  }

  // A character reference. A browser reads numeric references and the legacy names (those the
  // HTML5 list also has without ';': Latin-1, amp, lt, gt, quot and a few upper-case forms)
  // even without their ';', and sites rely on it ("&nbsp&nbsp", "&#8220"). A name that is no
  // entity stays as written.
  void reference() {
    const size_t n = s_.size();
    size_t j = i_ + 1;
    if (j < n && s_[j] == '#') {
      ++j;
      const bool hex = j < n && (s_[j] == 'x' || s_[j] == 'X');
      if (hex) ++j;
      const size_t digits = j;
      unsigned long long value = 0;
      for (; j < n; ++j) {
        const auto d = static_cast<unsigned char>(s_[j]);
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') {
          v = (d | 0x20) - 'a' + 10;
        } else {
          break;
        }
        value = std::min<unsigned long long>(value * (hex ? 16 : 10) + v, 0x110000);
      }
      if (j == digits) return literalAmpersand();
      if (j < n && s_[j] == ';') ++j;
      i_ = j;
      // A reference to no character (zero, a surrogate, out of range) is dropped.
      if (isXmlChar(static_cast<unsigned>(value))) codePoint(static_cast<unsigned>(value));
      return;
    }
    // The longest HTML5 name, "CounterClockwiseContourIntegral", has 31 characters.
    size_t end = j;
    while (end < n && end - j < 32 && isAsciiAlnum(static_cast<unsigned char>(s_[end]))) ++end;
    if (end == j) return literalAmpersand();
    if (end < n && s_[end] == ';') {
      if (const auto v = entityValue(s_.substr(j, end + 1 - j))) {
        i_ = end + 1;
        return entity(*v);
      }
      return literalAmpersand();
    }
    // The longest legacy name wins, as in a browser: "&copy2019". None is longer than six.
    for (size_t len = std::min<size_t>(end - j, 6); len >= 2; --len) {
      if (const auto v = entityValue(s_.substr(j, len))) {
        i_ = j + len;
        return entity(*v);
      }
    }
    literalAmpersand();
  }

  void entity(EntityChars chars) {
    codePoint(chars.first);
    if (chars.second != 0) codePoint(chars.second);
  }

  void literalAmpersand() {
    out_.character("&", false);
    ++i_;
  }

  void literalAngle() {
    out_.character("<", false);
    ++i_;
  }

  // The lower-case name starting at `from` (at most 15 characters are kept: no known name is
  // longer) and where it ends.
  size_t name(size_t from, std::string& lowerName) const {
    lowerName.clear();
    size_t j = from;
    while (j < s_.size() && isNameChar(static_cast<unsigned char>(s_[j]))) {
      if (lowerName.size() < 16) lowerName += static_cast<char>(lower(s_[j]));
      ++j;
    }
    return j;
  }

  void tag() {
    const size_t n = s_.size();
    const size_t next = i_ + 1;
    if (next >= n) return literalAngle();
    const auto c = static_cast<unsigned char>(s_[next]);
    if (c == '!' && s_.substr(next, 3) == "!--") {
      const size_t close = s_.find("-->", next + 3);
      i_ = close == std::string_view::npos ? n : close + 3;
      return;
    }
    if (c == '!' || c == '?') {  // a declaration or processing instruction
      const size_t close = s_.find('>', next);
      i_ = close == std::string_view::npos ? n : close + 1;
      return;
    }
    std::string lowerName;
    if (c == '/') {
      if (next + 1 >= n || !isAsciiAlpha(static_cast<unsigned char>(s_[next + 1]))) {
        return literalAngle();
      }
      name(next + 1, lowerName);
      const size_t close = s_.find('>', next);
      i_ = close == std::string_view::npos ? n : close + 1;
      // An end tag closes only an element that is open; a stray one is ignored, as by a parser.
      const int block = indexIn(lowerName, kBlocks);
      if (block >= 0 && open_[static_cast<size_t>(block)] > 0) {
        --open_[static_cast<size_t>(block)];
        out_.end();
      }
      return;
    }
    if (!isAsciiAlpha(c)) return literalAngle();
    size_t j = name(next, lowerName);
    // Attributes: a quoted value may hold '>'; a quote that is never closed ends at the next
    // '>', so that a broken attribute does not swallow the chapter.
    bool closed = false;
    while (j < n) {
      const char d = s_[j];
      if (d == '>') {
        closed = true;
        ++j;
        break;
      }
      if (d == '=') {
        ++j;
        while (j < n && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\n' || s_[j] == '\r')) ++j;
        if (j < n && (s_[j] == '"' || s_[j] == '\'')) {
          const size_t quote = s_.find(s_[j], j + 1);
          if (quote != std::string_view::npos) {
            j = quote + 1;
          } else {
            const size_t close = s_.find('>', j);
            j = close == std::string_view::npos ? n : close;
          }
        }
        continue;
      }
      ++j;
    }
    // A tag cut off by the end of the fragment is dropped with the rest.
    i_ = closed ? j : n;
    if (const int block = indexIn(lowerName, kBlocks); block >= 0) {
      ++open_[static_cast<size_t>(block)];
      out_.end();
    } else if (closed && indexIn(lowerName, kHidden) >= 0) {
      i_ = endTag(lowerName, i_);
    }
  }

  // Where the end tag of the named element starts, from `from` on; the end of the fragment when
  // there is none.
  size_t endTag(std::string_view lowerName, size_t from) const {
    for (size_t at = s_.find("</", from); at != std::string_view::npos; at = s_.find("</", at + 2)) {
      const size_t start = at + 2;
      if (s_.size() - start < lowerName.size()) break;
      bool same = true;
      for (size_t k = 0; k < lowerName.size() && same; ++k) {
        same = lower(s_[start + k]) == lowerName[k];
      }
      if (same && (start + lowerName.size() == s_.size() ||
                   !isNameChar(static_cast<unsigned char>(s_[start + lowerName.size()])))) {
        return at;
      }
    }
    return s_.size();
  }

  std::string_view s_;
  size_t i_ = 0;
  Paragraphs out_;
  std::array<int, kBlockCount> open_{};  // start tags of each block element not yet ended
};

}  // namespace

std::vector<Text> readableParagraphs(std::string_view fragment, const Text& title) {
  // Zero bytes are no text a page means; they are dropped before anything is read.
  std::string withoutZeros;
  if (fragment.find('\0') != std::string_view::npos) {
    withoutZeros.assign(fragment);
    std::erase(withoutZeros, '\0');
    fragment = withoutZeros;
  }
  std::vector<Text> result = Scanner(fragment).run();
  if (!result.empty() && !title.empty() && comparableText(result.front()) == comparableText(title)) {
    result.erase(result.begin());
  }
  return result;
}

Text renderParagraphs(const std::vector<Text>& paragraphs, ParagraphSpacing spacing) {
  static constexpr std::string_view kIndent = "\xA1\xA1\xA1\xA1";
  size_t size = 0;
  for (const Text& p : paragraphs) size += p.size() + kIndent.size() + 4;
  Text body;
  body.reserve(size);
  for (const Text& p : paragraphs) {
    if (!body.empty()) body += spacing == ParagraphSpacing::BlankLine ? "\r\n\r\n" : "\r\n";
    body += kIndent;
    body += p;
  }
  return body;
}

Text comparableText(std::string_view text) {
  Text out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b != ' ' && b != '\t' && b != '\r' && b != '\n' && b != '\f' && b != '\v') {
        out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      }
      ++i;
      continue;
    }
    if (b == 0x80 || b == 0xFF || i + 1 >= n) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const auto b2 = static_cast<unsigned char>(text[i + 1]);
    if (b2 >= 0x30 && b2 <= 0x39) {  // four-byte character
      if (i + 3 >= n) {
        out += static_cast<char>(b);
        ++i;
        continue;
      }
      const std::string_view c = text.substr(i, 4);
      // no-break space, zero-width space, word joiner, zero-width no-break space
      if (c != "\x81\x30\x84\x32" && c != "\x81\x36\xA4\x37" && c != "\x81\x36\xAB\x36" &&
          c != "\x84\x31\x95\x33") {
        out += c;
      }
      i += 4;
      continue;
    }
    if (b == 0xA1 && b2 == 0xA1) {  // full-width space
    } else if (b == 0xA3 && b2 >= 0xA1 && b2 <= 0xFE) {  // full-width ASCII form
      const int c = b2 - 0x80;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      out += static_cast<char>(b);
      out += static_cast<char>(b2);
    }
    i += 2;
  }
  return out;
}

}  // namespace ravelkin
