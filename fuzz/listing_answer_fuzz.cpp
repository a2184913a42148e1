// A listing's answer (`issue list --output json`) read by the fast recoder, against the
// plain decoder on the same bytes: whatever the recoder takes, the decoder takes too,
// and the recoder finds the same members and writes the list exactly as printing the
// decoded list writes it. Anything it declines is the decoder's, so only its own must
// agree.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli/json_text.h"
#include "cli/listing_json.h"
#include "cli/output.h"
#include "fuzz_check.h"

using namespace tavix;
using namespace tavix::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = ListingAnswer::Read(text, "issues");
  if (!fast) return 0;
  Result<Json> plain = DecodeFirstJSON(text);
  FUZZ_CHECK(plain.has_value(), "the recoder took an answer the decoder refuses");
  FUZZ_CHECK(plain->is_object(), "the recoder took an answer that is no object");

  const Json* list = arrayField(*plain, "issues");
  FUZZ_CHECK(fast->HasList() == (list != nullptr), "the recoder and the decoder disagree on the list");
  for (std::string_view key : {"total", "issues", "Total"}) {
    const Json* member = FindKey(*plain, key);
    FUZZ_CHECK(fast->Member(key) == (member ? *member : Json(nullptr)),
               "the recoder found another member under " + std::string(key));
  }
  if (!list) return 0;
  FUZZ_CHECK(fast->ListSize() == list->size(), "the recoder counted another number of elements");

  // The list as PrintJSON writes it as a member of the outermost object.
  std::ostringstream whole;
  FUZZ_CHECK(!PrintJSON(whole, Json{{"issues", *list}}), "printing the decoded list failed");
  const std::string printed = whole.str();
  const std::string head = "{\n  \"issues\": ", tail = "\n}\n";
  FUZZ_CHECK(printed.size() >= head.size() + tail.size(), "printing the decoded list gave no object");
  const std::string want = printed.substr(head.size(), printed.size() - head.size() - tail.size());
  std::ostringstream written;
  FUZZ_CHECK(!fast->WriteList(written), "the recoder's writing failed");
  FUZZ_CHECK(written.str() == want, "the recoder wrote " + written.str() + " where printing wrote " + want);
  return 0;
}
