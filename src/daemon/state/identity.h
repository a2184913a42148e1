// The daemon's identity: one stable id per instance (profile or explicit configuration
// file) in "daemon.id" in the instance's state directory. The server knows the
// machine's runtimes by it, so it must survive restarts and updates, and an id that
// cannot be read is never quietly replaced by a new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace tavix::daemon {

// The directory of "daemon.id": the instance's state directory.
Result<std::string> daemonIDBaseDir(const Env& env, std::string_view profile, std::string_view configPath);

// The id of the instance, creating "daemon.id" when there is none yet: a valid UUID in
// the file (white space around it ignored) is returned as written. A missing or blank
// file is filled with the id of the product's former installation when the instance
// has one (default or named profile without an explicit configuration path) and it is
// a valid UUID, else with a new time-ordered UUID. A file that holds something other
// than a UUID is an error that names the file and is left alone: a new id would orphan
// the machine's runtimes on the server.
// Failures: "read daemon id file: %w", "daemon id file <path> is corrupt: <reason>
// ...", "create profile directory: %w", "generate daemon id: %w" and those of
// writeDaemonIDFile.
Result<std::string> EnsureDaemonID(const Env& env, std::string_view profile, std::string_view configPath);

// The trimmed content of "daemon.id", not validated; empty when the file does not
// exist. Failure: "read daemon id file: %w".
Result<std::string> ReadDaemonID(const Env& env, std::string_view profile, std::string_view configPath);

// "daemon.id" of the former installation: ~/.pellumo, or ~/.pellumo/profiles/<P> for
// a named profile. Failure: "resolve legacy daemon id path: %w".
Result<std::string> LegacyDaemonIDPath(const Env& env, std::string_view profile);
// Its trimmed content; empty when it does not exist. Failure: "read legacy daemon id
// file: %w" (or the path's error).
Result<std::string> ReadLegacyDaemonID(const Env& env, std::string_view profile);
// Retires the legacy file after its runtimes were merged: renamed to "<path>.merged",
// replacing an earlier one. Nothing to do when it does not exist. Failure: "tombstone
// legacy daemon id: %w".
Error TombstoneLegacyDaemonID(const Env& env, std::string_view profile);

// The ids older versions derived from the host name: the name without one trailing
// ".local", the same with ".local", and with a profile both again followed by "-" and
// the profile; without repeats, in that order. None for a blank host name.
std::vector<std::string> LegacyDaemonIDs(std::string_view hostName, std::string_view profile);

// Replaces the file atomically with the id and a line feed, mode 0600, creating its
// directory (mode 0700) when missing. Failures: "create parent directory: %w", "create
// temp daemon id file: %w", "write temp daemon id file: %w", "close temp daemon id
// file: %w", "chmod temp daemon id file: %w", "rename daemon id file: %w"; the
// previous file stays as it was and no temporary file is left.
Error writeDaemonIDFile(const std::string& path, std::string_view id);

}  // namespace tavix::daemon
