/*
 * Writes a book, chapter by chapter from a ChapterSource, in one of the formats. writeBook opens
 * the script converter and hands off to writeTxt or writeEpub. Each streams the source's chapters
 * through a visitor into a temporary file beside the target, flushes and syncs it, and renames it
 * into place, so the target is the old file or the whole new one. TXT concatenates converted
 * records, re-encoded to UTF-8 for txt-utf8. EPUB spools each chapter's XHTML page to a file, then
 * builds a zip whose chapter members are read back from that spool. Name tables for formats and
 * conversions and the OpenCC-backed ScriptConverter complete it.
 */
#include "book/writers.h"

#include <fcntl.h>
#include <opencc/opencc.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

// Turns a UTF-8 literal into Text for messages.
Text gbk(std::string_view utf8) { return utf8ToText(utf8); }

BookError cannotWrite(const Text& path, std::string_view reason) {
  // The message names the target path, not the temporary file, followed by the reason.
  return {BookError::Kind::CannotWrite,
          gbk("无法写入书籍文件 ") + path + gbk("：") + gbk(reason)};
}

// ---- simplified/traditional -------------------------------------------------------------------

opencc_t invalidOpencc() { return reinterpret_cast<opencc_t>(-1); }

// ---- temporary files ---------------------------------------------------------------------------

// A file beside the book that is removed unless it was renamed into place.
class TempFile {
 public:
  // Owns a path rather than a descriptor: the destructor unlinks the path unless renameTo
  // succeeded, so every early return removes a partial file.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  bool renameTo(const std::string& target) {
    // The temporary file lies in the same folder as the target, so the rename replaces the target
    // in one step.
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Writes to a FILE and remembers the first failure.
class Output {
 public:
  explicit Output(std::FILE* f) : f_(f) {}
  // After the first failure, later writes are skipped and the errno of that failure is kept; empty
  // writes never count.
  void write(std::string_view bytes) {
    if (ok_ && !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
      ok_ = false;
      errno_ = errno;
    }
  }
  // Flushes and syncs, so that the rename never puts a half-written book in place.
  bool finish() {
    if (ok_ && (std::fflush(f_) != 0 || ::fsync(::fileno(f_)) != 0)) {
      ok_ = false;
      errno_ = errno;
    }
    return ok_;
  }
  bool ok() const { return ok_; }
  // EIO stands in when no errno was recorded, so the message always has a reason.
  std::string reason() const { return std::strerror(errno_ ? errno_ : EIO); }
  // ftell includes bytes still buffered, so the offset is where the next write lands in the file.
  long long offset() const { return std::ftell(f_); }

 private:
  std::FILE* f_;
  bool ok_ = true;
  int errno_ = 0;
};

FilePtr createFile(const std::string& path) {
  // O_TRUNC empties a leftover file of the same name, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  // When fdopen fails the descriptor is closed here, since no FILE owns it; the caller gets null
  // and reports errno.
  if (!f) ::close(fd);
  return FilePtr(f);
}

// ---- TXT ---------------------------------------------------------------------------------------

}  // namespace

// Walks GB18030 bytes. A byte below 0x81, or 0xFF, stands alone. A lead byte followed by
// 0x30..0x39 starts a four-byte sequence, which GBK lacks, and is counted once; other leads take
// two bytes. Example: "A", a two-byte character and a four-byte one give 1.
long long countNonGbk(std::string_view text) {
  long long count = 0;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x81 || b == 0xFF || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    const auto b2 = static_cast<unsigned char>(text[i + 1]);
    // A four-byte sequence is counted only when all four bytes are present; a cut-off one is
    // stepped over as two bytes and not counted.
    if (b2 >= 0x30 && b2 <= 0x39 && i + 3 < text.size()) {
      ++count;
      i += 4;
    } else {
      i += 2;
    }
  }
  return count;
}

