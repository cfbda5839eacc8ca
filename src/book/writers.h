// The book in the format its reader wants: TXT in GBK (the system's own book), GB18030 or UTF-8,
// or EPUB 3. Chapters are streamed from a source in book order, so a book of thousands of
// chapters is written with about one chapter in memory. Every format is written whole to a
// temporary file beside the book and renamed over it: a book that cannot be written leaves the
// previous one as it was.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "html/readable.h"
#include "text/text.h"

namespace ravelkin {

enum class BookFormat {
  Txt,         // "txt": GBK, as the book has always been (characters GBK lacks stay GB18030)
  TxtGb18030,  // "txt-gb18030"
  TxtUtf8,     // "txt-utf8": the GBK book decoded, without byte-order mark
  Epub,        // "epub": EPUB 3 with a navigation document and an NCX
};

// The names used by the command line and the rule file; nothing for an unknown name.
std::optional<BookFormat> bookFormatFromName(std::string_view name);
std::string_view bookFormatName(BookFormat format);
// ".txt" or ".epub".
std::string_view bookFileExtension(BookFormat format);

enum class ScriptConversion {
  None,
  SimplifiedToTraditional,  // "s2t"
  TraditionalToSimplified,  // "t2s"
};
std::optional<ScriptConversion> scriptConversionFromName(std::string_view name);

struct BookChapter {
  Text title;
  // The body as the TXT book holds it: lines joined by CR LF, without a line end after the last
  // (the exact clean-up's text, or renderParagraphs). Nothing: a chapter that failed, which the
  // book holds as its title line alone.
  std::optional<Text> body;
};

// A chapter of readable text.
BookChapter chapterFromParagraphs(Text title, const std::vector<Text>& paragraphs,
                                  ParagraphSpacing spacing = ParagraphSpacing::Tight);

struct BookError {
  enum class Kind {
    CannotWrite,     // the book or its temporary file could not be made or written
    SourceFailed,    // the chapter source reported a failure
    NoConverter,     // OpenCC or its configuration is missing
  };
  Kind kind;
  Text message;  // Chinese, naming the file
};

using ChapterVisitor = std::function<void(const BookChapter&)>;
// Calls visit with every chapter of the book in order; an error stops the writing and leaves the
// previous book in place.
using ChapterSource = std::function<tl::expected<void, BookError>(const ChapterVisitor& visit)>;

// A source over chapters already in memory.
ChapterSource chaptersFrom(const std::vector<BookChapter>& chapters);

struct BookOptions {
  BookFormat format = BookFormat::Txt;
  ScriptConversion conversion = ScriptConversion::None;
  Text title;                  // the novel name, for the EPUB's metadata and title
  std::time_t modified = 0;    // the EPUB's modification time; 0: now
};

struct BookReport {
  int chapters = 0;
  // Characters GBK cannot hold, counted for "txt" (written in their GB18030 form).
  long long nonGbkCharacters = 0;
  // For the user: empty, or a hint in Chinese to choose another format when nonGbkCharacters > 0.
  Text note;
};

// Writes the whole book to path (a Text path, see files.h), replacing what was there.
//
// TXT: per chapter the title, CR LF, the body and CR LF (a failed chapter: the title alone),
// then CR LF, which is the record the book has always had. txt-utf8 is byte for byte the "txt"
// book converted to UTF-8. EPUB: one XHTML file per chapter with the title as heading and each
// non-empty body line (its indentation trimmed) as a <p>; title, language "zh", an identifier
// derived from the title, and the modification time in the metadata. The conversion, when asked
// for, applies to titles and bodies. An empty book gives an empty TXT file and an EPUB holding
// one page with the novel name.
tl::expected<BookReport, BookError> writeBook(const Text& path, const ChapterSource& chapters,
                                              const BookOptions& options);

// Characters GBK has no code for in GB18030 text (its four-byte sequences).
long long countNonGbk(std::string_view text);

// A simplified/traditional converter (OpenCC) for one thread, for front ends that show converted
// text. None converts nothing.
class ScriptConverter {
 public:
  static tl::expected<ScriptConverter, BookError> open(ScriptConversion conversion);
  ScriptConverter(ScriptConverter&&) noexcept;
  ScriptConverter& operator=(ScriptConverter&&) noexcept;
  ~ScriptConverter();
  // UTF-8 in, UTF-8 out; the input unchanged when nothing is to be converted or OpenCC fails.
  std::string convertUtf8(std::string_view utf8) const;
  // The same on GB18030 text.
  Text convert(const Text& text) const;

 private:
  explicit ScriptConverter(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace ravelkin
