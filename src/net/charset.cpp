#include "net/charset.h"

#include <algorithm>
#include <array>
#include <string>

#include "text/codepage.h"

namespace ravelkin {
namespace {

enum class Family { Gbk, Utf8, Other, Unknown };

struct Label {
  Family family = Family::Unknown;
  std::string name;  // for Other: iconv's name
};

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

Label classify(std::string_view raw) {
  const std::string label = toLower(Text(raw));
  static constexpr std::array<std::string_view, 12> kGbk = {
      "gbk",         "gb2312", "gb_2312-80", "gb18030",  "x-gbk",   "cp936",
      "windows-936", "euc-cn", "gb_2312",    "csgb2312", "chinese", "x-euc-cn"};
  static constexpr std::array<std::string_view, 3> kUtf8 = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  // A 16- or 32-bit encoding declared in a page that reads as ASCII cannot be true; browsers
  // read such pages as UTF-8, and so do we.
  static constexpr std::array<std::string_view, 7> kWide = {
      "utf-16", "utf-32", "ucs-2", "ucs-4", "unicode", "csunicode", "iso-10646-ucs"};
  if (label.empty()) return {};
  if (std::find(kGbk.begin(), kGbk.end(), label) != kGbk.end()) return {Family::Gbk, {}};
  if (std::find(kUtf8.begin(), kUtf8.end(), label) != kUtf8.end()) return {Family::Utf8, {}};
  for (const std::string_view wide : kWide) {
    if (label.rfind(wide, 0) == 0) return {Family::Utf8, {}};
  }
  if (isKnownCharset(label)) return {Family::Other, label};
  return {};
}

// The value of "charset" in s (after optional spaces, '=', spaces and quotes), or empty.
std::string charsetParameter(std::string_view s) {
  const std::string lower = toLower(Text(s));
  for (size_t at = lower.find("charset"); at != std::string::npos;
       at = lower.find("charset", at + 1)) {
    size_t i = at + 7;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '"' || s[i] == '\'')) ++i;
    size_t end = i;
    while (end < s.size() && isLabelChar(s[end])) ++end;
    if (end > i) return std::string(s.substr(i, end - i));
  }
  return {};
}

// The charset that the first <meta> tag declaring one names, or empty.
std::string metaCharset(const Text& page) {
  for (int at = findText(page, "<meta", {}, true); at != -1;
       at = findText(page, "<meta", at + 5, true)) {
    const size_t begin = static_cast<size_t>(at - 1);
    const size_t close = page.find('>', begin);
    const std::string_view tag = std::string_view(page).substr(
        begin, close == std::string::npos ? std::string::npos : close - begin);
    std::string label = charsetParameter(tag);
    if (!label.empty()) return label;
  }
  return {};
}

Text cutAtZero(std::string s) {
  s.resize(std::min(s.size(), s.find('\0')));
  return s;
}

Text fromUtf8(const Text& t) { return cutAtZero(utf8ToText(t)); }

// Labels that servers send by default whatever the page holds: a single-byte Western charset
// never holds Chinese, so the page's own evidence outranks it.
bool isWesternDefault(const std::string& name) {
  static constexpr std::array<std::string_view, 16> kWestern = {
      "iso-8859-1", "iso8859-1", "iso_8859-1",  "iso_8859-1:1987", "latin1",       "l1",
      "cp819",      "ibm819",    "csisolatin1", "iso-ir-100",      "windows-1252", "cp1252",
      "x-cp1252",   "us-ascii",  "ascii",       "ansi_x3.4-1968"};
  return std::find(kWestern.begin(), kWestern.end(), name) != kWestern.end();
}

bool isChinese(const Label& label) {
  static constexpr std::array<std::string_view, 5> kBig5 = {"big5", "big5-hkscs", "cp950",
                                                            "x-x-big5", "csbig5"};
  return label.family == Family::Gbk ||
         (label.family == Family::Other &&
          std::find(kBig5.begin(), kBig5.end(), label.name) != kBig5.end());
}

