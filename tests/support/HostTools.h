// The host's checking tools (fsck.fat, mtools, srecord, tshark) for the tests that compare against them.
// scripts/deps.sh installs every one of them, so a tool that cannot be found fails the test instead of
// skipping it. fsck.fat lives in /usr/sbin, which a non-login shell's PATH may lack.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace hosttools {

// The tool's full path: PATH first, then the system folders; empty when it is nowhere.
inline std::string Find(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(dir) / tool;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The tool's full path, quoted for a shell command line; a failure of the calling test, naming the Debian
// package, when it is missing.
inline std::string Require(const std::string& tool, const std::string& package) {
    const std::string found = Find(tool);
    if (found.empty()) {
        ADD_FAILURE() << tool << " is not on PATH nor in /usr/sbin: install the Debian package " << package
                      << " (scripts/deps.sh does)";
        return {};
    }
    return "'" + found + "'";
}

}  // namespace hosttools
