/*
 * Tests of writeBook in its TXT encodings and EPUB. Chapters reach the writer through a
 * ChapterSource that calls a visitor once per chapter, and a chapter with no body is a failed one
 * that still keeps its title. The report counts chapters and characters GBK lacks. A failed write
 * leaves the earlier book and no stray files, and the EPUB is checked by unzipping it with libzip
 * and parsing each member with libxml2.
 */
#include "book/writers.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

using test::TempDir;

Text gbk(const std::string& utf8) { return utf8ToText(utf8); }

// The second chapter has no body, and the third carries &, < and > in both title and body so that
// escaping can be checked.
std::vector<BookChapter> sampleBook() {
  return {
      {gbk("第一章 开始"), gbk("\xE3\x80\x80\xE3\x80\x80正文一\r\n\xE3\x80\x80\xE3\x80\x80正文二")},
      {gbk("第二章 失败"), std::nullopt},
      {gbk("第三章 A&B <C>"), gbk("他说：“你好 & <再见>”\r\n\r\n尾")},
  };
}

// The fixed title and modification time make the output reproducible; the EPUB test looks for the
// time as rendered in the package file.
tl::expected<BookReport, BookError> write(const std::string& path,
                                          const std::vector<BookChapter>& chapters,
                                          BookFormat format,
                                          ScriptConversion conversion = ScriptConversion::None) {
  return writeBook(gbk(path), chaptersFrom(chapters),
                   {.format = format, .conversion = conversion, .title = gbk("测试书"),
                    .modified = 1700000000});
}

// The members of a zip file, by name, in archive order.
struct ZipMember {
  std::string name;
  std::string data;
  bool stored;
};
// Reads every member fully into memory in archive order, recording whether it was stored
// uncompressed. zip_discard closes the archive without writing anything back, and an archive that
// fails to open yields an empty list after a failed expectation.
std::vector<ZipMember> unzip(const std::string& path) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_TRUE(zip) << path;
  std::vector<ZipMember> out;
  if (!zip) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, data, st.comp_method == ZIP_CM_STORE});
  }
  zip_discard(zip);
  return out;
}

bool wellFormedXml(const std::string& data) {
  // NONET keeps the parser off the network, and the two silencing flags keep malformed members
  // from printing; success is judged only by getting a document back.
  xmlDocPtr doc = xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

TEST(Writers, TxtHoldsTheRecordsTheBookAlwaysHad) {
  TempDir dir;
  const auto report = write(dir / "书.txt", sampleBook(), BookFormat::Txt);
  ASSERT_TRUE(report) << textToUtf8(report.error().message);
  EXPECT_EQ(report->chapters, 3);
  EXPECT_EQ(report->nonGbkCharacters, 0);
  EXPECT_TRUE(report->note.empty());
  const std::vector<BookChapter> book = sampleBook();
  // Each chapter is its title, "\r\n", the body and "\r\n\r\n"; the bodiless chapter becomes its
  // title followed by "\r\n\r\n".
  EXPECT_EQ(test::readFile(dir / "书.txt"),
            book[0].title + "\r\n" + *book[0].body + "\r\n\r\n" + book[1].title + "\r\n\r\n" +
                book[2].title + "\r\n" + *book[2].body + "\r\n\r\n");
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "书.txt");
}

TEST(Writers, TxtFormatsAreTheSameBookInTheirEncodings) {
  TempDir dir;
  std::vector<BookChapter> book = sampleBook();
  book.push_back({gbk("第四章 😀"), gbk("©2019 𠮷野家")});  // three characters GBK lacks
  const auto gbkReport = write(dir / "gbk.txt", book, BookFormat::Txt);
  const auto gb18030 = write(dir / "gb18030.txt", book, BookFormat::TxtGb18030);
  const auto utf8 = write(dir / "utf8.txt", book, BookFormat::TxtUtf8);
  ASSERT_TRUE(gbkReport && gb18030 && utf8);
  // The emoji, © and 𠮷 are the three characters counted, and the note points to the txt-utf8
  // format.
  EXPECT_EQ(gbkReport->nonGbkCharacters, 3);
  EXPECT_NE(textToUtf8(gbkReport->note).find("txt-utf8"), std::string::npos);
  EXPECT_EQ(gb18030->nonGbkCharacters, 0);
  const std::string gbkBook = test::readFile(dir / "gbk.txt");
  // The GBK and GB18030 files are byte-identical; only the reports differ, and the UTF-8 file is
  // that same content converted.
  EXPECT_EQ(test::readFile(dir / "gb18030.txt"), gbkBook);
  EXPECT_EQ(test::readFile(dir / "utf8.txt"), textToUtf8(gbkBook));
  EXPECT_NE(test::readFile(dir / "utf8.txt").find("第四章 😀\r\n©2019 𠮷野家\r\n\r\n"),
            std::string::npos);
}

