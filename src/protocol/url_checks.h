// Checks on URLs that come from outside programs before the daemon shows them to the
// user, reports them to the server or hands them to git.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavix::protocol {

// True when `text` is a DingTalk device-login page that is safe to show: https, one
// of the vendor's login hosts exactly as written, no user information, port or
// fragment, and no query parameter that carries a credential.
bool ValidDingtalkVerificationURL(std::string_view text);

// The same test with the Feishu and Lark open-platform and accounts hosts.
bool ValidFeishuVerificationURL(std::string_view text);

// The error of every refused private repository URL: "invalid_private_repository_url".
extern const Error ErrInvalidPrivateRepositoryURL;

// Nothing for a GitHub or Gitee repository named as owner/repository, in the form
// https without user information, ssh with the user git, or git@host:owner/repo;
// ErrInvalidPrivateRepositoryURL for anything else. The caller keeps using `text`.
Error ValidateAtlasDeviceRepository(std::string_view text);

}  // namespace tavix::protocol
