// Qoder and Trae: the shared ACP run with the model reported by the session as the
// usage key when none was asked for, Kimi's tool names, the system prompt in front of
// the task, and the bounded shutdown.
#include "agent/acp/gated.h"

#include "agent/capability.h"

namespace tavix::agent {

namespace {

acpVariant gatedVariant(std::string label, std::string program) {
  acpVariant v;
  v.label = label;
  v.startLabel = std::move(label);
  v.program = std::move(program);
  v.systemPrompt = acpVariant::SystemPrompt::Before;
  v.trimmedUsageKey = true;
  v.toolName = kimiToolNameFromTitle;
  return v;
}

}  // namespace

acpVariant qoderVariant() {
  acpVariant v = gatedVariant("qoder", "qodercli");
  v.lookupLabel = "qoder";
  v.fixedArgs = {"--yolo", "--acp"};
  v.blocked = &qoderBlockedArgs();
  v.resumeMethod = "session/resume";
  v.boundedShutdown = qoderReaderDrainGrace;
  return v;
}

acpVariant traecliVariant() {
  acpVariant v = gatedVariant("traecli", "traecli");
  v.fixedArgs = {"acp", "serve", "--yolo"};
  v.blocked = &traecliBlockedArgs();
  // Loading replays the earlier turns; they arrive while the gate is still closed.
  v.resumeMethod = "session/load";
  v.boundedShutdown = traecliReaderDrainGrace;
  return v;
}

tavix::Result<std::shared_ptr<Session>> qoderBackend::Execute(const Context& ctx, const std::string& prompt,
                                                              ExecOptions opts) {
  return runACPBackend(qoderVariant(), cfg, ctx, prompt, std::move(opts));
}

tavix::Result<std::shared_ptr<Session>> traecliBackend::Execute(const Context& ctx, const std::string& prompt,
                                                                ExecOptions opts) {
  return runACPBackend(traecliVariant(), cfg, ctx, prompt, std::move(opts));
}

}  // namespace tavix::agent
