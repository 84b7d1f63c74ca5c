#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Leaving root. The grabber runs as root only so that it may open the
// kernel's event device; every path it reads is written by users it does not
// trust, so from then on it keeps no more than the capabilities its loop
// uses, under a uid that owns nothing.
namespace KivFileEvent {

struct Identity {
    uid_t uid = 65534;  // nobody
    gid_t gid = 65534;  // nogroup
};

// The grabber's own system account, made by its package, so that no other
// process shares its uid (and may signal it).
constexpr const char kGrabberAccount[] = "fseventgrabber";

// The identity to switch to: FSEVENTGRABBER_IDENTITY=UID:GID in the
// environment (set by the parent, which alone starts us), else that of
// kGrabberAccount in /etc/passwd, else nobody and nogroup. False with `error`
// when the variable is set but not two numbers, or names uid or gid 0; a
// missing or doubtful account is no error.
bool IdentityFromEnvironment(Identity& identity, std::string& error);

// The uid and primary gid of `account` in the file at `path` (the format of
// /etc/passwd), when the file is trustworthy: a regular file, not a link,
// owned by root and writable by no one else. True only for one line of that
// name, neither id 0, whose uid no other line has; else `identity` stays.
bool IdentityFromAccountFile(const char* path, const std::string& account, Identity& identity);

// When this process holds any uid 0, switches every uid and gid to
// `identity`, with no supplementary groups, keeping of its capabilities only
// `keep` (effective and permitted; nothing inheritable or ambient, the
// bounding set narrowed to them) and setting no-new-privileges. It must run
// while the process has one thread: uids are per thread in the kernel, and
// a thread started before would stay root. Another user's process keeps its
// ids and gets only no-new-privileges. False with `error` naming the step
// that failed.
bool SwitchToIdentity(const Identity& identity, const std::vector<int>& keep, std::string& error);

}  // namespace KivFileEvent
