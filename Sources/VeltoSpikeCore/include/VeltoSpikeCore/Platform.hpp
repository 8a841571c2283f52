#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// Facts of the running system that several classes share: where things live, who the user is.
namespace velto::platform {

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string environment(const char* name, const std::string& fallback);

// Root of the sysfs tree (VELTO_SYSFS_ROOT, default "/sys").
std::string sysfsRoot();
// Directory of the helper's sockets (VELTO_SERVICE_DIRECTORY, default "/run").
std::string serviceDirectory();
// Directory of trusted team keys (VELTO_TRUST_DIRECTORY, default "/etc/velto/trust").
std::string trustDirectory();

// The home directory of a user from the user database; absent when there is no entry or no home.
std::optional<std::string> homeDirectoryForUser(uid_t uid);

// Joins two path pieces with exactly one separator between them.
std::string joinPath(const std::string& base, const std::string& name);

// The per-user application data directory: <home>/.local/share, home from the user database for the
// effective user; absent when the user database has no home for it.
std::optional<std::string> applicationSupportDirectory();

// $TMPDIR, or "/tmp".
std::string temporaryDirectory();

// The running application's identifier, a process-wide setting made at start-up; absent until set.
std::optional<std::string> mainBundleIdentifier();
void setMainBundleIdentifier(std::optional<std::string> identifier);

}  // namespace velto::platform
