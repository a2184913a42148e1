/*
 * Resolves a text that can be given inline, on stdin or in a file into one value. At most one
 * source may be used, and that is checked before anything is read. Stdin and file content lose one
 * trailing newline and must not be empty, while inline text has its backslash escapes decoded.
 */
#include "cmd/text_input.h"

#include <istream>
#include <iterator>
#include <utility>

#include "base/quote.h"
#include "util/escapes.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Removes a single newline only: "a\n\n" becomes "a\n".
std::string dropOneTrailingNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

Error ensureFileFlagWithinWorkdir(const CommandEnv& env, std::string_view fileFlag,
                                  std::string_view base, std::string_view path,
                                  bool allowExternalFile) {
  if (allowExternalFile) return {};
  // Three outcomes: the path could not be resolved, it lies inside, or it lies outside and is
  // refused.
  auto inside = fileWithinWorkingDir(env.workDir, path);
  if (!inside) return Wrapf(inside.error(), "resolve --{} path {}", fileFlag, Quote(path));
  if (*inside) return {};
  return Errorf(
      "--{} path {} resolves outside the current working directory; write agent temp files inside "
      "the task workdir (e.g. ./{}.md) rather than machine-shared paths like /tmp, where another "
      "run's stale file can be read by mistake. Pass --allow-external-file to override.",
      fileFlag, Quote(path), base);
}

Result<ResolvedText> resolveTextFlag(const CommandEnv& env, const TextSource& source,
                                     bool allowExternalFile) {
  const std::string& x = source.base;
  std::string stdinFlag = x + "-stdin";
  std::string fileFlag = x + "-file";
  // An empty inline text or file name counts as not given, so neither conflicts with another
  // source.
  int used = (source.fromStdin ? 1 : 0) + (source.inlineText.empty() ? 0 : 1) +
             (source.file.empty() ? 0 : 1);
  if (used > 1) {
    return Fail(Errorf("--{}, --{}, and --{} are mutually exclusive", x, stdinFlag, fileFlag));
  }
  if (source.fromStdin) {
    std::istream& in = env.In();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return Fail(Wrapf(NewError("read error"), "read stdin for --{}", stdinFlag));
    }
    text = dropOneTrailingNewline(std::move(text));
    if (text.empty()) return Fail(Errorf("stdin content for --{} is empty", stdinFlag));
    return ResolvedText{std::move(text), true};
  }
  if (!source.file.empty()) {
    // Must precede the read, so a refused file is never opened by readLocalFile.
    if (Error err = ensureFileFlagWithinWorkdir(env, fileFlag, x, source.file, allowExternalFile)) {
      return Fail(err);
    }
    auto data = readLocalFile(env, source.file);
    if (!data) return Fail(Wrapf(data.error(), "read file for --{}", fileFlag));
    std::string text = dropOneTrailingNewline(std::move(*data));
    // Tested after the newline is dropped, so a file holding just "\n" is also empty.
    if (text.empty()) return Fail(Errorf("file content for --{} is empty", fileFlag));
    return ResolvedText{std::move(text), true};
  }
  if (!source.inlineText.empty()) {
    return ResolvedText{util::UnescapeBackslashEscapes(source.inlineText), true};
  }
  // No source was given, which is not an error: the caller gets a default ResolvedText.
  return ResolvedText{};
}

}  // namespace tavix::cmd
