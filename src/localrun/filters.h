// What every provider adapter of a local run applies to captured text before it
// becomes a message: a captured prompt's normal form, the agent program's known slash
// commands, and the status and progress lines that are no answer. All pure.
#pragma once

#include <string>
#include <string_view>

namespace tavix::localrun {

struct slashInput {
  std::string Command;  // lower case, without the leading "/"
  std::string Args;     // the text after the command word, trimmed
};

// White space runs become one space, spaces between two Han characters go.
std::string normalizeCapturedUserText(std::string_view text);
// A known slash command ("/clear", "/review src"); false (and an empty record) for
// anything else.
bool parseSlashInput(std::string_view text, slashInput& out);
bool isSlashInput(std::string_view text);
// An assistant text that is only a status line ("Working…", a spinner, "45%").
bool isStatusOnly(std::string_view text);
// A short text made only of digits, "%" and the punctuation of a progress bar.
bool isBareProgress(std::string_view text);

}  // namespace tavix::localrun
