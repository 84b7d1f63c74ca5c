#pragma once

#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace KivTest {

// The real uid and gid of a process, from its /proc status. A test that acts
// as "another process of the grabber's user" takes them from here: the
// grabber runs as its own account where the machine has one, else as nobody,
// and the package test of another checkout may add or remove that account.
inline bool IdsOfProcess(pid_t pid, uid_t& uid, gid_t& gid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool haveUid = false, haveGid = false;
    for (std::string line; std::getline(status, line);) {
        unsigned long value = 0;
        if (line.compare(0, 4, "Uid:") == 0 && sscanf(line.c_str() + 4, "%lu", &value) == 1) {
            uid = static_cast<uid_t>(value);
            haveUid = true;
        } else if (line.compare(0, 4, "Gid:") == 0 && sscanf(line.c_str() + 4, "%lu", &value) == 1) {
            gid = static_cast<gid_t>(value);
            haveGid = true;
        }
    }
    return haveUid && haveGid;
}

}  // namespace KivTest
