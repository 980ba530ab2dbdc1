// General text routines shared by every unit: comparisons with a case switch,
// searches in lists of texts, splitting and joining, padding, character tests,
// whole-file reading and writing, and operations on string arrays.
//
// Texts are byte strings holding UTF-8; lengths and positions count bytes unless
// a routine says characters. Positions are 1-based (0: not found); indexes are
// 0-based (-1: not found). Case folding is ASCII only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/zarn_errors.h"

namespace zarn {

using TStringArray = std::vector<std::string>;

// A read-only list of texts given at the call: a braced list of literals or an
// existing string array. It only refers to the texts; do not keep it.
class TextList {
 public:
  TextList(std::initializer_list<std::string_view> items) : list_(items), size_(items.size()) {}
  TextList(const TStringArray& items) : strings_(items.data()), size_(items.size()) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const {
    return strings_ ? std::string_view(strings_[i]) : list_.begin()[i];
  }

 private:
  std::initializer_list<std::string_view> list_;
  const std::string* strings_ = nullptr;
  size_t size_ = 0;
};

// File open or read/write failures of FileToString / StringToFile.
ZARN_DECLARE_EXCEPTION(EFOpenError, EOSError);
ZARN_DECLARE_EXCEPTION(EFCreateError, EOSError);

// ---- Comparisons and searches

// True when text equals one item (case-sensitive).
bool StrIsOneOf(std::string_view text, TextList items);

// Index of the first item equal to text by CompareStrCase, else -1.
int StrIndexInArray(std::string_view text, TextList items, bool caseSensitive = true);
bool StrInArray(std::string_view text, TextList items, bool caseSensitive = true);

// 0 when equal. Texts of different byte lengths give the length difference
// (first minus second) without looking at the bytes, so a shorter text sorts
// first; equal lengths give the difference of the first differing byte pair,
// lower-cased (ASCII) unless caseSensitive.
int CompareStrCase(std::string_view s1, std::string_view s2, bool caseSensitive);

// Compares the ranges of `count` bytes starting at 1-based `start`. 0 for equal
// ranges; -1 when exactly one text is empty; -2 when count < 1 or s1 is shorter
// than start + count - 1. The range of s2 is cut to its length.
int CompareSubStr(std::string_view s1, std::string_view s2, int start, bool caseSensitive, int count);

// 1-based position of sub in text, ignoring ASCII case; 0 when absent or sub is empty.
size_t PosText(std::string_view sub, std::string_view text);

// Index of the first suffix that ends text (case-sensitive), else -1.
int StrEndsWithIndex(std::string_view text, TextList suffixes);
bool StrEndsWithOne(std::string_view text, TextList suffixes);

// True when c is one of chars; the second form gives the index of the last match.
bool CharInChars(std::string_view chars, char c);
bool CharInChars(std::string_view chars, char c, int& index);

size_t CharCount(std::string_view text, char c);

// Unicode letter or decimal digit / decimal digit of a code point.
bool IsAlphaNumChar(char32_t c);
bool IsDigitChar(char32_t c);

// ASCII lower case of one byte; other bytes unchanged.
char LowerChar(char c);

// ASCII lower / upper case of a whole text.
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);

// Number of UTF-8 characters (bytes that are not continuation bytes); never fails on bad UTF-8.
size_t Utf8Length(std::string_view text);
// The first `count` UTF-8 characters, never cutting one in two.
std::string Utf8LeadingChars(std::string_view text, size_t count);

// ---- Building and cutting

// count copies of c (empty for count < 1).
std::string FillStr(char c, int count);

// text padded with pad (which may be a multi-byte character) until it holds
// length UTF-8 characters; unchanged when already as long.
std::string StrPadLeft(std::string_view text, int length, std::string_view pad = " ");
std::string StrPadRight(std::string_view text, int length, std::string_view pad = " ");

std::string StrRemoveChars(std::string_view text, std::string_view chars);
std::string ReplaceChar(std::string_view text, char from, char to);

// text without its last count bytes / the last count bytes of text.
std::string StrCutRight(std::string_view text, int count);
std::string StrRight(std::string_view text, int count);

// Text without the characters below 33 at both ends.
std::string TrimControl(std::string_view text);

// The part of text before the first occurrence of separator; text keeps what
// follows the separator. Without an occurrence (or with an empty separator) the
// whole text is returned and text becomes empty.
std::string CutToken(std::string& text, std::string_view separator);
std::string StrToken(std::string& text, std::string_view separator);

// Tokens of text between occurrences of separator. Empty tokens are skipped; with
// trim, tokens lose characters below 33 at both ends (a blank token becomes an
// empty item). With maxCount > 0, once maxCount items are taken the remaining
// text (trimmed when asked) becomes one last item.
TStringArray StrSplit(std::string_view text, std::string_view separator, bool trim = false,
                      int maxCount = -1);

// Lines of text: CR LF, CR and LF all end a line; empty lines are dropped.
TStringArray SplitLines(std::string_view text);

std::string StrJoin(std::string_view separator, const TStringArray& items);
std::string StrArrayJoin(const TStringArray& items, std::string_view separator);

// ---- Files (no locks: other processes may read and write meanwhile)

// Whole content of a file; raises EFOpenError when it cannot be read.
std::string FileToString(const std::string& fileName);

// Writes text into a file created anew, or at its end with append; raises
// EFCreateError when it cannot be written.
void StringToFile(const std::string& fileName, std::string_view text, bool append = false);

// ---- String arrays

// Appends text unless unique and already held, or excluded; true when appended.
bool StrArrayAdd(TStringArray& items, std::string_view text, bool unique = false,
                 TextList exclusion = {});
bool StrArrayContains(const TStringArray& items, std::string_view text);
int StrArrayIndexOf(const TStringArray& items, std::string_view text);

// Removes the first equal item, or every one with all; true when the length changed.
bool StrArrayDelete(TStringArray& items, std::string_view text, bool all = false);

// StrArrayDelete(all) of each listed text; true when anything was removed.
bool StrArrayDeleteValues(TStringArray& items, TextList values);

// Copy without the items held in exclusion; an empty exclusion removes empty texts.
TStringArray StrArrayRemoveValues(const TStringArray& items, const TStringArray& exclusion);

// Items of `items` equal to an item of `other`, in the order of `items`, once per
// equal item of `other`.
TStringArray StrArrayIntersect(const TStringArray& items, const TStringArray& other);

void StrArrayAppend(TStringArray& items, TextList values);

// Appends each listed text not held yet.
void StrArrayMerge(TStringArray& items, TextList values);

// Bytes as lower-case hexadecimal, two digits each (digests, thumbprints).
std::string HexLower(const void* data, size_t size);
inline std::string HexLower(std::string_view bytes) { return HexLower(bytes.data(), bytes.size()); }

}  // namespace zarn
