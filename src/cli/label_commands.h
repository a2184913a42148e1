// `label list|get|create|update|delete`: the labels issues can carry, each belonging
// to the whole workspace or to one project. Attaching them to issues is the issue
// commands' work (issue_label.h).
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cli {

// "project" for a label with a project_id, "workspace" otherwise.
std::string labelScope(const Json& label);

// "/api/labels/<id>", the id escaped as one path segment.
std::string labelPath(std::string_view labelID);

struct LabelListOptions {
  std::string Project;
  std::string Output = "table";
  bool FullID = false;
};

struct LabelGetOptions {
  std::string ID;
  std::string Output = "json";
};

struct LabelCreateOptions {
  std::string Name;
  std::string Color;
  std::string Project;
  std::string Output = "json";
};

struct LabelUpdateOptions {
  std::string ID;
  std::string Name;   // empty: unchanged
  std::string Color;  // empty: unchanged
  std::string Output = "json";
};

struct LabelDeleteOptions {
  std::string ID;
  std::string Output = "json";
};

Error runLabelList(const CommandEnv& env, const LabelListOptions& opts);
Error runLabelGet(const CommandEnv& env, const LabelGetOptions& opts);
Error runLabelCreate(const CommandEnv& env, const LabelCreateOptions& opts);
Error runLabelUpdate(const CommandEnv& env, const LabelUpdateOptions& opts);
Error runLabelDelete(const CommandEnv& env, const LabelDeleteOptions& opts);

}  // namespace tavix::cli
