// The bundle's strings table against the code: every key that the code asks
// the table for has its text there, so no user ever sees a raw key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CFBundle.h"

namespace fs = std::filesystem;

namespace {

// The code's folders (tests and the platform layer ask for no keys).
const char* const kFolders[] = {"app", "utilities", "camera_driver", "pixel", "media", "guiding", "tav", "stacking",
                                "photometry", "image_windows", "bayer_codec"};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The code without its comments (strings and characters kept as they are).
std::string Code(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) break;
      ++i;
      continue;
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i];
      const size_t from = i;
      for (++i; i < text.size() && text[i] != quote; ++i)
        if (text[i] == '\\') ++i;
      out += text.substr(from, i - from);
    }
    if (i < text.size()) out += text[i];
  }
  return out;
}

// The string literals of a stretch of code (without comments), in order;
// four-character codes (FOUR_CHAR_CODE("...")) are no keys and are left out.
std::vector<std::string> Literals(const std::string& code) {
  std::vector<std::string> out;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\'') {
      for (++i; i < code.size() && code[i] != '\''; ++i)
        if (code[i] == '\\') ++i;
      continue;
    }
    if (code[i] != '"') continue;
    const size_t start = i;
    std::string text;
    for (++i; i < code.size() && code[i] != '"'; ++i) {
      if (code[i] == '\\') ++i;
      text += code[i];
    }
    const size_t before = start > 0 ? code.find_last_not_of(" \t(", start - 1) : std::string::npos;
    if (before == std::string::npos || before < 13 || code.compare(before - 13, 14, "FOUR_CHAR_CODE") != 0)
      out.push_back(text);
  }
  return out;
}

// The text from the opening parenthesis at `open` to its match.
std::string Arguments(const std::string& code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == '"') {
      for (++i; i < code.size() && code[i] != '"'; ++i)
        if (code[i] == '\\') ++i;
    } else if (code[i] == '(') {
      ++depth;
    } else if (code[i] == ')' && --depth == 0) {
      return code.substr(open, i - open + 1);
    }
  }
  return "";
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A word of capitals and digits, as the keys of alerts are.
bool KeyLike(const std::string& s) {
  return s.size() >= 3 && std::isupper(static_cast<unsigned char>(s[0])) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)); });
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The initialiser of the array named `name` in the code ("name[...] = {...}"),
// or empty.
std::string ArrayInitialiser(const std::string& code, const std::string& name) {
  for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
    if ((at > 0 && IsWordChar(code[at - 1])) || IsWordChar(code[at + name.size()])) continue;
    size_t i = code.find_first_not_of(" \t", at + name.size());
    if (i == std::string::npos || code[i] != '[') continue;
    i = code.find(']', i);
    i = code.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || code[i] != '=') continue;
    const size_t open = code.find('{', i), close = code.find('}', open);
    if (open != std::string::npos && close != std::string::npos) return code.substr(open, close - open + 1);
  }
  return "";
}

// Where each key is asked for: the literals handed to the lookups by key,
// the key-like words handed to myPostAlert (which shows other texts as they
// are), the literals of a table of keys whose entries a lookup is handed, and
// every literal named like the keys of progress texts ("...KEY"), which reach
// a lookup through a parameter.
std::map<std::string, std::string> KeysAskedFor() {
  static const char* const kLookups[] = {"myGetLocalizedCFString",      "myPostAlertByKeyString",
                                         "mySetCWindowTitleByKeyString", "mySetControlTitleByKeyString",
                                         "myChangeControlTxtKeyString",  "CFCopyLocalizedString",
                                         "myPostAlert"};
  std::map<std::string, std::string> keys;
  for (const char* folder : kFolders) {
    const fs::path dir = fs::path(SKYLOOM_SOURCE_DIR) / folder;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string code = Code(Read(entry.path()));
      const std::string where = fs::relative(entry.path(), SKYLOOM_SOURCE_DIR).string();
      for (const std::string lookup : kLookups) {
        for (size_t at = code.find(lookup); at != std::string::npos; at = code.find(lookup, at + 1)) {
          if ((at > 0 && IsWordChar(code[at - 1])) || IsWordChar(code[at + lookup.size()])) continue;
          const size_t open = code.find_first_not_of(" \t\n", at + lookup.size());
          if (open == std::string::npos || code[open] != '(') continue;
          const std::string args = Arguments(code, open);
          for (const std::string& s : Literals(args))
            if (lookup != "myPostAlert" || KeyLike(s)) keys.emplace(s, where);
          // A table of keys handed over entry by entry: kTable[i].
          for (size_t b = args.find('['); b != std::string::npos; b = args.find('[', b + 1)) {
            size_t first = b;
            while (first > 0 && IsWordChar(args[first - 1])) --first;
            if (first == b) continue;
            for (const std::string& s : Literals(ArrayInitialiser(code, args.substr(first, b - first))))
              keys.emplace(s, where);
          }
        }
      }
      for (const std::string& s : Literals(code))
        if (EndsWith(s, "KEY") && KeyLike(s)) keys.emplace(s, where);
    }
  }
  keys.erase("");
  return keys;
}

TEST(StringsTable, HoldsEveryKeyTheCodeAsksFor) {
  std::map<std::string, std::string> table;
  ASSERT_TRUE(SkyloomParseStringsTable(Read(fs::path(SKYLOOM_SOURCE_DIR) / "resources/Localizable.strings"), table))
      << "the table does not parse to its end";
  const std::map<std::string, std::string> keys = KeysAskedFor();
  // Each road by which a key reaches a lookup is seen: a literal argument, a
  // title key of myPostAlert, a table of keys, a key handed on as a parameter.
  for (const char* seen : {"PROCESSINGMOVKEY", "Bad String", "CFPREFERR", "MILLISECOND", "CRTDKFRAMEKEY",
                           "CALSHARP16BITKEY", "SORT8BITFRAMEKEY"})
    EXPECT_EQ(keys.count(seen), 1u) << seen << " is asked for but the scan misses it";
  for (const auto& [key, where] : keys)
    EXPECT_TRUE(table.count(key) == 1 && !table.at(key).empty()) << "\"" << key << "\" (asked for in " << where
                                                                 << ") has no text in the strings table";
}

}  // namespace
