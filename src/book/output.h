// The book at the end of a run, made from the ledger in the reader's choices: the text mode's
// boilerplate decision over the whole book, the simplified/traditional conversion, and the book
// format. The ledger's records stay as the clean step made them (every paragraph, no
// conversion); what the book file holds is those records as the reader chose to have them.
//
// With the defaults (exact text, "txt", no conversion) this is planBook and writeBook of
// follow.h, unchanged: the same appends, the same bytes. Otherwise every record is read to decide
// what the book holds, so a change that reaches back into the book (a newly added chapter that
// makes a paragraph boilerplate, another spacing or conversion) rewrites it whole, in one rename.
#pragma once

#include <string_view>
#include <vector>

#include "book/boilerplate.h"
#include "book/follow.h"
#include "book/ledger.h"
#include "book/writers.h"
#include "html/readable.h"
#include "rules/rulefile.h"

namespace ravelkin {

struct OutputOptions {
  TextMode textMode = TextMode::Exact;
  ParagraphSpacing spacing = ParagraphSpacing::Tight;
  bool keepBoilerplate = false;
  BookFormat format = BookFormat::Txt;
  ScriptConversion conversion = ScriptConversion::None;

  // The choices a rule set carries; a name this version does not know reads as the default.
  static OutputOptions of(const RuleSet& rules);
};

struct BookOutput {
  BookPlan plan;
  // Readable text: the paragraphs found to recur across the book's chapters; left out of the
  // book unless the options keep them.
  Boilerplate boilerplate;
  bool boilerplateRemoved = false;
  // The boilerplate set differs from the one the book was last written with.
  bool boilerplateChanged = false;
  // "txt": characters GBK cannot hold in the records written by this assembly.
  long long nonGbkCharacters = 0;
  // The book in the chosen format ("<name>.txt", "<name>.epub", ...).
  Text bookPath;
  // Lines for the end message (boilerplate with counts, the GBK hint), joined by '\n'; may be
  // empty.
  Text note;
};

// The book file in the chosen format, in the book folder: "<name>.txt" for "txt" (the book the
// ledger keeps in step, always written), "<name>.gb18030.txt", "<name>.utf8.txt", "<name>.epub".
Text formatFile(const BookPaths& paths, BookFormat format);

// Plans and writes the book from the ledger for the catalogue (every row must have a chapter in
// the ledger), then, for a format other than "txt", writes that format whole from the same
// records when the book changed since it was last made or the file is missing. The GBK book
// "<name>.txt" is always kept: it is what the ledger follows.
LedgerResult<BookOutput> assembleFromLedger(Ledger& ledger, const BookPaths& paths,
                                                const std::vector<CatalogueEntry>& catalogue,
                                                const OutputOptions& options);

// The paragraphs of a record the readable clean step wrote (title line, indented paragraph lines,
// CR LF): the lines after the title line, their indentation trimmed, empty lines left out.
std::vector<Text> recordParagraphs(std::string_view record);

}  // namespace ravelkin
