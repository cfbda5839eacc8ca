// Internal to the proposal: raw page text (UTF-8) cut into tags, text and skipped blocks, so that
// markers and patterns can be written from the page's own bytes, and the small helpers the
// proposal's parts share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelkin::suggest {

enum class TokenKind {
  Text,  // characters between tags
  Tag,   // an opening or closing tag
  Skip,  // a comment, a doctype, or a whole script or style block
};

struct Token {
  TokenKind kind;
  size_t begin;  // byte offsets into the UTF-8 page
  size_t end;
  std::string name;  // lower-case tag name; empty for text and skipped blocks
  bool closing = false;
};

// The page in order; consecutive text is one token. Never fails: a '<' that starts no tag is text.
std::vector<Token> tokenize(std::string_view page);

// Tags that end a run of running text: block elements, table cells, list items, forms and links.
bool isBlockTag(const Token& token);
// Elements without a closing tag (br, img, hr, input, ...).
bool isVoidTag(std::string_view name);

// The value of an attribute in a raw tag ('<a href="x" ...>'), with the offset of the value in
// the tag and the quote around it ('"', '\'' or 0). Nothing when the tag lacks the attribute.
struct AttributeValue {
  std::string value;
  size_t offset = 0;
  char quote = 0;
};
std::optional<AttributeValue> rawAttribute(std::string_view tag, std::string_view name);

// Regular-expression text that matches `literal` exactly.
std::string escapeRegex(std::string_view literal);
// The same with every run of ASCII digits written as \d+.
std::string digitShapeRegex(std::string_view literal);
// The text with every run of ASCII digits replaced by '#', letters lower-cased: a URL's or a
// tag's shape.
std::string digitShape(std::string_view text);

// Number of characters that are neither white space nor part of an entity.
size_t visibleLength(std::string_view utf8);
// The UTF-8 text without white space (ASCII, U+3000, U+00A0).
std::string withoutSpace(std::string_view utf8);

// An absolute URL for href read on a page at base (curl's URL API); nothing for a link that
// leads nowhere fetchable (javascript:, mailto:, an unparsable one). `host` receives the host.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& href,
                                      std::string* host = nullptr);

}  // namespace ravelkin::suggest
