/*
 * Compares --output values exactly, case included, and builds both checks' refusals in one helper
 * so that message and exit status stay paired.
 */
#include "cli/output_format.h"

#include "base/quote.h"
#include "cli/errors.h"

namespace tavix::cli {
namespace {

Error unsupported(std::string_view output, std::string_view plainName) {
  return WithExitCode(ExitValidation,
                      Errorf("unsupported output format {} (expected {} or json)", Quote(output), plainName));
}

}  // namespace

Error validateOutputFormat(std::string_view output) {
  if (output == "table" || output == "json") return {};
  return unsupported(output, "table");
}

// With plainName "text", "table" still passes, while "JSON" fails naming text or json.
Error checkOutputFlag(std::string_view output, std::string_view plainName) {
  if (output == "json" || output == "table" || output == "text") return {};
  return unsupported(output, plainName);
}

}  // namespace tavix::cli
