// Readable text: the HTML a chapter's markers or selector cut out of its page, turned into the
// paragraphs a reader sees in a browser, one paragraph per line of the book.
//
// The fragment is read in one pass over its GB18030 bytes, markup as an HTML parser reads it
// where text is concerned (broken markup recovers; entity names come from libxml2's table and the
// HTML5 list generated at build time from Python's html.entities); block
// elements (p, div, br, headings, list items, hr, tables, ...) end a paragraph, so a chapter
// written on one source line still comes out in paragraphs. Line breaks of the page source are
// white space, as in a browser. Script, style, template, noscript and title contents never
// appear; comments and declarations neither. An end tag of an element that is not open is
// ignored.
#pragma once

#include <string_view>
#include <vector>

#include "text/text.h"

namespace ravelkin {

// The paragraphs of a chapter body, in order, each a non-empty GB18030 Text without line breaks,
// trimmed of ASCII, no-break, full-width and zero-width spaces, not indented. Runs of breaks
// (<br><br>, empty paragraphs) give no empty paragraph. A first paragraph that says the same as
// title (compared as comparableText) is left out: sites repeat the chapter title in the body.
// Entities are decoded: every HTML5 name (libxml2's HTML 4 set and &apos; as libxml2 reads them,
// the rest from the HTML5 list; some stand for two characters), decimal and hex numeric
// references, and the legacy names the HTML5 list also has without ';' ("&nbsp后",
// "&copy2019"). A reference to no character (out of range, zero, a surrogate) is dropped;
// an unknown name stays as written. Bytes that are no GB18030 character become '?'; zero
// bytes are dropped. Never fails: an empty or text-less fragment gives no paragraph.
std::vector<Text> readableParagraphs(std::string_view fragment, const Text& title = {});

enum class ParagraphSpacing {
  Tight,      // one paragraph per line, no empty lines inside a chapter
  BlankLine,  // one empty line between paragraphs
};

// The chapter body as the book holds it: each paragraph indented with two full-width spaces
// (0xA1A1 0xA1A1) on a line of its own, lines joined by CR LF, no line end after the last (the
// chapter record adds it, as for the exact text). No paragraphs give the empty Text.
Text renderParagraphs(const std::vector<Text>& paragraphs,
                      ParagraphSpacing spacing = ParagraphSpacing::Tight);

// The text as two paragraphs are compared when deciding whether they say the same: every space
// (ASCII white space, no-break, full-width, zero-width) removed, full-width ASCII forms (0xA3A1 to
// 0xA3FE) read as their ASCII letters, ASCII letters lower-cased. Other characters stay as they
// are; a byte that does not start a well-formed character is kept as it is.
Text comparableText(std::string_view text);

}  // namespace ravelkin
