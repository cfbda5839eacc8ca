/*
 * Parses HTML into a libxml2 tree owned by XmlDocPtr, and reads UTF-8 text and attribute values
 * from its nodes. parseHtml converts the page text to UTF-8 and passes it to parseHtmlUtf8. The
 * two node readers copy libxml2's allocated strings into std::string and free them at once, so
 * callers never hold libxml2 memory.
 */
#include "html/document.h"

#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>

#include "text/codepage.h"

namespace ravelkin {

XmlDocPtr parseHtmlUtf8(std::string_view utf8) {
  constexpr int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                          HTML_PARSE_NONET | HTML_PARSE_COMPACT;
  // libxml2 takes an int length; a page past 2 GiB is far beyond every fetch limit anyway.
  const int length = static_cast<int>(std::min<size_t>(utf8.size(), 0x7FFFFFFF));
  htmlDocPtr doc = htmlReadMemory(utf8.data(), length, nullptr, "UTF-8", options);
  // When htmlReadMemory returns null, a bare document without a DTD takes its place, so callers
  // never get null.
  if (!doc) doc = htmlNewDocNoDtD(nullptr, nullptr);
  return XmlDocPtr(doc);
}

XmlDocPtr parseHtml(const Text& page) { return parseHtmlUtf8(textToUtf8(page)); }

std::string nodeTextUtf8(const xmlNode* node) {
  if (!node) return {};
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return {};
  // xmlNodeGetContent returns a new buffer, so it is copied here before xmlFree releases it.
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return text;
}

std::string attributeUtf8(const xmlNode* node, const char* name) {
  if (!node) return {};
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

}  // namespace ravelkin
