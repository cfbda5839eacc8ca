/*
 * Turns CSS selectors into XPath 1.0 and runs selector rules against parsed HTML through libxml2.
 * A rule with a "css:" or "xpath:" prefix, or a plain rule read as CSS, is compiled into a
 * Selector; CSS text first passes through the recursive-descent CssParser. Compiling evaluates the
 * XPath once over an empty document, so bad rules fail early with a SelectorError that carries a
 * 1-based character position. select() yields the matching element nodes, from which selectLinks,
 * selectOuterHtml and NextLinkRule::find derive links or markup. NextLinkRule chooses either a
 * selector or a regular expression with a capture group.
 */
#include "html/selector.h"

#include <libxml/HTMLtree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <memory>
#include <mutex>

#include "text/codepage.h"
#include "text/regex.h"

namespace ravelkin {
namespace {

// Characters (not bytes) in the first `bytes` bytes of UTF-8 text.
int charCount(std::string_view utf8, size_t bytes) {
  // Every byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character, so "aé"
  // counted over its 3 bytes gives 2. Byte offsets become the 1-based positions shown in error
  // messages this way.
  int n = 0;
  for (size_t i = 0; i < bytes && i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An XPath 1.0 string literal for any text: XPath has no escapes, so a text holding both quote
// kinds is put together with concat().
std::string literal(std::string_view s) {
  // A text holding both quote kinds, such as a'b"c, is split at each single quote and becomes
  // concat('a', "'", 'b"c'). At least two pieces always result, as XPath concat needs.
  if (s.find('\'') == std::string_view::npos) return "'" + std::string(s) + "'";
  if (s.find('"') == std::string_view::npos) return "\"" + std::string(s) + "\"";
  std::string out = "concat(";
  size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    const size_t q = s.find('\'', start);
    const std::string_view part = s.substr(start, q == std::string_view::npos ? s.npos : q - start);
    if (!part.empty()) {
      out += (first ? "" : ", ") + ("'" + std::string(part) + "'");
      first = false;
    }
    if (q == std::string_view::npos) break;
    out += first ? "\"'\"" : ", \"'\"";
    first = false;
    start = q + 1;
  }
  return out + ")";
}

void appendUtf8(std::string& out, unsigned long cp) {
  // Zero, values above 0x10FFFF and surrogate halves are emitted as U+FFFD rather than as an
  // invalid sequence.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The recursive-descent translator. Each compound selector becomes one location step whose
// predicates carry the id, class, attribute and position tests.
class CssParser {
 public:
  // Keeps a view into the selector text and does not copy it, so that text must outlive the
  // parser.
  explicit CssParser(std::string_view s) : s_(s) {}

  // Selectors in a comma-separated group become one XPath union: "h1, p" gives "//h1 | //p".
  // Anything after a complete selector that is not a comma is an error.
  tl::expected<std::string, SelectorError> run() {
    std::string out;
    for (;;) {
      skipSpace();
      std::string one = selector();
      if (failed_) return tl::unexpected(error_);
      out += out.empty() ? one : " | " + one;
      skipSpace();
      if (atEnd()) break;
      if (peek() == ',') {
        ++i_;
        continue;
      }
      return fail("这里应为 “,” 或选择器的结束");
    }
    return out;
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
  bool skipSpace() {
    const size_t from = i_;
    while (!atEnd() && isSpace(peek())) ++i_;
    return i_ != from;
  }
  // The backslash is counted so that an escape can begin or continue an identifier. Bytes 0x80 and
  // up admit non-ASCII UTF-8 names whole.
  static bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80 || c == '\\';
  }

  // Only the first error is kept, and later calls return that same error. Callers can therefore
  // check failed_ after any nested call without their outer messages replacing the specific one.
  tl::unexpected<SelectorError> fail(const std::string& what) {
    if (!failed_) {
      failed_ = true;
      error_.kind = SelectorError::Kind::Css;
      error_.position = charCount(s_, i_) + 1;
      error_.message = utf8ToText(what);
    }
    return tl::unexpected(error_);
  }

  // An identifier with CSS escapes ("\31 " or "\:") resolved; empty when there is none here.
  std::string name() {
    // A hex escape takes at most 6 digits and swallows one following space, so "\31 23" reads as
    // "123". Any other escaped character is taken literally, so "\:" gives ":".
    std::string out;
    while (!atEnd() && isNameChar(peek())) {
      if (peek() != '\\') {
        out += s_[i_++];
        continue;
      }
      ++i_;
      if (atEnd()) {
        fail("“\\” 后缺少字符");
        return out;
      }
      if (isHex(peek())) {
        unsigned long cp = 0;
        for (int n = 0; n < 6 && !atEnd() && isHex(peek()); ++n) {
          cp = cp * 16 + static_cast<unsigned long>(std::stoul(std::string(1, s_[i_++]), nullptr, 16));
        }
        if (!atEnd() && isSpace(peek())) ++i_;
        appendUtf8(out, cp);
      } else {
        out += s_[i_++];
      }
    }
    return out;
  }

  // A quoted string or an identifier (attribute values may be either).
  std::string value() {
    // Inside quotes, a backslash only makes the next character literal; hex escapes are not
    // decoded there. A backslash as the last character is kept as itself, and the string then
    // counts as unterminated.
    const char quote = peek();
    if (quote != '"' && quote != '\'') {
      std::string v = name();
      if (v.empty() && !failed_) fail("这里应为属性值");
      return v;
    }
    ++i_;
    std::string out;
    while (!atEnd() && peek() != quote) {
      if (peek() == '\\' && i_ + 1 < s_.size()) ++i_;
      out += s_[i_++];
    }
    if (atEnd()) {
      fail("引号没有结束");
      return out;
    }
    ++i_;
    return out;
  }

  // Compound selectors joined by combinators, as one XPath location path.
  std::string selector() {
    // The leading "//" lets the first compound match anywhere in the document. Each combinator
    // then appends a step relative to the previous one.
    std::string path = "//";
    std::string nameTest;
    std::string preds = compound(nameTest);
    if (failed_) return {};
    path += nameTest + preds;
    for (;;) {
      // Whitespace alone means descendant. When two compounds touch with no space and no
      // combinator, as in "div)", that is an error.
      const bool spaced = skipSpace();
      const char c = peek();
      if (atEnd() || c == ',') break;
      char combinator = ' ';
      if (c == '>' || c == '+' || c == '~') {
        combinator = c;
        ++i_;
        skipSpace();
      } else if (!spaced) {
        fail("这里应为组合符（空格、>、+、~）");
        return {};
      }
      preds = compound(nameTest);
      if (failed_) return {};
      switch (combinator) {
        case ' ':
          path += "//" + nameTest + preds;
          break;
        case '>':
          path += "/" + nameTest + preds;
          break;
        case '+':
          // "h1 + p" becomes "//h1/following-sibling::*[1][self::p]". Only the immediately
          // following element is tested, and its type comes before the other predicates.
          path += "/following-sibling::*[1]" + (nameTest == "*" ? "" : "[self::" + nameTest + "]") +
                  preds;
          break;
        case '~':
          path += "/following-sibling::" + nameTest + preds;
          break;
      }
    }
    return path;
  }

  // A type (or '*') followed by any number of #id, .class, [attr] and :pseudo tests; returns the
  // predicates and sets the name test.
  std::string compound(std::string& nameTest) {
    // The start index detects a compound that consumed nothing, such as the missing part in "div >
    // > p".
    const size_t start = i_;
    nameTest = "*";
    if (peek() == '*') {
      ++i_;
    } else if (isNameChar(peek()) && !(peek() >= '0' && peek() <= '9')) {
      nameTest = lowerAscii(name());
    }
    std::string preds;
    while (!failed_ && !atEnd()) {
      const char c = peek();
      if (c != '#' && c != '.' && c != '[' && c != ':') break;
      const std::string cond = simpleTest(nameTest, /*insideNot=*/false);
      if (failed_) return {};
      preds += "[" + cond + "]";
    }
    if (!failed_ && i_ == start) fail("这里应为元素名、*、#id、.class、[属性] 或 :伪类");
    return preds;
  }

  // One #id, .class, [attr] or :pseudo test as an XPath condition.
  std::string simpleTest(const std::string& typeName, bool insideNot) {
    // The leading '#', '.', '[' or ':' is consumed here, so each branch starts on what follows it.
    const char c = s_[i_++];
    if (c == '#' || c == '.') {
      const std::string n = name();
      if (failed_) return {};
      if (n.empty()) {
        fail(c == '#' ? "“#” 后应为 id" : "“.” 后应为类名");
        return {};
      }
      if (c == '#') return "@id = " + literal(n);
      // This is a whitespace-token match: ".a" matches class="ab a" because " ab a " contains " a
      // ", but it does not match class="ab".
      return "contains(concat(' ', normalize-space(@class), ' '), " + literal(" " + n + " ") + ")";
    }
    if (c == '[') return attributeTest();
    return pseudoTest(typeName, insideNot);
  }

  std::string attributeTest() {
    skipSpace();
    const std::string attr = lowerAscii(name());
    if (failed_) return {};
    if (attr.empty()) {
      fail("“[” 后应为属性名");
      return {};
    }
    skipSpace();
    const std::string a = "@" + attr;
    // A bare [attr] becomes "@attr", which is true whenever the attribute exists.
    if (peek() == ']') {
      ++i_;
      return a;
    }
    std::string op;
    if (peek() == '=') {
      op = "=";
      ++i_;
    } else if (i_ + 1 < s_.size() && s_[i_ + 1] == '=' &&
               std::string_view("*^$~|").find(peek()) != std::string_view::npos) {
      // Two-character operators are recognised only when '=' follows one of * ^ $ ~ |.
      op = s_.substr(i_, 2);
      i_ += 2;
    } else {
      fail("这里应为 “]” 或 =、*=、^=、$=、~=、|=");
      return {};
    }
    skipSpace();
    const std::string v = value();
    if (failed_) return {};
    skipSpace();
    if (peek() != ']') {
      fail("缺少 “]”");
      return {};
    }
    ++i_;
    const std::string lv = literal(v);
    if (op == "=") return a + " = " + lv;
    if (op == "*=") return "contains(" + a + ", " + lv + ")";
    if (op == "^=") return "starts-with(" + a + ", " + lv + ")";
    if (op == "$=") {
      // XPath 1.0 has no ends-with, so the suffix is compared by position: for href "x.html" and
      // ".html", 6 - 5 + 1 = 2, and substring from 2 is ".html".
      return "substring(" + a + ", string-length(" + a + ") - string-length(" + lv + ") + 1) = " +
             lv;
    }
    if (op == "~=") {
      return "contains(concat(' ', normalize-space(" + a + "), ' '), " + literal(" " + v + " ") +
             ")";
    }
    // [lang|=en] matches "en" exactly or any value starting with "en-".
    return a + " = " + lv + " or starts-with(" + a + ", " + literal(v + "-") + ")";
  }

  std::string pseudoTest(const std::string& typeName, bool insideNot) {
    // This is the position of the ':'. Errors about the whole pseudo-class point there, not at the
    // end of its name.
    const size_t at = i_ - 1;
    const std::string p = lowerAscii(name());
    if (failed_) return {};
    // Positions count element siblings only; text nodes between elements do not matter.
    if (p == "first-child") return "not(preceding-sibling::*)";
    if (p == "last-child") return "not(following-sibling::*)";
    // These three are accepted only when followed by "(". A bare ":nth-child" falls through to the
    // unsupported error.
    if ((p == "nth-child" || p == "nth-of-type" || p == "not") && peek() == '(') {
      ++i_;
      if (p == "not") {
        if (insideNot) {
          i_ = at;
          fail(":not 中不能再用 :not");
          return {};
        }
        skipSpace();
        std::string cond;
        if (peek() == '*') {
          ++i_;
          // :not(*) gives not(true()) and so matches nothing.
          cond = "true()";
        } else if (peek() == '#' || peek() == '.' || peek() == '[' || peek() == ':') {
          cond = simpleTest(typeName, true);
        } else if (isNameChar(peek())) {
          cond = "self::" + lowerAscii(name());
        } else {
          fail(":not( ) 中应为一个简单选择器");
        }
        if (failed_) return {};
        skipSpace();
        if (peek() != ')') {
          fail("缺少 “)”（:not 中只能有一个简单选择器）");
          return {};
        }
        ++i_;
        return "not(" + cond + ")";
      }
      const size_t argStart = i_;
      // The argument runs to the first ')'. An an+b expression holds no parentheses, so nothing is
      // cut short.
      const size_t close = s_.find(')', i_);
      if (close == std::string_view::npos) {
        i_ = s_.size();
        fail("缺少 “)”");
        return {};
      }
      const auto ab = parseAnB(s_.substr(argStart, close - argStart));
      if (!ab) {
        fail("无法理解的 an+b 参数");
        return {};
      }
      std::string position;
      if (p == "nth-child") {
        position = "(count(preceding-sibling::*) + 1)";
      } else {
        // The position counts preceding siblings that have the same name, so a concrete type name
        // is required.
        if (typeName == "*") {
          i_ = at;
          fail(":nth-of-type 需要元素名，如 p:nth-of-type(2)");
          return {};
        }
        position = "(count(preceding-sibling::" + typeName + ") + 1)";
      }
      // The index moves past ')' only once the argument has parsed.
      i_ = close + 1;
      const auto [a, b] = *ab;
      const std::string bs = std::to_string(b);
      if (a == 0) return position + " = " + bs;
      if (a > 0) {
        // For odd (2, 1): position >= 1 and (position - 1) mod 2 = 0, giving 1, 3, 5. For "2n" (2,
        // 0) this gives 2, 4.
        return position + " >= " + bs + " and (" + position + " - " + bs + ") mod " +
               std::to_string(a) + " = 0";
      }
      // A negative a counts down from b: "-n+3" gives position <= 3 and (3 - position) mod 1 = 0,
      // which matches the first three.
      return position + " <= " + bs + " and (" + bs + " - " + position + ") mod " +
             std::to_string(-a) + " = 0";
    }
    i_ = at;
    fail("不支持的伪类 :" + p);
    return {};
  }

  // "an+b", "odd", "even", "-n+3", "5": the pair (a, b), or nothing when malformed.
  static std::optional<std::pair<int, int>> parseAnB(std::string_view raw) {
    // Spaces are removed and letters lower-cased first, so " 2N + 1 " reads as "2n+1".
    std::string t;
    for (const char c : raw) {
      if (!isSpace(c)) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (t == "odd") return std::pair{2, 1};
    if (t == "even") return std::pair{2, 0};
    auto integer = [](std::string_view d, bool signAllowed) -> std::optional<int> {
      int sign = 1;
      if (signAllowed && !d.empty() && (d[0] == '+' || d[0] == '-')) {
        sign = d[0] == '-' ? -1 : 1;
        d.remove_prefix(1);
      }
      // At most 6 digits are read, which keeps v * 10 inside int.
      if (d.empty() || d.size() > 6) return std::nullopt;
      int v = 0;
      for (const char c : d) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return sign * v;
    };
    const size_t n = t.find('n');
    if (n == std::string::npos) {
      const auto b = integer(t, true);
      if (!b) return std::nullopt;
      return std::pair{0, *b};
    }
    const std::string_view before = std::string_view(t).substr(0, n);
    const std::string_view after = std::string_view(t).substr(n + 1);
    std::optional<int> a;
    // "n" and "+n" mean a = 1, and "-n" means a = -1. Otherwise a is an integer that may carry a
    // sign, as in "3n" or "-2n".
    if (before.empty() || before == "+") {
      a = 1;
    } else if (before == "-") {
      a = -1;
    } else {
      a = integer(before, true);
    }
    if (!a) return std::nullopt;
    if (after.empty()) return std::pair{*a, 0};
    // After the n, only a signed offset may follow: "n-2" gives (1, -2), while "2n3" and "n+" are
    // rejected.
    if (after[0] != '+' && after[0] != '-') return std::nullopt;
    const auto b = integer(after, true);
    if (!b) return std::nullopt;
    return std::pair{*a, *b};
  }

  // The parse state: s_ is the CSS text viewed and not owned, and i_ is the current byte index
  // into it. Once failed_ is set it stays set, and error_ holds the first error.
  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
  SelectorError error_;
};

// These deleters let unique_ptr release libxml2 XPath objects on every return path.
struct XPathContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathCompFree {
  void operator()(xmlXPathCompExpr* c) const { xmlXPathFreeCompExpr(c); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextFree>;
using XPathCompPtr = std::unique_ptr<xmlXPathCompExpr, XPathCompFree>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// Errors go to the context's lastError instead of stderr.
void quietXPathError(void*, xmlError*) {}

// The call_once runs xmlInitParser a single time even when contexts are created concurrently. A
// null context is returned when libxml2 cannot allocate one.
XPathContextPtr newContext(xmlDoc* doc) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  XPathContextPtr context(xmlXPathNewContext(doc));
  if (context) context->error = quietXPathError;
  return context;
}

// The returned pointer is valid only while s lives unchanged.
const xmlChar* xml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// Only ASCII white space is trimmed. A string that is nothing but white space becomes empty.
std::string trimmedUtf8(std::string s) {
  const char* space = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

// The prefix of a selector rule and what follows it.
struct RuleParts {
  // The prefix length is in characters and is later added to error positions, so they count from
  // the start of the whole rule. The body views the rule's bytes, so the rule must outlive it.
  enum class Form { Css, XPath, Plain } form;
  std::string_view body;
  int prefixChars;
};
// The prefix is compared after toLower, so "CSS:" and "XPath:" are accepted too. A rule without a
// prefix is Plain and keeps its full text.
RuleParts splitRule(const Text& rule) {
  const std::string_view r = rule;
  auto starts = [&](std::string_view p) {
    return r.size() >= p.size() && toLower(Text(r.substr(0, p.size()))) == p;
  };
  if (starts("css:")) return {RuleParts::Form::Css, r.substr(4), 4};
  if (starts("xpath:")) return {RuleParts::Form::XPath, r.substr(6), 6};
  return {RuleParts::Form::Plain, r, 0};
}

}  // namespace

// "div#main > p" gives "//div[@id = 'main']/p".
tl::expected<std::string, SelectorError> cssToXPath(std::string_view css) {
  return CssParser(css).run();
}

bool isSelectorRule(const Text& rule) {
  return splitRule(rule).form != RuleParts::Form::Plain;
}

// Plain rules are translated as CSS, exactly like "css:" rules. Only "xpath:" bodies are used as
// written.
tl::expected<Selector, SelectorError> Selector::compile(const Text& rule) {
  const RuleParts parts = splitRule(rule);
  const std::string body = textToUtf8(parts.body);
  auto at = [&](SelectorError e, const char* what) {
    // Position 0 means no position and is left as is. For "css:div)", the parser's 4 becomes 8,
    // the place of ')' in the full rule.
    e.position += e.position > 0 ? parts.prefixChars : 0;
    e.message = utf8ToText(std::string(what) + "第 " + std::to_string(e.position) +
                           " 个字符处有误：") +
                e.message;
    return tl::unexpected(e);
  };
  // A body that is empty or only white space is rejected as Empty before any translation.
  if (trimmedUtf8(body).empty()) {
    return tl::unexpected(SelectorError{SelectorError::Kind::Empty, 0, utf8ToText("选择器是空的")});
  }
  Selector selector;
  if (parts.form == RuleParts::Form::XPath) {
    selector.xpath_ = body;
  } else {
    auto translated = cssToXPath(body);
    if (!translated) return at(translated.error(), "CSS 选择器");
    selector.xpath_ = std::move(*translated);
  }
  // Compiled and run once over an empty document: a syntax error, an unknown function or a
  // result that is not a node set shows up here, before anything is fetched.
  XmlDocPtr empty = parseHtmlUtf8("<html><body></body></html>");
  XPathContextPtr context = newContext(empty.get());
  // Each step runs only if the previous one produced something. The first null decides the error
  // below.
  XPathCompPtr comp(context ? xmlXPathCtxtCompile(context.get(), xml(selector.xpath_)) : nullptr);
  XPathObjectPtr result(comp ? xmlXPathCompiledEval(comp.get(), context.get()) : nullptr);
  if (!comp || !result) {
    SelectorError e{SelectorError::Kind::XPath, 1, {}};
    if (context && context->lastError.message) {
      std::string message = trimmedUtf8(context->lastError.message);
      // libxml2's int1 is read as a byte offset into the expression. It is used only for "xpath:"
      // rules, because offsets in generated XPath do not map back to the CSS text, which keeps
      // position 1.
      if (parts.form == RuleParts::Form::XPath) e.position = charCount(body, static_cast<size_t>(std::max(0, context->lastError.int1))) + 1;
      e.message = utf8ToText(message);
    }
    return at(e, parts.form == RuleParts::Form::XPath ? "XPath " : "CSS 选择器");
  }
  // An expression such as "count(//p)" evaluates to a number, not a node set, and is refused here.
  if (result->type != XPATH_NODESET) {
    return at(SelectorError{SelectorError::Kind::XPath, 1, utf8ToText("结果不是元素集合")},
              "XPath ");
  }
  return selector;
}

// The expression is compiled again on each call. Only element nodes are returned, so text or
// attribute nodes a rule selects are dropped. The pointers belong to doc and are valid only while
// it lives.
std::vector<xmlNode*> Selector::select(xmlDoc* doc) const {
  std::vector<xmlNode*> nodes;
  if (!doc) return nodes;
  XPathContextPtr context = newContext(doc);
  if (!context) return nodes;
  XPathCompPtr comp(xmlXPathCtxtCompile(context.get(), xml(xpath_)));
  if (!comp) return nodes;
  XPathObjectPtr result(xmlXPathCompiledEval(comp.get(), context.get()));
  if (!result || result->type != XPATH_NODESET || !result->nodesetval) return nodes;
  const xmlNodeSet* set = result->nodesetval;
  nodes.reserve(static_cast<size_t>(set->nodeNr));
  for (int i = 0; i < set->nodeNr; ++i) {
    if (set->nodeTab[i] && set->nodeTab[i]->type == XML_ELEMENT_NODE) nodes.push_back(set->nodeTab[i]);
  }
  return nodes;
}

namespace {

// Searches the descendants depth-first in document order, not the node itself, for the first <a>
// with an href; the name comparison ignores case.
const xmlNode* firstLinkIn(const xmlNode* node) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (xmlStrcasecmp(child->name, BAD_CAST "a") == 0 && xmlHasProp(child, BAD_CAST "href")) {
      return child;
    }
    if (const xmlNode* found = firstLinkIn(child)) return found;
  }
  return nullptr;
}

// An element that has an href is taken as the link itself; otherwise its first descendant link is
// used. Both the text and the href are trimmed of ASCII white space.
std::optional<PageLink> linkOf(const xmlNode* node) {
  if (!xmlHasProp(node, BAD_CAST "href")) {
    node = firstLinkIn(node);
    if (!node) return std::nullopt;
  }
  return PageLink{utf8ToText(trimmedUtf8(nodeTextUtf8(node))),
                  utf8ToText(trimmedUtf8(attributeUtf8(node, "href")))};
}

}  // namespace

// Selected elements that neither have nor contain a link are skipped. The links keep the order of
// the matched elements.
std::vector<PageLink> selectLinks(xmlDoc* doc, const Selector& selector) {
  std::vector<PageLink> links;
  for (const xmlNode* node : selector.select(doc)) {
    if (auto link = linkOf(node)) links.push_back(std::move(*link));
  }
  return links;
}

// Only the first matched element is serialized, together with its own markup.
std::optional<Text> selectOuterHtml(xmlDoc* doc, const Selector& selector) {
  const std::vector<xmlNode*> nodes = selector.select(doc);
  if (nodes.empty()) return std::nullopt;
  xmlOutputBufferPtr out = xmlAllocOutputBuffer(nullptr);
  if (!out) return std::nullopt;
  htmlNodeDumpFormatOutput(out, doc, nodes.front(), nullptr, 0);
  xmlOutputBufferFlush(out);
  std::string html(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)),
                   xmlOutputBufferGetSize(out));
  xmlOutputBufferClose(out);
  std::string restored;
  restored.reserve(html.size());
  // Each no-break space the serializer wrote as the UTF-8 bytes C2 A0 is written back as "&nbsp;",
  // so the fragment carries the entity instead of the raw character.
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '\xC2' && i + 1 < html.size() && html[i + 1] == '\xA0') {
      restored += "&nbsp;";
      ++i;
    } else {
      restored += html[i];
    }
  }
  return utf8ToText(restored);
}

