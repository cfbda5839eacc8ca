#include "html/readable.h"

#include <libxml/HTMLparser.h>
#include <libxml/entities.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "html/document.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A browser reads the legacy names (those of HTML 3.2: Latin-1 and amp, lt, gt, quot) and
// numeric references even without their ';', and sites rely on it ("&nbsp&nbsp", "&#8220").
// libxml2 keeps those as literal text, so the missing ';' is put in before parsing. Which names
// are legacy comes from libxml2's own table: exactly those whose character is below 256.
std::string completeReferences(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 64);
  size_t done = 0;
  for (size_t amp = html.find('&'); amp != std::string_view::npos; amp = html.find('&', amp + 1)) {
    size_t i = amp + 1;
    size_t insertAt = std::string_view::npos;
    if (i < html.size() && html[i] == '#') {
      ++i;
      size_t digits = i;
      if (i < html.size() && (html[i] == 'x' || html[i] == 'X')) {
        digits = ++i;
        while (i < html.size() && isHexDigit(html[i])) ++i;
      } else {
        while (i < html.size() && isDigit(html[i])) ++i;
      }
      if (i > digits && (i == html.size() || html[i] != ';')) insertAt = i;
    } else {
      size_t end = i;
      while (end < html.size() && end - i < 32 && isAsciiAlnum(html[end])) ++end;
      if (end > i && (end == html.size() || html[end] != ';')) {
        // The longest name that is a legacy entity wins, as in a browser: "&copy2019".
        char name[8];
        for (size_t n = std::min<size_t>(end - i, 6); n >= 2; --n) {
          std::memcpy(name, html.data() + i, n);
          name[n] = '\0';
          const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name));
          if (e && e->value < 256) {
            insertAt = i + n;
            break;
          }
        }
      }
    }
    if (insertAt == std::string_view::npos) continue;
    out.append(html.substr(done, insertAt - done));
    out += ';';
    done = insertAt;
  }
  if (done == 0) return std::string(html);
  out.append(html.substr(done));
  return out;
}

bool nameIs(const xmlNode* node, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Elements whose text is not part of what a reader sees.
bool isHidden(const xmlNode* node) {
  static constexpr std::array<const char*, 6> kHidden = {"script", "style",  "template",
                                                         "noscript", "title", "head"};
  return std::any_of(kHidden.begin(), kHidden.end(), [&](const char* n) { return nameIs(node, n); });
}

// Elements that start and end a paragraph (br and hr included: they are empty).
bool isBlock(const xmlNode* node) {
  static constexpr std::array<const char*, 44> kBlocks = {
      "p",       "br",      "div",     "h1",     "h2",         "h3",     "h4",      "h5",
      "h6",      "li",      "hr",      "ul",     "ol",         "dl",     "dt",      "dd",
      "table",   "tr",      "td",      "th",     "tbody",      "thead",  "tfoot",   "caption",
      "pre",     "center",  "section", "article", "blockquote", "header", "footer", "nav",
      "aside",   "main",    "address", "figure", "figcaption", "form",   "fieldset", "legend",
      "details", "summary", "body",    "html"};
  return std::any_of(kBlocks.begin(), kBlocks.end(), [&](const char* n) { return nameIs(node, n); });
}

// Gathers the paragraphs as UTF-8, joined by '\n' (which no paragraph holds), so that the whole
// chapter goes back to GB18030 in one conversion.
class Paragraphs {
 public:
  void text(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
      const unsigned char c = *p;
      if (c == '\n' || c == '\r') {
        space_ = true;
        segmentBreak_ = true;
        ++p;
      } else if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
        space_ = true;
        ++p;
      } else if (c == 0xC2 && p[1] == 0xA0) {  // no-break space
        space_ = true;
        p += 2;
      } else if ((c == 0xE2 && p[1] == 0x80 && p[2] == 0x8B) ||  // zero-width space
                 (c == 0xE2 && p[1] == 0x81 && p[2] == 0xA0) ||  // word joiner
                 (c == 0xEF && p[1] == 0xBB && p[2] == 0xBF)) {  // zero-width no-break space
        p += 3;
      } else {
        // A line break of the source is white space, as in a browser, except between two wide
        // characters, where a browser shows nothing (Chinese is not written with spaces).
        const bool wide = c >= 0x80;
        if (space_ && !current_.empty() && !(segmentBreak_ && wide && lastWide_)) current_ += ' ';
        space_ = false;
        segmentBreak_ = false;
        const unsigned char* run = p;
        while (*p > ' ' && *p < 0x80) ++p;
        if (p == run) {  // a whole multi-byte character
          ++p;
          while ((*p & 0xC0) == 0x80) ++p;
        }
        current_.append(reinterpret_cast<const char*>(run), p - run);
        lastWide_ = wide;
      }
    }
  }

  void end() {
    space_ = false;
    segmentBreak_ = false;
    lastWide_ = false;
    // Full-width spaces are the usual indentation in the source; ASCII ones never reach the
    // edges (they are only put between words).
    static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
    std::string_view p = current_;
    while (p.starts_with(kIdeographicSpace) || p.starts_with(' ')) {
      p.remove_prefix(p.front() == ' ' ? 1 : 3);
    }
    while (p.ends_with(kIdeographicSpace) || p.ends_with(' ')) {
      p.remove_suffix(p.back() == ' ' ? 1 : 3);
    }
    if (!p.empty()) {
      if (count_++ > 0) joined_ += '\n';
      joined_.append(p);
    }
    current_.clear();
  }

  const std::string& joined() const { return joined_; }

 private:
  std::string current_;
  std::string joined_;
  bool space_ = false;
  bool segmentBreak_ = false;
  bool lastWide_ = false;
  size_t count_ = 0;
};

void collect(const xmlDoc* doc, Paragraphs& out) {
  const xmlNode* node = doc->children;
  while (node) {
    bool descend = false;
    if (node->type == XML_ELEMENT_NODE) {
      if (!isHidden(node)) {
        if (isBlock(node)) out.end();
        descend = node->children != nullptr;
      }
    } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
               node->content) {
      out.text(reinterpret_cast<const char*>(node->content));
    }
    if (descend) {
      node = node->children;
      continue;
    }
    // Walked without recursion: a page nested thousands of levels deep must not exhaust the stack.
    for (;;) {
      if (node->next) {
        node = node->next;
        break;
      }
      node = node->parent;
      if (!node || node->type != XML_ELEMENT_NODE) {
        node = nullptr;
        break;
      }
      if (isBlock(node)) out.end();
    }
  }
  out.end();
}

}  // namespace

std::vector<Text> readableParagraphs(std::string_view fragment, const Text& title) {
  std::string utf8 = textToUtf8(fragment);
  std::erase(utf8, '\0');
  utf8 = completeReferences(utf8);

  constexpr int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                          HTML_PARSE_NONET | HTML_PARSE_COMPACT | XML_PARSE_HUGE;
  const int length = static_cast<int>(std::min<size_t>(utf8.size(), 0x7FFFFFFF));
  const XmlDocPtr doc(htmlReadMemory(utf8.data(), length, nullptr, "UTF-8", options));
  if (!doc) return {};

  Paragraphs paragraphs;
  collect(doc.get(), paragraphs);
  if (paragraphs.joined().empty()) return {};
  std::vector<Text> result = splitText(utf8ToText(paragraphs.joined()), "\n");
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
