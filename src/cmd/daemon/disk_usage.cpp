// `tavix daemon disk-usage`: chooses the workspaces roots, runs the daemon's read-only
// disk-usage scan (daemon/gc/disk_usage.h), cuts the lists and prints tables or JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cmd/bootstrap.h"
#include "cmd/daemon/shared.h"
#include "daemon/gc/disk_usage.h"
#include "daemon/state/config.h"
#include "daemon/state/settings.h"

namespace tavix::cmd {
namespace {

using daemon::gc::AggregateDiskUsageReport;
using daemon::gc::DiskUsageReport;
using daemon::gc::DiskUsageRoot;

// Reports how much disk the task directories take, for one resolved root or, with --all-profiles,
// for each distinct profile root. runDaemonDiskUsage checks the options first, then hands over to
// the aggregate run or scans a single root itself. Both paths cut the lists only after the scan,
// so the report's totals still cover everything found. The table printers compare the length of
// the cut list with those totals to choose their summary line. Only the single-root table view
// ends with a hint about other profiles' roots, which rests on a count of task directories rather
// than a full scan.
struct diskUsageProfileSuggestion {
  std::string Profile;
  std::string Command;
  std::string Root;
  int TaskCount = 0;
};

std::string pluralS(int n) { return n == 1 ? "" : "s"; }
std::string emptyDash(const std::string& s) { return s.empty() ? "-" : s; }

// Fails only when HOME is empty. Both callers take that as "no named profiles" and go on with what
// they have, so this error does not reach the user.
Result<std::string> profilesRootDir(const Env& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) return tl::unexpected(NewError("resolve home directory: $HOME is not defined"));
  return JoinPath(home, ".tavix", "profiles");
}

// The names of the directories in `dir`, sorted; empty when it cannot be read.
std::vector<std::string> subdirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing. The first error
  // ends the loop, and the names read up to then are kept.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // The check follows symlinks, so a link to a directory counts as a profile too. An entry that
    // cannot be examined yields false and is left out.
    if (it->is_directory(tec)) out.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order. Sorting keeps the output stable and decides which
  // profile gives its name to a root that several share (see enumerateDiskUsageRoots).
  std::sort(out.begin(), out.end());
  return out;
}

// An error from the check counts as "no such directory", so callers need only one test.
bool isExistingDir(const std::string& p) {
  auto d = IsDir(p);
  return d && *d;
}

// What --json prints of a report: its lists as lists, also empty ones (a new home has
// no root and no task yet), so a script can iterate them without a null check.
void listsForJSON(DiskUsageReport& r) {
  if (!r.Tasks) r.Tasks.emplace();
  if (!r.Workspaces) r.Workspaces.emplace();
}

// Keeps the first `top` entries, which are the largest because the scan lists them by size,
// descending. Only the list of the chosen view is cut, and 0 means no cut. The totals stay as
// scanned: with top 3 and 10 tasks, Tasks holds 3 entries while TotalTaskCount is still 10.
void cutReport(DiskUsageReport& r, bool byWorkspace, std::int64_t top) {
  if (top <= 0) return;
  auto cut = [top](auto& list) {
    // The size test is needed because resize would otherwise lengthen a shorter list with blank
    // entries.
    if (list && list->size() > static_cast<std::size_t>(top)) list->resize(static_cast<std::size_t>(top));
  };
  if (byWorkspace) cut(r.Workspaces);
  else cut(r.Tasks);
}

