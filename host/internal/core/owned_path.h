// Places that no other user can change: the directories cordel serves or
// writes into and the programs and images it finds. A path holds when it,
// every directory above it up to "/", and every symbolic link on the way are
// owned by this process's user or by root, and no one else may write to any
// of them, as the kernel decides: by the mode, and by the access ACL where
// there is one (its mask then shows as the group bits). Its owning group and
// each named group may write when the group is the user's alone (a
// user-private group under umask 002): it has a member, and every member,
// by primary group or by its list, is the user; a named user may write when
// it is the user or root. An ACL that cannot be read refuses. A sticky
// directory (as /tmp) on the way is the exception: only an entry's owner may
// rename or remove it, and the entry is checked itself. As the end of the
// path it is no exception, since others may still add to it. An empty path
// names nothing: it is missing, never the working directory. Each group's
// answer is kept until /etc/passwd or /etc/group changes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace core {

// The cause wrapped when a component of the path does not exist.
const Error& ErrPathMissing();

// Walks path one component at a time, following its links as open(2) would
// but never a link that fails the rule, and returns an O_PATH descriptor of
// what it names: exactly the object that was checked, so nothing swapped in
// afterwards is used. The caller closes it.
//
// A refusal's message names the place and why: "P is owned by another user",
// "P is writable by its group", "P is writable through its ACL", "P has an
// access ACL that cannot be read (REASON)", "P is writable by others", "P is
// a link owned by another user", with "PATH: " before it when P is a directory above
// path or a link's target rather than path itself. A missing component is
// "PATH: no such file or directory" wrapping ErrPathMissing().
Result<int> OpenOwnedPath(const std::string& path);
// The same, also giving where it ends: the absolute path of what it opened,
// its links evaluated, as the walk reached it (never read from /proc).
Result<int> OpenOwnedPath(const std::string& path, std::string& reached);

// OpenOwnedPath, then the end opened for real with flags (O_RDONLY and the
// like; O_NOFOLLOW, O_NOCTTY and O_CLOEXEC are added) beneath the directory
// that holds it: never by a name looked up again nor through /proc, and only
// when it is the very object checked. Where no other user can change the way
// to it, what opens is what was checked.
Result<int> OpenOwnedFile(const std::string& path, int flags);

// OpenOwnedPath of a directory that may not exist yet: each directory
// missing on the way is made with mode (as mkdir -p), beneath the one checked
// before it and without following a link, and is then checked like the rest.
// An end that is no directory is an error, "PATH: " and ENOTDIR's text.
Result<int> MakeOwnedDirectory(const std::string& path, mode_t mode);

// The reason the place open at fd, whose status is st (a file opened beneath
// a checked directory), fails the rule: "is owned by another user", "is
// writable by others", "is writable by its group", "is writable through its
// ACL" or "has an access ACL that cannot be read (REASON)"; "" when it holds.
// Its access ACL is read through fd: a real descriptor, or an O_PATH one of a
// directory.
std::string OwnedStatProblem(int fd, const struct stat& st);

// The reason path fails the rule, or "" when it holds. A part that does not
// exist is a reason too: nothing that was not there can have been checked.
std::string OwnedPathProblem(const std::string& path);

}  // namespace core
