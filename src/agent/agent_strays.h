// What an agent run leaves outside its process group. A descendant that moved to a
// group or session of its own (setsid, a program that daemonises itself) is beyond
// the group kill, and once the agent has exited it is no longer its child either; it
// still carries the mark the run put into the agent's environment. The run's end
// signals every process that carries the mark and every process descending from one
// that does, and nothing else: each is checked again through a process descriptor
// before it is signalled, so a pid that ended and was reused is never hit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::agent {

// The name of the environment entry that marks the processes of one agent run.
inline constexpr std::string_view kAgentRunMarkName = "TAVIX_AGENT_RUN_MARK";

// A fresh "TAVIX_AGENT_RUN_MARK=<random>" entry for one run, "TAVIX_AGENT_RUN_MARK=
// <scope>-<random>" once a scope is set; "" when the system has no randomness to give
// (the run then goes unmarked).
std::string newAgentRunMark();

// The scope every later run mark of this process carries: a daemon sets one that names
// its instance, so that the next start of the instance can find the agents it left
// even where no record of them could be written. Empty (the default): no scope. Safe
// to call from any thread.
void SetAgentRunMarkScope(std::string scope);

// The mark entries of the runs of `scope` all start with this.
std::string agentRunMarkScopePrefix(std::string_view scope);

// Now, in the units and on the clock of a process's start time in /proc/<pid>/stat
// (clock ticks since boot); 0 where there is no such clock.
std::uint64_t processStartClockNow();

// Reads the start time of every process there is now into the cache the sweeps of
// killMarkedProcesses share, so that the first sweep reads only what started since,
// as later sweeps do, rather than every process's stat (a few milliseconds on a
// machine of a few hundred processes). Does nothing where processes cannot be listed.
void primeProcessStartTimes();

// SIGKILL to every process of this system (this process aside) whose environment
// holds `markEntry` exactly, and to their descendants. Returns how many were
// signalled. Does nothing for an empty mark, or where processes cannot be listed.
// `startedFrom` is processStartClockNow() read before the marked run was spawned:
// every process that carries the mark, or descends from one that does, was started
// after it, so an older process is passed over without its environment being read.
int killMarkedProcesses(const std::string& markEntry, std::uint64_t startedFrom = 0);

// As killMarkedProcesses, for every process whose environment holds an entry that
// starts with `markPrefix` (agentRunMarkScopePrefix of a scope), and their
// descendants. Does nothing for an empty prefix.
int killProcessesMarkedWith(const std::string& markPrefix);

}  // namespace tavix::agent
