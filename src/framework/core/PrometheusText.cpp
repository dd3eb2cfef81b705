#include "core/PrometheusText.h"

#include <charconv>
#include <cmath>

namespace
{
// Help text: backslash and line feed. Label values: those and the double quote.
void AppendEscaped(std::string& aOut, std::string_view aText, bool aQuote)
{
  for (const char c : aText)
  {
    if (c == '\\')
      aOut += "\\\\";
    else if (c == '\n')
      aOut += "\\n";
    else if (c == '"' && aQuote)
      aOut += "\\\"";
    else
      aOut += c;
  }
}

void AppendInteger(std::string& aOut, std::uint64_t aValue)
{
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, aValue);
  aOut.append(digits, end);
}
} // namespace

void TPrometheusText::Family(std::string_view aName, std::string_view aType, std::string_view aHelp)
{
  mText += "# HELP ";
  mText += aName;
  mText += ' ';
  AppendEscaped(mText, aHelp, false);
  mText += "\n# TYPE ";
  mText += aName;
  mText += ' ';
  mText += aType;
  mText += '\n';
}

void TPrometheusText::Series(std::string_view aName, std::string_view aSuffix, TLabels aLabels,
                             std::pair<std::string_view, std::string_view> aExtra)
{
  mText += aName;
  mText += aSuffix;
  if (aLabels.size() == 0 && aExtra.first.empty())
  {
    mText += ' ';
    return;
  }
  char separator = '{';
  auto label = [&](std::string_view aLabel, std::string_view aValue) {
    mText += separator;
    mText += aLabel;
    mText += "=\"";
    AppendEscaped(mText, aValue, true);
    mText += '"';
    separator = ',';
  };
  for (const auto& [name, value] : aLabels)
    label(name, value);
  if (!aExtra.first.empty())
    label(aExtra.first, aExtra.second);
  mText += "} ";
}

void TPrometheusText::Number(double aValue)
{
  if (std::isnan(aValue))
    mText += "NaN";
  else if (std::isinf(aValue))
    mText += aValue > 0 ? "+Inf" : "-Inf";
  else
  {
    char digits[32];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, aValue);
    mText.append(digits, end);
  }
}

void TPrometheusText::Sample(std::string_view aName, TLabels aLabels, std::uint64_t aValue)
{
  Series(aName, {}, aLabels);
  AppendInteger(mText, aValue);
  mText += '\n';
}

void TPrometheusText::Sample(std::string_view aName, TLabels aLabels, double aValue)
{
  Series(aName, {}, aLabels);
  Number(aValue);
  mText += '\n';
}

void TPrometheusText::Histogram(std::string_view aName, TLabels aLabels, std::span<const double> aBounds,
                                std::span<const std::uint64_t> aCounts, double aSum)
{
  std::uint64_t cumulative = 0;
  std::string bound;
  for (std::size_t i = 0; i <= aBounds.size(); ++i)
  {
    cumulative += i < aCounts.size() ? aCounts[i] : 0;
    if (i < aBounds.size())
    {
      char digits[32];
      // Fixed notation ("0.0001", not "1e-04"), as the client libraries write bounds.
      const auto [end, error] = std::to_chars(digits, digits + sizeof digits, aBounds[i], std::chars_format::fixed);
      bound.assign(digits, end);
    }
    else
      bound = "+Inf";
    Series(aName, "_bucket", aLabels, {"le", bound});
    AppendInteger(mText, cumulative);
    mText += '\n';
  }
  Series(aName, "_sum", aLabels);
  Number(aSum);
  mText += '\n';
  Series(aName, "_count", aLabels);
  AppendInteger(mText, cumulative);
  mText += '\n';
}

bool TPrometheusText::ValidName(std::string_view aName, bool aLabel)
{
  if (aName.empty() || (aLabel && aName.starts_with("__")))
    return false;
  for (std::size_t i = 0; i < aName.size(); ++i)
  {
    const char c = aName[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !aLabel);
    if (!letter && !(i > 0 && c >= '0' && c <= '9'))
      return false;
  }
  return true;
}
