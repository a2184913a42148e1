#include "cli/errors.h"

#include <cerrno>

#include "base/strings.h"
#include "net/transport_error.h"

#include <gtest/gtest.h>

namespace tavix::cli {
namespace {

Env envOf(std::vector<std::string> list) { return Env::FromList(std::move(list)); }

const Env kEnglish = Env::FromList({});
const Env kChinese = Env::FromList({"LANG=zh_CN.UTF-8"});

struct HTTPCase {
  int status;
  std::string body;
  std::string english;
  std::string chinese;
  int exitCode;
};

TEST(ErrorsTest, HTTPStatusesGiveTheirSentenceAndExitCode) {
  const std::string validation =
      "The request was invalid. Check the values you provided; run the command with --help to "
      "see the expected format.";
  const std::string server =
      "The Tavix service is temporarily unavailable (server error). Please try again later; if "
      "it persists, contact support. Re-run with --debug to see the raw server response.";
  const std::vector<HTTPCase> cases = {
      {422, R"({"error":"name is required"})", "Invalid request: name is required",
       "请求无效：name is required", 5},
      {400, R"({"error":"  ","message":"bad id"})", "Invalid request: bad id", "请求无效：bad id", 5},
      {400, R"({"error":{"nested":"x"}})", validation, "请求无效。请检查所填写的参数；可用 --help 查看期望的格式。", 5},
      {400, "plain text", validation, "请求无效。请检查所填写的参数；可用 --help 查看期望的格式。", 5},
      {400, R"(["error"])", validation, "请求无效。请检查所填写的参数；可用 --help 查看期望的格式。", 5},
      {409, R"({"code":"channel_slug_conflict","slug":"ops","suggestion":"ops-2"})",
       R"(Slug "ops" already exists. Try "ops-2".)", "Slug «ops» 已被占用，可尝试 «ops-2»。", 1},
      {409, R"({"code":"channel_slug_conflict","slug":"ops"})",
       R"(Slug "ops" already exists. Choose another.)", "Slug «ops» 已被占用，请更换。", 1},
      {409, R"({"code":"channel_slug_conflict","suggestion":"x","error":"taken"})",
       "Conflict: taken", "冲突：taken", 1},
      {409, R"({"code":"channel_slug_conflict","suggestion":"x"})",
       "The request conflicts with the current state of the resource (it may already exist or "
       "have changed since you last fetched it). Re-fetch the latest state and try again.",
       "请求与资源的当前状态冲突（可能已存在，或自上次获取后已被修改）。请重新获取最新状态后再试。", 1},
      {401, "", "Your session has expired or you are not signed in. Run `tavix login` to sign in "
                "again. On a self-hosted or non-OAuth setup, ask your administrator for valid "
                "credentials.",
       "登录已过期或尚未登录。请运行 `tavix login` 重新登录。自托管或非 OAuth "
       "场景请联系管理员获取有效凭证。", 3},
      {403, "", "You do not have permission to access this resource. Check that you are in the "
                "right workspace, or ask an administrator to grant access.",
       "无权访问该资源。请确认当前 workspace 是否正确，或联系管理员授予权限。", 3},
      {404, R"({"error":"gone"})",
       "The requested resource was not found. Check the ID, or run the matching `list` command "
       "to see what exists in this workspace.",
       "未找到请求的资源。请核对 ID，或运行对应的 list 命令查看当前 workspace 中已有的内容。", 4},
      {429, "", "Too many requests. Please wait a moment and try again; if this keeps happening, "
                "reduce how frequently you call the API.",
       "请求过于频繁。请稍候重试；若持续出现，请降低 API 调用频率。", 1},
      {500, "", server, "TavixVarnock 服务暂时不可用（服务器错误）。请稍后重试；若持续出现请联系支持。可加 --debug 查看服务器原始响应。", 1},
      {503, "", server, "TavixVarnock 服务暂时不可用（服务器错误）。请稍后重试；若持续出现请联系支持。可加 --debug 查看服务器原始响应。", 1},
      {418, "", "An unexpected error occurred.", "发生未知错误。", 1},
      {405, "", "An unexpected error occurred.", "发生未知错误。", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Error err = Wrap(newHTTPError("POST", "/api/x", c.status, c.body), "create thing");
    EXPECT_EQ(FormatError(err, false, kEnglish), c.english);
    EXPECT_EQ(FormatError(err, false, kChinese), c.chinese);
    EXPECT_EQ(ExitCodeFor(err), c.exitCode);
  }
}

TEST(ErrorsTest, TransportFailuresAreNetworkErrorsWithExitTwo) {
  struct Case {
    Error cause;
    ErrorKind kind;
    std::string english;
  };
  const std::vector<Case> cases = {
      {Wrap(ErrDeadlineExceeded, "read body"), KindNetworkTimeout,
       "Request timed out: the server did not respond in time. Check your network connection or "
       "try again later. You can raise the limit with TAVIX_HTTP_TIMEOUT."},
      {NewError("Client.Timeout exceeded while awaiting headers"), KindNetworkTimeout, ""},
      {NewError("dial tcp: lookup nowhere.invalid: no such host"), KindNetworkDNS,
       "Could not resolve the Tavix server address. Check your network connection or the "
       "--server-url setting."},
      {Wrap(ErrnoErr(ECONNREFUSED), "dial tcp 127.0.0.1:1"), KindNetworkRefused,
       "Could not connect to the Tavix server. Make sure the server address is correct and "
       "reachable."},
      {NewError("x509: certificate signed by unknown authority"), KindNetworkTLS,
       "Could not establish a secure connection to the Tavix server (TLS/certificate error). "
       "Check your system clock and CA certificates."},
      {ErrCanceled, KindNetworkOffline, "Could not reach the Tavix server. Check your network connection."},
      {NewError("connection reset by peer"), KindNetworkOffline, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.Message());
    Error err = wrapTransport("GET", "https://example.invalid/api/me?x=1", c.cause);
    auto* n = As<NetworkError>(err);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Op, "GET /api/me");
    EXPECT_EQ(n->Kind, c.kind);
    if (!c.english.empty()) {
      EXPECT_EQ(FormatError(err, false, kEnglish), c.english + "\nServer: https://example.invalid");
    }
    EXPECT_EQ(ExitCodeFor(Wrap(err, "fetch")), 2);
  }
  // The address is named without the credentials a URL may carry; a request without
  // one names none.
  Error withUser = wrapTransport("GET", "http://ann:s3cret@127.0.0.1:9/api/me", ErrnoErr(ECONNREFUSED));
  EXPECT_EQ(As<NetworkError>(withUser)->Server, "http://127.0.0.1:9");
  EXPECT_EQ(As<NetworkError>(wrapTransport("GET", "/x", ErrCanceled))->Server, "");
  EXPECT_FALSE(wrapTransport("GET", "/x", Error()));
  EXPECT_EQ(classifyNetworkError(Error()), KindUnknown);
}

TEST(ErrorsTest, LanguageFollowsTheFirstNonEmptyLocaleVariable) {
  struct Case {
    std::vector<std::string> env;
    Language want;
  };
  const std::vector<Case> cases = {
      {{"LC_MESSAGES=", "LANG=zh_CN.UTF-8"}, LangZH},
      {{"LC_ALL=  ZH_tw  "}, LangZH},
      {{"LC_ALL=C", "LANG=zh_CN.UTF-8"}, LangEN},
      {{"LANG=z"}, LangEN},
      {{"LC_MESSAGES=zh", "LANG=en_US"}, LangZH},
      {{}, LangEN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectLanguage(envOf(c.env)), c.want) << JoinStrings(c.env, " ");
  }
}

TEST(ErrorsTest, DebugDetailFromFlagOrEnvironment) {
  struct Case {
    std::string value;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{"  FALSE ", false}, {"Off", false}, {"0", false},
                                         {"no", false}, {"", false}, {"TRUE", true},
                                         {"nope", true}, {"2", true}}) {
    EXPECT_EQ(debugEnabled(envOf({"TAVIX_DEBUG=" + c.value})), c.on) << c.value;
  }

