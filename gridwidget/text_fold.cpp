/*
 * Reads UTF-8 text one character at a time to fold its case, count it, cut it and match it against
 * globs. Apart from the ASCII branch of the fold and the literal step of the matcher, text moves
 * forward through NextChar, which returns at least 1, so the loops end even on broken bytes.
 * Nothing here throws on invalid input or reports it: a stray byte is simply one character.
 */
#include "gridwidget/text_fold.h"

#include <QChar>

namespace zarn {

namespace {

size_t CharLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A continuation byte (10xxxxxx) or a lead of 0xF8 and above cannot start a character, so it
  // stands alone.
  return 1;
}

// Length of the valid UTF-8 character at pos, or 1 for a stray byte.
size_t NextChar(std::string_view s, size_t pos, char32_t* cp) {
  unsigned char lead = s[pos];
  size_t len = CharLen(lead);
  // A sequence cut off by the end of the text also counts as a stray byte, which keeps the loop
  // below inside s.
  if (len == 1 || pos + len > s.size()) {
    *cp = lead;
    return 1;
  }
  // Keeps the payload bits of the lead. For E2 82 AC the mask is 0x0F, giving 0x2; the loop then
  // makes 0x82 and finally 0x20AC.
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) {
      *cp = lead;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return len;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string SOFoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = text[i];
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? char(b + 32) : char(b);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = NextChar(text, i, &cp);
    // ASCII was handled above, so length 1 means a stray byte. Encoding its value would turn one
    // byte into two.
    if (len == 1)
      out += text[i];
    else
      AppendUtf8(out, QChar::toCaseFolded(cp));
    i += len;
  }
  return out;
}

size_t SOUtf8Length(std::string_view text) {
  size_t count = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size(); i += NextChar(text, i, &cp)) ++count;
  return count;
}

std::string_view SOUtf8Left(std::string_view text, size_t count) {
  size_t i = 0;
  char32_t cp;
  while (count > 0 && i < text.size()) {
    i += NextChar(text, i, &cp);
    --count;
  }
  return text.substr(0, i);
}

bool SOGlobMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  char32_t cp;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += NextChar(text, t, &cp);
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more whole character and matching resumes after it.
      // With "abcbd" and "a*bd" the first "b" fails at "c", the star then grows to "bc", and "bd"
      // matches.
      p = starP;
      starT += NextChar(text, starT, &cp);
      t = starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace zarn
