// Figures of one benchmark run and the table they are printed as.
#pragma once

#include <string>
#include <vector>

namespace zelo::benchsuite {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double median(std::vector<double> values);

// One row: the figure and its reference as measured, the ratio (or the
// difference) the target is judged on, and whether it holds.
struct Figure {
  std::string name;
  std::string value;
  std::string reference;
  std::string ratio;
  std::string target;
  bool met = false;
};

// "12.3", "0.987": fixed decimals, no locale.
std::string fixed(double value, int decimals);

void print_table(const std::vector<Figure>& figures);

}  // namespace zelo::benchsuite
