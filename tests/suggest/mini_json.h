// Just enough JSON for the real sites' rules.json files: objects, arrays and strings (numbers,
// true, false and null read as empty strings).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ravelkin::test {

// One parsed value: a string's decoded text goes in text, an array's elements in items, an
// object's pairs in members in source order, and isObject marks an object even when it is empty;
// numbers, true, false and null leave all of these empty.
struct Json {
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
  bool isObject = false;

  // Linear scan in source order, so with a repeated key the first one wins; null when the key is
  // absent.
  const Json* find(const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Empty both when the key is missing and when its value is not a string, since only strings fill
  // text.
  std::string str(const std::string& key) const {
    const Json* v = find(key);
    return v ? v->text : std::string();
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Recursive descent from the cursor i_: reads exactly one value and leaves i_ just past it; any
  // other token is skipped up to the next ',', '}' or ']'.
  Json read() {
    space();
    Json v;
    if (i_ >= s_.size()) return v;
    if (s_[i_] == '{') {
      v.isObject = true;
      ++i_;
      // Each pass reads a key, steps over the colon without checking it, reads the value, then
      // takes one optional comma; the loop stops at '}' or at the end of input.
      for (space(); i_ < s_.size() && s_[i_] != '}'; space()) {
        std::string key = string();
        space();
        ++i_;  // ':'
        v.members.emplace_back(std::move(key), read());
        space();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
    } else if (s_[i_] == '[') {
      ++i_;
      for (space(); i_ < s_.size() && s_[i_] != ']'; space()) {
        v.items.push_back(read());
        space();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
    } else if (s_[i_] == '"') {
      v.text = string();
    } else {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    }
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string string() {
    std::string out;
    ++i_;  // '"'
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      c = s_[i_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          const unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
          i_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: out += c;
      }
    }
    // Steps over the closing quote.
    ++i_;
    return out;
  }
  // Only a reference: the string given to the constructor must outlive the reader.
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace ravelkin::test