void printTaskTable(std::ostream& out, const DiskUsageReport& r) {
  out << "Workspaces root: " << cli::TerminalSafe(r.WorkspacesRoot) << "\n";
  // Tests the scan's total rather than the list, so the message speaks for the whole root.
  if (r.TotalTaskCount == 0) {
    out << "(no task directories)\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // These sums cover the printed rows only. They are used just for the "Displayed" part of the
  // line below a cut table.
  std::int64_t size = 0, artifacts = 0;
  std::size_t listed = r.Tasks ? r.Tasks->size() : 0;
  if (r.Tasks) {
    for (const auto& t : *r.Tasks) {
      rows.push_back({t.WorkspaceShort + "/" + t.TaskShort, t.Kind, emptyDash(t.ParentStatus), formatAge(t.AgeSeconds),
                      formatBytes(t.SizeBytes), formatBytes(t.ArtifactSizeBytes)});
      size += t.SizeBytes;
      artifacts += t.ArtifactSizeBytes;
    }
  }
  cli::PrintTable(out, {"PATH", "KIND", "STATUS", "AGE", "SIZE", "ARTIFACTS"}, rows);
  // Fewer rows than the scan counted means that --top cut the list, so the line must give both
  // figures. With 2 rows of 5 tasks it reads "Showing top 2 of 5 task(s)" and sets the displayed
  // size beside the scan total.
  if (static_cast<int>(listed) < r.TotalTaskCount) {
    out << fmt::format(
        "\nShowing top {} of {} task(s). Displayed: {} ({} artifacts). Scan total: {} ({} artifacts, {:.1f}% "
        "reclaimable).\n",
        listed, r.TotalTaskCount, formatBytes(size), formatBytes(artifacts), formatBytes(r.TotalSizeBytes),
        formatBytes(r.TotalArtifactSizeBytes), 100 * r.TotalArtifactRatio);
  } else {
    out << fmt::format("\nTotal: {} across {} task(s); {} reclaimable as artifacts ({:.1f}%).\n",
                       formatBytes(r.TotalSizeBytes), r.TotalTaskCount, formatBytes(r.TotalArtifactSizeBytes),
                       100 * r.TotalArtifactRatio);
  }
}

// Turns a fraction into a percentage, 0.256 into "25.6%". The negated comparison is deliberate: a
// NaN fails every comparison, so it ends up as "0.0%" together with negative values, which `ratio
// < 0` would not achieve.
std::string formatRatio(double ratio) {
  if (!(ratio >= 0)) return "0.0%";
  return fmt::format("{:.1f}%", 100 * ratio);
}

// The per-workspace twin of printTaskTable, with the same rule for the summary line. A change to
// the wording or the totals in one usually belongs in the other.
void printWorkspaceTable(std::ostream& out, const DiskUsageReport& r) {
  out << "Workspaces root: " << cli::TerminalSafe(r.WorkspacesRoot) << "\n";
  if (r.TotalWorkspaceCount == 0) {
    out << "(no workspaces)\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  std::int64_t size = 0, artifacts = 0;
  std::size_t listed = r.Workspaces ? r.Workspaces->size() : 0;
  if (r.Workspaces) {
    for (const auto& w : *r.Workspaces) {
      rows.push_back({w.WorkspaceShort, std::to_string(w.TaskCount), formatBytes(w.SizeBytes),
                      formatBytes(w.ArtifactSizeBytes), formatRatio(w.ArtifactRatio), formatAge(w.OldestAgeSeconds)});
      size += w.SizeBytes;
      artifacts += w.ArtifactSizeBytes;
    }
  }
  cli::PrintTable(out, {"WORKSPACE", "TASKS", "SIZE", "ARTIFACTS", "ARTIFACT %", "OLDEST"}, rows);
  if (static_cast<int>(listed) < r.TotalWorkspaceCount) {
    out << fmt::format(
        "\nShowing top {} of {} workspace(s). Displayed: {} ({} artifacts). Scan total: {} ({} artifacts, "
        "{:.1f}% reclaimable).\n",
        listed, r.TotalWorkspaceCount, formatBytes(size), formatBytes(artifacts), formatBytes(r.TotalSizeBytes),
        formatBytes(r.TotalArtifactSizeBytes), 100 * r.TotalArtifactRatio);
  } else {
    out << fmt::format("\nTotal: {} across {} workspace(s); {} reclaimable as artifacts ({:.1f}%).\n",
                       formatBytes(r.TotalSizeBytes), r.TotalWorkspaceCount, formatBytes(r.TotalArtifactSizeBytes),
                       100 * r.TotalArtifactRatio);
  }
}

// Finds other roots worth pointing the user to: the default profile's root when a named profile is
// in use, then that of each directory under the profiles directory. A root that cannot be
// resolved, is the one just scanned, or holds no task directory is passed over, so the result may
// well be empty.
std::vector<diskUsageProfileSuggestion> diskUsageProfileSuggestions(const Env& env, const std::string& profile,
                                                                    const std::string& currentRoot) {
  std::vector<diskUsageProfileSuggestion> out;
  // With an empty profile the default root is the current one, so it needs no suggestion.
  if (!profile.empty()) {
    auto root = daemon::ResolveWorkspacesRoot(env, "", "", "");
    if (root && !samePath(*root, currentRoot)) {
      int n = daemon::gc::countDiskUsageTaskDirs(*root);
      if (n > 0) out.push_back({"", "tavix daemon disk-usage", *root, n});
    }
  }
  auto dir = profilesRootDir(env);
  if (!dir) return out;
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) return out;
  for (const std::string& name : subdirNames(*dir)) {
    if (name == profile) continue;
    auto root = daemon::ResolveWorkspacesRoot(env, name, "", "");
    if (!root || samePath(*root, currentRoot)) continue;
    int n = daemon::gc::countDiskUsageTaskDirs(*root);
    // The command is printed for the user to paste, so the name is quoted for the shell: a profile
    // called "my work" gives tavix --profile 'my work' daemon disk-usage.
    if (n > 0) out.push_back({name, "tavix --profile " + shellQuoteArg(name) + " daemon disk-usage", *root, n});
  }
  // Most tasks first, then by name. The default profile has an empty name and so comes first among
  // equal counts.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.TaskCount != b.TaskCount) return a.TaskCount > b.TaskCount;
    return a.Profile < b.Profile;
  });
  // The cut must follow the sort, or it would drop roots by name order instead of the ones with
  // the fewest tasks.
  if (out.size() > 5) out.resize(5);
  return out;
}

