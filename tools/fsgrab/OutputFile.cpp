#include "OutputFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EventText.h"

namespace Fsgrab {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool OthersMayWrite(const struct stat& directory) {
    return directory.st_uid != geteuid() || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool OpenOutputFile(const std::string& path, KivCore::UniqueFd& file, std::string& error) {
    const std::string named = "the output file '" + EscapeForLine(path) + "'";
    const auto fail = [&](const std::string& why) {
        error = "cannot open " + named + ": " + why;
        file.reset();
        return false;
    };
    // The directory as named (links in it are the caller's own choice), then
    // the file within it by that descriptor, so both checks see the same place.
    const size_t slash = path.rfind('/');
    const std::string directoryPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    KivCore::UniqueFd directory(open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return fail(strerror(errno));
    struct stat directoryInfo;
    if (fstat(directory.get(), &directoryInfo) != 0) return fail(strerror(errno));

    // Without O_CREAT first: in a sticky directory the kernel's own guard
    // (protected_regular) answers an O_CREAT of another's file with EACCES,
    // which would hide the reason. O_EXCL then makes a new file only, and a
    // name that appears meanwhile is opened as it is, and checked.
    bool created = false;
    for (int turn = 0; turn < 8 && !file; ++turn) {
        file.reset(openat(directory.get(), name.c_str(), kAppendFlags));
        if (file || errno != ENOENT) break;
        file.reset(openat(directory.get(), name.c_str(), kAppendFlags | O_CREAT | O_EXCL, 0600));
        created = file.valid();
        if (!file && errno != EEXIST) break;
    }
    if (!file) {
        if (errno == ELOOP) return fail("it is a symbolic link, which is never followed");
        // O_NONBLOCK: a FIFO without a reader, which would block the open.
        if (errno == ENXIO) return fail("not a regular file");
        return fail(strerror(errno));
    }
    struct stat info;
    if (fstat(file.get(), &info) != 0) return fail(strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (!created && OthersMayWrite(directoryInfo)) {
        if (info.st_uid != geteuid()) return fail("it belongs to another user, in a directory that others can write");
        // A link made there to a file of ours elsewhere.
        if (info.st_nlink != 1) return fail("it has other links, in a directory that others can write");
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(strerror(errno));
    return true;
}

}  // namespace Fsgrab
