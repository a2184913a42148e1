/*
 * Runs git as a child process with a fixed environment and time limit, and turns its outcome into
 * a GitRun. Combined, Output and Run all go through run and differ in the output they keep and in
 * whether input can be given. GitFailure joins a step's name, the shortened output and the cause
 * into one error, passing the text through the redaction of URL credentials.
 */
#include "daemon/repocache/git.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/url.h"

namespace tavix::repocache {

std::string GitExitError::Message() const {
  ExitStatus st;
  st.exitCode = exitCode_;
  st.termSignal = termSignal_;
  return st.String();
}

int GitExitCode(const Error& err) {
  // -1 stands for failures without an exit status, such as a timeout, so a caller testing for 1
  // does not take them for an answer from git.
  if (auto* e = As<GitExitError>(err)) return e->ExitCode();
  return -1;
}

std::vector<std::string> GitEnv(const std::vector<std::string>& inherited) {
  long long n = 0;
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  for (const std::string& entry : inherited) {
    if (!HasPrefix(entry, kCount)) continue;
    if (auto v = Atoi(std::string_view(entry).substr(kCount.size())); v) n = *v;
  }
  std::vector<std::string> env = inherited;
  env.push_back("GIT_TERMINAL_PROMPT=0");
  // The two settings go after the inherited ones instead of replacing them: an inherited count of
  // 2 uses indexes 0 and 1, so these get 2 and 3 and the count becomes 4.
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n + 2));
  env.push_back(fmt::format("GIT_CONFIG_KEY_{}=safe.directory", n));
  env.push_back(fmt::format("GIT_CONFIG_VALUE_{}=*", n));
  env.push_back(fmt::format("GIT_CONFIG_KEY_{}=safe.bareRepository", n + 1));
  env.push_back(fmt::format("GIT_CONFIG_VALUE_{}=all", n + 1));
  return env;
}

GitRunner::GitRunner(std::vector<std::string> inheritedEnv, std::string program, Duration timeout)
    : env_(GitEnv(inheritedEnv)), program_(std::move(program)), timeout_(timeout) {}

GitRun GitRunner::Combined(const std::vector<std::string>& args,
                           const std::optional<std::string>& input) const {
  return run(args, input, true);
}

GitRun GitRunner::Output(const std::vector<std::string>& args) const {
  return run(args, std::nullopt, false);
}

Error GitRunner::Run(const std::vector<std::string>& args) const { return run(args, std::nullopt, false).err; }

GitRun GitRunner::run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                      bool keepStderr) const {
  ProcessSpec spec;
  spec.program = program_;
  spec.args = args;
  spec.env = env_;
  spec.stdinData = input;
  spec.killGrace = std::chrono::seconds(5);
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout_);
  auto res = RunProcess(ctx, spec);
  cancel();
  auto collect = [keepStderr](const ProcessResult& r) {
    // Standard error follows all of standard output here, whatever order git wrote them in.
    return keepStderr ? r.out + r.err : r.out;
  };
  GitRun out;
  if (!res) {
    // Output captured before a timeout is kept, so the caller's message can show how far git got.
    if (auto* pe = As<ProcessError>(res.error())) {
      out.output = collect(pe->Partial());
      if (Is(res.error(), ErrDeadlineExceeded)) {
        out.err = Wrap(ErrDeadlineExceeded, "git command timed out after " + FormatDuration(timeout_));
        return out;
      }
    }
    out.err = res.error();
    return out;
  }
  out.output = collect(*res);
  if (!res->Success()) out.err = MakeError<GitExitError>(res->exitCode, res->termSignal);
  return out;
}

std::string GitOutputForError(std::string_view output) {
  std::string text = TrimSpace(output);
  if (text.size() <= kGitErrorOutputLimit) return text;
  // Keeps the end of the output: a text 10 bytes over the limit loses at least its first 10, and
  // the ellipsis comes on top of the limit.
  std::size_t start = text.size() - kGitErrorOutputLimit;
  // Step forward past continuation bytes so the cut never splits a character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "…" + text.substr(start);
}

Error GitFailure(std::string_view what, std::string_view output, const Error& cause) {
  // git repeats the remote's URL in its messages, password and all.
  return WithCause(net::RedactUserInfoIn(fmt::format("{}: {}: {}", what, GitOutputForError(output), cause.Message())),
                   cause);
}

}  // namespace tavix::repocache
