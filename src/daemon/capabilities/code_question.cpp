// Code-question source references.
#include "daemon/capabilities/code_question.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::daemon {
namespace {

const Error errInvalidOutput = NewError("invalid_agent_output");

// Resolves symbolic links as well as dots; a path that does not exist gives nullopt.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool cleanRelative(const std::string& file) {
  if (file.empty() || file.front() == '/') return false;
  // The explicit length 5 keeps the NUL in the set; without it the string would end before that
  // character.
  if (file.find_first_of(std::string("\\:\r\n\0", 5)) != std::string::npos) return false;
  // A path such as "../x" can already be in its shortest form, so equality with CleanPath is not
  // enough and leading parent steps are refused separately.
  return CleanPath(file) == file && file != "." && !HasPrefix(file, "../") && file != "..";
}

Error checkReference(const Json& ref, const std::string& root, const std::string& revision) {
  if (!ref.is_object()) return errInvalidOutput;
  std::string file, rev;
  // The zeros matter: a start that is never filled in fails the start < 1 test below.
  std::int64_t start = 0, end = 0;
  if (ReadField(ref, "file", file) || ReadField(ref, "revision", rev) || ReadField(ref, "start_line", start) ||
      ReadField(ref, "end_line", end)) {
    return errInvalidOutput;
  }
  if (rev != revision || start < 1 || end < start || !cleanRelative(file)) return errInvalidOutput;
  std::optional<std::string> target = realPath(JoinPath(root, file));
  // The added slash stops a sibling from matching: with root /tmp/snap, /tmp/snap-old/a.c shares
  // the bare prefix but lies outside.
  if (!target || !HasPrefix(*target, root == "/" ? root : root + "/")) return errInvalidOutput;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      static_cast<std::size_t>(st.st_size) > kCodeQuestionFileLimit) {
    return errInvalidOutput;
  }
  Result<std::string> content = ReadRegularFile(*target, kCodeQuestionFileLimit);
  // Emptiness is tested again on the bytes really read, which also makes back() below valid.
  if (!content || content->empty()) return errInvalidOutput;
  std::int64_t lines = std::count(content->begin(), content->end(), '\n');
  // A last line without a newline still counts: "a\nb" holds one newline but two lines, so end = 2
  // passes and end = 3 fails.
  if (content->back() != '\n') ++lines;
  return lines >= end ? Error{} : errInvalidOutput;
}

}  // namespace

Error validateQuestionReferences(const std::string& snapshotDir, const std::string& revision,
                                 const std::string& output) {
  // Prose around the object is tolerated: the parsed text runs from the first opening brace to the
  // last closing one.
  const std::size_t open = output.find('{');
  const std::size_t close = output.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return errInvalidOutput;
  Result<Json> answer = ParseJSON(std::string_view(output).substr(open, close - open + 1));
  if (!answer || !answer->is_object()) return errInvalidOutput;
  std::string text;
  if (ReadField(*answer, "answer", text) || TrimSpace(text).empty()) return errInvalidOutput;
  std::optional<std::string> root = realPath(snapshotDir);
  if (!root) return errInvalidOutput;
  const Json* refs = FindKey(*answer, "source_references");
  // An answer without references is accepted, but only after its text and the snapshot directory
  // have passed.
  if (refs == nullptr || refs->is_null()) return {};
  if (!refs->is_array()) return errInvalidOutput;
  for (const Json& ref : *refs) {
    if (Error err = checkReference(ref, *root, revision)) return err;
  }
  return {};
}

}  // namespace tavix::daemon