namespace {

// An extra CR LF after every chapter leaves a blank line between chapters. A chapter without a
// body becomes its title followed by a blank line.
Text chapterRecord(const BookChapter& chapter) {
  Text record = chapter.title;
  record += "\r\n";
  if (chapter.body) {
    record += *chapter.body;
    record += "\r\n";
  }
  record += "\r\n";
  return record;
}

tl::expected<BookReport, BookError> writeTxt(const Text& path, const ChapterSource& chapters,
                                             const BookOptions& options,
                                             const ScriptConverter& converter) {
  const std::string target = nativePath(path);
  TempFile temp(nativePath(temporaryPathFor(path)));
  const FilePtr file = createFile(temp.path());
  if (!file) return tl::unexpected(cannotWrite(path, std::strerror(errno)));
  Output out(file.get());
  BookReport report;
  // Every chapter is counted even after a write failed, so the source is still walked to its end;
  // the failure is reported after it returns.
  auto written = chapters([&](const BookChapter& chapter) {
    ++report.chapters;
    if (!out.ok()) return;
    // Conversion applies to the whole record in Text. txt-utf8 re-encodes it, txt counts
    // characters GBK lacks, and txt-gb18030 writes the bytes as they are.
    const Text record = converter.convert(chapterRecord(chapter));
    switch (options.format) {
      case BookFormat::TxtUtf8:
        out.write(textToUtf8(record));
        break;
      case BookFormat::Txt:
        report.nonGbkCharacters += countNonGbk(record);
        out.write(record);
        break;
      default:
        out.write(record);
    }
  });
  // A source failure returns before the rename, and TempFile removes the partial file.
  if (!written) return tl::unexpected(written.error());
  if (!out.finish()) return tl::unexpected(cannotWrite(path, out.reason()));
  if (!temp.renameTo(target)) return tl::unexpected(cannotWrite(path, std::strerror(errno)));
  if (report.nonGbkCharacters > 0) {
    report.note = gbk("书中有 ") + numberToText(report.nonGbkCharacters) +
                  gbk(" 个字符 GBK 无法表示，已按 GB18030 写入；需要时请选择输出格式 "
                      "txt-gb18030、txt-utf8 或 epub");
  }
  return report;
}

// ---- EPUB --------------------------------------------------------------------------------------

// Text content for XML: markup characters escaped, and the control characters XML 1.0 forbids
// (which a page can carry) left out.
void appendXml(std::string& out, std::string_view utf8) {
  // Only single bytes are inspected; other multi-byte UTF-8 sequences pass through unchanged.
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        // U+FFFE and U+FFFF are no XML characters either.
        if (c == '\xEF' && i + 2 < utf8.size() && utf8[i + 1] == '\xBF' &&
            (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
          i += 2;
          break;
        }
        out += c;
    }
  }
}

std::string xml(std::string_view utf8) {
  std::string out;
  appendXml(out, utf8);
  return out;
}

// Body lines without their indentation (ASCII, full-width and no-break spaces).
std::string_view trimLine(std::string_view line) {
  // Both ends are trimmed repeatedly, so any mix of these spaces goes. A line of spaces alone
  // comes out empty, which chapterXhtml skips.
  for (;;) {
    if (line.starts_with(' ') || line.starts_with('\t')) {
      line.remove_prefix(1);
    } else if (line.starts_with("\xE3\x80\x80")) {
      line.remove_prefix(3);
    } else if (line.starts_with("\xC2\xA0")) {
      line.remove_prefix(2);
    } else {
      break;
    }
  }
  for (;;) {
    if (line.ends_with(' ') || line.ends_with('\t')) {
      line.remove_suffix(1);
    } else if (line.ends_with("\xE3\x80\x80")) {
      line.remove_suffix(3);
    } else if (line.ends_with("\xC2\xA0")) {
      line.remove_suffix(2);
    } else {
      break;
    }
  }
  return line;
}

constexpr std::string_view kXhtmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
    "xml:lang=\"zh\" lang=\"zh\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>";

std::string chapterXhtml(const std::string& titleUtf8, const std::optional<std::string>& body) {
  std::string out(kXhtmlHead);
  // Room for the head, the title twice, the closing tags and about a tenth more than the body for
  // escapes.
  out.reserve(kXhtmlHead.size() + 256 + (body ? body->size() * 11 / 10 : 0));
  appendXml(out, titleUtf8);
  out += "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/>\n</head>\n"
         "<body>\n<section epub:type=\"chapter\">\n<h2>";
  appendXml(out, titleUtf8);
  out += "</h2>\n";
  if (body) {
    std::string_view rest = *body;
    while (!rest.empty()) {
      // Lines split at CR or LF alone, so a CR LF pair leaves an empty piece between them, which
      // the empty check drops.
      const size_t end = rest.find_first_of("\r\n");
      const std::string_view line = trimLine(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.empty()) continue;
      out += "<p>";
      appendXml(out, line);
      out += "</p>\n";
    }
  }
  out += "</section>\n</body>\n</html>\n";
  return out;
}

