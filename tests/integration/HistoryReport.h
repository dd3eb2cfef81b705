#pragma once

#include "integration/History.h"

#include <cstddef>
#include <string>
#include <vector>

// A judged history in words, for the test's output and bench/history's file.
namespace history
{
// A fault's kind in words.
const char* FaultName(TFaultKind aKind);

// Operations by kind and outcome, faults by kind and in order, violations
// by rule. aInstanceNames name the instances by index.
std::string Summary(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                    const std::vector<TViolation>& aViolations, const std::vector<std::string>& aInstanceNames);

// The violations rule by rule: the first of a rule in a session with the
// operations of its session and the faults around it, the others of that
// session and rule listed under it. Without aEvery, the first
// aExamplesPerRule sessions of each rule are shown so, and the first
// violation of each other session in one line, up to a bound.
// aInstanceNames name the instances by index.
std::string Report(const std::vector<TOperation>& aOperations, const std::vector<TFault>& aFaults,
                   const std::vector<TViolation>& aViolations, const std::vector<std::string>& aInstanceNames,
                   bool aEvery, std::size_t aExamplesPerRule = 3);
} // namespace history