void printOtherRootsHint(std::ostream& out, const Env& env, const std::string& profile, const std::string& override,
                         const DiskUsageReport& r) {
  // A root given by hand belongs to no profile in particular, so a hint about other profiles would
  // not fit.
  if (!override.empty()) return;
  auto suggestions = diskUsageProfileSuggestions(env, profile, r.WorkspacesRoot);
  if (suggestions.empty()) return;
  out << "\nOther workspace roots contain task directories:\n";
  for (const auto& s : suggestions) {
    out << fmt::format("  {}  # {} ({} task{})\n", cli::TerminalSafe(s.Command), cli::TerminalSafe(s.Root), s.TaskCount,
                       pluralS(s.TaskCount));
  }
  out << "Run 'tavix daemon disk-usage --all-profiles' for a combined total across all roots.\n";
}

// Lists the roots for --all-profiles. The default root comes first and is taken whether or not it
// exists yet, while a named profile's root must be an existing directory.
std::vector<DiskUsageRoot> enumerateDiskUsageRoots(const Env& env) {
  std::vector<DiskUsageRoot> roots;
  // Several profiles can resolve to the same root, and scanning it twice would count its bytes
  // twice in the grand total. The first to claim a path keeps it: the default profile, then the
  // names in sorted order.
  std::set<std::string> seen;
  if (auto root = daemon::ResolveWorkspacesRoot(env, "", "", "")) {
    roots.push_back({"", *root});
    seen.insert(*root);
  }
  auto dir = profilesRootDir(env);
  if (!dir) return roots;
  for (const std::string& name : subdirNames(*dir)) {
    auto root = daemon::ResolveWorkspacesRoot(env, name, "", "");
    if (!root || seen.count(*root) || !isExistingDir(*root)) continue;
    roots.push_back({name, *root});
    seen.insert(*root);
  }
  return roots;
}

