// A small column-aligned text table for diagnostic dumps: a centred title,
// rules of "-", cells between "|". Built, filled and printed within one
// function into a string stream that becomes one log entry.
#ifndef ZRA_TABLE_PRINTER_H
#define ZRA_TABLE_PRINTER_H

#include <ace/Assert.h>

#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace zra {
namespace utils {

// Rows are tuples of Ts, one column per type. Each call to print measures every cell again before
// writing, so rows added after a print widen the columns of the next one.
template <class... Ts>
class VariadicTable {
 public:
  typedef std::tuple<Ts...> DataTuple;

  VariadicTable(std::vector<std::string> headers, std::string title, unsigned int static_column_size = 0,
                unsigned int cell_padding = 1)
      : _headers(std::move(headers)),
        _title(std::move(title)),
        _num_columns(sizeof...(Ts)),
        _static_column_size(static_column_size),
        _cell_padding(cell_padding) {
    // The header count must equal the number of types; only ACE_ASSERT checks it.
    ACE_ASSERT(_headers.size() == _num_columns);
  }

  void addRow(Ts... entries) { _data.emplace_back(std::make_tuple(entries...)); }

  template <typename StreamType>
  StreamType& print(StreamType& stream) {
    size_columns();
    // Counts one "|" per column plus one, then each column's width with padding on both sides. For
    // example, columns of 5 and 3 with padding 1 give 3 + 7 + 5 = 15.
    unsigned int total_width = _num_columns + 1;
    for (auto& size : _column_sizes) total_width += size + 2 * _cell_padding;

    stream << std::endl;
    unsigned int half_width = total_width / 2;
    unsigned int half_title = static_cast<unsigned int>(_title.size() / 2);
    // Shifts the title right by half the table width less half its length; a title wider than the
    // table starts flush left.
    if (half_width > half_title) stream << std::string(half_width - half_title, ' ');
    stream << _title << std::endl;
    stream << std::string(total_width, '-') << std::endl;

    stream << "|";
    for (unsigned int i = 0; i < _num_columns; i++) {
      unsigned int half = _column_sizes[i] / 2;
      unsigned int half_header = static_cast<unsigned int>(_headers[i].size() / 2);
      // Centres the header by hand with leading spaces, and setw then fills the rest. For example,
      // a 10-wide column with header "id" gets 5 - 1 = 4 spaces before it.
      std::string centred = std::string(half > half_header ? half - half_header : 0, ' ') + _headers[i];
      stream << std::string(_cell_padding, ' ') << std::setw(static_cast<int>(_column_sizes[i])) << std::left
             << centred << std::string(_cell_padding, ' ') << "|";
    }
    stream << std::endl;
    stream << std::string(total_width, '-') << std::endl;

    for (auto& row : _data) {
      stream << "|";
      print_each(row, stream);
      stream << std::endl;
    }
    stream << std::string(total_width, '-') << std::endl;
    return stream;
  }

 protected:
  // Width of one cell: text by length, integers by digits (and sign), floating
  // values by the static column size.
  template <class T>
  unsigned int sizeOfData(const T& data) const {
    if constexpr (std::is_floating_point<T>::value) {
      // Floating values are not measured. Their column width is the larger of the header length
      // and the static size, which defaults to 0.
      return _static_column_size;
    } else if constexpr (std::is_integral<T>::value) {
      // Zero needs its own case because the digit loop would count none.
      if (data == 0) return 1;
      unsigned int digits = 0;
      for (T v = data; v != 0; v /= 10) ++digits;
      // For example, -120 takes three divisions by 10, plus one for the sign, giving 4.
      return digits + (std::is_signed<T>::value && data < 0 ? 1 : 0);
    } else {
      // Any other type is measured by building a std::string from it, so it must be text.
      return static_cast<unsigned int>(std::string(data).size());
    }
  }

  template <class T>
  static bool justifyLeft() {
    // Numbers are right-aligned; everything else is left-aligned.
    return !std::is_arithmetic<T>::value;
  }

  // Recurses over the tuple index at compile time, raising sizes[I] to the widest cell seen.
  template <std::size_t I = 0>
  void size_each(const DataTuple& row, std::vector<unsigned int>& sizes) const {
    if constexpr (I < sizeof...(Ts)) {
      unsigned int w = sizeOfData(std::get<I>(row));
      if (w > sizes[I]) sizes[I] = w;
      size_each<I + 1>(row, sizes);
    }
  }

  void size_columns() {
    _column_sizes.assign(_num_columns, 0);
    // Every column starts at its header's length, so headers always fit.
    for (unsigned int i = 0; i < _num_columns; i++) _column_sizes[i] = static_cast<unsigned int>(_headers[i].size());
    for (auto& row : _data) size_each(row, _column_sizes);
  }

  template <std::size_t I = 0, typename StreamType>
  void print_each(const DataTuple& row, StreamType& stream) {
    if constexpr (I < sizeof...(Ts)) {
      typedef typename std::tuple_element<I, DataTuple>::type T;
      // Two fixed decimals apply to floating cells; these flags stay set on the caller's stream
      // after print returns.
      stream << std::fixed << std::setprecision(2);
      stream << std::string(_cell_padding, ' ') << std::setw(static_cast<int>(_column_sizes[I]))
             << (justifyLeft<T>() ? std::left : std::right) << std::get<I>(row) << std::string(_cell_padding, ' ')
             << "|";
      print_each<I + 1>(row, stream);
    }
  }

  std::vector<std::string> _headers;
  std::string _title;
  unsigned int _num_columns;
  unsigned int _static_column_size;
  unsigned int _cell_padding;
  std::vector<DataTuple> _data;
  std::vector<unsigned int> _column_sizes;
};

}  // namespace utils
}  // namespace zra

#endif
