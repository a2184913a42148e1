// What the document connectors' vendor programs print (both vendors, every listing
// mode, documents, versions, sign-in states, device-authorization lines): any output
// is read or refused cleanly. A listing holds at most its node bound, each node of a
// known kind; a clipped document is a prefix of the text; node ids that parse build
// back to themselves; the line splitter gives every byte once, however the output is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "daemon/connectors/connector_cli.h"
#include "daemon/connectors/connectors.h"
#include "daemon/connectors/parse.h"
#include "fuzz_check.h"

using namespace tavix;
using namespace tavix::daemon::connectors;

namespace {

std::vector<std::string> split(std::string_view input, std::size_t piece, bool dropCR, std::size_t maxLine) {
  std::vector<std::string> lines;
  lineSplitter s(maxLine, dropCR, [&](std::string line) { lines.push_back(std::move(line)); });
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (Error err = s.Write(input.substr(at, piece))) {
      lines.push_back("error " + err.Message());
      return lines;
    }
  }
  s.Finish(true);
  lines.push_back("end");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);

  for (const vendorSpec* v : {&dwsSpec(), &larkSpec()}) {
    for (listMode mode : {listMode::Personal, listMode::WikiSpaces, listMode::WikiNodes}) {
      if (Result<nodeList> list = parseNodeList(*v, output, mode, "sp1")) {
        FUZZ_CHECK(list->nodes.size() <= dwsMaxListNodes, "a listing past its bound");
        for (const docNode& n : list->nodes) {
          FUZZ_CHECK(n.Type == "folder" || n.Type == "document" || n.Type == "other", "a node of kind " + n.Type);
          OrderedJson j = n;
          (void)j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        }
      }
    }
    if (Result<markdownDoc> doc = parseMarkdown(*v, output)) {
      FUZZ_CHECK(doc->markdown.size() <= dwsMaxMarkdownBytes, "a document past its bound");
    }
  }
  (void)parseDwsVersion(output);
  (void)parseDwsAuthStatus(output);
  (void)parseLarkVersion(output);
  (void)parseLarkVersionBanner(output);
  (void)parseLarkAuthStatus(output);

  auto [clipped, cut] = clipMarkdown(std::string(output));
  FUZZ_CHECK(output.substr(0, clipped.size()) == clipped, "a clipped document is no prefix of the text");
  FUZZ_CHECK(cut == (clipped.size() < output.size()), "a clip that says it cut and did not, or the reverse");
  FUZZ_CHECK(clipped.size() <= dwsMaxMarkdownBytes, "a clipped document past its bound");

  (void)validNodeID(output);
  if (std::optional<wikiNodeID> id = parseWikiNodeID(output)) {
    // A space's id may end in the "/" of an empty node; it builds back without it.
    const std::string built = buildWikiNodeID(id->workspace, id->node);
    FUZZ_CHECK(built == output || (id->node.empty() && built + "/" == output),
               "a wiki node id does not build back to itself");
  }

  // The device-authorization output, line by line, as the setup reads it.
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 11;
  for (bool dropCR : {false, true}) {
    std::vector<std::string> whole = split(output, output.size() + 1, dropCR, 64);
    FUZZ_CHECK(split(output, piece, dropCR, 64) == whole, "the cut of the output changed its lines");
    if (!dropCR && whole.back() == "end") {
      std::string joined;
      for (std::size_t i = 0; i + 1 < whole.size(); ++i) joined += whole[i] + "\n";
      if (!output.empty() && output.back() != '\n') joined.pop_back();
      FUZZ_CHECK(joined == output, "the line splitter lost or invented bytes");
    }
  }
  dwsLoginState state;
  for (const std::string& line : split(output, output.size() + 1, true, 1 << 16)) {
    parseDwsAuthorizationLine(line, state, SysTime{} + std::chrono::hours(24 * 365 * 56));
    (void)parseFeishuAuthorizationEvent(line, false);
    (void)parseFeishuAuthorizationEvent(line, true);
  }
  return 0;
}
