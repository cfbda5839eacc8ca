/*
 * Builds the finished book from the ledger's records in the reader's chosen form.
 * assembleFromLedger reads the chapter summaries and the book layout, then builds an optional
 * record transform that re-renders readable text without boilerplate and applies script
 * conversion. It recomputes each chapter's check and size from the transformed text, so that
 * planning sees what the book would now hold, and then plans and writes the book the ledger
 * tracks. Afterwards it stores the boilerplate key as a ledger note. For a format other than txt,
 * it remakes that file from the committed layout, but only when the note made from the committed
 * book mark differs or the file is missing. splitRecord and recordParagraphs parse the record
 * shape title CR LF body CR LF.
 */
#include "book/output.h"

#include <cstdio>
#include <optional>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

// Turns a UTF-8 literal into Text; every message this file builds goes through it.
Text u(const char* utf8) { return utf8ToText(utf8); }

constexpr std::string_view kIndent = "\xA1\xA1";  // one full-width space
constexpr std::string_view kLineEnd = "\r\n";

// The title line and the body of a record (title CR LF body CR LF); the body without its last
// line end.
std::pair<std::string_view, std::string_view> splitRecord(std::string_view record) {
  // The first CR LF ends the title line, and a record without one is all title with an empty body.
  // Example: "T\r\nA\r\nB\r\n" gives title "T" and body "A\r\nB".
  const size_t eol = record.find(kLineEnd);
  if (eol == std::string_view::npos) return {record, {}};
  std::string_view body = record.substr(eol + 2);
  // Only one trailing line end is stripped, so a body that ends in a blank line keeps the inner CR
  // LF.
  if (body.ends_with(kLineEnd)) body.remove_suffix(2);
  return {record.substr(0, eol), body};
}

// Identifies a boilerplate set, so that the next assembly can tell whether it changed.
Text boilerplateKey(const Boilerplate& b) {
  // Each paragraph's comparable form is followed by '\n', so the same paragraphs in the same order
  // give the same key. An empty set gives an empty key, which the caller stores to mean that
  // nothing was removed.
  Text key;
  for (const BoilerplateParagraph& p : b.paragraphs()) {
    key += comparableText(p.text);
    key += '\n';
  }
  return key;
}

// The opening words differ by whether the paragraphs were removed or kept, and each paragraph
// follows on its own line, quoted, with the number of chapters it appeared in.
Text boilerplateNote(const Boilerplate& b, bool removed) {
  Text note = (removed ? u("已从书中删去 ") : u("以下 ")) + numberToText(b.paragraphs().size()) +
              (removed ? u(" 段网站套话（在多数章节中重复出现的段落）：")
                       : u(" 段网站套话在多数章节中重复出现，已按设置保留："));
  for (const BoilerplateParagraph& p : b.paragraphs()) {
    note += u("\n　　“") + p.text + u("”（") + numberToText(p.chapters) + u(" 章）");
  }
  return note;
}

}  // namespace

// value_or turns a format or conversion name this version does not know into Txt or None, so such
// a rule set still assembles.
OutputOptions OutputOptions::of(const RuleSet& rules) {
  OutputOptions o;
  o.textMode = textModeOf(rules);
  o.spacing = rules.blankLines ? ParagraphSpacing::BlankLine : ParagraphSpacing::Tight;
  o.keepBoilerplate = rules.keepBoilerplate;
  o.format = bookFormatFromName(rules.outputFormat).value_or(BookFormat::Txt);
  o.conversion = scriptConversionFromName(rules.conversion).value_or(ScriptConversion::None);
  return o;
}

// Txt falls out of the switch to paths.bookFile(), the book the ledger follows. The other formats
// get a sibling file named after the book with their own suffix.
Text formatFile(const BookPaths& paths, BookFormat format) {
  switch (format) {
    case BookFormat::Txt:
      break;
    case BookFormat::TxtGb18030:
      return paths.folder() + paths.name + ".gb18030.txt";
    case BookFormat::TxtUtf8:
      return paths.folder() + paths.name + ".utf8.txt";
    case BookFormat::Epub:
      return paths.folder() + paths.name + ".epub";
  }
  return paths.bookFile();
}