TEST(Writers, SimplifiedAndTraditionalConversion) {
  TempDir dir;
  const std::vector<BookChapter> simplified = {{gbk("第一章 简体"), gbk("这是简体中文的书。")}};
  const std::vector<BookChapter> traditional = {{gbk("第一章 簡體"), gbk("這是簡體中文的書。")}};
  // Conversion applies whatever the output format is: UTF-8 text here, GBK text next, and the EPUB
  // chapter pages after that.
  ASSERT_TRUE(write(dir / "t.txt", simplified, BookFormat::TxtUtf8,
                    ScriptConversion::SimplifiedToTraditional));
  EXPECT_EQ(test::readFile(dir / "t.txt"), "第一章 簡體\r\n這是簡體中文的書。\r\n\r\n");
  ASSERT_TRUE(write(dir / "s.txt", traditional, BookFormat::Txt,
                    ScriptConversion::TraditionalToSimplified));
  EXPECT_EQ(textToUtf8(test::readFile(dir / "s.txt")), "第一章 简体\r\n这是简体中文的书。\r\n\r\n");
  ASSERT_TRUE(write(dir / "t.epub", simplified, BookFormat::Epub,
                    ScriptConversion::SimplifiedToTraditional));
  for (const ZipMember& m : unzip(dir / "t.epub")) {
    if (m.name.ends_with("c00001.xhtml")) {
      EXPECT_NE(m.data.find("<p>這是簡體中文的書。</p>"), std::string::npos) << m.data;
    }
  }
}

TEST(Writers, NamesOfFormatsAndConversions) {
  for (BookFormat f : {BookFormat::Txt, BookFormat::TxtGb18030, BookFormat::TxtUtf8,
                       BookFormat::Epub}) {
    // Every format name round-trips, but matching is case-sensitive, so "TXT" is rejected.
    EXPECT_EQ(bookFormatFromName(bookFormatName(f)), f);
  }
  EXPECT_EQ(bookFormatFromName("TXT"), std::nullopt);
  EXPECT_EQ(bookFormatFromName("pdf"), std::nullopt);
  EXPECT_EQ(bookFileExtension(BookFormat::Epub), ".epub");
  EXPECT_EQ(bookFileExtension(BookFormat::TxtUtf8), ".txt");
  EXPECT_EQ(scriptConversionFromName("s2t"), ScriptConversion::SimplifiedToTraditional);
  EXPECT_EQ(scriptConversionFromName("t2s"), ScriptConversion::TraditionalToSimplified);
  // An empty conversion name means no conversion, while an unknown name yields nullopt.
  EXPECT_EQ(scriptConversionFromName(""), ScriptConversion::None);
  EXPECT_EQ(scriptConversionFromName("s2x"), std::nullopt);
}

TEST(Writers, EpubHasItsPartsInPlace) {
  TempDir dir;
  const auto report = write(dir / "书.epub", sampleBook(), BookFormat::Epub);
  ASSERT_TRUE(report) << textToUtf8(report.error().message);
  const std::vector<ZipMember> members = unzip(dir / "书.epub");
  ASSERT_FALSE(members.empty());
  // The EPUB container format requires mimetype to be the first member and stored uncompressed.
  EXPECT_EQ(members[0].name, "mimetype");
  EXPECT_TRUE(members[0].stored);
  EXPECT_EQ(members[0].data, "application/epub+zip");
  std::map<std::string, std::string> byName;
  for (const ZipMember& m : members) {
    byName[m.name] = m.data;
    // Every member except mimetype and the stylesheet must parse as XML.
    if (m.name != "mimetype" && !m.name.ends_with(".css")) {
      EXPECT_TRUE(wellFormedXml(m.data)) << m.name << "\n" << m.data;
    }
  }
  for (const char* name : {"META-INF/container.xml", "OEBPS/content.opf", "OEBPS/nav.xhtml",
                           "OEBPS/toc.ncx", "OEBPS/c00001.xhtml", "OEBPS/c00002.xhtml",
                           "OEBPS/c00003.xhtml"}) {
    EXPECT_TRUE(byName.count(name)) << name;
  }
  const std::string& opf = byName["OEBPS/content.opf"];
  EXPECT_NE(opf.find("<dc:title>测试书</dc:title>"), std::string::npos);
  EXPECT_NE(opf.find("<dc:language>zh</dc:language>"), std::string::npos);
  EXPECT_NE(opf.find("2023-11-14T22:13:20Z"), std::string::npos);
  const std::string& first = byName["OEBPS/c00001.xhtml"];
  // The leading U+3000 indentation is stripped from paragraphs, and each body line becomes its own
  // p element.
  EXPECT_NE(first.find("<h2>第一章 开始</h2>\n<p>正文一</p>\n<p>正文二</p>"), std::string::npos);
  const std::string& third = byName["OEBPS/c00003.xhtml"];
  EXPECT_NE(third.find("<h2>第三章 A&amp;B &lt;C&gt;</h2>"), std::string::npos);
  // The blank line in the third chapter's body produces no empty paragraph.
  EXPECT_NE(third.find("<p>他说：“你好 &amp; &lt;再见&gt;”</p>\n<p>尾</p>"), std::string::npos);
  // The bodiless chapter still appears in the navigation.
  EXPECT_NE(byName["OEBPS/nav.xhtml"].find("第二章 失败"), std::string::npos);
  EXPECT_NE(byName["OEBPS/toc.ncx"].find("第三章 A&amp;B &lt;C&gt;"), std::string::npos);
}

