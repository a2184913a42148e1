// Two small records in an environment root that tell the rest of the daemon what the
// directory belongs to: .gc_meta.json (what a finished task served, for garbage
// collection and the disk-usage report) and .managed_env.json (that the daemon itself
// prepared it for a workspace, issue and agent, for the reuse of a work directory).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace tavix::execenv {

inline constexpr std::string_view kGCMetaFile = ".gc_meta.json";
inline constexpr std::string_view kManagedEnvFile = ".managed_env.json";
inline constexpr std::string_view kManagedEnvManagedBy = "tavix-daemon-managed-env";

// What an environment served: "chat", "issue", "channel", "quick_create",
// "autopilot_run".
using GCMetaKind = std::string;

struct GCMeta {
  GCMetaKind Kind{};
  std::string IssueID{};
  std::string ChatSessionID{};
  std::string AutopilotRunID{};
  std::string TaskID{};
  std::string AgentID{};
  std::string ChannelID{};
  std::string ChannelThreadID{};
  std::string WorkspaceID{};
  std::string CompletedAt{};  // RFC 3339, UTC; set by WriteGCMeta
  bool LocalDirectory = false;

  friend bool operator==(const GCMeta&, const GCMeta&) = default;
};

struct ManagedEnvProvenance {
  std::string ManagedBy{};
  std::string WorkspaceID{};
  std::string IssueID{};
  std::string AgentID{};

  friend bool operator==(const ManagedEnvProvenance&, const ManagedEnvProvenance&) = default;
};

// Writes the record with completed_at set to now. An empty root does nothing; an empty
// kind writes nothing and leaves an older file as it is.
Error WriteGCMeta(const std::string& envRoot, GCMeta meta, const Logger& logger);

// The record; a missing kind reads as "issue". A missing file or one that is not JSON is
// an error.
Result<GCMeta> ReadGCMeta(const std::string& envRoot);

// Writes the record with managed_by set to the daemon's value. An empty root does
// nothing.
Error WriteManagedEnvProvenance(const std::string& envRoot, ManagedEnvProvenance provenance);

// The record as written; nothing is validated here.
Result<ManagedEnvProvenance> ReadManagedEnvProvenance(const std::string& envRoot);

}  // namespace tavix::execenv