  Error err = WithUserMessage("Sign-in failed.", newHTTPError("GET", "/api/me", 401, " denied \n"));
  EXPECT_EQ(FormatError(err, false, kEnglish), "Sign-in failed.");
  EXPECT_EQ(ExitCodeFor(err), 3);
  EXPECT_EQ(FormatError(err, true, kEnglish),
            "Sign-in failed.\n\n[debug] Sign-in failed.: GET /api/me returned 401: denied\n"
            "[debug] http: GET /api/me status=401 body=denied");
  EXPECT_EQ(FormatError(err, false, envOf({"TAVIX_DEBUG=1"})), FormatError(err, true, kEnglish));

  Error net = wrapTransport("POST", "http://h/api/x", Wrap(ErrnoErr(ECONNREFUSED), "dial"));
  EXPECT_EQ(debugDetail(net),
            "[debug] POST /api/x: dial: connection refused\n"
            "[debug] network: op=\"POST /api/x\" kind=network_refused cause=dial: connection "
            "refused");
}

TEST(ErrorsTest, PlainErrorsPrintTheirTrimmedText) {
  Error err = NewError("\n\n  something broke  \n");
  EXPECT_EQ(FormatError(err, false, kEnglish), "something broke");
  EXPECT_EQ(ExitCodeFor(err), 1);
  EXPECT_EQ(FormatError(Error(), true, kEnglish), "");
  EXPECT_EQ(ExitCodeFor(Error()), 0);
}

TEST(ErrorsTest, KindNamesAndNetworkRange) {
  EXPECT_EQ(String(KindRateLimited), "rate_limited");
  EXPECT_EQ(String(static_cast<ErrorKind>(13)), "ErrorKind(13)");
  EXPECT_FALSE(IsNetwork(static_cast<ErrorKind>(-1)));
  EXPECT_TRUE(IsNetwork(KindNetworkOffline));
  EXPECT_FALSE(IsNetwork(KindAuthRequired));
  EXPECT_EQ(messageFor(static_cast<ErrorKind>(40), LangZH), "发生未知错误。");
}

TEST(ErrorsTest, HTTPErrorKeepsAtMost4096BytesOfBody) {
  std::string body(5000, 'x');
  Error err = newHTTPError("GET", "/api/big", 500, body);
  EXPECT_EQ(As<HTTPError>(err)->Body.size(), 4096u);
  EXPECT_EQ(err.Message(), "GET /api/big returned 500: " + std::string(4096, 'x'));
}

}  // namespace
}  // namespace tavix::cli

