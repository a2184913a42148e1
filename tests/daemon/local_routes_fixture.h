// The daemon's local routes under test: a daemon whose repository cache clones from
// real git repositories of a temporary home (with git kept away from the developer's
// own configuration), the fake daemon API listing the workspace's repositories, and
// a running task recorded as the task runner records it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/repocache/cache.h"
#include "daemon/repocache/git_fixture.h"
#include "protocol/channel_context_marker.h"
#include "support/fake_daemon_api.h"

namespace tavix::daemon::testing {

// The daemon's repository cache over the world's git environment.
inline std::shared_ptr<repoCacheBackend> WorldRepoCache(std::string root, const repocache::testing::GitWorld& world) {
  repocache::CacheOptions o;
  o.env = world.Env();
  return NewRepoCacheBackend(std::move(root), Logger(), std::move(o));
}

inline constexpr std::string_view kWorkspaceReposRoute = "GET /api/daemon/workspaces/{workspace}/repos";

// A bare repository with one commit on "main", to be cloned by its path.
inline std::string NewBareRemote(const repocache::testing::GitWorld& world, std::string_view name) {
  std::string src = world.NewRemote(std::string(name) + "-src");
  std::string bare = world.Path(std::string(name) + ".git");
  world.MustGit({"clone", "-q", "--bare", src, bare});
  return bare;
}

// The workspace's repository list as the server answers it.
inline void ListWorkspaceRepos(testsupport::FakeDaemonAPI& api, const std::string& workspaceID,
                               const std::vector<std::string>& urls) {
  Json repos = Json::array();
  for (const auto& u : urls) repos.push_back(Json{{"url", u}});
  api.Script(kWorkspaceReposRoute,
             testsupport::Reply::JSON(200, {{"workspace_id", workspaceID}, {"repos", repos}, {"repos_version", "v2"}}));
}

// The channel context a task triggered by `messageID` on a channel's main timeline
// expects to have been read, as the task runner records it.
inline protocol::ChannelContextReadMarker MainTimelineContext(const std::string& taskID,
                                                             const std::string& workspaceID,
                                                             const std::string& channelID,
                                                             const std::string& messageID) {
  protocol::ChannelContextReadMarker m;
  m.TaskID = taskID;
  m.WorkspaceID = workspaceID;
  m.ChannelID = channelID;
  m.TriggerMessageID = messageID;
  m.ReadMessageID = messageID;
  return m;
}

}  // namespace tavix::daemon::testing
