/*
 * Implements ATSU styles and layouts as plain heap records, counted in a live total, with font ids
 * taken from a family table shared by the whole process. ATSUFindFontFromName lowercases the name
 * and checks earlier successful lookups first. It then tries the substitute table and, failing
 * that, the asked name itself, and interns the chosen family so that its id is its index plus one.
 * A layout borrows the caller's UTF-16 text and points at one style and one context. ATSUDrawText
 * converts the chosen range to UTF-8 and passes it to SkyloomCGDrawStyledText with the style's
 * size, bold flag and colour scaled to 0..1. The font tables are guarded by one mutex, and the
 * object count is atomic.
 */
#include "platform/atsui/ATSUnicode.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreservices/CoreServices.h"

// Defaults hold until ATSUSetAttributes changes them. Font 0 is no font, which ATSUDrawText draws
// as DejaVu Sans, and rgb holds 16-bit components from 0 to 65535.
struct OpaqueATSUStyle {
  ATSUFontID font = kATSUInvalidFontID;
  double size = 12.0;
  UInt16 rgb[3] = {0, 0, 0};
  bool bold = false;
};

// The text is the caller's own, and offset and length pick the default drawn range inside total
// units. Both style and context must be set before ATSUDrawText succeeds.
struct OpaqueATSUTextLayout {
  const UniChar* text = nullptr;
  UniCharArrayOffset offset = 0;
  UniCharCount length = 0;
  UniCharCount total = 0;
  ATSUStyle style = nullptr;  // one run over the whole text
  CGContextRef context = nullptr;
};

