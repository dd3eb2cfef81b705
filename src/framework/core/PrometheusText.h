#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Writes Prometheus's text exposition format, version 0.0.4: per metric
// family a "# HELP" and a "# TYPE" line, then its samples, one a line,
// "name{label="value",...} value". Help texts are escaped as the format asks
// (backslash and line feed), label values too (backslash, double quote, line
// feed); any other byte, UTF-8 included, stays as it is.
//
// Names are the caller's constants and are not checked here (ValidName
// says whether one follows Prometheus's rules; the tests ask it). Integer
// values are written exactly; other numbers in the shortest form that reads
// back as the same double, with +Inf, -Inf and NaN as the format spells them.
//
// One writer builds one page, on one thread.
class TPrometheusText
{
public:
  static constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

  using TLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family: aType is "counter", "gauge" or "histogram".
  void Family(std::string_view aName, std::string_view aType, std::string_view aHelp);
  void Sample(std::string_view aName, TLabels aLabels, std::uint64_t aValue);
  void Sample(std::string_view aName, TLabels aLabels, double aValue);
  // The samples of one histogram: aName_bucket for each bound and +Inf,
  // cumulative, then aName_sum and aName_count. aCounts holds the
  // observations per bucket (not cumulative): one per bound, then those
  // above every bound. aBounds ascend.
  void Histogram(std::string_view aName, TLabels aLabels, std::span<const double> aBounds,
                 std::span<const std::uint64_t> aCounts, double aSum);

  const std::string& Text() const { return mText; }
  std::string Take() { return std::move(mText); }

  // Whether aName is a metric name (aLabel false) or a label name (aLabel
  // true) by Prometheus's rules: [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, no
  // colon in labels, and no label name starting with "__" (reserved).
  static bool ValidName(std::string_view aName, bool aLabel = false);

private:
  void Series(std::string_view aName, std::string_view aSuffix, TLabels aLabels,
              std::pair<std::string_view, std::string_view> aExtra = {});
  void Number(double aValue);

  std::string mText;
};
