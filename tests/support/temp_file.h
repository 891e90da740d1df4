// A scratch file of this test process's own, removed when it goes out of
// scope. CTest runs test programs side by side, and several checkouts on
// one machine may run the suite at once: under a fixed name one run would
// rewrite or remove the file while another still reads it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace test_support {

class TempFile {
public:
    // `name` such as "trace.vcd" becomes TEMPDIR/trace_PID.vcd (a slash,
    // as in a parameterized test's name, becomes an underscore).
    explicit TempFile(std::string name) {
        for (char& c : name)
            if (c == '/') c = '_';
        const size_t dot = name.rfind('.');
        const std::string stem = name.substr(0, dot), extension = dot == std::string::npos ? "" : name.substr(dot);
        path_ = ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + extension;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace test_support