TEST(Writers, AFailedWriteLeavesThePreviousBook) {
  TempDir dir;
  for (BookFormat format : {BookFormat::Txt, BookFormat::Epub}) {
    const std::string path = dir / (std::string("书") + std::string(bookFileExtension(format)));
    test::writeFile(path, "previous book");
    // This source delivers one chapter and then fails, so a partial write has already begun before
    // the error arrives.
    const ChapterSource failing = [](const ChapterVisitor& visit)
        -> tl::expected<void, BookError> {
      visit({gbk("第一章"), gbk("正文")});
      return tl::unexpected(BookError{BookError::Kind::SourceFailed, gbk("账本读不出")});
    };
    const auto failed = writeBook(gbk(path), failing, {.format = format});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, BookError::Kind::SourceFailed);
    // The earlier file is left as it was in both formats.
    EXPECT_EQ(test::readFile(path), "previous book");

    const auto missingFolder = write(dir / "no/such/folder/书.txt", sampleBook(), format);
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(missingFolder.error().kind, BookError::Kind::CannotWrite);
    // A missing folder is reported as CannotWrite, and the message names the path.
    EXPECT_NE(textToUtf8(missingFolder.error().message).find("no/such/folder"),
              std::string::npos);
  }
  // Nothing but the two books is left behind: no temporary or spool file.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(entry.path().extension() == ".txt" || entry.path().extension() == ".epub", true)
        << entry.path();
  }
  // Only the two books remain in the directory, with no temporary or spool file.
  EXPECT_EQ(files, 2);
}

TEST(Writers, AnEmptyBook) {
  TempDir dir;
  ASSERT_TRUE(write(dir / "e.txt", {}, BookFormat::Txt));
  EXPECT_EQ(test::readFile(dir / "e.txt"), "");
  ASSERT_TRUE(write(dir / "e.epub", {}, BookFormat::Epub));
  // Even with no chapters, the EPUB still holds its seven fixed members.
  EXPECT_EQ(unzip(dir / "e.epub").size(), 7u);
}

// A book of several hundred chapters, with what pages bring (markup characters, control
// characters, characters beyond the BMP, empty titles, failed chapters), passes epubcheck without
// a single error or warning.
TEST(Writers, EpubPassesEpubcheck) {
  // Debian installs epubcheck as an executable jar.
  if (!std::filesystem::exists("/usr/bin/epubcheck") || !std::filesystem::exists("/usr/bin/java")) {
    GTEST_SKIP() << "epubcheck not installed";
  }
  TempDir dir;
  std::vector<BookChapter> book;
  // Every 50th title is empty and every 97th chapter has no body; the two never fall on the same
  // chapter within 1 to 300.
  for (int i = 1; i <= 300; ++i) {
    std::vector<Text> paragraphs;
    for (int p = 0; p < 20; ++p) {
      paragraphs.push_back(gbk("第") + numberToText(i) + gbk("章第") + numberToText(p) +
                           gbk("段：“引号”&<>\"' 𠮷\x01\x1F"));
    }
    const Text title = i % 50 == 0 ? Text() : gbk("第") + numberToText(i) + gbk("章 <标题>&");
    if (i % 97 == 0) {
      book.push_back({title, std::nullopt});
    } else {
      book.push_back(chapterFromParagraphs(title, paragraphs));
    }
  }
  const std::string path = dir / "book.epub";
  ASSERT_TRUE(write(path, book, BookFormat::Epub));
  // Success requires exit code 0 and no WARNING or ERROR in either output stream.
  const test::ProcessResult r = test::runProcess({"/usr/bin/java", "-jar", "/usr/bin/epubcheck", path});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ravelkin
