/*
 * Checks the JSON form of the records exchanged with the server: task reports, heartbeats,
 * registration answers, garbage collection states and curator drafts. Two templates do the common
 * work, one decoding a text into a record and the other encoding a record to text. Encoding is
 * checked against exact strings, so key order and omitted keys count. Decoding is checked field by
 * field, with separate loops for input that must be refused. Expected times are built from one
 * shared base instant.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/serverlink/gc_records.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "daemon/serverlink/task_reports.h"

namespace tavix::daemon {
namespace {

// Works for a type that can be default-constructed and has a FromJSON. Failures are reported with
// the text but do not stop the test, so after one the returned record may be empty or partly
// filled.
template <class T>
T decodeText(const std::string& text) {
  Result<Json> j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  T out;
  Error err = FromJSON(j.value_or(Json::object()), out);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return out;
}

// The record is first converted to OrderedJson, which keeps the keys in the order the converter
// adds them; MarshalGo then writes the text.
template <class T>
std::string encode(const T& v) {
  return MarshalGo(OrderedJson(v));
}

// The base is 2026-01-02T03:04:05Z, and secs may be negative. For example, at(-1, 250) goes back
// one second and then forward 250 ms, giving 03:04:04.25.
SysTime at(int secs, int millis = 0) {
  return SysTime(std::chrono::seconds(1767323045 + secs)) + std::chrono::milliseconds(millis);
}

TEST(TaskReportsTest, KeyOrderAndOmittedEmptyKeys) {
  // Only the sequence number and type are set, so all four other keys must be left out.
  TaskMessageData bare;
  bare.Seq = 4;
  bare.Type = "thinking";
  TaskMessageData full{5, "tool_result", "Read", "text", {{"path", "a.go"}}, "package a"};
  // An input object with no entries is omitted just like an empty string, so only seq, type and
  // tool remain.
  TaskMessageData emptyInput{6, "tool_use", "Bash", "", Json::object(), ""};

  // With no end time and a repair count of zero, this stage must be written without ended_at and
  // repair_count. The finished stage next to it carries both.
  ActivityStage running;
  running.Stage = "implement";
  running.StartedAt = at(0);
  ActivityStage ended{"plan", at(-60), at(-1, 250), 2};

  // The two times that stay unset here are still written, as 0001-01-01T00:00:00Z, whereas unset
  // optional times such as updated_at are left out. Treating all times alike would break one of
  // the two forms.
  TaskActivity minimal;
  minimal.Kind = "agent";
  TaskActivity rich;
  rich.BusinessStage = "implement";
  // The finished stage comes first, and the encoder must keep this order in stage_history.
  rich.StageHistory = {ended, running};
  rich.RepairCount = 1;
  rich.ConnectionState = "connected";
  rich.ConnectionUpdatedAt = at(1);
  rich.RetryCount = 3;
  rich.UpdatedAt = at(2);
  rich.Kind = "agent";
  rich.StageStartedAt = at(0);
  rich.LastActivityAt = at(2);
  rich.LastOutputAt = at(2, 5);

  // The first observation leaves its last four strings empty and so loses those keys; the second
  // fills them all. The durations 1.5 and 0.125 are exact in binary and print without extra
  // digits.
  StartupObservationsPayload startup{"codex", "app-server", "resume",
                                     {{"spawn", 1.5, "ok", "", "", "", ""},
                                      {"handshake", 0.125, "error", "timeout", "resume", "reused", "json"}}};

  struct Case {
    std::string got, want;
  };
  // Usage entries differ from the other records in that zero counts are kept. The 9000000000 row
  // is above 4294967295, so a 32-bit token count would not hold it. The times show the fraction
  // rule: whole seconds have none, 250 ms becomes .25 and 5 ms becomes .005.
  const std::vector<Case> cases = {
      {encode(bare), R"({"seq":4,"type":"thinking"})"},
      {encode(full), R"({"seq":5,"type":"tool_result","tool":"Read","content":"text","input":{"path":"a.go"},"output":"package a"})"},
      {encode(emptyInput), R"({"seq":6,"type":"tool_use","tool":"Bash"})"},
      {encode(TaskUsageEntry{"claude", "m", 0, 0, 0, 0}),
       R"({"provider":"claude","model":"m","input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0})"},
      {encode(TaskUsageEntry{"codex", "m2", 9000000000, 2, 3, 4}),
       R"({"provider":"codex","model":"m2","input_tokens":9000000000,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4})"},
      {encode(minimal),
       R"({"kind":"agent","stage_started_at":"0001-01-01T00:00:00Z","last_activity_at":"0001-01-01T00:00:00Z"})"},
      {encode(rich),
       R"({"business_stage":"implement","stage_history":[)"
       R"({"stage":"plan","started_at":"2026-01-02T03:03:05Z","ended_at":"2026-01-02T03:04:04.25Z","repair_count":2},)"
       R"({"stage":"implement","started_at":"2026-01-02T03:04:05Z"}],)"
       R"("repair_count":1,"connection_state":"connected","connection_updated_at":"2026-01-02T03:04:06Z",)"
       R"("retry_count":3,"updated_at":"2026-01-02T03:04:07Z","kind":"agent","stage_started_at":"2026-01-02T03:04:05Z",)"
       R"("last_activity_at":"2026-01-02T03:04:07Z","last_output_at":"2026-01-02T03:04:07.005Z"})"},
      {encode(ActivityStage{}), R"({"stage":"","started_at":"0001-01-01T00:00:00Z"})"},
      {encode(startup),
       R"({"provider":"codex","runtime_mode":"app-server","session_mode":"resume","observations":[)"
       R"({"stage":"spawn","duration_secs":1.5,"result":"ok"},)"
       R"({"stage":"handshake","duration_secs":0.125,"result":"error","error_class":"timeout","session_mode":"resume",)"
       R"("process_mode":"reused","output_kind":"json"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HeartbeatTest, RequestCarriesBothCapabilities) {
  EXPECT_EQ(encode(NewHeartbeatRequest("r1")),
            R"({"runtime_id":"r1","supports_batch_import":true,"supports_notification_delivery_result":true})");
  // A capability that is false is omitted, not written as false, so this request shrinks to its
  // runtime ID.
  EXPECT_EQ(encode(DaemonHeartbeatRequestPayload{"r2", false, false}), R"({"runtime_id":"r2"})");
  // Decoding the encoded request shows that the key names used in both directions agree.
  auto back = decodeText<DaemonHeartbeatRequestPayload>(encode(NewHeartbeatRequest("r1")));
  EXPECT_EQ(back.RuntimeID, "r1");
  EXPECT_TRUE(back.SupportsBatchImport);
  EXPECT_TRUE(back.SupportsNotificationDeliveryResult);
}

// All kinds of job arrive in one answer, so no kind may hide another. The single import (k1) and
// the list of imports (k2, k3) are separate keys and are both kept. The unknown key "future" must
// not cause an error.
TEST(HeartbeatTest, AcknowledgementWithEveryJob) {
  auto ack = decodeText<DaemonHeartbeatAckPayload>(R"({
    "runtime_id":"r1","status":"online","server_capabilities":["rpc-v1","x"],"runtime_gone":true,
    "pending_update":{"id":"u1","target_version":"2.0.0"},
    "pending_model_list":{"id":"m1"},
    "pending_local_skills":{"id":"ls1"},
    "pending_local_skill_import":{"id":"li1","skill_key":"k1"},
    "pending_external_agent_discovery":{"id":"ea1"},
    "pending_dingtalk_docs":{"id":"dd1","kind":"list"},
    "pending_feishu_docs":{"id":"fd1","kind":"read","node_id":"n9"},
    "pending_dependency_install":{"id":"di1","dependency":"zcode-acp-server"},
    "feature_flags":{"version":18446744073709551615,"flags":{"a":"on","b":""}},
    "pending_local_skill_imports":[{"id":"li2","skill_key":"k2"},{"id":"li3","skill_key":"k3"}],
    "pending_share_config":true,"latest_cli_version":"2.1.0","update_manifest_url":"https://dl.example.test/m.json",
    "future":{}})");
  EXPECT_EQ(ack.RuntimeID, "r1");
  EXPECT_EQ(ack.Status, "online");
  EXPECT_EQ(ack.ServerCapabilities, (std::vector<std::string>{"rpc-v1", "x"}));
  EXPECT_TRUE(ack.RuntimeGone);
  // All nine parts are asserted together before any of them is dereferenced below.
  ASSERT_TRUE(ack.PendingUpdate && ack.PendingModelList && ack.PendingLocalSkills && ack.PendingLocalSkillImport &&
              ack.PendingExternalAgentDiscovery && ack.PendingDingtalkDocs && ack.PendingFeishuDocs &&
              ack.PendingDependencyInstall && ack.FeatureFlags);
  // The joined text is the ID u1 followed by the version 2.0.0.
  EXPECT_EQ(ack.PendingUpdate->ID + ack.PendingUpdate->TargetVersion, "u12.0.0");
  EXPECT_EQ(ack.PendingModelList->ID, "m1");
  EXPECT_EQ(ack.PendingLocalSkills->ID, "ls1");
  EXPECT_EQ(ack.PendingLocalSkillImport->SkillKey, "k1");
  EXPECT_EQ(ack.PendingExternalAgentDiscovery->ID, "ea1");
  EXPECT_EQ(ack.PendingDingtalkDocs->Kind, "list");
  // The DingTalk job has no node_id, which reads as an empty string and is not an error.
  EXPECT_EQ(ack.PendingDingtalkDocs->NodeID, "");
  EXPECT_EQ(ack.PendingFeishuDocs->ID + ack.PendingFeishuDocs->Kind + ack.PendingFeishuDocs->NodeID, "fd1readn9");
  EXPECT_EQ(ack.PendingDependencyInstall->Dependency, "zcode-acp-server");
  // This is 2^64 - 1, the largest unsigned 64-bit value. A signed integer cannot hold it and a
  // double would round it, so the version must be read as unsigned throughout.
  EXPECT_EQ(ack.FeatureFlags->Version, 18446744073709551615u);
  // Flag b has an empty value but stays in the map, so a flag that is set to nothing can be told
  // from one that was not sent.
  EXPECT_EQ(ack.FeatureFlags->Flags, (std::map<std::string, std::string>{{"a", "on"}, {"b", ""}}));
  ASSERT_EQ(ack.PendingLocalSkillImports.size(), 2u);
  EXPECT_EQ(ack.PendingLocalSkillImports[1].SkillKey, "k3");
  EXPECT_TRUE(ack.PendingShareConfig);
  EXPECT_EQ(ack.LatestCLIVersion, "2.1.0");
  EXPECT_EQ(ack.UpdateManifestURL, "https://dl.example.test/m.json");
}

// Missing keys and null give the same result: no job, empty lists and false flags. The second loop
// holds the other side, where a present value of the wrong kind is an error, including a version
// of -1 for an unsigned field.
TEST(HeartbeatTest, AbsentOrNullPartsAreNone) {
  for (const char* text : {R"({"runtime_id":"r1","status":"online"})",
                           R"({"runtime_id":"r1","status":"online","feature_flags":null,"pending_update":null,
                               "pending_local_skill_imports":null,"server_capabilities":null})"}) {
    auto ack = decodeText<DaemonHeartbeatAckPayload>(text);
    EXPECT_FALSE(ack.FeatureFlags) << text;
    EXPECT_FALSE(ack.PendingUpdate) << text;
    EXPECT_TRUE(ack.PendingLocalSkillImports.empty()) << text;
    EXPECT_TRUE(ack.ServerCapabilities.empty()) << text;
    EXPECT_FALSE(ack.RuntimeGone) << text;
  }
  for (const char* text : {R"({"pending_update":"u1"})", R"({"feature_flags":{"version":-1}})",
                           R"({"runtime_gone":"yes"})", R"({"pending_local_skill_imports":{}})"}) {
    // Parsing has to succeed first, so that the error expected below can only come from decoding.
    Result<Json> j = ParseJSON(text);
    ASSERT_TRUE(j);
    DaemonHeartbeatAckPayload ack;
    EXPECT_TRUE(FromJSON(*j, ack)) << text;
  }
}

TEST(RegistrationTest, AnswersAndListings) {
  auto bare = decodeText<RegisterResponse>(R"({"runtimes":[{"id":"r1","name":"Claude","provider":"claude","status":"online"}],
      "repos":[{"url":"https://git.example.test/a.git","ref":"main"}],"repos_version":"v1"})");
  ASSERT_EQ(bare.Runtimes.size(), 1u);
  EXPECT_EQ(bare.Runtimes[0].Name + bare.Runtimes[0].Provider + bare.Runtimes[0].Status, "Claudeclaudeonline");
  // A runtime sent without a profile ID gets an empty string.
  EXPECT_EQ(bare.Runtimes[0].ProfileID, "");
  // The size is not asserted here, so at() is used: on an empty list it throws, which fails the
  // test, where [] would be undefined.
  EXPECT_EQ(bare.Repos.at(0).Ref, "main");
  EXPECT_TRUE(bare.Settings.empty());

  auto repos = decodeText<WorkspaceReposResponse>(
      R"({"workspace_id":"w1","repos":[],"repos_version":"v2","settings":{"co_authored_by_enabled":false}})");
  EXPECT_EQ(repos.WorkspaceID, "w1");
  // Settings holds the object as JSON text; in the answer above, which has no such key, it is
  // empty.
  EXPECT_EQ(repos.Settings, R"({"co_authored_by_enabled":false})");

  // The three descriptions are null, empty and filled. The second and third profiles also leave
  // out most keys, which must not be an error.
  auto profiles = decodeText<RuntimeProfilesResponse>(R"({"workspace_id":"w1","runtime_profiles":[
      {"id":"p1","workspace_id":"w1","display_name":"Mine","protocol_family":"acp","command_name":"my-agent",
       "description":null,"fixed_args":["--acp"],"visibility":"private","enabled":true},
      {"id":"p2","description":""},
      {"id":"p3","description":"Team agent"}]})");
  ASSERT_EQ(profiles.RuntimeProfiles.size(), 3u);
  const RuntimeProfile& p1 = profiles.RuntimeProfiles[0];
  EXPECT_EQ(p1.DisplayName + "|" + p1.ProtocolFamily + "|" + p1.CommandName + "|" + p1.Visibility,
            "Mine|acp|my-agent|private");
  EXPECT_EQ(p1.FixedArgs, std::vector<std::string>{"--acp"});
  EXPECT_TRUE(p1.Enabled);
  // Null gives no description, while the empty string of the next profile is a value. Comparing
  // with optional objects below keeps the two apart.
  EXPECT_FALSE(p1.Description);
  EXPECT_EQ(profiles.RuntimeProfiles[1].Description, std::optional<std::string>(""));
  EXPECT_EQ(profiles.RuntimeProfiles[2].Description, std::optional<std::string>("Team agent"));

  auto issue = decodeText<IssueSummary>(R"({"id":"i1","identifier":"APP-7","title":"Crash"})");
  EXPECT_EQ(issue.Identifier + " " + issue.Title, "APP-7 Crash");
  auto renew = decodeText<RenewTokenResponse>(R"({"expires_at":"2026-02-01T00:00:00Z","renewed":true})");
  EXPECT_TRUE(renew.Renewed);
  // The expiry stays the text that the server sent; it is not turned into a time as in the garbage
  // collection records.
  EXPECT_EQ(renew.ExpiresAt, "2026-02-01T00:00:00Z");
}

// Offsets are converted to UTC: 04:04:05+01:00 is 03:04:05Z, which is at(0). A time that is
// absent, null or equal to the zero time 0001-01-01T00:00:00Z reads as no time at all, so callers
// have one test for "not set".
TEST(GCRecordsTest, TimesAndTheZeroTime) {
  auto issue = decodeText<IssueGCStatus>(R"({"status":"done","updated_at":"2026-01-02T04:04:05+01:00"})");
  EXPECT_EQ(issue.UpdatedAt, at(0));
  auto zero = decodeText<TaskGCStatus>(R"({"status":"running","completed_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(zero.Status, "running");
  EXPECT_FALSE(zero.CompletedAt);
  auto absent = decodeText<AutopilotRunGCStatus>(R"({"status":"running"})");
  EXPECT_FALSE(absent.CompletedAt);
  auto lane = decodeText<ChannelLaneGCStatus>(R"({"live":false,"last_activity":"2026-01-02T03:04:05.250Z"})");
  EXPECT_EQ(lane.LastActivity, at(0, 250));
  auto chat = decodeText<ChatSessionGCStatus>(R"({"status":"archived","updated_at":null})");
  EXPECT_FALSE(chat.UpdatedAt);

  // Only null and the zero time count as "not set". Text that is no timestamp, or a number, must
  // be refused and not quietly read as an unset time.
  for (const char* text : {R"({"updated_at":"yesterday"})", R"({"updated_at":5})"}) {
    Result<Json> j = ParseJSON(text);
    ASSERT_TRUE(j);
    IssueGCStatus s;
    EXPECT_TRUE(FromJSON(*j, s)) << text;
  }
}

// The draft keeps config and draft_input as JSON text, so decoding takes two steps: first the
// task, then the config out of its text. Both steps have to work for the model settings to be
// readable.
TEST(GCRecordsTest, CuratorDraftConfig) {
  auto draft = decodeText<CuratorDraftTask>(R"({"id":"d1","draft_kind":"faq","status":"claimed",
      "config":{"base_url":"https://llm.example.test","model":"m","embedding_model":"e","embedding_dimensions":768,
                "provider":"p"},"draft_input":{"issues":["i1"]}})");
  EXPECT_EQ(draft.DraftInput, R"({"issues":["i1"]})");
  auto config = decodeText<CuratorDraftConfig>(draft.Config);
  EXPECT_EQ(config.BaseURL + "|" + config.Model + "|" + config.EmbeddingModel + "|" + config.Provider,
            "https://llm.example.test|m|e|p");
  EXPECT_EQ(config.EmbeddingDimensions, 768);
}

}  // namespace
}  // namespace tavix::daemon
