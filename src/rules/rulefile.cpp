#include "rules/rulefile.h"

#include <algorithm>
#include <array>
#include <variant>

#include "files/files.h"
#include "text/codepage.h"

namespace ravelkin {
namespace {

constexpr char kLineEnd[] = "\r\n";

// The fields in file order; R is RuleSet or const RuleSet.
template <typename R>
auto fieldsOf(R& r) {
  return std::array{&r.catalogueUrl,   &r.urlPrefix, &r.startMarker,
                    &r.chapterPattern, &r.novelName, &r.endMarker};
}

// A digit's value; a byte that is no hex digit counts -2 and the end of the text (c == 0) counts
// 0. These odd values keep every malformed escape decoding as rule files in circulation expect.
int hexDigit(char c) {
  if (c == '\0') return 0;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -2;
}

// The extension lines a rule file may hold, in the order they are written. A new extension is
// one entry here (and a field of RuleSet): a text is written when not empty, a flag as "1" when
// set, a list as one line per entry.
using ExtensionField =
    std::variant<Text RuleSet::*, bool RuleSet::*, std::vector<Text> RuleSet::*>;
struct Extension {
  const char* key;
  ExtensionField field;
};
const Extension kExtensions[] = {
    {"next-page", &RuleSet::nextPage},
    {"toc-next-page", &RuleSet::tocNextPage},
    {"list-selector", &RuleSet::listSelector},
    {"body-selector", &RuleSet::bodySelector},
    {"resolve-links", &RuleSet::resolveLinks},
    {"purge", &RuleSet::purge},
    {"purge-titles", &RuleSet::purgeTitles},
    {"header", &RuleSet::headers},
    {"text-mode", &RuleSet::textMode},
    {"blank-lines", &RuleSet::blankLines},
    {"format", &RuleSet::outputFormat},
    {"keep-boilerplate", &RuleSet::keepBoilerplate},
    {"convert", &RuleSet::conversion},
};

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The encoded values of one extension, one per line to write; none when it is not in use.
std::vector<Text> encodedValues(const RuleSet& r, const ExtensionField& field) {
  return std::visit(
      Overloaded{
          [&](Text RuleSet::*m) -> std::vector<Text> {
            if ((r.*m).empty()) return {};
            return {percentEncode(r.*m, true)};
          },
          [&](bool RuleSet::*m) -> std::vector<Text> {
            if (!(r.*m)) return {};
            return {"1"};
          },
          [&](std::vector<Text> RuleSet::*m) {
            std::vector<Text> out;
            for (const Text& v : r.*m) out.push_back(percentEncode(v, true));
            return out;
          },
      },
      field);
}

void storeValue(RuleSet& r, const ExtensionField& field, const Text& encoded) {
  const Text value = percentDecode(encoded);
  std::visit(Overloaded{
                 [&](Text RuleSet::*m) { r.*m = value; },
                 [&](bool RuleSet::*m) { r.*m = !value.empty() && value != "0"; },
                 [&](std::vector<Text> RuleSet::*m) { (r.*m).push_back(value); },
             },
             field);
}

// "key=value" with an ASCII key: the only thing a line after the sixth may be. Encoded fields
// never hold '=', so no classic field is ever mistaken for one.
bool isExtensionLine(const Text& line, size_t& equals) {
  equals = line.find('=');
  if (equals == Text::npos || equals == 0) return false;
  for (size_t i = 0; i < equals; ++i) {
    const char c = line[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool keptPlain(unsigned char b) {
  return (b >= 0x2D && b <= 0x39 && b != 0x2F) || (b >= 0x41 && b <= 0x5A) ||
         (b >= 0x61 && b <= 0x7A);
}

}  // namespace

Text percentEncode(const Text& text, bool keepPlain, bool asUtf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string bytes = asUtf8 ? textToUtf8(text) : text;
  Text out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (keepPlain && keptPlain(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

Text percentDecode(const Text& text, bool asUtf8) {
  Text out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const char c1 = i + 1 < text.size() ? text[i + 1] : '\0';
    const char c2 = i + 2 < text.size() ? text[i + 2] : '\0';
    // A missing digit still counts as a consumed position, as the escape always spans three.
    i += 2;
    out += charFromCode((hexDigit(c1) * 16 + hexDigit(c2)) & 0xFF);
  }
  if (asUtf8) return bytesToText(utf8ToText(out));
  return out;
}

bool RuleSet::usesExtensions() const {
  if (!unknownLines.empty()) return true;
  for (const Extension& e : kExtensions) {
    if (!encodedValues(*this, e.field).empty()) return true;
  }
  return false;
}

TextMode textModeOf(const RuleSet& rules) {
  return rules.textMode == "readable" ? TextMode::Readable : TextMode::Exact;
}

Text requestHeaders(const RuleSet& rules) {
  Text out;
  for (const Text& line : rules.headers) {
    if (trimText(line).empty()) continue;
    if (!out.empty()) out += kLineEnd;
    out += line;
  }
  return out;
}

std::vector<std::string> ruleFileKeys() {
  std::vector<std::string> keys;
  for (const Extension& e : kExtensions) keys.emplace_back(e.key);
  return keys;
}

Text encodeRuleFile(const RuleSet& rules) {
  Text out;
  bool first = true;
  for (const Text* field : fieldsOf(rules)) {
    if (!first) out += kLineEnd;
    first = false;
    out += percentEncode(*field, true);
  }
  for (const Extension& e : kExtensions) {
    for (const Text& value : encodedValues(rules, e.field)) {
      out += kLineEnd;
      out += e.key;
      out += '=';
      out += value;
    }
  }
  for (const Text& line : rules.unknownLines) {
    out += kLineEnd;
    out += line;
  }
  return out;
}

std::optional<RuleSet> decodeRuleFile(const Bytes& content, std::vector<std::string>* unknownKeys) {
  const Text text = bytesToText(content);
  std::vector<Text> pieces = splitText(text, kLineEnd);
  const bool endsInLineEnd = text.size() >= 2 && text.compare(text.size() - 2, 2, kLineEnd) == 0;
  if (pieces.size() == 5 && endsInLineEnd) pieces.emplace_back();
  if (pieces.size() < 6) return std::nullopt;
  RuleSet rules;
  size_t i = 0;
  for (Text* field : fieldsOf(rules)) *field = percentDecode(pieces[i++]);
  for (; i < pieces.size(); ++i) {
    const Text& line = pieces[i];
    if (line.empty()) continue;  // a blank line between extensions changes nothing
    size_t equals = 0;
    if (!isExtensionLine(line, equals)) return std::nullopt;
    const std::string key = line.substr(0, equals);
    const Extension* known = nullptr;
    for (const Extension& e : kExtensions) {
      if (key == e.key) known = &e;
    }
    if (known) {
      storeValue(rules, known->field, line.substr(equals + 1));
      continue;
    }
    rules.unknownLines.push_back(line);
    if (unknownKeys && std::find(unknownKeys->begin(), unknownKeys->end(), key) == unknownKeys->end()) {
      unknownKeys->push_back(key);
    }
  }
  return rules;
}

tl::expected<ImportedRules, RuleFileError> importRuleFile(const Text& path) {
  Bytes content;
  Text why;
  const Text refused = utf8ToText("请用最新版本软件！");
  if (path.empty() || isDirectory(path) || !readWholeFile(path, content, &why)) {
    return tl::unexpected(RuleFileError{RuleFileError::Kind::Unreadable, refused});
  }
  std::vector<std::string> unknown;
  std::optional<RuleSet> rules = decodeRuleFile(content, &unknown);
  if (!rules) return tl::unexpected(RuleFileError{RuleFileError::Kind::NotARuleFile, refused});
  ImportedRules imported{std::move(*rules), {}};
  if (!unknown.empty()) {
    std::string keys;
    for (const std::string& k : unknown) keys += (keys.empty() ? "" : ", ") + k;
    imported.warning =
        utf8ToText("规则文件中有本版本不认识的设置（已原样保留，导出时写回）：") + keys;
  }
  return imported;
}

tl::expected<void, RuleFileError> exportRuleFile(const RuleSet& rules, const Text& path) {
  Text why;
  const Text failed = utf8ToText("导出失败：");
  const Text colon = utf8ToText("：");
  const size_t slash = path.rfind('/');
  if (slash != Text::npos && slash > 0) {
    const Text folder = path.substr(0, slash + 1);
    if (!isDirectory(folder) && !ensureDirectoryPath(folder, &why)) {
      return tl::unexpected(
          RuleFileError{RuleFileError::Kind::Unwritable, failed + folder + colon + why});
    }
  }
  if (!writeFileAtomically(path, encodeRuleFile(rules), &why)) {
    return tl::unexpected(RuleFileError{RuleFileError::Kind::Unwritable, failed + path + colon + why});
  }
  return {};
}

}  // namespace ravelkin
