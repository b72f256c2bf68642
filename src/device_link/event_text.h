// What terminal text may leave the machine: the local-path rule, folder
// labels, the project root hash, shown paths and masked shell commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::device_link {

/// Four U+2022 bullets, standing in for a secret.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

/// True when the text holds two backslashes in a row, or at a word start an
/// absolute path of two components or more, "~/", or a drive path. A word
/// starts at the beginning and after any character that cannot be part of
/// a path (anything but letters, digits, non-ASCII and ". - _ ~ / \ + @ %").
bool contains_local_path(std::string_view text);

/// The last piece of `path` (split at "/" and "\") that is not empty and
/// does not end with ":", cut to 200 characters; "workspace" when none.
std::string folder_label(std::string_view path);

/// "r_" and the 16 hex digits of the FNV-1a 64 hash of the canonical path
/// of `cwd` (of `cwd` itself when it cannot be made canonical).
std::string root_id(std::string_view cwd);

/// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

/// How a tool's path is shown: relative inside `cwd`, otherwise
/// "<outside-project>/" and its folder label; relative paths unchanged.
std::string shown_path(std::string_view path, std::string_view cwd);

/// The command cut to 120 characters with secrets replaced by bullets:
/// values of *TOKEN*/*SECRET*/*PASSWORD*/*KEY* assignments and header
/// names, long base64-like words, the word after "Bearer" or "--password",
/// "-p" values and the user information of URLs.
std::string mask_command(std::string_view command);

}  // namespace corvanta::device_link
