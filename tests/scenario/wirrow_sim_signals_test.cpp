// wirrow-sim ended by SIGINT or SIGTERM, as `timeout` or a terminal's
// Ctrl-C end it: in every mode within a second, whatever it is doing
// (waiting for input, running a long monitor command, serving USB/IP), with
// the trace it owes written and the signal told by its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scenario_support.h"
#include "sim/bench/monitor.h"
#include "tests/support/temp_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// wirrow-sim with its standard input and output on pipes that stay open.
class Running {
public:
    explicit Running(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
            std::vector<char*> argv{const_cast<char*>("wirrow-sim")};
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(scenario::kSimulator.c_str(), argv.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Running() {
        if (child_ > 0 && !reaped_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
    }
    void type(const std::string& text) { ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size())); }
    // Reads standard output until it holds `text`; false after 20 s.
    bool wait_for(const std::string& text) {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (seen_.find(text) == std::string::npos) {
            if (Clock::now() > end) return false;
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Sends `signal`; the time until the program has ended and its status
    // (-1: still running after 10 s).
    std::pair<Clock::duration, int> stop(int signal) {
        const auto sent = Clock::now();
        ::kill(child_, signal);
        while (Clock::now() - sent < std::chrono::seconds(10)) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_) {
                reaped_ = true;
                return {Clock::now() - sent, status};
            }
            ::usleep(2000);
        }
        return {Clock::now() - sent, -1};
    }

private:
    pid_t child_ = -1;
    int input_ = -1, output_ = -1;
    bool reaped_ = false;
    std::string seen_;
};

// A port nobody listens on now (the loopback's choice).
uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WirrowSimSignals, EveryModeEndsWithinASecondWritingItsTraceFirst) {
    const std::string monitor(1, sim::Monitor::kKey);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string typed;  // after "v" and CR
        int signal;
    };
    const Case cases[] = {
        {"script mode waiting for input", {}, "", SIGTERM},
        {"script mode waiting for input", {}, "", SIGINT},
        {"script mode in an hour's monitor run", {}, monitor + "run 3600000\n", SIGTERM},
        {"script mode pasting", {"--paste"}, std::string(2000, 'x'), SIGINT},
        {"script mode on the board image, in a long run", {"--image", WIRROW_BOARD_IMAGE}, monitor + "run 600000\n",
         SIGTERM},
        {"USB/IP", {"--usbip"}, "", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(c.signal));
        const test_support::TempFile trace("signals.vcd");
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--trace", trace.path()});
        if (arguments[0] == "--usbip") arguments.insert(arguments.begin() + 1, std::to_string(free_port()));
        Running sim(arguments);
        if (arguments[0] != "--usbip") {
            // Script mode runs the board as its input asks; a moment for
            // the input to be under way.
            sim.type("v\r" + c.typed);
            ::usleep(300000);
        } else {
            ASSERT_TRUE(sim.wait_for("HiZ: ")) << "the UART console stays on standard output";
        }
        const auto [took, status] = sim.stop(c.signal);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_LT(took, std::chrono::seconds(1));
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of ending";
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        // Keys went in on the traced line, so the trace has value changes
        // after its definitions, which are written out at the end.
        const std::string vcd = read_file(trace.path());
        const size_t definitions = vcd.find("$enddefinitions");
        ASSERT_NE(definitions, std::string::npos);
        EXPECT_NE(vcd.find("\n#", definitions), std::string::npos) << "the trace's changes were not written";
    }
}

}  // namespace