namespace {

// Raised by each create and lowered by each dispose; SkyloomATSULiveObjectCount reads it.
std::atomic<long> gLive{0};

// Fonts found so far, id = index + 1: their pango family names.
std::mutex gFontLock;
// Names that map to one family share one id, because internFamily searches before it appends.
std::vector<std::string> gFonts;
// Names already looked up (lower case) and their ids; fontconfig's font list
// does not change while the process runs.
std::vector<std::pair<std::string, ATSUFontID>> gFound;

// Names of the old desktop's fonts and what draws them here.
struct Substitute {
  const char* name;
  const char* family;
};
// Keys are lower case because lookups compare the lowercased name. A substitute is used only when
// its family is installed; otherwise the asked name is tried.
constexpr Substitute kSubstitutes[] = {
    {"lucida grande", "DejaVu Sans"},       {"lucida grande bold", "DejaVu Sans"},
    {"helvetica", "DejaVu Sans"},           {"helvetica bold", "DejaVu Sans"},
    {"geneva", "DejaVu Sans"},              {"monaco", "DejaVu Sans Mono"},
    {"courier", "DejaVu Sans Mono"},        {"times", "DejaVu Serif"},
    {"times roman", "DejaVu Serif"},
};

std::string lower(std::string s) {
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The first family interned gets 1 and the second gets 2, and interning the first again returns 1.
ATSUFontID internFamily(const std::string& family) {
  std::lock_guard<std::mutex> lock(gFontLock);
  for (size_t i = 0; i < gFonts.size(); ++i)
    if (gFonts[i] == family) return ATSUFontID(i + 1);
  gFonts.push_back(family);
  return ATSUFontID(gFonts.size());
}

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string toUtf8(const UniChar* text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    UInt32 cp = text[i];
    // For example, 0xD83D then 0xDE00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the
    // low unit is consumed.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Reached by a high surrogate with no low one after it, or by a low surrogate on its own.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

OSStatus ATSUCreateStyle(ATSUStyle* out) {
  if (out == nullptr) return paramErr;
  *out = nullptr;
  // On this failure the caller gets null, since *out was already cleared.
  if (SkyloomAllocationShouldFail()) return memFullErr;
  *out = new OpaqueATSUStyle;
  ++gLive;
  return noErr;
}

OSStatus ATSUDisposeStyle(ATSUStyle style) {
  if (style == nullptr) return kATSUInvalidStyleErr;
  delete style;
  --gLive;
  return noErr;
}

OSStatus ATSUFindFontFromName(const void* name, ByteCount length, FontNameCode, FontPlatformCode, FontScriptCode,
                              FontLanguageCode, ATSUFontID* out) {
  if (out == nullptr) return paramErr;
  *out = kATSUInvalidFontID;
  // Placed after *out is cleared, so every failure leaves kATSUInvalidFontID behind.
  if (name == nullptr || length == 0) return kATSUInvalidFontErr;
  const std::string asked(static_cast<const char*>(name), length);
  const std::string key = lower(asked);
  {
    std::lock_guard<std::mutex> lock(gFontLock);
    // A hit returns without asking fontconfig. Only successes are stored, so a missing name is
    // checked again on every call.
    for (const auto& [known, id] : gFound)
      if (known == key) {
        *out = id;
        return noErr;
      }
  }
  ATSUFontID id = kATSUInvalidFontID;
  for (const Substitute& s : kSubstitutes)
    if (key == s.name && SkyloomCGFontFamilyExists(s.family)) {
      id = internFamily(s.family);
      break;
    }
  if (id == kATSUInvalidFontID) {
    // Reached when the name has no substitute or its substitute is not installed.
    if (!SkyloomCGFontFamilyExists(asked.c_str())) return kATSUInvalidFontErr;
    id = internFamily(asked);
  }
  std::lock_guard<std::mutex> lock(gFontLock);
  // Stored under the lowercased key, so "Helvetica" and "HELVETICA" later find the same entry.
  gFound.emplace_back(key, id);
  *out = id;
  return noErr;
}

const char* SkyloomATSUFontFamily(ATSUFontID font) {
  std::lock_guard<std::mutex> lock(gFontLock);
  // Because ids are index plus one, 0 and anything above the table size give null.
  if (font == kATSUInvalidFontID || font > gFonts.size()) return nullptr;
  return gFonts[font - 1].c_str();
}

OSStatus ATSUSetAttributes(ATSUStyle style, ItemCount count, const ATSUAttributeTag tags[], const ByteCount sizes[],
                           const ATSUAttributeValuePtr values[]) {
  if (style == nullptr) return kATSUInvalidStyleErr;
  if (count == 0) return noErr;
  if (tags == nullptr || sizes == nullptr || values == nullptr) return paramErr;
  // Checked whole before any attribute changes.
  for (ItemCount i = 0; i < count; ++i) {
    if (values[i] == nullptr) return paramErr;
    switch (tags[i]) {
      case kATSUFontTag: {
        if (sizes[i] != sizeof(ATSUFontID)) return kATSUInvalidAttributeSizeErr;
        ATSUFontID id;
        std::memcpy(&id, values[i], sizeof id);
        if (SkyloomATSUFontFamily(id) == nullptr) return kATSUInvalidFontErr;
        break;
      }
      case kATSUSizeTag: {
        if (sizes[i] != sizeof(Fixed)) return kATSUInvalidAttributeSizeErr;
        Fixed size;
        std::memcpy(&size, values[i], sizeof size);
        // Fixed is 16.16, so 12 points arrives as 786432 (12 × 65536); zero and negatives are
        // rejected.
        if (size <= 0) return kATSUInvalidAttributeValueErr;
        break;
      }
      case kATSUColorTag:
        // Six bytes: red, green and blue, 16 bits each.
        if (sizes[i] != 3 * sizeof(UInt16)) return kATSUInvalidAttributeSizeErr;
        break;
      case kATSUQDBoldfaceTag:
        if (sizes[i] != sizeof(Boolean)) return kATSUInvalidAttributeSizeErr;
        break;
      default:
        return kATSUInvalidAttributeTagErr;
    }
  }
  // This pass relies on the first pass having checked everything. When a tag appears twice, the
  // later value wins.
  for (ItemCount i = 0; i < count; ++i) {
    switch (tags[i]) {
      case kATSUFontTag:
        std::memcpy(&style->font, values[i], sizeof style->font);
        break;
      case kATSUSizeTag: {
        Fixed size;
        std::memcpy(&size, values[i], sizeof size);
        // For example, 786432 / 65536 = 12.0 points.
        style->size = double(size) / 65536.0;
        break;
      }
      case kATSUColorTag:
        std::memcpy(style->rgb, values[i], sizeof style->rgb);
        break;
      case kATSUQDBoldfaceTag: {
        Boolean bold;
        std::memcpy(&bold, values[i], sizeof bold);
        style->bold = bold != 0;
        break;
      }
      default:
        break;
    }
  }
  return noErr;
}

OSStatus ATSUCreateTextLayout(ATSUTextLayout* out) {
  if (out == nullptr) return paramErr;
  *out = new OpaqueATSUTextLayout;
  ++gLive;
  return noErr;
}

OSStatus ATSUDisposeTextLayout(ATSUTextLayout layout) {
  if (layout == nullptr) return kATSUInvalidTextLayoutErr;
  delete layout;
  --gLive;
  return noErr;
}

OSStatus ATSUSetTextPointerLocation(ATSUTextLayout layout, ConstUniCharArrayPtr text, UniCharArrayOffset offset,
                                    UniCharCount length, UniCharCount total) {
  if (layout == nullptr) return kATSUInvalidTextLayoutErr;
  // Null text is accepted only for an empty buffer.
  if (text == nullptr && total > 0) return paramErr;
  // Offset is checked first, so total - offset cannot wrap. With offset 3 and total 10, length may
  // be at most 7.
  if (offset > total || length > total - offset) return kATSUInvalidTextRangeErr;
  layout->text = text;
  layout->offset = offset;
  layout->length = length;
  layout->total = total;
  return noErr;
}

// The run start and length are not used: the last style set covers the whole text.
OSStatus ATSUSetRunStyle(ATSUTextLayout layout, ATSUStyle style, UniCharArrayOffset, UniCharCount) {
  if (layout == nullptr) return kATSUInvalidTextLayoutErr;
  if (style == nullptr) return kATSUInvalidStyleErr;
  layout->style = style;
  return noErr;
}

OSStatus ATSUSetLayoutControls(ATSUTextLayout layout, ItemCount count, const ATSUAttributeTag tags[],
                               const ByteCount sizes[], const ATSUAttributeValuePtr values[]) {
  if (layout == nullptr) return kATSUInvalidTextLayoutErr;
  if (count == 0) return noErr;
  if (tags == nullptr || sizes == nullptr || values == nullptr) return paramErr;
  for (ItemCount i = 0; i < count; ++i) {
    if (tags[i] != kATSUCGContextTag) return kATSUInvalidAttributeTagErr;
    if (sizes[i] != sizeof(CGContextRef)) return kATSUInvalidAttributeSizeErr;
    if (values[i] == nullptr) return paramErr;
  }
  // Every value is copied in turn, so with several entries the last context wins.
  for (ItemCount i = 0; i < count; ++i) std::memcpy(&layout->context, values[i], sizeof layout->context);
  return noErr;
}

OSStatus ATSUDrawText(ATSUTextLayout layout, UniCharArrayOffset lineOffset, UniCharCount lineLength,
                      ATSUTextMeasurement x, ATSUTextMeasurement y) {
  if (layout == nullptr) return kATSUInvalidTextLayoutErr;
  if (layout->context == nullptr) return kATSUNotSetErr;
  if (layout->style == nullptr) return kATSUNoStyleRunsAssignedErr;
  // With layout offset 2 and length 5, passing kATSUFromTextBeginning and kATSUToTextEnd draws
  // units 2 to 7. An explicit line offset of 4 with kATSUToTextEnd draws 4 to 7.
  const size_t begin = lineOffset == kATSUFromTextBeginning ? layout->offset : lineOffset;
  const size_t end = lineLength == kATSUToTextEnd ? size_t(layout->offset) + layout->length : begin + lineLength;
  // For example, line offset 8 with kATSUToTextEnd on that layout gives begin 8 and end 7, which
  // is rejected here.
  if (begin > layout->total || end > layout->total || end < begin) return kATSUInvalidTextRangeErr;
  const ATSUStyle s = layout->style;
  const double fx = double(x) / 65536.0, fy = double(y) / 65536.0;
  // 65535 maps to 1.0 and 32768 to about 0.5; alpha is always 1.
  const double rgba[4] = {s->rgb[0] / 65535.0, s->rgb[1] / 65535.0, s->rgb[2] / 65535.0, 1.0};
  const char* family = SkyloomATSUFontFamily(s->font);
  // The braced list records x, y, size, bold as 0 or 1, and the colour for the call log. A style
  // whose font id has no family draws with DejaVu Sans.
  SkyloomCGDrawStyledText(layout->context, "ATSUDrawText", {fx, fy, s->size, s->bold ? 1.0 : 0.0, rgba[0], rgba[1],
                                                            rgba[2]},
                          fx, fy, toUtf8(layout->text + begin, end - begin), family ? family : "DejaVu Sans", s->size,
                          s->bold, rgba);
  return noErr;
}

long SkyloomATSULiveObjectCount() { return gLive.load(); }