// Expects options that runDaemonDiskUsage has already checked. One failure reported by the scan
// ends the command before anything is printed.
Error runDaemonDiskUsageAggregate(cmdkit::Command& cmd, bool byWorkspace, std::int64_t top,
                                  const std::string& output) {
  const Env& env = cmd.Inv().env;
  auto patterns = daemon::patternsFromEnv(env, "TAVIX_GC_ARTIFACT_PATTERNS", daemon::DefaultGCArtifactPatterns());
  auto agg = daemon::gc::ScanDiskUsageRoots(enumerateDiskUsageRoots(env), patterns);
  if (!agg) return agg.error();
  if (agg->Roots) {
    // --top works within each root: with top 2 and three roots, up to six entries remain. The
    // grand total printed at the end is not affected.
    for (auto& root : *agg->Roots) cutReport(root.Report, byWorkspace, top);
  }
  std::ostream& out = cmd.Out();
  if (output == "json") {
    // The outer list needs the same treatment as the lists inside each report, so that a script
    // always finds an array.
    if (!agg->Roots) agg->Roots.emplace();
    for (auto& root : *agg->Roots) listsForJSON(root.Report);
    return cli::PrintJSON(out, daemon::gc::ToJSON(*agg));
  }
  std::size_t n = agg->Roots ? agg->Roots->size() : 0;
  out << fmt::format("Scanned {} workspace root(s).\n", n);
  if (agg->Roots) {
    for (const auto& root : *agg->Roots) {
      // The default profile is stored with an empty name and needs a label here.
      out << "\n[" << (root.Profile.empty() ? std::string("default") : cli::TerminalSafe(root.Profile)) << "]\n";
      if (byWorkspace) printWorkspaceTable(out, root.Report);
      else printTaskTable(out, root.Report);
    }
  }
  out << fmt::format("\nGrand total: {} across {} task(s) in {} root(s); {} reclaimable as artifacts ({:.1f}%).\n",
                     formatBytes(agg->TotalSizeBytes), agg->TotalTaskCount, n,
                     formatBytes(agg->TotalArtifactSizeBytes), 100 * agg->TotalArtifactRatio);
  return {};
}

Error runDaemonDiskUsage(cmdkit::Command& cmd, const DaemonDiskUsageOptions& o) {
  const std::string profile = resolveProfile(cmd);
  const std::string& override = o.WorkspacesRoot;
  const bool byWorkspace = o.ByWorkspace;
  const bool byTask = o.ByTask;
  const std::int64_t top = o.Top;
  // --json wins over whatever --output says.
  const std::string output = o.JSON ? std::string("json") : o.Output;
  const bool allProfiles = o.AllProfiles;
  // Conflicting options are refused before any path is resolved, so a mistaken command line costs
  // no scan.
  if (byWorkspace && byTask) return NewError("--by-workspace and --by-task are mutually exclusive");
  if (top < 0) return NewError("--top must be a non-negative integer");
  if (allProfiles && !override.empty()) return NewError("--all-profiles and --workspaces-root are mutually exclusive");
  if (allProfiles) return runDaemonDiskUsageAggregate(cmd, byWorkspace, top, output);

  const Env& env = cmd.Inv().env;
  auto root = daemon::ResolveWorkspacesRoot(env, profile, "", override);
  if (!root) return Wrap(root.error(), "resolve workspaces root");
  auto patterns = daemon::patternsFromEnv(env, "TAVIX_GC_ARTIFACT_PATTERNS", daemon::DefaultGCArtifactPatterns());
  auto report = daemon::gc::ScanDiskUsage(*root, patterns);
  if (!report) return report.error();
  cutReport(*report, byWorkspace, top);
  std::ostream& out = cmd.Out();
  if (output == "json") {
    listsForJSON(*report);
    return cli::PrintJSON(out, daemon::gc::ToJSON(*report));
  }
  if (byWorkspace) printWorkspaceTable(out, *report);
  else printTaskTable(out, *report);
  // Reached only in table form, since the JSON branch has returned; extra text after the JSON
  // would make it unparsable.
  printOtherRootsHint(out, env, profile, override, *report);
  return {};
}

}  // namespace

