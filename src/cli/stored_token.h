// The stored token and the server it was issued for. A token goes to the server that
// issued it and to no other: a command aimed at another server (by --server-url,
// TAVIX_SERVER_URL, a changed server_url, or the daemon's own setting) does without
// it. TAVIX_TOKEN is not stored and is sent as given.
//
// The configuration keeps the issuing server beside the token ("token_server_url").
// A token stored before that was kept counts as issued for the stored server_url, or,
// with none stored either, for the server it is first used with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/config_file.h"

namespace tavix::cli {

// Whether two server URLs name the same server: scheme (ws as http, wss as https),
// host (ignoring case) and port (the scheme's default when none is written), and the
// path without trailing slashes (a "/ws" path as none); query and fragment aside.
// Text that is no URL matches only itself, trimmed.
bool sameServer(std::string_view a, std::string_view b);

// The server the stored token was issued for: token_server_url, else server_url;
// empty when neither is known (or there is no token).
std::string tokenIssuer(const CLIConfig& cfg);

// The stored token when it may go to `serverURL`: it was issued there, or no server
// is known for it; empty otherwise (and when none is stored).
std::string storedTokenFor(const CLIConfig& cfg, std::string_view serverURL);

// The failure of a command whose server is not the one that issued the stored token
// (`issuer`): it says to sign in to that server or to set TAVIX_TOKEN. It exits as a
// missing sign-in does.
Error tokenForAnotherServer(std::string_view issuer, std::string_view serverURL, std::string_view profile);

// Keeps the token and its server together when a writer changed the configuration
// from `before` to `after`: a token that is gone takes its server along; a new token
// the writer did not bind is bound to the server saved with it; a token stored before
// its server was kept keeps the server it counted as issued for when server_url moves.
void keepTokenWithServer(const CLIConfig& before, CLIConfig& after);

}  // namespace tavix::cli
