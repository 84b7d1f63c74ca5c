#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace KivCore {

// What failed and why, as a result: the call or step by name, and its errno.
// Code 0 is success. The name is a string literal, so a result costs nothing
// to copy and never allocates.
struct SystemError {
    const char* operation = nullptr;
    int code = 0;

    bool ok() const { return code == 0; }
    // The call that just failed, with errno as it left it.
    static SystemError FromErrno(const char* operation) { return SystemError{operation, errno}; }
    // "read of the mount table: Permission denied"
    std::string Describe() const {
        if (ok()) return "ok";
        return std::string(operation ? operation : "?") + ": " + std::strerror(code);
    }
};

}  // namespace KivCore
