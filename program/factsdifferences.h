// What differs between the facts of two versions of a program (the PC's and
// the controller's, say): extents, path lengths, run time, tools, blocks; a
// line each, naming both values.
#pragma once

#include "program/programfacts.h"

#include <string>
#include <vector>

namespace kv::program {

// `leftName` and `rightName` name the versions in the lines ("на ПК", "на станке").
std::vector<std::string> factsDifferences(const Facts& left, const Facts& right, const std::string& leftName, const std::string& rightName);

}  // namespace kv::program
