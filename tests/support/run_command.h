// Runs a shell command from a test and captures what it printed.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace test_support {

// Standard output and standard error together; `status` as pclose gives it.
inline std::string run_command(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    std::array<char, 4096> chunk{};
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    status = ::pclose(pipe);
    return output;
}

}  // namespace test_support
