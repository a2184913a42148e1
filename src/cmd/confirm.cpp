/*
 * Lets a command go on to its prompt only if io.inIsTerminal is set; it neither asks nor reads
 * anything itself.
 */
#include "cmd/confirm.h"

namespace tavix::cmd {

Error requireTerminalForConfirmation(const cmdkit::IOStreams& io, std::string_view action,
                                     std::string_view yesFlag) {
  if (io.inIsTerminal) return {};
  return Errorf("{} needs a confirmation, but standard input is not a terminal; re-run with {} to confirm", action,
                yesFlag);
}

}  // namespace tavix::cmd
