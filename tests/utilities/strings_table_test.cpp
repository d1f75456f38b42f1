// The bundle's strings table against the code: every key that the code asks
// the table for has its text there, so no user ever sees a raw key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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

std::vector<std::string> Literals(const std::string& text) {
  // Four-character codes are written as string literals too; they are no keys.
  const std::string plain = std::regex_replace(text, std::regex(R"re(FOUR_CHAR_CODE\s*\(\s*"[^"]*"\s*\))re"), "");
  std::vector<std::string> out;
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  for (std::sregex_iterator it(plain.begin(), plain.end(), literal), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Where each key is asked for: the literals handed to the lookups by key,
// the key-like words handed to myPostAlert (which shows other texts as they
// are), the literals of a table of keys whose entries a lookup is handed, and
// every literal named like the keys of progress texts ("...KEY"), which reach
// a lookup through a parameter.
std::map<std::string, std::string> KeysAskedFor() {
  static const std::regex byKey(
      R"(\b(myGetLocalizedCFString|myPostAlertByKeyString|mySetCWindowTitleByKeyString|mySetControlTitleByKeyString|myChangeControlTxtKeyString|CFCopyLocalizedString|myPostAlert)\s*\()");
  static const std::regex keyWord(R"(^[A-Z][A-Z0-9]{2,}$)");
  static const std::regex keyNamed(R"re("([A-Z][A-Z0-9_]*KEY)")re");
  static const std::regex tableName(R"(^\s*([A-Za-z_]\w*)\s*\[)");
  std::map<std::string, std::string> keys;
  for (const char* folder : kFolders) {
    const fs::path dir = fs::path(SKYLOOM_SOURCE_DIR) / folder;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string code = Read(entry.path());
      const std::string where = fs::relative(entry.path(), SKYLOOM_SOURCE_DIR).string();
      for (std::sregex_iterator it(code.begin(), code.end(), byKey), end; it != end; ++it) {
        const std::string call = (*it)[1];
        const std::string args = Arguments(code, size_t(it->position(0) + it->length(0) - 1));
        for (const std::string& s : Literals(args))
          if (call != "myPostAlert" || std::regex_match(s, keyWord)) keys.emplace(s, where);
        // A table of keys handed over entry by entry: kTable[i].
        const std::string inner = args.size() > 2 ? args.substr(1, args.size() - 2) : "";
        std::stringstream parts(inner);
        for (std::string part; std::getline(parts, part, ',');) {
          std::smatch m;
          if (!std::regex_search(part, m, tableName)) continue;
          const std::regex definition("\\b" + m[1].str() + R"(\s*\[[^\]]*\]\s*=\s*\{([^}]*)\})");
          std::smatch d;
          if (std::regex_search(code, d, definition))
            for (const std::string& s : Literals(d[1])) keys.emplace(s, where);
        }
      }
      for (std::sregex_iterator it(code.begin(), code.end(), keyNamed), end; it != end; ++it)
        keys.emplace((*it)[1], where);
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
