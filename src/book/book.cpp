#include "book/book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

bool ensureFolder(const BookPaths& paths, Text* why) {
  return isDirectory(paths.folder()) || ensureDirectoryPath(paths.folder(), why);
}

// The length of the GB18030 character at i: 2 or 4 for a whole multi-byte character, 1 for
// anything else (an ASCII byte or a byte that starts no whole character).
size_t characterLength(const Text& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned lead = at(i);
  if (lead < 0x81 || lead > 0xFE) return 1;
  const unsigned second = at(i + 1);
  if ((second >= 0x40 && second <= 0x7E) || (second >= 0x80 && second <= 0xFE)) return 2;
  if (second >= 0x30 && second <= 0x39) {
    const unsigned third = at(i + 2), fourth = at(i + 3);
    if (third >= 0x81 && third <= 0xFE && fourth >= 0x30 && fourth <= 0x39) return 4;
  }
  return 1;
}

}  // namespace

Text safeNovelName(const Text& name) {
  if (name == "." || name == "..") return Text(name.size(), '_');
  Text out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // '\' may be the second byte of a double-byte character; only whole characters count.
    if (const size_t n = characterLength(name, i); n > 1) {
      out.append(name, i, n);
      i += n;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(name[i++]);
    // A lone byte of 0x80 or above is no character: kept, it would join the next byte ('/'
    // among them) into one when read as characters, and be read as itself when read as bytes.
    out += (c == '/' || c == '\\' || c < 0x20 || c >= 0x7F) ? '_' : static_cast<char>(c);
  }
  return out;
}

bool appendChapterFile(const BookPaths& paths, int row, const Text& chapterText, Text* why) {
  if (!ensureFolder(paths, why)) return false;
  const Text path = paths.chapterFile(row);
  const Text line = chapterText + "\r\n";
  // A chapter file that appeared meanwhile gets the record appended after its content.
  if (fileExists(path)) return appendToFile(path, line, why);
  return writeFileAtomically(path, line, why);
}

namespace {

// The journal says how far an assembly got: "append <book size before> <count>" while chapters are
// appended, "delete 0 <count>" once they all are and their files are being removed.
struct Journal {
  std::string phase;
  long long bookSize = 0;
  int count = 0;
};

bool writeJournal(const BookPaths& paths, const Journal& j, Text* why) {
  return writeFileAtomically(
      paths.journalFile(),
      j.phase + " " + std::to_string(j.bookSize) + " " + std::to_string(j.count) + "\n", why);
}

std::optional<Journal> readJournal(const BookPaths& paths) {
  const Bytes content = readWholeFile(paths.journalFile());
  Journal j;
  char phase[16] = {};
  if (std::sscanf(content.c_str(), "%15s %lld %d", phase, &j.bookSize, &j.count) != 3) {
    return std::nullopt;
  }
  j.phase = phase;
  return j;
}

void deleteChapters(const BookPaths& paths, int count) {
  for (int row = 0; row < count; ++row) {
    if (const auto file = paths.oldChapterFile(row)) deleteFile(*file);
  }
}

}  // namespace

void finishAssembly(const BookPaths& paths) {
  if (!fileExists(paths.journalFile())) return;
  if (const std::optional<Journal> j = readJournal(paths)) {
    if (j->phase == "delete") {
      deleteChapters(paths, j->count);
    } else if (fileSize(paths.bookFile()) > j->bookSize) {
      truncateFile(paths.bookFile(), j->bookSize);
    }
  }
  deleteFile(paths.journalFile());
}

AssemblyResult assembleBook(const BookPaths& paths, int count) {
  AssemblyResult result;
  if (count <= 0) return result;
  const Text failed = utf8ToText("书籍合并失败：");
  Text why;
  if (!ensureFolder(paths, &why)) {
    result.error = failed + why;
    return result;
  }
  finishAssembly(paths);
  const Text book = paths.bookFile();
  const long long before = std::max(fileSize(book), 0LL);
  if (!writeJournal(paths, {"append", before, count}, &why)) {
    result.error = failed + paths.journalFile() + utf8ToText("：") + why;
    return result;
  }
  for (int row = 0; row < count; ++row) {
    const Text chapter = paths.chapterFile(row);
    Bytes text;
    // The whole file: a 0x1A byte brought in by a page must not cut the chapter short.
    const bool read = !fileExists(chapter) || readWholeFile(chapter, text, &why);
    if (!read || !appendToFile(book, text + "\r\n", &why)) {
      result.error = failed + (read ? book : chapter) + utf8ToText("：") + why;
      finishAssembly(paths);  // undoes what this assembly appended
      return result;
    }
  }
  // Every chapter is in the book; from here on an interruption only leaves files to delete.
  if (!writeJournal(paths, {"delete", 0, count}, &why)) {
    // The "append" journal must not survive: undoing it now would lose chapters. Without any
    // journal an interruption can only leave chapter files to be merged again, never lose one.
    deleteFile(paths.journalFile());
  }
  deleteChapters(paths, count);
  deleteFile(paths.journalFile());
  result.merged = count;
  return result;
}

Text BookPaths::keptBookFile(int n) const {
  return folder() + name + utf8ToText(n <= 1 ? "（旧）" : "（旧" + std::to_string(n) + "）") +
         ".txt";
}

std::optional<Text> BookPaths::oldChapterFile(int row) const {
  Text file = chapterFile(row);
  if (file == bookFile()) return std::nullopt;
  return file;
}

Text checkFileNames(const BookPaths& paths) {
  long nameMax = ::pathconf(nativePath(paths.root.empty() ? Text(".") : paths.root).c_str(),
                            _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = 255;
  const Text names[] = {paths.name,
                        paths.name + ".txt",
                        paths.name + ".zjp",
                        paths.name + ".gb18030.txt",
                        paths.name + utf8ToText("（旧99）.txt")};
  const Text* longest = &names[0];
  for (const Text& n : names) {
    if (nativePath(n).size() > nativePath(*longest).size()) longest = &n;
  }
  const size_t bytes = nativePath(*longest).size();
  if (bytes > static_cast<size_t>(nameMax)) {
    return utf8ToText("小说名称太长，无法用作文件名：“") + *longest + utf8ToText("”有 ") +
           numberToText(bytes) + utf8ToText(" 字节，此处的文件名最多 ") + numberToText(nameMax) +
           utf8ToText(" 字节。请把小说名称改短。");
  }
  if (nativePath(paths.folder() + *longest).size() >= PATH_MAX) {
    return utf8ToText("路径太长，无法写入：") + paths.folder() + *longest;
  }
  return {};
}

tl::expected<BookLock, Text> BookLock::acquire(const BookPaths& paths) {
  const int fd = ::open(nativePath(paths.lockFile()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return tl::unexpected(utf8ToText("无法创建锁文件：") + paths.lockFile() + utf8ToText("：") +
                          utf8ToText(std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return tl::unexpected(utf8ToText("另一个下载正在写这本书（") + paths.folder() +
                          utf8ToText("），请等它结束后再试。"));
  }
  return BookLock(fd);
}

BookLock& BookLock::operator=(BookLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BookLock::~BookLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ravelkin
