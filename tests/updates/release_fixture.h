// Packages signed by the real minisign tool with the development key, and
// an installation tree to update, for the update tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace corvanta::testing {

/// The full path of a program found on PATH (the test support runs
/// programs by path); the name itself when it is not found.
std::string program(const std::string& name);

/// tests/fixtures/updates/dev-minisign.{key,pub}.
std::string dev_secret_key();
std::string dev_public_key_file();
/// Base64 of the development public key file, as the build setting holds it.
std::string dev_public_key();

/// Signs `file` with minisign (legacy "Ed" form when `legacy`), using
/// `secret_key` (the development key when empty) and `comment` as the
/// trusted comment, and returns Base64 of the signature file, as a manifest
/// carries it.
std::string minisign_sign(const std::string& file, bool legacy = false,
                          const std::string& secret_key = "",
                          const std::string& comment = "test package");

/// The trusted comment scripts/package signs a package of `version` with.
std::string package_comment(const std::string& version);

/// A tar.gz package of `files` (name -> contents; names ending in "corvanta"
/// or ".sh" are executable) written to `path` with the tar tool.
void make_package(const std::string& path, const std::map<std::string, std::string>& files);

/// `size` bytes that compression cannot shrink, the same on every call.
std::string incompressible(std::size_t size);

/// <root>/versions/<version>/{corvanta, corvanta-window.so} and
/// <root>/current -> versions/<version>; returns the executable's path.
std::string make_installation(const std::string& root, const std::string& version);

/// Every path under `root` with its type and contents (links as their
/// targets), to tell whether an installation changed at all.
std::map<std::string, std::string> snapshot_tree(const std::string& root);

}  // namespace corvanta::testing