std::string chapterFileName(int number) {
  char name[32];
  // Five digits give c00001.xhtml to c99999.xhtml in sorted order; a larger number gets more
  // digits and stays unique.
  std::snprintf(name, sizeof name, "c%05d.xhtml", number);
  return name;
}

// A name-based identifier in UUID form, so that rebuilding a book keeps its identity.
std::string bookIdentifier(const std::string& titleUtf8) {
  // Two differently salted hashes of the title fill the fields. The third group begins with 5, and
  // the fourth has its top bit set by 0x8000 | (b >> 50), which gives the string the shape of a
  // name-based UUID.
  const uint64_t a = std::hash<std::string>{}("ravelkin:" + titleUtf8);
  const uint64_t b = std::hash<std::string>{}(titleUtf8 + ":book");
  char id[64];
  std::snprintf(id, sizeof id, "urn:uuid:%08x-%04x-5%03x-%04x-%012llx",
                static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xFFFF),
                static_cast<unsigned>(a & 0xFFF), static_cast<unsigned>(0x8000 | (b >> 50)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return id;
}

std::string isoTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct SpooledChapter {
  std::string title;  // UTF-8
  // The page's first byte in the spool file and its length, which zip_source_file reads back.
  long long offset;
  long long length;
};

tl::expected<BookReport, BookError> writeEpub(const Text& path, const ChapterSource& chapters,
                                              const BookOptions& options,
                                              const ScriptConverter& converter) {
  const std::string target = nativePath(path);
  std::string bookTitle = converter.convertUtf8(textToUtf8(options.title));
  // A title that trims to nothing gets a fixed default, so the package always has a title.
  if (trimLine(bookTitle).empty()) bookTitle = "未命名";

  // Chapter pages go to a spool file first and are read back by libzip when the archive is
  // written, so that no more than one chapter is held in memory.
  TempFile spool(target + ".spool");
  const FilePtr spoolFile = createFile(spool.path());
  if (!spoolFile) return tl::unexpected(cannotWrite(path, std::strerror(errno)));
  Output out(spoolFile.get());
  std::vector<SpooledChapter> spooled;
  BookReport report;
  auto written = chapters([&](const BookChapter& chapter) {
    ++report.chapters;
    if (!out.ok()) return;
    std::string title = converter.convertUtf8(textToUtf8(chapter.title));
    // An empty title is named by the running count, so the third chapter visited gets the number
    // 3.
    if (trimLine(title).empty()) title = "第" + std::to_string(report.chapters) + "章";
    std::optional<std::string> body;
    if (chapter.body) body = converter.convertUtf8(textToUtf8(*chapter.body));
    const std::string page = chapterXhtml(title, body);
    // The offset is taken before the write, so it points at the page's first byte.
    spooled.push_back({std::move(title), out.offset(), static_cast<long long>(page.size())});
    out.write(page);
  });
  if (!written) return tl::unexpected(written.error());
  if (spooled.empty()) {  // a reading order needs at least one page
    const std::string page = chapterXhtml(bookTitle, std::nullopt);
    spooled.push_back({bookTitle, out.offset(), static_cast<long long>(page.size())});
    out.write(page);
  }
  // Flushing here is needed because libzip reads the spool through its own file handle when the
  // archive closes.
  if (!out.finish()) return tl::unexpected(cannotWrite(path, out.reason()));

  const std::string id = bookIdentifier(bookTitle);
  const std::string title = xml(bookTitle);
  std::string manifest, spine, nav, ncx;
  // Pages are numbered from 1 in visiting order. The manifest ids, spine, nav list and NCX
  // playOrder use the same number, and labels are escaped once.
  for (size_t i = 0; i < spooled.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string file = chapterFileName(static_cast<int>(i + 1));
    const std::string label = xml(spooled[i].title);
    manifest += "<item id=\"c" + n + "\" href=\"" + file +
                "\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "<itemref idref=\"c" + n + "\"/>\n";
    nav += "<li><a href=\"" + file + "\">" + label + "</a></li>\n";
    ncx += "<navPoint id=\"p" + n + "\" playOrder=\"" + n + "\"><navLabel><text>" + label +
           "</text></navLabel><content src=\"" + file + "\"/></navPoint>\n";
  }
  // The modified time is the caller's value when set, otherwise the current time; zip entries use
  // the same rule.
  const std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"bookid\" xml:lang=\"zh\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:identifier id=\"bookid\">" + id + "</dc:identifier>\n"
      "<dc:title>" + title + "</dc:title>\n<dc:language>zh</dc:language>\n"
      "<meta property=\"dcterms:modified\">" +
      isoTime(options.modified ? options.modified : std::time(nullptr)) +
      "</meta>\n</metadata>\n<manifest>\n"
      "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
      "properties=\"nav\"/>\n"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
      "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n" + manifest +
      "</manifest>\n<spine toc=\"ncx\">\n" + spine + "</spine>\n</package>\n";
  const std::string navPage = std::string(kXhtmlHead) + "目录</title>\n</head>\n<body>\n" +
                              "<nav epub:type=\"toc\" id=\"toc\">\n<h1>" + title +
                              "</h1>\n<ol>\n" + nav + "</ol>\n</nav>\n</body>\n</html>\n";
  const std::string ncxFile =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"zh\">\n"
      "<head>\n<meta name=\"dtb:uid\" content=\"" + id + "\"/>\n"
      "<meta name=\"dtb:depth\" content=\"1\"/>\n"
      "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n"
      "<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n</head>\n"
      "<docTitle><text>" + title + "</text></docTitle>\n<navMap>\n" + ncx +
      "</navMap>\n</ncx>\n";
  static constexpr std::string_view kContainer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
      "<rootfiles>\n<rootfile full-path=\"OEBPS/content.opf\" "
      "media-type=\"application/oebps-package+xml\"/>\n</rootfiles>\n</container>\n";
  static constexpr std::string_view kStyle =
      "body { margin: 0 1em; }\nh2 { text-align: center; margin: 1em 0; }\n"
      "p { text-indent: 2em; margin: 0.3em 0; }\n";

  TempFile temp(nativePath(temporaryPathFor(path)));
  int zipError = 0;
  // ZIP_TRUNCATE discards whatever a leftover temporary file held.
  ZipPtr zip(zip_open(temp.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError));
  if (!zip) {
    zip_error_t error;
    // zip_open reports only an error code, which becomes a message through a zip_error_t.
    zip_error_init_with_code(&error, zipError);
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::unexpected(cannotWrite(path, reason));
  }
  bool ok = true;
  // Adds one member from memory the archive keeps until it is written, or from the spool file.
  auto add = [&](const char* name, zip_source_t* source, bool store) {
    if (!ok) {
      if (source) zip_source_free(source);
      return;
    }
    if (!source) {
      ok = false;
      return;
    }
    const zip_int64_t index = zip_file_add(zip.get(), name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      ok = false;
      return;
    }
    // The fastest deflate level: chapter text shrinks nearly as well as at the default level,
    // at a fraction of the time a book of thousands of chapters would otherwise take.
    zip_set_file_compression(zip.get(), index, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : 1);
    zip_file_set_mtime(zip.get(), index,
                       options.modified ? options.modified : std::time(nullptr), 0);
  };
  auto buffer = [&](std::string_view data) {
    // With freep 0 libzip does not copy or free the data, so the data must outlive zip_close. opf,
    // navPage, ncxFile and the constants all live until the function returns.
    return zip_source_buffer(zip.get(), data.data(), data.size(), 0);
  };
  // The mimetype comes first and stored, so that a reader recognises the file by its first bytes.
  add("mimetype", buffer("application/epub+zip"), true);
  add("META-INF/container.xml", buffer(kContainer), false);
  add("OEBPS/content.opf", buffer(opf), false);
  add("OEBPS/nav.xhtml", buffer(navPage), false);
  add("OEBPS/toc.ncx", buffer(ncxFile), false);
  add("OEBPS/style.css", buffer(kStyle), false);
  for (size_t i = 0; i < spooled.size(); ++i) {
    const std::string name = "OEBPS/" + chapterFileName(static_cast<int>(i + 1));
    add(name.c_str(),
        zip_source_file(zip.get(), spool.path().c_str(), spooled[i].offset, spooled[i].length),
        false);
  }
  if (!ok) return tl::unexpected(cannotWrite(path, zip_strerror(zip.get())));
  // zip_close writes the whole archive. On failure zip still owns the handle and ZipPtr discards
  // it.
  if (zip_close(zip.get()) != 0) return tl::unexpected(cannotWrite(path, zip_strerror(zip.get())));
  std::ignore = zip.release();  // zip_close freed it
  // The spool file is removed by its TempFile when the function returns, whether or not the rename
  // succeeded.
  if (!temp.renameTo(target)) return tl::unexpected(cannotWrite(path, std::strerror(errno)));
  return report;
}

}  // namespace

