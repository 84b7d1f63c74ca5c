#pragma once

#include <string>
#include <vector>

// fsgrab's command line.
namespace Fsgrab {

struct Options {
    bool recursive = false;
    bool json = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::string grabber;  // empty: the fseventgrabber beside fsgrab
    std::vector<std::string> directories;
};

// Reads the arguments after the program name. False with `error` naming the
// offending argument; --help and --version need no directory.
bool ParseCommandLine(const std::vector<std::string>& arguments, Options& options, std::string& error);

std::string HelpText();
std::string VersionText();

}  // namespace Fsgrab