// A last line without CR LF is taken whole, because find gives npos, substr takes the rest and the
// prefix removal empties body. Leading indent units are stripped repeatedly, so a doubly indented
// line loses both. Lines left empty are dropped.
std::vector<Text> recordParagraphs(std::string_view record) {
  std::vector<Text> out;
  std::string_view body = splitRecord(record).second;
  while (!body.empty()) {
    const size_t eol = body.find(kLineEnd);
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol == std::string_view::npos ? body.size() : eol + 2);
    while (line.starts_with(kIndent)) line.remove_prefix(kIndent.size());
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

LedgerResult<BookOutput> assembleFromLedger(Ledger& ledger, const BookPaths& paths,
                                                const std::vector<CatalogueEntry>& catalogue,
                                                const OutputOptions& options) {
  // Failures that are not the ledger's own (the converter, the format writer) are reported as
  // Write errors that carry their message.
  auto fail = [](Text message) {
    return tl::unexpected(LedgerError{LedgerError::Kind::Write, std::move(message)});
  };
  auto chapters = ledger.chapters();
  if (!chapters) return tl::unexpected(chapters.error());
  auto layout = ledger.bookLayout();
  if (!layout) return tl::unexpected(layout.error());

  // The converter is opened once per assembly; a conversion that cannot be loaded stops everything
  // before any file is touched.
  std::optional<ScriptConverter> converter;
  if (options.conversion != ScriptConversion::None) {
    auto opened = ScriptConverter::open(options.conversion);
    if (!opened) return fail(opened.error().message);
    converter.emplace(std::move(*opened));
  }
  const bool readable = options.textMode == TextMode::Readable;
  BookOutput result;
  Boilerplate removed;
  RecordTransform transform;
  // With exact text and no conversion, transform stays empty and the records reach writeBook as
  // stored, which keeps the default path byte for byte the same.
  if (readable || converter) {
    // The lambda captures removed by reference, so it sees the set chosen further down, before the
    // lambda is first called. Conversion applies last, to the whole rebuilt record.
    transform = [&](const Text& record) {
      Text out;
      if (readable) {
        const std::string_view title = splitRecord(record).first;
        out.assign(title);
        out += kLineEnd;
        out += renderParagraphs(withoutBoilerplate(recordParagraphs(record), removed),
                                options.spacing);
        out += kLineEnd;
      } else {
        out = record;
      }
      return converter ? converter->convert(out) : out;
    };
    // The book as the catalogue calls for it, so that the chapters are known before any is read.
    const BookPlan outline = planBook(catalogue, *chapters, *layout);
    // A paragraph is boilerplate only by how many chapters carry it, so every real chapter is
    // counted before any record is transformed. Placeholders are skipped.
    if (readable) {
      BoilerplateCounter counter;
      for (const BookEntry& e : outline.layout) {
        const auto c = chapters->find(e.url);
        if (c == chapters->end() || c->second.placeholder) continue;
        auto record = ledger.record(e.url);
        if (!record) return tl::unexpected(record.error());
        // A chapter that has a summary but no stored record adds nothing to the count.
        if (*record) counter.addChapter(recordParagraphs(**record));
      }
      result.boilerplate = counter.result();
      // Removal needs both that the options do not keep boilerplate and that something recurs;
      // otherwise removed stays empty and withoutBoilerplate leaves every paragraph.
      result.boilerplateRemoved = !options.keepBoilerplate && !result.boilerplate.empty();
      if (result.boilerplateRemoved) removed = result.boilerplate;
    }
    // What the book holds for each chapter decides whether its records still stand.
    for (const BookEntry& e : outline.layout) {
      const auto c = chapters->find(e.url);
      if (c == chapters->end()) continue;
      auto record = ledger.record(e.url);
      if (!record) return tl::unexpected(record.error());
      if (!*record) continue;
      // The summary's check and size are replaced by those of the text as it would now be written,
      // so the plan made next compares the book against that rather than against the stored
      // record.
      const Text written = transform(**record);
      c->second.check = checkValue(written);
      c->second.size = static_cast<long long>(written.size());
    }
  }
  if (options.format == BookFormat::Txt) {
    // Counted on the records as they are written, whatever else the transform does.
    transform = [inner = std::move(transform), &result](const Text& record) {
      Text out = inner ? inner(record) : record;
      result.nonGbkCharacters += countNonGbk(out);
      return out;
    };
  }

  // The plan is made again over the updated summaries; outline served only to know which chapters
  // to read.
  result.plan = planBook(catalogue, *chapters, *layout);
  if (auto ok = writeBook(ledger, paths, result.plan, transform); !ok) {
    return tl::unexpected(ok.error());
  }

  std::vector<Text> notes;
  if (readable) {
    const Text key = result.boilerplateRemoved ? boilerplateKey(removed) : Text();
    auto before = ledger.note("boilerplate");
    if (!before) return tl::unexpected(before.error());
    // A missing note reads as empty, so a first readable run that removes nothing counts as
    // unchanged. The note is written only on a change.
    result.boilerplateChanged = before->value_or(Text()) != key;
    if (result.boilerplateChanged) {
      if (auto ok = ledger.setNote("boilerplate", key); !ok) return tl::unexpected(ok.error());
    }
    if (!result.boilerplate.empty()) {
      notes.push_back(boilerplateNote(result.boilerplate, result.boilerplateRemoved));
    }
  }
  if (result.nonGbkCharacters > 0) {
    notes.push_back(u("本次写入的章节中有 ") + numberToText(result.nonGbkCharacters) +
                    u(" 个字符 GBK 无法表示，已按 GB18030 写入；需要时请选择输出格式 "
                      "txt-gb18030、txt-utf8 或 epub"));
  }

  result.bookPath = formatFile(paths, options.format);
  if (options.format != BookFormat::Txt) {
    // Made from the book the ledger just committed: when that has not changed and the file is
    // there, the file is what it would be made again.
    auto mark = ledger.bookMark();
    if (!mark) return tl::unexpected(mark.error());
    const BookMark m = mark->value_or(BookMark{});
    char made[64];
    // The key is the format name plus the committed size and the check in hex. Example: size 1234
    // with check 0xab gives "epub:1234:00000000000000ab". A ledger with no mark uses BookMark's
    // defaults.
    std::snprintf(made, sizeof made, "%lld:%016llx", m.size,
                  static_cast<unsigned long long>(m.check));
    const Text key = Text(bookFormatName(options.format)) + ":" + made;
    const std::string noteKey = "made:" + std::string(bookFormatName(options.format));
    auto before = ledger.note(noteKey);
    if (!before) return tl::unexpected(before.error());
    if (before->value_or(Text()) != key || !fileExists(result.bookPath)) {
      // The layout is read again because writeBook has just committed a new one. Each record
      // passes through the same transform, so the format file holds the same text as the txt book.
      auto entries = ledger.bookLayout();
      if (!entries) return tl::unexpected(entries.error());
      const ChapterSource source = [&](const ChapterVisitor& visit) -> tl::expected<void, BookError> {
        for (const BookEntry& e : *entries) {
          auto record = ledger.record(e.url);
          if (!record) return tl::unexpected(BookError{BookError::Kind::SourceFailed, record.error().message});
          if (!*record) continue;
          const Text text = transform ? transform(**record) : **record;
          const auto [title, body] = splitRecord(text);
          const auto c = chapters->find(e.url);
          BookChapter chapter{Text(title), std::nullopt};
          // A placeholder gets its title with no body; a chapter absent from the summaries keeps
          // its body.
          if (c == chapters->end() || !c->second.placeholder) chapter.body = Text(body);
          visit(chapter);
        }
        return {};
      };
      BookOptions bookOptions;
      bookOptions.format = options.format;
      bookOptions.title = paths.name;
      auto written = writeBook(result.bookPath, source, bookOptions);
      if (!written) return fail(written.error().message);
      // The note is stored only after the file was written, so a failed write leaves the old key
      // and the next run makes the file again.
      if (auto ok = ledger.setNote(noteKey, key); !ok) return tl::unexpected(ok.error());
    }
  }
  // Notes are joined with '\n' and no trailing separator; with no notes, result.note stays empty.
  for (const Text& n : notes) {
    if (!result.note.empty()) result.note += '\n';
    result.note += n;
  }
  return result;
}

}  // namespace ravelkin