// Compares the texts of both paths after making them absolute, without resolving links or dots.
// From /home/a, "ws" equals "/home/a/ws". An empty path equals nothing, not even another empty
// one. If either cannot be made absolute, the texts are compared as given.
bool samePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ea, eb;
  auto pa = std::filesystem::absolute(a, ea);
  auto pb = std::filesystem::absolute(b, eb);
  if (ea || eb) return a == b;
  return pa.string() == pb.string();
}

// Leaves an argument bare only when it consists of listed characters; anything else goes into
// single quotes, where a POSIX shell expands nothing. An empty argument becomes '' so that it does
// not vanish from the command line.
std::string shellQuoteArg(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
  if (safe) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Formats with binary units and one decimal. For 5242880 the loop starts at n = 5120, steps once
// to n = 5 with div = 1048576 and exp = 1, and the result is "5.0 MiB". Values below 1024,
// negative ones included, are printed as plain bytes.
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  std::int64_t div = 1024;
  int exp = 0;
  // The limit on exp keeps it within kUnits and div at no more than 2^60, which still fits in 64
  // bits.
  for (std::int64_t n = bytes / 1024; n >= 1024 && exp < 5; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div), kUnits[exp]);
}

// Shows at most the two largest units and drops the rest without rounding: 3725 seconds give "1h
// 2m", 90000 give "1d 1h". Zero and negative ages read "0s".
std::string formatAge(std::int64_t seconds) {
  if (seconds <= 0) return "0s";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
  return fmt::format("{}d {}h", seconds / 86400, (seconds % 86400) / 3600);
}

std::unique_ptr<cmdkit::Command> newDaemonDiskUsageCmd(cmdkit::RunFunc<DaemonDiskUsageOptions> runF) {
  auto o = std::make_shared<DaemonDiskUsageOptions>();
  auto c = std::make_unique<cmdkit::Command>("disk-usage", "Report disk usage of the daemon's task directories");
  c->longDesc =
      "Walks the daemon's workspaces root and reports per-task or per-workspace disk usage.\nDefault view is "
      "per-task, sorted by size descending. --by-workspace switches to a per-workspace summary;\n--top N keeps "
      "only the largest N entries.\n\nBy default only the current profile's root is scanned. --all-profiles "
      "aggregates across every workspace\nroot — the default root plus each ~/.tavix/profiles/* root, including "
      "the Desktop app's dedicated\n`desktop-<host>` root — and prints a per-root breakdown with a combined grand "
      "total. In that mode --top\napplies within each root and --workspaces-root is not allowed.\n\nBytes are "
      "split into total and the artifact-cleanable subset (node_modules, .next, .turbo by default,\noverridable "
      "via TAVIX_GC_ARTIFACT_PATTERNS) so the report stays in sync with what the GC reclaims.\nThe walk skips "
      ".git and never follows symlinks. The daemon does not need to be running.";
  // The closure's copy of the shared pointer keeps the options alive after this function returns.
  // The flags below write into the same object through plain pointers, so it must not be replaced
  // by a local or copied by value.
  c->run = [o, runF](cmdkit::Command& c, const std::vector<std::string>&) {
    return runF ? runF(*o) : runDaemonDiskUsage(c, *o);
  };
  auto& f = c->Flags();
  f.String(&o->WorkspacesRoot, "workspaces-root", "", "Workspaces root to scan (default: the profile's root)");
  f.Bool(&o->ByWorkspace, "by-workspace", false, "Summarise per workspace instead of per task");
  f.Bool(&o->ByTask, "by-task", false, "Per-task view (the default)");
  f.Int(&o->Top, "top", 0, "Keep only the largest N entries (0 = all)");
  f.OutputForm(&o->Output, "table", "Output format: table or json");
  f.Bool(&o->JSON, "json", false, "Shorthand for --output json");
  f.Bool(&o->AllProfiles, "all-profiles", false, "Aggregate across every profile's workspaces root");
  return c;
}

}  // namespace tavix::cmd