namespace tavix::cli {
namespace {

TEST(ErrorsTest, TransportCategoriesDecideBeforeTheText) {
  using net::TransportCategory;
  struct Case {
    TransportCategory category;
    std::string detail;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      // A name lookup that timed out is a time-out, not a DNS failure.
      {TransportCategory::kTimeout, "lookup h: no such host", KindNetworkTimeout},
      {TransportCategory::kDNS, "could not resolve", KindNetworkDNS},
      {TransportCategory::kTLS, "handshake", KindNetworkTLS},
      {TransportCategory::kRefused, "failed", KindNetworkRefused},
      {TransportCategory::kOther, "connection reset by peer", KindNetworkOffline},
      {TransportCategory::kOther, "read: connection timed out", KindNetworkTimeout},
  };
  for (const auto& c : cases) {
    Error err = MakeError<net::TransportError>(c.category, "Get", "http://h/x", c.detail);
    EXPECT_EQ(classifyNetworkError(Wrap(err, "request")), c.kind) << c.detail;
  }
}

// The server answered, but the answer could not be followed or read: the message says
// which, never that the server could not be reached.
TEST(ErrorsTest, AnswersThatCouldNotBeFollowedOrReadSayWhy) {
  using net::TransportCategory;
  struct Case {
    TransportCategory category;
    std::string detail, shown;
  };
  const std::vector<Case> cases = {
      {TransportCategory::kTooManyRedirects, "stopped after 10 redirects", "redirected too many times"},
      {TransportCategory::kRedirectRefused, "redirect: unsupported protocol scheme \"file\"",
       "redirected to an address that is not followed"},
      {TransportCategory::kHeaderTooLarge, "server response header exceeds 262144 bytes", "response header was too large"},
  };
  for (const auto& c : cases) {
    Error err = wrapTransport("GET", "http://h/api/me",
                              MakeError<net::TransportError>(c.category, "Get", "http://h/api/me", c.detail));
    std::string text = FormatError(err, /*debug=*/false, kEnglish);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find("Could not reach"), std::string::npos) << text;
    EXPECT_EQ(ExitCodeFor(err), ExitNetwork);
  }
}

TEST(ErrorsTest, ServerTextNeverReachesTheTerminalRaw) {
  struct Case {
    int status;
    std::string body;
    std::string shown;  // what the printed text holds instead
  };
  const std::vector<Case> cases = {
      {422, R"({"error":"bad \u001b]0;owned\u0007 value"})", "Invalid request: bad \\x1b]0;owned\\x07 value"},
      {409, R"({"error":"taken \u009b2J"})", "Conflict: taken \\u009b2J"},
      {500, "oops\x1b[2J\r\nForged: line", "oops\\x1b[2J\\x0d\\x0aForged: line"},
  };
  for (const auto& c : cases) {
    Error err = newHTTPError("GET", "/api/x", c.status, c.body);
    std::string text = FormatError(err, /*debug=*/true, kEnglish);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    for (std::string_view raw : {"\x1b", "\x07", "\r", "\xc2\x9b"}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << c.body;
    }
  }
  // Our own line breaks stay; text that is no UTF-8 is shown byte by byte.
  EXPECT_EQ(TerminalSafe("a\tb\nc", true), "a\tb\nc");
  EXPECT_EQ(TerminalSafe("a\tb\nc"), "a\\x09b\\x0ac");
  EXPECT_EQ(TerminalSafe("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \\xff");
}

TEST(ErrorsTest, URLPasswordsAreMaskedInPrintedErrors) {
  Error err = wrapTransport("GET", "http://ann:s3cret@127.0.0.1:1/api/me",
                            NewError("Get \"http://ann:s3cret@127.0.0.1:1/api/me\": connection refused"));
  for (bool debug : {false, true}) {
    std::string text = FormatError(Wrap(err, "reach http://bob:hunter2@h/"), debug, kEnglish);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  EXPECT_NE(FormatError(err, true, kEnglish).find("http://ann:xxxxx@127.0.0.1:1/api/me"),
            std::string::npos);
}

}  // namespace
}  // namespace tavix::cli
