#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// An ordered list of text lines. A class that shows the lines (a control)
// derives from it to hear of every change. Long lines are interned: equal
// lines in many lists (every session's menu bar) share one copy.
class TStrings
{
public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;
  virtual ~TStrings() = default;

  void Clear();
  void Add(std::string aLine);
  std::size_t Count() const { return mLines.size(); }
  const std::string& operator[](std::size_t aIndex) const { return *mLines[aIndex]; }

  // Replaces the whole list: the text is split into lines at CR, LF and CR LF.
  // A final line break does not start another line.
  void SetText(std::string_view aText);
  // Every line followed by CR LF.
  std::string Text() const;

protected:
  // Called after every change to the list.
  virtual void Changed() {}

private:
  std::vector<std::shared_ptr<const std::string>> mLines;
};

// Whether two texts are equal when ASCII letters are compared without case.
// Reads nothing past either text (Boost 1.74's iequals may read one byte
// past both when they differ only in case).
bool IEquals(std::string_view aLeft, std::string_view aRight);
// Whether aText begins with aPrefix, ASCII letters compared without case.
bool IStartsWith(std::string_view aText, std::string_view aPrefix);

// aText without the blanks (spaces and tabs) at either end.
std::string_view TrimBlanks(std::string_view aText);

// The first aCount code points of UTF-8 text, never ending inside a sequence.
std::string_view Utf8Prefix(std::string_view aText, std::size_t aCount);

// Makes aText valid UTF-8 fit to show and store, as text a browser posts is
// read: each ill-formed sequence becomes U+FFFD, one per maximal subpart (as
// the Unicode standard recommends: "\xE0\x80" is two, a sequence cut short
// at the end of the text is one), which covers overlong forms, surrogates
// and values above U+10FFFF; NUL, the other C0 control characters except
// tab, CR and LF, and DEL are dropped. Text that needs none of this is left
// as it is, without allocating.
void MakeValidUtf8Text(std::string& aText);
