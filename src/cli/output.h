// The helpers commands use around the REST client: where a setting comes from
// (flag, else environment, else default) and the two output forms of list and show
// commands, an aligned table and indented JSON.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmdkit/command.h"

namespace tavix::cli {

// The flag's value when it was given on the command line (inherited global flags
// included), exactly as given, even when empty; else the environment variable of
// the command's invocation, trimmed, when that is non-empty; else `fallback`.
std::string FlagOrEnv(cmdkit::Command& cmd, std::string_view flagName, std::string_view envVar,
                      std::string_view fallback);

// Elastic tab stops: cells end at a tab (or \v), lines at \n (or \f, which also ends
// every column). A column spans a run of consecutive lines that have a cell ending
// there; it is as wide as its widest cell, counted in code points, plus two blanks,
// and its cells are left-aligned and padded with blanks. The last cell of a line is
// not part of any column and is not padded.
std::string AlignColumns(std::string_view text);

// The header line and then one line per row, cells aligned by AlignColumns and each
// made terminal-safe (TerminalSafe escapes controls, tabs, line feeds); writes unchecked.
void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows);

// "stream error": a write to the command's output stream failed (the stream does not
// say why; the entry names the cause when the stream is the process's own output).
// Writers return it wrapped with what they wrote ("write JSON output: stream error").
extern const Error ErrOutputStream;

// The value as indented JSON (two blanks per level, <, > and & escaped as \u003c,
// \u003e and \u0026) and a newline. Json objects print their keys sorted, OrderedJson
// objects in their own order; records convert to OrderedJson through to_json.
Error PrintJSON(std::ostream& out, const Json& value);
Error PrintJSON(std::ostream& out, const OrderedJson& value);

}  // namespace tavix::cli
