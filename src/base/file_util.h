#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q7 {

// The whole file, or the reason it could not be read, as Go's os.ReadFile
// words it: "open <path>: no such file or directory", "read <path>: ...".
// Reads fd to its end, or until max bytes; fd stays open. Errors read
// "read <name>: ...".
Result<std::string> readAll(int fd, size_t max, std::string_view name = {});
Result<std::string> readFileResult(const std::string& path);
// The same when the reason does not matter.
std::optional<std::string> readFile(const std::string& path);

// Replaces `path` whole: writes a temporary file in the same directory
// (created exclusively, random suffix, `mode`), then renames it over `path`.
// A reader sees the old file or the new one, never a mixture. `durable`
// also flushes the file before the rename and the directory after it, so a
// crash or power cut leaves the old content or the new one.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644, bool durable = false);

// mkdir -p with `mode` for the directories it creates.
Status makeDirs(const std::string& path, unsigned mode);

// The per-user configuration directory by the XDG rules, as Go's
// os.UserConfigDir finds it: $XDG_CONFIG_HOME, else $HOME/.config. A relative
// $XDG_CONFIG_HOME is an error ("path in $XDG_CONFIG_HOME is relative"), both
// unset or empty is "neither $XDG_CONFIG_HOME nor $HOME are defined"; $HOME
// is taken as it is, relative or not, as the platform rule does.
Result<std::string> userConfigDir(const char* xdgConfigHome, const char* home);
Result<std::string> userConfigDir();  // from the environment

}  // namespace q7
