// A small provider plugin for tests: a directory with provider.json (protocol v1, for
// Linux and macOS), a shell adapter that writes the events it is given, a bundled tool
// bin/acme-login (prints "acme-login 1.0.0" for --version, else its arguments and
// PATH), and the package built from it.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/fs.h"
#include "plugins/archive.h"

namespace tavix::testsupport {

// Writes the plugin `name` at `dir`; `events` are the JSON lines the adapter prints.
// `dependencies` is the JSON array of the distribution's dependencies.
inline void writeFixturePlugin(const std::string& dir, const std::string& name, const std::string& version,
                               const std::string& events, const std::string& dependencies = "[]") {
  (void)MkdirAll(JoinPath(dir, "bin"), 0755);
  std::ofstream(JoinPath(dir, "provider.json"))
      << R"({"schema_version":1,"name":")" << name << R"(","version":")" << version
      << R"(","display_name":"Acme","command":"./bin/adapter","protocol":"tavix-localrun-provider.v1",)"
      << R"("distribution":{"summary":"A test adapter","readme":"Test adapter.",)"
      << R"("platforms":[{"os":"linux","arch":"any"},{"os":"darwin","arch":"any"}],"dependencies":)"
      << dependencies << "}}";
  std::ofstream(JoinPath(dir, "README.md")) << "# " << name << "\n";
  std::string adapter = JoinPath(dir, "bin/adapter");
  std::ofstream(adapter) << "#!/bin/sh\ncat <<'EVENTS'\n" << events << "\nEVENTS\n";
  ::chmod(adapter.c_str(), 0755);
  std::string tool = JoinPath(dir, "bin/acme-login");
  std::ofstream(tool) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'acme-login 1.0.0'; exit 0; fi\n"
                      << "echo \"login: $*\"\necho \"path: $PATH\"\n";
  ::chmod(tool.c_str(), 0755);
}

// The package of the plugin directory as bytes.
inline std::string packFixturePlugin(const std::string& dir) {
  std::string bytes;
  Error err = plugins::Pack(dir, [&bytes](std::string_view chunk) {
    bytes.append(chunk);
    return Error{};
  });
  return err ? std::string() : bytes;
}

}  // namespace tavix::testsupport
