#include "monitor_line.h"

#include <editline/readline.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/devices/device_kinds.h"

namespace {

MonitorLine* active = nullptr;

// What Tab offers for the word being completed.
std::vector<std::string> candidates;

char* next_candidate(const char* text, int state) {
    static size_t index = 0;
    if (state == 0) index = 0;
    const size_t length = std::strlen(text);
    while (index < candidates.size()) {
        const std::string& candidate = candidates[index++];
        if (candidate.compare(0, length, text) == 0) return ::strdup(candidate.c_str());
    }
    return nullptr;
}

// The first word is a command; the word after `attach` a device kind.
char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1;  // never file names
    std::vector<std::string> words;
    const std::string before(rl_line_buffer, static_cast<size_t>(start));
    for (size_t i = 0; i < before.size();) {
        const size_t end = before.find(' ', i);
        if (end != i) words.push_back(before.substr(i, end - i));
        if (end == std::string::npos) break;
        i = end + 1;
    }
    candidates.clear();
    if (words.empty()) {
        candidates = sim::Monitor::commands();
    } else if (words.size() == 1 && words[0] == "attach") {
        for (const sim::DeviceKind* kind : sim::device_kinds()) candidates.emplace_back(kind->name);
    }
    if (candidates.empty()) return nullptr;
    return rl_completion_matches(text, next_candidate);
}

}  // namespace

MonitorLine::MonitorLine(sim::Monitor& monitor, int input_fd) : monitor_(monitor), input_fd_(input_fd) {
    active = this;
    rl_readline_name = "wirrow-sim";
    rl_instream = stdin;
    rl_outstream = stderr;
    rl_getc_function = next_key;
    rl_attempted_completion_function = complete;
    rl_catch_signals = 0;
    using_history();
    stifle_history(500);
    // Before the console makes the terminal raw: libedit edits only on a
    // terminal that echoes when it starts.
    rl_initialize();
    // Ctrl-C clears the line, as it did before the editor: no signal that
    // would end the program from the monitor.
    rl_parse_and_bind("setty -d -isig");
    rl_parse_and_bind("bind ^C em-kill-line");
}

MonitorLine::~MonitorLine() {
    if (open_) close();
    active = nullptr;
}

void MonitorLine::start() {
    open_ = true;
    have_console_mode_ = ::tcgetattr(input_fd_, &console_mode_) == 0;
    std::fputs("\r\n", stderr);
    std::fflush(stderr);
    rl_callback_handler_install(sim::Monitor::kPrompt, on_line);
}

MonitorLine::Outcome MonitorLine::keys(std::string_view keys) {
    Outcome outcome;
    size_t i = 0;
    while (i < keys.size() && open_ && !quit_) {
        // The monitor key ends the program: it never reaches the editor.
        const size_t key = keys.find(sim::Monitor::kKey, i);
        const size_t end = key == std::string_view::npos ? keys.size() : key;
        queued_.insert(queued_.end(), keys.begin() + static_cast<long>(i), keys.begin() + static_cast<long>(end));
        i = end;
        while (open_ && !queued_.empty()) {
            line_done_ = false;
            rl_callback_read_char();
            // libedit leaves the terminal in its idea of cooked mode after a
            // line; the console's raw mode comes back until the next key.
            if (line_done_ && have_console_mode_) ::tcsetattr(input_fd_, TCSANOW, &console_mode_);
        }
        if (open_ && key != std::string_view::npos) {
            quit_ = true;
            close();
        }
    }
    outcome.quit = quit_;
    // Keys after an empty line closed it are the console's.
    outcome.console.assign(queued_.begin(), queued_.end());
    queued_.clear();
    if (!quit_ && i < keys.size()) outcome.console.append(keys.substr(i));
    return outcome;
}

int MonitorLine::next_key(FILE*) {
    if (active == nullptr) return EOF;
    if (!active->queued_.empty()) {
        const char c = active->queued_.front();
        active->queued_.pop_front();
        return static_cast<unsigned char>(c);
    }
    // The rest of a key sequence that arrived split: wait for it, as the
    // board stands still while the line is open anyway.
    char c = 0;
    return ::read(active->input_fd_, &c, 1) == 1 ? static_cast<unsigned char>(c) : EOF;
}

void MonitorLine::on_line(char* line) {
    MonitorLine* self = active;
    if (self == nullptr) return;
    self->line_done_ = true;
    const std::string text = line == nullptr ? std::string() : std::string(line);
    std::free(line);
    // libedit may have drawn the next prompt already: the replies go over it.
    std::fputs("\r\x1b[K", stderr);
    if (text.find_first_not_of(' ') == std::string::npos) {
        self->close();
        return;
    }
    add_history(text.c_str());
    if (self->monitor_.execute(text) == sim::Monitor::Outcome::quit) {
        self->quit_ = true;
        self->close();
    }
}

void MonitorLine::close() {
    rl_callback_handler_remove();
    open_ = false;
}
