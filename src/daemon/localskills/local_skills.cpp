// The skills an agent program keeps in its own folders: listed for the server and
// loaded one at a time for import. Every limit ends one skill's collection as soon as
// it is passed, and the search is bounded in depth and by a visited set that stops
// cycles of links.
#include "daemon/localskills/local_skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/strings.h"
#include "skill/frontmatter.h"
#include "skillbundle/bundle_policy.h"
#include "skillbundle/local_skill_dir.h"

namespace tavix::daemon {

namespace {

using skillbundle::RealPath;
using skillbundle::RealPathWithin;
using skillbundle::SortedDirEntries;

// With `follow` a link is judged by its target, without it as the link itself. errno is read
// straight after the call, before anything else can change it.
Result<struct stat> statPath(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(PathErr(follow ? "stat" : "lstat", path, errno));
  return st;
}

// A relative path that stays inside its folder.
bool safeRelative(const std::string& rel) {
  // Expects a cleaned path, where any climb out has moved to the front: "a/../../b" is only caught
  // once it reads "../b". The prefix test also refuses plain names that begin with two dots.
  return !rel.empty() && rel != "." && !HasPrefix(rel, "/") && !HasPrefix(rel, "..");
}

// Cuts at the last dot only, so "a.b.md" becomes "a.b".
std::string withoutExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// One Claude command file as the listing and the loader both accept it: a Markdown
// file, not hidden or binary, within the size limit, and (links resolved) still
// inside the commands folder. Its text, or nothing.
std::optional<std::string> readCommandFile(const std::string& folderReal, const std::string& path) {
  // The name rules apply to the entry's own name, while the text is read from the resolved path
  // that passed the containment test.
  const std::string name = PathBase(path);
  if (skillbundle::ShouldSkipFile(name) || !HasSuffix(ToLower(name), ".md")) return std::nullopt;
  std::optional<std::string> real = RealPathWithin(folderReal, path);
  if (!real || *real == folderReal) return std::nullopt;
  Result<std::string> text = ReadRegularFile(*real, static_cast<std::size_t>(skillbundle::kMaxFileBytes));
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool isIgnoredLocalSkillEntry(std::string_view name) { return skillbundle::IsIgnoredSkillEntry(name); }

// Keys are joined onto folder paths later, so they are cleaned and confined here: "a//b/" becomes
// "a/b", while "a/../.." becomes ".." and is refused.
Result<std::string> normalizeLocalSkillKey(std::string_view key) {
  const std::string trimmed = TrimSpace(key);
  if (trimmed.empty()) return Fail(NewError("skill key is required"));
  const std::string cleaned = CleanPath(trimmed);
  if (cleaned == "." || HasPrefix(cleaned, "/") || HasPrefix(cleaned, "..")) {
    return Fail(NewError("invalid skill key"));
  }
  return cleaned;
}

Result<std::string> readLocalSkillMainFile(const std::string& skillDir) {
  return skillbundle::ReadSkillDocument(skillDir);
}

Result<std::vector<runtimeLocalSkillFile>> collectLocalSkillFiles(const std::string& skillDir, bool withContents) {
  auto collected = skillbundle::CollectSkillFiles(skillDir, {.withContents = withContents});
  if (!collected) return Fail(collected.error());
  std::vector<runtimeLocalSkillFile> files;
  files.reserve(collected->size());
  for (skillbundle::SkillFile& f : *collected) {
    runtimeLocalSkillFile out;
    out.Path = std::move(f.Path);
    out.Content = std::move(f.Content);
    files.push_back(std::move(out));
  }
  return files;
}

LocalSkills::LocalSkills(LocalSkillsDeps deps) : deps_(std::move(deps)) {}

// Read from the injected environment on each call; an empty HOME counts as unset.
Result<std::string> LocalSkills::home() const {
  std::string h = deps_.env.Get("HOME");
  if (h.empty()) return Fail(Wrap(NewError("$HOME is not defined"), "resolve user home"));
  return h;
}

// For display only. With home "/home/u", "/home/u/x" becomes "~/x", while "/home/user2/x" stays
// whole because the comparison includes the slash. Without a home the path is returned unchanged.
std::string LocalSkills::relativizeHomePath(const std::string& path) const {
  Result<std::string> h = home();
  if (!h) return path;
  if (path == *h) return "~";
  if (HasPrefix(path, *h + "/")) return "~/" + path.substr(h->size() + 1);
  return path;
}

// A provider without commands gets an empty string, not an error, so callers have to test for
// both.
Result<std::string> LocalSkills::claudeCommandsRoot(const std::string& provider) const {
  Result<std::string> h = home();
  if (!h) return Fail(h.error());
  return agent::kindIs(provider, &agent::agentKind::claudeCommandsAndPlugins) ? JoinPath(*h, ".claude", "commands")
                                                                              : std::string();
}

// Ends in one of three ways: an error, not supported (no error and no items), or supported with
// items set. The order of the roots carries meaning: the listing keeps the first skill of a key
// and the loader opens the first match, so both must walk this same sequence of provider folders,
// shared folder, plugins.
localListingResult<localSkillRoot> LocalSkills::localSkillRootsForProvider(const std::string& provider) const {
  localListingResult<localSkillRoot> out;
  Result<std::string> h = home();
  if (!h) {
    out.err = h.error();
    return out;
  }
  auto at = [&](std::initializer_list<std::string_view> parts) {
    std::vector<std::string_view> all{*h};
    all.insert(all.end(), parts.begin(), parts.end());
    std::string p;
    for (std::string_view part : all) p = p.empty() ? std::string(part) : JoinPath(p, part);
    return p;
  };
  std::vector<std::string> folders;
  const agent::agentKind* row = agent::findAgentKind(provider);
  if (row) {
    for (const agent::skillFolder& f : row->homeSkills) {
      // The first entry without a folder under home ends the list; entries after it are not looked
      // at.
      if (f.underHome.empty()) break;
      std::string v = f.homeVar.empty() ? std::string() : TrimSpace(deps_.env.Get(f.homeVar));
      // A set variable replaces the base folder and the skills are then sought in its "skills"
      // subfolder; unset or blank falls back to the fixed folder under home.
      folders.push_back(v.empty() ? JoinPath(*h, f.underHome) : JoinPath(v, "skills"));
    }
  } else if (provider == "gemini") {  // listed for the server though no backend here drives it
    folders = {at({".gemini", "skills"})};
  }
  if (folders.empty()) return out;

  out.supported = true;
  std::vector<localSkillRoot> roots;
  for (std::string& f : folders) roots.push_back({std::move(f), "provider", "", ""});
  // Added for every supported provider, after its own folders, so a provider's skill hides a
  // shared one with the same key.
  roots.push_back({at({".agents", "skills"}), "universal", "", ""});
  if (row && row->claudeCommandsAndPlugins) {
    for (const claudePluginInstall& p : listEnabledClaudePlugins(*h)) {
      // Without a readable manifest the defaults stay in force and only the plugin's "skills"
      // folder is searched.
      auto [manifest, found] = readClaudePluginManifest(p.InstallPath);
      for (std::string& dir :
           claudePluginComponentPaths(p.InstallPath, manifest.skills, {JoinPath(p.InstallPath, "skills")})) {
        // The prefix keeps plugin skills apart from others: "lint" in the plugin "fmt" gets the
        // key "fmt:lint".
        roots.push_back({std::move(dir), "plugin", p.Name + ":", p.ID});
      }
    }
  }
  out.items = std::move(roots);
  return out;
}

namespace {

// The summaries of the skills below one root.
std::vector<runtimeLocalSkillSummary> skillsBelow(const std::string& provider, const localSkillRoot& root,
                                                 const std::function<std::string(const std::string&)>& display) {
  std::vector<runtimeLocalSkillSummary> found;
  // Each early return in the callback leaves out just that one skill, so a single unreadable or
  // oversized skill does not spoil the listing. The path relative to the root becomes the key.
  skillbundle::FindSkillDirs(root.path, [&](const std::string& path, const std::string& rel) {
    Result<std::string> key = normalizeLocalSkillKey(rel);
    if (!key) return;
    Result<std::string> text = readLocalSkillMainFile(path);
    if (!text) return;
    skill::SkillFrontmatter fm = skill::ParseSkillFrontmatter(*text);
    Result<std::vector<skillbundle::SkillFile>> files = skillbundle::CollectSkillFiles(path);
    if (!files) return;
    runtimeLocalSkillSummary s;
    s.Key = root.keyPrefix + *key;
    // A plugin's skill is shown under its full prefixed key; others use the name in the
    // frontmatter, or else the folder's name. The loader applies the same rule, so both give the
    // same name.
    s.Name = root.kind == "plugin" ? s.Key : (fm.Name.empty() ? PathBase(path) : fm.Name);
    s.Description = fm.Description;
    s.SourcePath = display(path);
    s.Provider = provider;
    s.Root = root.kind;
    s.Plugin = root.plugin;
    // The one added stands for the main document, which travels apart from the collected files.
    s.FileCount = static_cast<std::int64_t>(files->size()) + 1;
    found.push_back(std::move(s));
  });
  return found;
}

}  // namespace

localListingResult<runtimeLocalSkillSummary> LocalSkills::listRuntimeLocalSkills(const std::string& provider) const {
  localListingResult<runtimeLocalSkillSummary> out;
  localListingResult<localSkillRoot> roots = localSkillRootsForProvider(provider);
  out.supported = roots.supported;
  if (roots.err || !roots.supported) {
    // Covers both early exits: for an unsupported provider the copied error is simply empty.
    out.err = roots.err;
    return out;
  }
  const std::function<std::string(const std::string&)> display = [this](const std::string& p) {
    return relativizeHomePath(p);
  };
  std::vector<runtimeLocalSkillSummary> all;
  std::set<std::string> seen;
  for (const localSkillRoot& root : *roots.items) {
    // A root that does not exist is normal and skipped. Any other failure, such as denied access,
    // fails the whole listing, so that a partial list is not taken for a complete one.
    Result<struct stat> st = statPath(root.path, true);
    if (!st) {
      if (Is(st.error(), ErrNotExist)) continue;
      out.err = st.error();
      return out;
    }
    for (auto& summary : skillsBelow(provider, root, display)) {
      // The first root to offer a key wins, in step with the loader's search order.
      if (seen.insert(summary.Key).second) all.push_back(std::move(summary));
    }
  }

  Result<std::string> commands = claudeCommandsRoot(provider);
  std::optional<std::string> folderReal;
  // A missing or unreachable commands folder just adds nothing, unlike the skill roots above. The
  // resolved path is the base against which each file's real location is checked.
  if (commands && !commands->empty() && statPath(*commands, true)) folderReal = RealPath(*commands);
  if (folderReal) {
    // Every subdirectory is entered, hidden ones too, but no link to a directory.
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& relDir) {
      std::optional<std::vector<std::string>> names = SortedDirEntries(dir);
      if (!names) return;
      for (const std::string& name : *names) {
        const std::string path = JoinPath(dir, name);
        const std::string rel = relDir.empty() ? name : relDir + "/" + name;
        // Looked at without following links, so a link to a directory is not entered and link
        // cycles cannot trap the walk.
        Result<struct stat> lst = statPath(path, false);
        if (!lst) continue;
        if (S_ISDIR(lst->st_mode)) {
          walk(path, rel);
          continue;
        }
        if (S_ISLNK(lst->st_mode)) {
          // Dangling links and links to directories end here. A link to a file goes on, and
          // readCommandFile accepts it only if its target lies inside the commands folder.
          Result<struct stat> target = statPath(path, true);
          if (!target || S_ISDIR(target->st_mode)) continue;
        }
        const std::string cleaned = CleanPath(rel);
        // The loader applies the same test, so a path it would refuse is not offered here.
        if (!safeRelative(cleaned)) continue;
        std::optional<std::string> text = readCommandFile(*folderReal, path);
        if (!text) continue;
        skill::SkillFrontmatter fm = skill::ParseSkillFrontmatter(*text);
        runtimeLocalSkillSummary s;
        // The key keeps subfolders and extension, because the loader turns it back into a path:
        // "commands/git/pr.md". The fallback name is then just "pr".
        s.Key = "commands/" + cleaned;
        s.Name = fm.Name.empty() ? withoutExtension(name) : fm.Name;
        s.Description = fm.Description;
        s.SourcePath = relativizeHomePath(path);
        s.Provider = "claude";
        s.FileCount = 1;
        all.push_back(std::move(s));
      }
    };
    // Starts from the unresolved folder, so the source paths shown stay relative to home even if
    // the folder is a link.
    walk(*commands, "");
  }
  // Mixes commands and skills into one order by key; entries with equal keys would keep the order
  // in which they were collected.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  out.items = std::move(all);
  return out;
}

localBundleResult LocalSkills::loadRuntimeLocalSkillBundle(const std::string& provider,
                                                           const std::string& rawKey) const {
  localBundleResult out;
  localListingResult<localSkillRoot> roots = localSkillRootsForProvider(provider);
  out.supported = roots.supported;
  if (roots.err || !roots.supported) {
    out.err = roots.err;
    return out;
  }
  // Checked after the provider, so an unsupported provider is reported as such even when the key
  // is bad.
  Result<std::string> key = normalizeLocalSkillKey(rawKey);
  if (!key) {
    out.err = key.error();
    return out;
  }
  const Error notFound = NewError("local skill not found");

  // For a provider with commands this prefix settles the matter: a command that is not found ends
  // the call, and the skill roots are not tried.
  if (agent::kindIs(provider, &agent::agentKind::claudeCommandsAndPlugins) && HasPrefix(*key, "commands/")) {
    Result<std::string> folder = claudeCommandsRoot(provider);
    std::optional<std::string> folderReal;
    if (folder && !folder->empty()) folderReal = RealPath(*folder);
    const std::string rel = key->substr(std::string_view("commands/").size());
    std::optional<std::string> text;
    // Uses the same reader as the listing, so a file the listing would hide cannot be loaded by
    // guessing its key. Every reason for refusal gives the same "not found".
    if (folderReal && safeRelative(rel)) text = readCommandFile(*folderReal, JoinPath(*folder, rel));
    if (!text) {
      out.err = notFound;
      return out;
    }
    const std::string path = JoinPath(*folder, rel);
    skill::SkillFrontmatter fm = skill::ParseSkillFrontmatter(*text);
    runtimeLocalSkillBundle b;
    b.Name = fm.Name.empty() ? withoutExtension(PathBase(path)) : fm.Name;
    b.Description = fm.Description;
    b.Content = std::move(*text);
    b.SourcePath = relativizeHomePath(path);
    b.Provider = "claude";
    out.bundle = std::move(b);
    return out;
  }

  // Tries the roots in listing order and returns the first one that holds the skill.
  for (const localSkillRoot& root : *roots.items) {
    std::string rel = *key;
    if (!root.keyPrefix.empty()) {
      if (!HasPrefix(*key, root.keyPrefix)) continue;
      rel = key->substr(root.keyPrefix.size());
      // The key was cleaned with its prefix still attached, which can mask a climb: in "fmt:../x"
      // the first element is "fmt:..", so cleaning leaves it alone. Once the prefix is cut, "../x"
      // shows and is refused.
      if (!safeRelative(rel)) continue;
    }
    const std::string dir = JoinPath(root.path, rel);
    Result<struct stat> st = statPath(dir, true);
    if (!st) {
      // Only absence moves the search to the next root. Other errors stop it, since a later root
      // might otherwise answer with a different skill of the same key.
      if (Is(st.error(), ErrNotExist)) continue;
      out.err = st.error();
      return out;
    }
    if (!S_ISDIR(st->st_mode)) continue;
    // A folder without the main document is not a skill, so a later root may still supply one
    // under this key.
    if (Result<struct stat> doc = statPath(JoinPath(dir, "SKILL.md"), true); !doc) {
      if (Is(doc.error(), ErrNotExist)) continue;
      out.err = doc.error();
      return out;
    }
    // As the listing: a skill reached through a link out of its folder is not the
    // folder's, whatever it holds.
    std::optional<std::string> rootReal = RealPath(root.path);
    // This ends the search with an error instead of moving on to the next root.
    if (!rootReal || !RealPathWithin(*rootReal, dir)) {
      out.err = Errorf("local skill {} lies outside its skills folder", Quote(*key));
      return out;
    }
    // The listing silently drops a skill whose document or files cannot be read; here one skill
    // was asked for, so the caller gets the error.
    Result<std::string> text = readLocalSkillMainFile(dir);
    if (!text) {
      out.err = text.error();
      return out;
    }
    skill::SkillFrontmatter fm = skill::ParseSkillFrontmatter(*text);
    // Contents are loaded here, whereas the listing only needs the number of files.
    Result<std::vector<runtimeLocalSkillFile>> files = collectLocalSkillFiles(dir, true);
    if (!files) {
      out.err = files.error();
      return out;
    }
    runtimeLocalSkillBundle b;
    b.Name = root.kind == "plugin" ? *key : (fm.Name.empty() ? PathBase(dir) : fm.Name);
    b.Description = fm.Description;
    b.Content = std::move(*text);
    b.SourcePath = relativizeHomePath(dir);
    b.Provider = provider;
    b.Files = std::move(*files);
    out.bundle = std::move(b);
    return out;
  }
  out.err = notFound;
  return out;
}

// Wraps each call for the job runner: an error in the result becomes a failed Result, while "not
// supported" stays a success that the caller can tell apart.
void LocalSkills::fillServerJobServices(serverJobServices& services) const {
  // The services hold a copy: the jobs may outlive whoever built this inventory.
  auto self = std::make_shared<const LocalSkills>(*this);
  services.listLocalSkills =
      [self](const std::string& provider) -> Result<serverJobServices::listing<runtimeLocalSkillSummary>> {
    auto r = self->listRuntimeLocalSkills(provider);
    if (r.err) return Fail(r.err);
    // The items are unset for an unsupported provider, so an empty list goes out together with the
    // false flag.
    return serverJobServices::listing<runtimeLocalSkillSummary>{std::move(r.items).value_or(decltype(r.items)::value_type{}), r.supported};
  };
  services.listLocalMcpServers =
      [self](const std::string& provider) -> Result<serverJobServices::listing<runtimeLocalMcpServerSummary>> {
    auto r = self->listRuntimeLocalMcpServers(provider);
    if (r.err) return Fail(r.err);
    return serverJobServices::listing<runtimeLocalMcpServerSummary>{std::move(r.items).value_or(decltype(r.items)::value_type{}), r.supported};
  };
  services.loadLocalSkillBundle = [self](const std::string& provider,
                                         const std::string& key) -> Result<std::optional<runtimeLocalSkillBundle>> {
    auto r = self->loadRuntimeLocalSkillBundle(provider, key);
    if (r.err) return Fail(r.err);
    // An empty optional means the provider is not supported; a skill that was not found has
    // already left as an error above.
    if (!r.supported) return std::optional<runtimeLocalSkillBundle>{};
    return r.bundle;
  };
}

}  // namespace tavix::daemon