tl::expected<void, SelectorError> checkPattern(const Text& pattern) {
  const Regex re(textToUtf8(pattern));
  if (re.ok()) return {};
  // The regex error offset is made 1-based. A negative offset gives position 0, and the message
  // then names no place.
  const int position = re.error().offset >= 0 ? re.error().offset + 1 : 0;
  Text message = utf8ToText("正则表达式");
  if (position > 0) message += utf8ToText("第 " + std::to_string(position) + " 个字符处");
  message += utf8ToText("有误：") + utf8ToText(re.error().message);
  return tl::unexpected(SelectorError{SelectorError::Kind::Regex, position, message});
}

tl::expected<NextLinkRule, SelectorError> NextLinkRule::compile(const Text& rule) {
  NextLinkRule r;
  // A prefixed rule is tested before the empty check. An empty rule has no prefix, so it reaches
  // the Empty error below.
  if (isSelectorRule(rule)) {
    auto selector = Selector::compile(rule);
    if (!selector) return tl::unexpected(selector.error());
    r.selector_ = std::move(*selector);
    return r;
  }
  if (rule.empty()) {
    return tl::unexpected(
        SelectorError{SelectorError::Kind::Empty, 0, utf8ToText("下一页规则是空的")});
  }
  if (auto checked = checkPattern(rule); !checked) return tl::unexpected(checked.error());
  // Without a capture group there would be nothing to take the link from, so such patterns are
  // refused when compiled.
  if (Regex(textToUtf8(rule)).captureCount() < 1) {
    return tl::unexpected(SelectorError{
        SelectorError::Kind::Regex, 0,
        utf8ToText("下一页正则表达式需要一个分组（第一个分组是链接）")});
  }
  r.pattern_ = rule;
  return r;
}

// In selector form, the first selected element that yields a link wins. In pattern form, the first
// group gives the href and a second group, when the pattern has one, gives the link text.
std::optional<PageLink> NextLinkRule::find(const Text& page, xmlDoc* doc) const {
  if (selector_) {
    for (const xmlNode* node : selector_->select(doc)) {
      if (auto link = linkOf(node)) return link;
    }
    return std::nullopt;
  }
  RegexSession re;
  if (!re.execute(pattern_, page, false, true, false) || re.matchCount() < 1) return std::nullopt;
  PageLink link;
  link.href = trimText(re.groupText(1, 1));
  if (re.groupCount() >= 2) link.text = trimText(re.groupText(1, 2));
  // A match whose href is empty after trimming counts as no link.
  if (link.href.empty()) return std::nullopt;
  return link;
}

}  // namespace ravelkin
