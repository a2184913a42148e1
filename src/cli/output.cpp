#include "cli/output.h"

#include <algorithm>
#include <ostream>

#include "base/strings.h"
#include "cli/errors.h"

namespace tavix::cli {

const Error ErrOutputStream = NewError("stream error");
namespace {

constexpr std::size_t kCellPadding = 2;

struct Cell {
  std::string_view text;
  std::size_t width = 0;  // code points
};

struct Line {
  std::vector<Cell> cells;  // never empty: the last one is the text after the last tab
  bool newline = false;     // ended by \n or \f (the text's last line may not be)
};

// Lays out one run of lines whose columns may span each other; a \f ends a run.
class ColumnLayout {
 public:
  ColumnLayout(const std::vector<Line>& lines, std::string& out) : lines_(lines), out_(out) {}

  void Run() { format(0, lines_.size()); }

 private:
  // A line has a cell in column c when that cell is ended by a tab, so the line's
  // last cell never counts.
  bool hasColumn(std::size_t line, std::size_t column) const {
    return column + 1 < lines_[line].cells.size();
  }

  // Finds the blocks of the next column within [line0, line1): a block is a run of
  // consecutive lines that have a cell there. Each block's width is fixed before the
  // columns to its right are laid out inside it.
  void format(std::size_t line0, std::size_t line1) {
    std::size_t column = widths_.size();
    for (std::size_t i = line0; i < line1; ++i) {
      if (!hasColumn(i, column)) continue;
      writeLines(line0, i);
      line0 = i;
      std::size_t width = 0;
      for (; i < line1 && hasColumn(i, column); ++i) {
        width = std::max(width, lines_[i].cells[column].width + kCellPadding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i].cells;
      for (std::size_t j = 0; j < cells.size(); ++j) {
        out_.append(cells[j].text);
        if (j < widths_.size() && widths_[j] > cells[j].width) {
          out_.append(widths_[j] - cells[j].width, ' ');
        }
      }
      if (lines_[i].newline) out_.push_back('\n');
    }
  }

  const std::vector<Line>& lines_;
  std::string& out_;
  std::vector<std::size_t> widths_;
};

}  // namespace

std::string FlagOrEnv(cmdkit::Command& cmd, std::string_view flagName, std::string_view envVar,
                      std::string_view fallback) {
  if (cmd.Changed(flagName)) return cmd.GetString(flagName);
  std::string v = TrimSpace(cmd.Inv().env.Get(envVar));
  if (!v.empty()) return v;
  return std::string(fallback);
}

std::string AlignColumns(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::vector<Line> run;
  Line line;
  std::size_t cellStart = 0;
  auto endCell = [&](std::size_t end) {
    std::string_view cell = text.substr(cellStart, end - cellStart);
    line.cells.push_back(Cell{cell, RuneCount(cell)});
    cellStart = end + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\t' || c == '\v') {
      endCell(i);
    } else if (c == '\n' || c == '\f') {
      endCell(i);
      line.newline = true;
      run.push_back(std::move(line));
      line = Line();
      if (c == '\f') {
        ColumnLayout(run, out).Run();
        run.clear();
      }
    }
  }
  endCell(text.size());
  run.push_back(std::move(line));
  ColumnLayout(run, out).Run();
  return out;
}

void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  std::string text = JoinStrings(headers, "\t");
  text.push_back('\n');
  // Cells come from outside (server text, file names): each is made terminal-safe, which
  // also keeps a tab or a line feed in one from breaking the columns.
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) text.push_back('\t');
      text += TerminalSafe(row[i]);
    }
    text.push_back('\n');
  }
  out << AlignColumns(text);
  out.flush();
}

namespace {

template <class J>
Error printJSON(std::ostream& out, const J& value) {
  MarshalOptions opts;
  opts.indent = "  ";
  opts.escapeHTML = true;
  std::string text = MarshalGo(value, opts);
  text.push_back('\n');
  out << text;
  if (!out) return Wrap(ErrOutputStream, "write JSON output");
  return {};
}

}  // namespace

Error PrintJSON(std::ostream& out, const Json& value) { return printJSON(out, value); }

Error PrintJSON(std::ostream& out, const OrderedJson& value) { return printJSON(out, value); }

}  // namespace tavix::cli