std::optional<BookFormat> bookFormatFromName(std::string_view name) {
  // Names are matched exactly; anything else gives nullopt, for the caller to decide.
  if (name == "txt") return BookFormat::Txt;
  if (name == "txt-gb18030") return BookFormat::TxtGb18030;
  if (name == "txt-utf8") return BookFormat::TxtUtf8;
  if (name == "epub") return BookFormat::Epub;
  return std::nullopt;
}

std::string_view bookFormatName(BookFormat format) {
  switch (format) {
    case BookFormat::Txt: return "txt";
    case BookFormat::TxtGb18030: return "txt-gb18030";
    case BookFormat::TxtUtf8: return "txt-utf8";
    case BookFormat::Epub: return "epub";
  }
  // Reached only for a value outside the enumerators; it reads as txt.
  return "txt";
}

std::string_view bookFileExtension(BookFormat format) {
  return format == BookFormat::Epub ? ".epub" : ".txt";
}

std::optional<ScriptConversion> scriptConversionFromName(std::string_view name) {
  // An empty name counts as none, so a rule set without a conversion needs no special case.
  if (name.empty() || name == "none") return ScriptConversion::None;
  if (name == "s2t") return ScriptConversion::SimplifiedToTraditional;
  if (name == "t2s") return ScriptConversion::TraditionalToSimplified;
  return std::nullopt;
}

