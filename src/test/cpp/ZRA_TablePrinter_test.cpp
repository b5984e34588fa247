/*
 * Checks the exact text VariadicTable prints: a leading newline, the title centred over the table
 * width, dashed rules around the header row and after the data rows, and cells bounded by bars and
 * padded by one blank. Headers are centred, strings left-aligned and numbers right-aligned, with
 * floating values shown to two decimals in a column as wide as the width passed to the
 * constructor.
 */
#include "ZRA_TablePrinter.h"

#include <gtest/gtest.h>

using zra::utils::VariadicTable;

namespace {
// Renders into a stringstream so the whole output can be compared as one string.
template <class Table>
std::string print(Table& table) {
  std::stringstream ss;
  table.print(ss);
  return ss.str();
}
}  // namespace

TEST(TablePrinter, EmptyTable) {
  VariadicTable<std::string, std::string> table({"Mode", "Status"}, "Profiling modes", 10, 1);
  // Widths 4 and 6: 3 bars + 4 + 6 + 4 padding = 17; the title gets 17/2 - 15/2 = 1 blank.
  EXPECT_EQ(print(table),
            "\n"
            " Profiling modes\n"
            "-----------------\n"
            "| Mode | Status |\n"
            "-----------------\n"
            "-----------------\n");
}

TEST(TablePrinter, FloatColumnIsStaticWidthAndHeaderCentred) {
  VariadicTable<std::string, float> table({"Name", "Value"}, "Telemetry", 20, 1);
  table.addRow("CPU", 12.5f);
  table.addRow("HEAP_USED_MEMORY", -1.0f);
  // Name column 16 wide, Value 20 wide: total 3 + 18 + 22 = 43.
  std::string rule(43, '-');
  // Title blanks: 43 / 2 - 9 / 2 = 21 - 4 = 17, the same rule as the empty table.
  EXPECT_EQ(print(table), "\n" + std::string(21 - 4, ' ') + "Telemetry\n" + rule + "\n" +
                              "|       Name       |         Value        |\n" + rule + "\n" +
                              "| CPU              |                12.50 |\n" +
                              "| HEAP_USED_MEMORY |                -1.00 |\n" + rule + "\n");
}

TEST(TablePrinter, IntegerWidthsCountDigitsAndSign) {
  VariadicTable<int, std::string, std::string> table({"id", "name", "value"}, "Version 3-now", 20, 1);
  table.addRow(0, "a", "b");
  table.addRow(100, "bucket.size.ms", "50");
  table.addRow(-12345, "x", "y");
  std::string out = print(table);
  // "-12345" is six characters wide: the id column takes it, right-aligned.
  EXPECT_NE(out.find("| -12345 | x              | y     |"), std::string::npos) << out;
  // Zero and 100 are padded on the left to the six-character width set by -12345.
  EXPECT_NE(out.find("|      0 | a              | b     |"), std::string::npos) << out;
  EXPECT_NE(out.find("|    100 | bucket.size.ms | 50    |"), std::string::npos) << out;
  EXPECT_NE(out.find("|   id   |      name      | value |"), std::string::npos) << out;
}

TEST(TablePrinter, WideTitleHasNoLeadingBlanks) {
  const std::string title = "A title far wider than the table, which is forty-two wide";
  VariadicTable<std::string, double> table({"point", "average time"}, title, 30, 1);
  table.addRow("p", 0.125);
  std::string out = print(table);
  // The title is wider than the table, so it starts right after the newline with no blanks.
  EXPECT_EQ(out.substr(0, title.size() + 2), "\n" + title + "\n");
  EXPECT_NE(out.find("| p     |                           0.12 |"), std::string::npos) << out;
}
