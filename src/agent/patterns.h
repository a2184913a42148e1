// The compiled regular expressions (RE2 syntax) with which the backends read their
// programs' output. Each is compiled at its first use, so that a command that runs no
// agent pays nothing for them; one that does not compile ends the process there.
// Include <re2/re2.h> where a pattern is used.
#pragma once

namespace re2 {
class RE2;
}

namespace tavix::agent {

const re2::RE2& antigravityConversationIDRe();
const re2::RE2& antigravityPrintTimeoutRe();
const re2::RE2& antigravityProviderErrorRe();
const re2::RE2& antigravityAppDataDirRe();
const re2::RE2& codebuddyHTTP429StatusRE();
const re2::RE2& codexManagedMcpConfigKeyRe();
const re2::RE2& codexManagedShellEnvConfigKeyRe();
const re2::RE2& codexManagedProviderConfigKeyRe();
// A Codex config key that sets the sandbox or the approval policy, directly, in a
// profile, or by selecting a profile.
const re2::RE2& codexApprovalConfigKeyRe();
const re2::RE2& codexProfileFlagRe();
const re2::RE2& codexMcpBlockRe();
const re2::RE2& userCodexMcpServersTableHeaderRe();
const re2::RE2& cursorStreamPrefixRe();
const re2::RE2& hermesArgProfileRe();
const re2::RE2& acpErrorHeaderRe();
const re2::RE2& acpErrorDetailRe();
const re2::RE2& acpTerminalErrorRe();
const re2::RE2& acpAgentOutputTerminalRe();
const re2::RE2& codebuddyModelRe();
const re2::RE2& openclawVersionPattern();
const re2::RE2& ansiRe();
const re2::RE2& piControlTokenRE();
const re2::RE2& agentAuthorizationHeaderRe();
const re2::RE2& agentJSONSecretRe();
const re2::RE2& agentDiagnosticSecretRe();
const re2::RE2& claudeEffortRe();
const re2::RE2& codebuddyEffortRe();
const re2::RE2& versionRe();

// Compiles every pattern above now; the tests call it, so that a broken pattern fails
// them rather than a user's first run of that backend.
void compileAllPatterns();

}  // namespace tavix::agent
