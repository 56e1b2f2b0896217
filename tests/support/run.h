// Runs a program as the tests' real peer would see it: its own stdout and stderr pipes,
// captured byte for byte, and its exit status.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // the exit status, or 128 + the signal that ended it
    double seconds = 0;  // wall-clock time from start to exit
};

struct RunOptions {
    std::vector<std::string> environment;  // NAME=value entries added to this process's
    bool closedStdout = false;             // stdout is a pipe whose reader has gone
};

RunResult Run(const std::vector<std::string>& command, const RunOptions& options = {});

// The words of a space-separated environment variable, empty when unset.
std::vector<std::string> WordsOf(const char* variable);
