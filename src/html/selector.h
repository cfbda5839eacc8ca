// Picking elements out of a page: CSS selectors (translated to XPath by our own small
// translator) and XPath expressions, and what the rules take from the elements they pick: links
// (text and href), a chapter body (its outer HTML) and the link to a next page.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "html/document.h"
#include "text/text.h"

namespace ravelkin {

// Why a selector, pattern or expression cannot be used. position is the 1-based character
// position in the text the user wrote (prefix included) where the fault was seen; 0 when no
// position applies. message is the system's text and already names the position.
struct SelectorError {
  enum class Kind { Css, XPath, Regex, Empty };
  Kind kind = Kind::Css;
  int position = 0;
  Text message;
};

// Translates a CSS selector (UTF-8) to an XPath 1.0 expression that selects the same elements in
// document order. Understood: type and '*', #id, .class, [attr], [attr=v], [attr*=v], [attr^=v],
// [attr$=v], [attr~=v], descendant, '>', '+', '~', :first-child, :last-child,
// :nth-child(an+b | odd | even), :nth-of-type(...), :not(simple selector) and ','. Element and
// attribute names compare without regard to case, as HTML wants. Anything else is an error whose
// position counts characters from 1.
tl::expected<std::string, SelectorError> cssToXPath(std::string_view css);

// A compiled element selector. The rule text is "css:..." or "xpath:..."; without either prefix
// it is taken as CSS. The XPath form is checked when the selector is made, so evaluation of a
// Selector never fails.
class Selector {
 public:
  // The empty text is an error (Kind::Empty): a rule that is not used is not compiled.
  static tl::expected<Selector, SelectorError> compile(const Text& rule);

  const std::string& xpath() const { return xpath_; }

  // The element nodes the selector picks in doc, in document order (other node kinds an XPath
  // may give are skipped).
  std::vector<xmlNode*> select(xmlDoc* doc) const;

 private:
  std::string xpath_;
};

// True when the rule text is written as a selector ("css:" or "xpath:" prefix).
bool isSelectorRule(const Text& rule);

// A link as the page gives it: text (trimmed, in the system's text) and href as written.
struct PageLink {
  Text text;
  Text href;
  bool operator==(const PageLink&) const = default;
};

// Every picked element as a link: its text and its href; an element without an href stands for
// the first <a href> inside it, and is passed over when there is none.
std::vector<PageLink> selectLinks(xmlDoc* doc, const Selector& selector);

// The outer HTML of the first picked element, in the system's text, or nothing when the selector
// picks nothing. Non-breaking spaces come back as "&nbsp;", as the page most likely wrote them,
// so that the clean-up treats them as it treats the text cut out between markers.
std::optional<Text> selectOuterHtml(xmlDoc* doc, const Selector& selector);

// How a next-page link is found: a regular expression whose first group is the link (and whose
// second group, when it has one, the link's text), or a selector picking the link element.
class NextLinkRule {
 public:
  static tl::expected<NextLinkRule, SelectorError> compile(const Text& rule);

  bool usesSelector() const { return selector_.has_value(); }

  // The first link the rule finds in the page, or nothing. doc is the parsed page; it is only
  // read when the rule is a selector and may be null otherwise.
  std::optional<PageLink> find(const Text& page, xmlDoc* doc) const;

 private:
  Text pattern_;
  std::optional<Selector> selector_;
};

// A regular expression checked as the rules are: the message names the field and the position.
tl::expected<void, SelectorError> checkPattern(const Text& pattern);

}  // namespace ravelkin
