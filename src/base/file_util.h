#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q7 {

std::optional<std::string> readFile(const std::string& path);

// Replaces `path` whole: writes a temporary file in the same directory
// (created exclusively, random suffix, `mode`), then renames it over `path`.
// A reader sees the old file or the new one, never a mixture.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// mkdir -p with `mode` for the directories it creates.
Status makeDirs(const std::string& path, unsigned mode);

}  // namespace q7
