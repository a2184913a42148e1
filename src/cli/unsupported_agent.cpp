/*
 * Builds the refusal for an agent program that cannot be run, in Chinese or English by the
 * environment, with the supported names joined by that language's own separator.
 */
#include "cli/unsupported_agent.h"

#include "base/quote.h"
#include "base/strings.h"
#include "cli/errors.h"

namespace tavix::cli {

Error unsupportedAgentProgram(const Env& env, std::string_view program, const std::vector<std::string>& supported) {
  if (DetectLanguage(env) == LangZH) {
    return NewError("当前 Agent（" + std::string(program) + "）尚未支持，敬请期待。目前支持：" +
                    JoinStrings(supported, "、") + "。");
  }
  return Errorf("The agent program {} is not supported yet. Supported programs: {}.", Quote(program),
                JoinStrings(supported, ", "));
}

}  // namespace tavix::cli
