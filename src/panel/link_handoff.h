#pragma once
// How the panel hands the activation link to its tunnel child without putting
// it on the command line, where every local user can read it: the link is
// written into a pipe the child inherits as fd 3, and the environment entry
// Q7_LINK_FD names that descriptor.
#include <optional>
#include <string>

namespace q7 {

inline constexpr const char* kLinkFdEnv = "Q7_LINK_FD";
inline constexpr int kLinkFd = 3;

// In the child, at start: when Q7_LINK_FD is set, removes it from the
// environment (so commands the tunnel runs never see it), reads the link from
// that descriptor to its end (at most 64 KiB) and closes it. nullopt when the
// variable is unset or names no readable descriptor.
std::optional<std::string> takeHandedLink();

// Everything after the link's host and port replaced, for echoing a command
// line: "q7://host:8603/***".
std::string maskLink(const std::string& link);

}  // namespace q7
