// Removes credentials and the local user's name from text before it leaves the
// machine (agent diagnostics, local-run transcripts, plugin steps).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::redact {

// Who the local user is, for masking the user name inside home-directory paths.
struct Identity {
  std::string HomeDir;   // empty when unknown
  std::string Username;  // empty when unknown
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The home directory as the system reports it (HOME, read through `lookupEnv`) and the
// login name of the process's user from the password database. A value that cannot be
// determined stays empty.
Identity LookupIdentity(const EnvLookup& lookupEnv);

// The login name of the process's real user id (getpwuid), empty when it has none.
std::string CurrentUsername();

class Redactor {
 public:
  explicit Redactor(Identity identity);

  // The text with every credential the rules know replaced and the user name inside
  // the home directory path masked. Redacting the result again changes nothing.
  std::string Text(std::string_view text) const;

 private:
  static bool homeMaskIsInert(std::string_view home, std::size_t pos, std::size_t len);
  bool appendGap(std::string& out, std::string_view gap) const;
  bool windowedText(std::string_view text, std::string& out) const;

  std::string homeDir_;
  std::string maskedHome_;     // empty when masking is off
  bool userEndsHome_ = false;  // the user name is the last part of the home path
  // Whether the rules may run on windows around their hits (see redact.cpp); false
  // only for home paths whose masking could itself make a rule match.
  bool windowed_ = true;
};

// Text with the identity of this process, looked up once on first use.
std::string Text(std::string_view text);

}  // namespace tavix::redact