BookChapter chapterFromParagraphs(Text title, const std::vector<Text>& paragraphs,
                                  ParagraphSpacing spacing) {
  return {std::move(title), renderParagraphs(paragraphs, spacing)};
}

ChapterSource chaptersFrom(const std::vector<BookChapter>& chapters) {
  // The vector is captured by reference and must outlive the source.
  return [&chapters](const ChapterVisitor& visit) -> tl::expected<void, BookError> {
    for (const BookChapter& c : chapters) visit(c);
    return {};
  };
}

tl::expected<ScriptConverter, BookError> ScriptConverter::open(ScriptConversion conversion) {
  // None needs no OpenCC; the converter with a null handle returns every text unchanged.
  if (conversion == ScriptConversion::None) return ScriptConverter(nullptr);
  const char* config = conversion == ScriptConversion::SimplifiedToTraditional
                           ? OPENCC_DEFAULT_CONFIG_SIMP_TO_TRAD
                           : OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP;
  const opencc_t handle = opencc_open(config);
  // opencc_open signals failure with (opencc_t)-1, not null.
  if (handle == invalidOpencc()) {
    return tl::unexpected(BookError{BookError::Kind::NoConverter,
                                    gbk("无法载入简繁转换配置 ") + config + gbk("（OpenCC）")});
  }
  return ScriptConverter(handle);
}

ScriptConverter::ScriptConverter(ScriptConverter&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

ScriptConverter& ScriptConverter::operator=(ScriptConverter&& other) noexcept {
  // Swapping hands the old handle to the source, whose destructor closes it.
  std::swap(handle_, other.handle_);
  return *this;
}

ScriptConverter::~ScriptConverter() {
  if (handle_) opencc_close(static_cast<opencc_t>(handle_));
}

std::string ScriptConverter::convertUtf8(std::string_view utf8) const {
  if (!handle_ || utf8.empty()) return std::string(utf8);
  char* converted = opencc_convert_utf8(static_cast<opencc_t>(handle_), utf8.data(), utf8.size());
  // If OpenCC returns null the input is kept, so a failed conversion never drops text.
  if (!converted) return std::string(utf8);
  std::string out(converted);
  opencc_convert_utf8_free(converted);
  return out;
}

Text ScriptConverter::convert(const Text& text) const {
  // ASCII text has nothing to convert and skips the round trip through UTF-8.
  if (!handle_ || isAscii(text)) return text;
  return utf8ToText(convertUtf8(textToUtf8(text)));
}

tl::expected<BookReport, BookError> writeBook(const Text& path, const ChapterSource& chapters,
                                              const BookOptions& options) {
  auto converter = ScriptConverter::open(options.conversion);
  // The converter is opened before any file is created, so a missing OpenCC configuration leaves
  // the target untouched.
  if (!converter) return tl::unexpected(converter.error());
  if (options.format == BookFormat::Epub) return writeEpub(path, chapters, options, *converter);
  return writeTxt(path, chapters, options, *converter);
}

}  // namespace ravelkin
