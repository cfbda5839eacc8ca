// A page's HTML tree (libxml2). The page is decoded by the system's own charset rules first and
// handed to libxml2 as UTF-8 with the encoding forced: libxml2 left to guess stops at the first
// GBK-only character of a page labelled gb2312 and drops the rest without an error.
#pragma once

#include <libxml/HTMLparser.h>

#include <memory>
#include <string>
#include <string_view>

#include "text/text.h"

namespace ravelkin {

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Parses decoded page text (GB18030) as HTML, recovering from broken markup, with no network
// access and no error output. Never null: an empty or unparsable page gives an empty document.
XmlDocPtr parseHtml(const Text& page);

// The same for text that is already UTF-8.
XmlDocPtr parseHtmlUtf8(std::string_view utf8);

// The UTF-8 text content of a node and its descendants (empty for null).
std::string nodeTextUtf8(const xmlNode* node);

// The value of an attribute as UTF-8, or the empty string when absent.
std::string attributeUtf8(const xmlNode* node, const char* name);

}  // namespace ravelkin
