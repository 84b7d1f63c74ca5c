#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

// Whether a process's fanotify groups have marked a filesystem yet, as its
// /proc/PID/fdinfo shows: a filesystem mounted while a device watches is
// marked by the device's own thread a moment later, and changes made before
// that are seen by nobody.
namespace KivTest {

// Some fanotify group of process `pid` (0: this one) has a filesystem mark on
// the filesystem holding `path`.
inline bool MarksFilesystemOf(const std::string& path, pid_t pid = 0) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "fanotify sdev:%x ", (major(status.st_dev) << 20) | minor(status.st_dev));
    std::string fdinfo = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/fdinfo";
    DIR* dir = opendir(fdinfo.c_str());
    bool found = false;
    while (dirent* entry = dir && !found ? readdir(dir) : nullptr) {
        std::ifstream info(fdinfo + "/" + entry->d_name);
        for (std::string line; !found && std::getline(info, line);)
            found = line.compare(0, std::strlen(wanted), wanted) == 0;
    }
    if (dir) closedir(dir);
    return found;
}

// Waits up to 10 s for the mark.
inline bool WaitForMark(const std::string& path, pid_t pid = 0) {
    for (int turn = 0; turn < 1000; ++turn) {
        if (MarksFilesystemOf(path, pid)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace KivTest
