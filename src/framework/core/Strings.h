#pragma once

#include <string>
#include <string_view>
#include <vector>

// An ordered list of text lines.
class TStrings
{
public:
  void Clear() { mLines.clear(); }
  void Add(std::string aLine) { mLines.push_back(std::move(aLine)); }
  std::size_t Count() const { return mLines.size(); }
  const std::string& operator[](std::size_t aIndex) const { return mLines[aIndex]; }

  // Replaces the whole list: the text is split into lines at CR, LF and CR LF.
  // A final line break does not start another line.
  void SetText(std::string_view aText);
  // Every line followed by CR LF.
  std::string Text() const;

private:
  std::vector<std::string> mLines;
};
