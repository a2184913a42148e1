// Records of live input, interactions, output validation, goal checkpoints and the
// document connectors' device login, as they travel in REST bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::protocol {

// A piece of live input for a running agent.
struct TaskInput {
  std::string ID;
  std::string TaskID;
  std::string SessionID;
  std::string CommentID;
  std::string Content;
  std::string Status;
};

// The daemon's request for pending live input.
struct TaskInputPoll {
  std::string SessionID;
  std::string ThreadID;
  std::string TurnID;
  bool Close = false;
};

// The daemon's acknowledgement of live input.
struct TaskInputReceipt {
  std::string ID;
  std::string SessionID;
  std::string Status;
};

// One choice offered with an approval or a question.
struct InteractionOption {
  std::string ID;
  std::string Label;
};

struct OutputDiagnostic {
  std::string Code;
  std::string Path;
};

// The server's verdict on an agent's structured output.
struct OutputValidation {
  bool Valid = false;
  bool Repairable = false;
  std::vector<OutputDiagnostic> Diagnostics;
  std::optional<Json> RepairDraft;  // raw JSON; left out when absent
  // The draft's bytes as the server wrote them, where the decoder had the answer's
  // text; empty otherwise.
  std::string RepairDraftText = {};
};

// A progress report of a goal execution.
struct IssueGoalCheckpoint {
  std::int64_t Generation = 0;
  std::int64_t Sequence = 0;
  std::string ThreadID;
  std::string WorkDir;
  std::string CodexHome;
  std::string NativeStatus;
  std::int64_t TokensUsed = 0;
  std::int64_t TimeUsedSeconds = 0;
  bool Stopped = false;
  std::string ErrorText;  // "error", optional
  std::string Output;  // optional
};

// The state of a document connector's device login. VerificationURL only ever holds
// a URL that the vendor's validator (url_checks.h) accepted.
struct ConnectorSetupState {
  std::string ID;
  std::string Stage;
  std::string VerificationURL;  // optional
  std::string UserCode;         // optional
  std::string ExpiresAt;        // optional
  std::string Reason;           // optional
};
struct DingtalkSetupState : ConnectorSetupState {};
struct FeishuSetupState : ConnectorSetupState {};

void to_json(OrderedJson& j, const TaskInput& v);
void to_json(OrderedJson& j, const TaskInputPoll& v);
void to_json(OrderedJson& j, const TaskInputReceipt& v);
void to_json(OrderedJson& j, const InteractionOption& v);
void to_json(OrderedJson& j, const OutputDiagnostic& v);
void to_json(OrderedJson& j, const OutputValidation& v);
void to_json(OrderedJson& j, const IssueGoalCheckpoint& v);
void to_json(OrderedJson& j, const ConnectorSetupState& v);

Error FromJSON(const Json& j, TaskInput& out);
Error FromJSON(const Json& j, TaskInputPoll& out);
Error FromJSON(const Json& j, TaskInputReceipt& out);
Error FromJSON(const Json& j, InteractionOption& out);
Error FromJSON(const Json& j, OutputDiagnostic& out);
Error FromJSON(const Json& j, OutputValidation& out);
Error FromJSON(const Json& j, IssueGoalCheckpoint& out);
Error FromJSON(const Json& j, ConnectorSetupState& out);

}  // namespace tavix::protocol
