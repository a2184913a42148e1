#include "cli/output_format.h"

#include "base/quote.h"

namespace tavix::cli {

Error validateOutputFormat(std::string_view output) {
  if (output == "table" || output == "json") return {};
  return Errorf("unsupported output format {} (expected table or json)", Quote(output));
}

}  // namespace tavix::cli
