#include "protocol/url_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::protocol {
namespace {

TEST(ValidDingtalkVerificationURLTest, Accepted) {
  for (const char* url : {
           "https://login.dingtalk.com/oauth2/device/verify?user_code=ABCD-1234",
           "https://oapi.dingtalk.com/device",
           "https://login.dingtalk.com",
           "HTTPS://login.dingtalk.com/x",        // the scheme is not case-sensitive
           "https://login.dingtalk.com/?q=%zz",   // only parameter names are looked at
           "https://login.dingtalk.com/?device=1&code=2",
       }) {
    EXPECT_TRUE(ValidDingtalkVerificationURL(url)) << url;
  }
}

TEST(ValidDingtalkVerificationURLTest, Refused) {
  std::vector<std::string> urls = {
      "",
      "http://login.dingtalk.com/verify",
      "https://login.dingtalk.com:443/verify",
      "https://login.dingtalk.com:/verify",
      "https://user@login.dingtalk.com/verify",
      "https://@login.dingtalk.com/verify",
      "https://login.dingtalk.com/verify#code",
      "https://login.dingtalk.com/verify#",
      "https://login.dingtalk.com/verify?Device_Code=x",
      "https://login.dingtalk.com/verify?devicecode",
      "https://login.dingtalk.com/verify?a=1&ACCESS_TOKEN=2",
      "https://login.dingtalk.com/verify?client%5Fsecret=x",
      "https://login.dingtalk.com/verify?a=1;refresh_token=x",
      "https://login.dingtalk.com/verify?device_code=%zz",  // a bad value hides no name
      "https://login.dingtalk.com/verify?%zz=1",
      "https://LOGIN.dingtalk.com/verify",
      "https://login.dingtalk.com./verify",
      "https://login.dingtalk.com.example.com/verify",
      "https://example.com/?login.dingtalk.com",
      "https://open.feishu.cn/verify",
      "https://open.dingtalk.com/device",  // the vendor's site, but not a device-login host
      "https:login.dingtalk.com/verify",
      "https://login.dingtalk.com/%zz",
      "https://login.dingtalk.com/ver\nify",
      "https://login.dingtalk.com/?x=" + std::string(4096, 'a'),
  };
  for (const std::string& url : urls) {
    EXPECT_FALSE(ValidDingtalkVerificationURL(url)) << url;
  }
}

TEST(ValidFeishuVerificationURLTest, AcceptsTheFourLoginHostsOnly) {
  for (const char* host : {"open.feishu.cn", "accounts.feishu.cn", "open.larksuite.com",
                           "accounts.larksuite.com"}) {
    std::string url = std::string("https://") + host + "/oauth/v1/device/verify?user_code=X";
    EXPECT_TRUE(ValidFeishuVerificationURL(url)) << url;
    EXPECT_FALSE(ValidDingtalkVerificationURL(url)) << url;
  }
  for (const char* url : {"https://login.dingtalk.com/verify", "https://feishu.cn/verify",
                          "https://open.feishu.cn:8443/verify",
                          "https://open.feishu.cn/verify?refresh_token=x",
                          "http://accounts.larksuite.com/verify"}) {
    EXPECT_FALSE(ValidFeishuVerificationURL(url)) << url;
  }
}

TEST(ValidateAtlasDeviceRepositoryTest, Accepted) {
  for (const char* url : {
           "https://github.com/owner/repo",
           "https://github.com/owner/repo.git",
           "https://gitee.com/o-w_n.er/r_1",
           "HTTPS://github.com/owner/repo",
           "ssh://git@github.com/owner/repo.git",
           "ssh://git@gitee.com/owner/repo",
           "git@github.com:owner/repo.git",
           "git@gitee.com:owner/repo",
       }) {
    EXPECT_FALSE(ValidateAtlasDeviceRepository(url)) << url;
  }
}

TEST(ValidateAtlasDeviceRepositoryTest, Refused) {
  std::vector<std::string> urls = {
      "",
      " git@github.com:owner/repo.git",
      "https://github.com/owner/repo\n",
      "https://github.com/owner/" + std::string(2048, 'r'),
      "ssh://github.com/owner/repo",
      "ssh://root@github.com/owner/repo",
      "ssh://git:secret@github.com/owner/repo",
      "ssh://git:@github.com/owner/repo",
      "https://user@github.com/owner/repo",
      "https://@github.com/owner/repo",
      "https://github.com/owner/repo/tree",
      "https://github.com/owner",
      "https://github.com/",
      "https://github.com//owner/repo",
      "https://github.com/.hidden/repo",
      "https://github.com/owner/.hidden",
      "https://github.com/-x/repo",
      "https://github.com/owner/-x",
      "https://github.com/owner%2Frepo",
      "https://github.com/owner/%72epo",
      "https://github.com/owner/repo?",
      "https://github.com/owner/repo?tab=1",
      "https://github.com/owner/repo#readme",
      "https://github.com/owner/repo#",
      "https://gitlab.com/owner/repo",
      "https://GitHub.com/owner/repo",
      "https://www.github.com/owner/repo",
      "https://github.com:443/owner/repo",
      "https://github.com./owner/repo",
      "http://github.com/owner/repo",
      "git://github.com/owner/repo",
      "file:///owner/repo",
      "git@github.com",
      "git@github.com:22/owner/repo",
      "git@github.com:/owner/repo",
      "git@evil.com@github.com:owner/repo",
      "github.com/owner/repo",
  };
  for (const std::string& url : urls) {
    Error err = ValidateAtlasDeviceRepository(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.Message(), "invalid_private_repository_url") << url;
  }
}

}  // namespace
}  // namespace tavix::protocol
