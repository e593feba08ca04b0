/*
 * Formats benchmark figures and prints them as a pipe-separated table with a closing count of
 * targets met. Column widths are measured over all rows, heading included, before anything is
 * printed. An empty list still prints the heading, the rule and "0 of 0".
 */
#include "table.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace zelo::benchsuite {

// Sorts its own copy, so the caller's order stays. For {4, 1, 3, 2}, middle is 2 and the result is
// (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // Text beyond 63 characters is cut, not written past the buffer.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

namespace {

// Display width of UTF-8 text, counting code points (the table is ASCII but
// for the odd symbol).
std::size_t width_of(const std::string& text) {
  // Skips continuation bytes (10xxxxxx): "µs" is C2 B5 73, B5 is left out and the width is 2.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  // The comparison keeps the unsigned subtraction from wrapping when the text is wider than the
  // column.
  out.append(width > width_of(text) ? width - width_of(text) : 0, ' ');
  return out;
}

}  // namespace

void print_table(const std::vector<Figure>& figures) {
  using Cells = std::array<std::string, 6>;
  std::vector<Cells> rows{{"figure", "value", "reference", "ratio", "target", "met"}};
  for (const auto& f : figures) rows.push_back({f.name, f.value, f.reference, f.ratio, f.target, f.met ? "yes" : "NO"});
  std::array<std::size_t, 6> widths{};
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));

  auto print_row = [&](const Cells& row) {
    std::string line = "|";
    for (std::size_t i = 0; i < row.size(); ++i) line.append(" ").append(padded(row[i], widths[i])).append(" |");
    std::puts(line.c_str());
  };
  print_row(rows.front());
  std::string rule = "|";
  // The extra 2 covers the space on either side of a cell.
  for (const auto width : widths) rule.append(width + 2, '-').append("|");
  std::puts(rule.c_str());
  for (std::size_t i = 1; i < rows.size(); ++i) print_row(rows[i]);

  const auto met = std::count_if(figures.begin(), figures.end(), [](const Figure& f) { return f.met; });
  std::printf("targets met: %zd of %zu\n", static_cast<std::ptrdiff_t>(met), figures.size());
  std::fflush(stdout);
}

}  // namespace zelo::benchsuite