// Well-formed UTF-16 in the given byte order: whole units, every surrogate in a pair.
bool isValidUtf16(std::string_view bytes, bool littleEndian) {
  if (bytes.size() % 2 != 0) return false;
  const auto unit = [&](size_t i) {
    const auto lo = static_cast<unsigned char>(bytes[i + (littleEndian ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[i + (littleEndian ? 1 : 0)]);
    return static_cast<unsigned>(hi << 8 | lo);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const unsigned u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      const unsigned next = unit(i + 2);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

Text decodeByLabels(const Text& t, std::string_view contentType);

const char* codePageName(int codePage) {
  switch (codePage) {
    case 0:
    case 936:
    case 54936:
      return kSystemCharset;
    case 65001:
      return "UTF-8";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 950:
      return "BIG5";
    case 932:
      return "CP932";
    case 949:
      return "CP949";
    case 1252:
      return "CP1252";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    default:
      return nullptr;
  }
}

}  // namespace

Text decodePage(const Bytes& page, std::string_view contentType) {
  // A byte-order mark is believed only when the bytes after it are valid in its encoding:
  // editors and templates put a UTF-8 mark in front of GBK pages often enough. A mark that
  // does not hold is dropped and the page decided as if it had none.
  const std::string_view bytes(page);
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    const Text rest = bytesToText(Bytes(bytes.substr(3)));
    return isValidUtf8(rest) ? fromUtf8(rest) : decodeByLabels(rest, contentType);
  }
  for (const bool little : {true, false}) {
    if (!bytes.starts_with(little ? "\xFF\xFE" : "\xFE\xFF")) continue;
    const std::string_view rest = bytes.substr(2);
    if (isValidUtf16(rest, little)) {
      return cutAtZero(convertCharset(rest, little ? "UTF-16LE" : "UTF-16BE", kSystemCharset));
    }
    return decodeByLabels(bytesToText(Bytes(rest)), contentType);
  }
  return decodeByLabels(bytesToText(page), contentType);
}

namespace {

Text decodeByLabels(const Text& t, std::string_view contentType) {
  Label label = classify(charsetParameter(contentType));
  if (label.family == Family::Unknown && !contentType.empty() &&
      std::all_of(contentType.begin(), contentType.end(), isLabelChar)) {
    label = classify(contentType);  // a bare label
  }
  if (label.family == Family::Other && isWesternDefault(label.name)) {
    // "iso-8859-1" is many servers' default, not the page's word; read as Latin-1, a GBK page
    // becomes accented letters. A Chinese <meta> label, or bytes that only GB18030 reads,
    // decide instead.
    const Label meta = classify(metaCharset(t));
    if (isChinese(meta)) {
      label = meta;
    } else if (!isValidUtf8(t) && isValidGb18030(t)) {
      return t;
    }
  }
  if (label.family == Family::Unknown) label = classify(metaCharset(t));
  if (label.family == Family::Unknown && (findText(t, "=gbk") != -1 || findText(t, "=GBK") != -1)) {
    label.family = Family::Gbk;
  }
  if (label.family == Family::Unknown) return isValidUtf8(t) ? fromUtf8(t) : t;

  switch (label.family) {
    case Family::Utf8:
      // Sites that declare UTF-8 and serve GBK are common; a GBK page is never valid UTF-8
      // beyond a few characters, so its own bytes decide.
      if (!isValidUtf8(t) && isValidGb18030(t)) return t;
      return fromUtf8(t);
    case Family::Other:
      return cutAtZero(convertCharset(t, label.name.c_str(), kSystemCharset));
    default:
      return t;
  }
}

}  // namespace

Text utf8PageToGbk(const Bytes& page) { return fromUtf8(page); }

Text convertCodePage(const Text& text, int sourceCodePage, int targetCodePage) {
  const char* from = codePageName(sourceCodePage);
  const char* to = codePageName(targetCodePage);
  if (!from || !to || text.empty()) return {};
  return cutAtZero(convertCharset(text, from, to));
}

Bytes textToUtf16(const Text& text, int codePage) {
  const char* from = codePageName(codePage);
  if (!from || text.empty()) return {};
  return convertCharset(bytesToText(text), from, "UTF-16LE") + std::string(2, '\0');
}

Text utf16ToText(const Bytes& wide, int codePage) {
  const char* to = codePageName(codePage);
  if (!to) return {};
  size_t units = 0;
  while (2 * units + 1 < wide.size() && (wide[2 * units] != '\0' || wide[2 * units + 1] != '\0')) {
    ++units;
  }
  if (units == 0) return {};
  return cutAtZero(convertCharset(std::string_view(wide).substr(0, 2 * units), "UTF-16LE", to));
}

}  // namespace ravelkin
