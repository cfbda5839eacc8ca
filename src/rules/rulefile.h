// The rule set and its file (.zjp): six percent-encoded fields joined by CR LF, in code page
// 936, then, only when a rule set uses them, extension lines "key=value" (value encoded the same
// way). Reading and writing rule files for the window and the CLI happens here and nowhere else.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "text/text.h"

namespace ravelkin {

// The six rule fields, in the order a rule file holds them, then the optional extensions. Every
// extension left empty (false, no entries) means the rules behave as six-field rules always did.
struct RuleSet {
  Text catalogueUrl;    // 编辑框_URL
  Text urlPrefix;       // 编辑框_QURL
  Text startMarker;     // 编辑框_前
  Text chapterPattern;  // 编辑框_章节正则
  Text novelName;       // 编辑框_小说名字
  Text endMarker;       // 编辑框_后

  // How to find a chapter's next page: a regular expression whose first group is the link, or a
  // "css:" / "xpath:" selector picking the link element.
  Text nextPage;
  // The same for the catalogue's next page.
  Text tocNextPage;
  // A selector ("css:", "xpath:", or plain CSS) picking the chapter links, instead of the pattern.
  Text listSelector;
  // A selector picking the chapter body element, instead of the markers.
  Text bodySelector;
  // Links are resolved against the page they came from (the prefix is then not needed).
  bool resolveLinks = false;
  // Texts removed from every chapter body: a regular expression, or plain text when written
  // "text:...".
  std::vector<Text> purge;
  // The purge rules apply to chapter titles too.
  bool purgeTitles = false;
  // Request header lines ("User-Agent: ...", "Referer: ...", "Cookie: ...") sent with every
  // request of this rule set.
  std::vector<Text> headers;

  // The reader's choices for the book. Each is empty (false) by default, which is the book as it
  // has always been: the exact text in a GBK text file.
  // How a chapter's HTML becomes text: empty or "exact" (the fixed clean-up), or "readable"
  // (paragraphs, entities decoded, site boilerplate left out).
  Text textMode;
  // Readable text: one empty line between paragraphs.
  bool blankLines = false;
  // The book's format: empty or "txt" (GBK), "txt-gb18030", "txt-utf8" or "epub".
  Text outputFormat;
  // Readable text: paragraphs found to be the site's boilerplate stay in the book.
  bool keepBoilerplate = false;
  // Simplified/traditional conversion of the book: empty, "s2t" or "t2s".
  Text conversion;

  // Extension lines of a newer program, kept as read ("key=encoded value") and written back.
  std::vector<Text> unknownLines;

  bool operator==(const RuleSet&) const = default;

  // True when any extension (unknown lines included) is set.
  bool usesExtensions() const;
};

// The names the rule file and the command line use for the reader's choices (the empty text is
// always the default as well).
inline constexpr std::array<std::string_view, 2> kTextModeNames = {"exact", "readable"};
inline constexpr std::array<std::string_view, 4> kOutputFormatNames = {"txt", "txt-gb18030",
                                                                       "txt-utf8", "epub"};
inline constexpr std::array<std::string_view, 2> kConversionNames = {"s2t", "t2s"};

enum class TextMode { Exact, Readable };
// The rule set's text mode; an unknown name reads as Exact (checkRules refuses it before a run).
TextMode textModeOf(const RuleSet& rules);

// Every byte as "%" and two upper-case hex digits, except, with keepPlain, '-', '.', digits and
// ASCII letters, which stand as themselves. asUtf8 encodes the UTF-8 form of the text instead.
Text percentEncode(const Text& text, bool keepPlain = false, bool asUtf8 = false);

// Undoes percentEncode byte by byte; malformed escapes decode by fixed rules ('%G1' gives 0xE1,
// '%4' at the end 0x40, '%00' nothing). asUtf8 reads the decoded bytes as UTF-8.
Text percentDecode(const Text& text, bool asUtf8 = false);

// The request header lines of the rules joined by CR LF, as FetchRequest::extraHeaders takes
// them; empty when the rules name none (then every request is the system's default one).
Text requestHeaders(const RuleSet& rules);

// The extension keys of a rule file, in the order they are written.
std::vector<std::string> ruleFileKeys();

// The content of a rule file for these rules: six lines with no line end after the last, then,
// for each extension in use, CR LF and one "key=value" line (a list gives one line per entry),
// then the unknown lines as they were read.
Text encodeRuleFile(const RuleSet& rules);

// The rules in a rule file's content (read up to its first zero byte), or nothing when it does
// not split at CR LF into six pieces followed only by "key=value" lines. Content that ends in
// CR LF and splits into five pieces has an empty sixth field: that is how rules with an empty
// end marker are written. A key this program does not know is kept in unknownLines and, when
// unknownKeys is given, named there (once each, in order).
std::optional<RuleSet> decodeRuleFile(const Bytes& content,
                                      std::vector<std::string>* unknownKeys = nullptr);

// Why a rule file could not be read or written.
struct RuleFileError {
  enum class Kind { Unreadable, NotARuleFile, Unwritable };
  Kind kind = Kind::NotARuleFile;
  Text message;  // NotARuleFile: "请用最新版本软件！"; otherwise names the path and the cause
};

struct ImportedRules {
  RuleSet rules;
  // Warnings to show beside the success message (keys this version does not know), or empty.
  Text warning;
};

// Reads a rule file for the window and the CLI alike.
tl::expected<ImportedRules, RuleFileError> importRuleFile(const Text& path);

// Writes the rule file at path (whole or not at all), creating its folder when missing.
tl::expected<void, RuleFileError> exportRuleFile(const RuleSet& rules, const Text& path);

}  // namespace ravelkin
