/*
 * Turns net level changes into VCD text. Nets are collected first, then start() writes the header
 * and initial values straight to the file and attaches one listener per net. From there each
 * change passes through record() into a text buffer, which flush() empties to the file when it
 * grows large and when finish() closes the trace.
 */
#include "sim/kernel/vcd_writer.h"

#include <charconv>

namespace sim {

namespace {
constexpr size_t kFlushBytes = 1 << 16;

// Decoders split channel options at ':', '=' and ','; keep labels plain.
std::string plain_label(const std::string& text) {
    std::string out;
    for (char c : text) out += (c == ':' || c == '=' || c == ',' || c == ' ') ? '_' : c;
    return out;
}

// Base 94 over the printable characters '!' to '~', least significant digit first: index 0 gives
// "!", 93 gives "~", 94 gives "!" followed by a double quote.
std::string identifier_code(size_t index) {
    std::string code;
    do {
        code += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return code;
}
}  // namespace

// A timescale other than 10 or 100 falls back to 1. tick_ is computed from the corrected member,
// which is declared before it: 100 ns gives 100000 ps.
VcdWriter::VcdWriter(const Scheduler& scheduler, std::string path, unsigned timescale_ns)
    : scheduler_(scheduler),
      path_(std::move(path)),
      timescale_ns_(timescale_ns == 10 || timescale_ns == 100 ? timescale_ns : 1),
      tick_(nanoseconds(timescale_ns_)) {}

VcdWriter::~VcdWriter() { finish(); }

void VcdWriter::add(Net& net, std::string label) {
    if (started_) return;
    if (label.empty()) label = net.name();
    probes_.push_back(Probe{&net, plain_label(label), identifier_code(probes_.size()), 0, net.level()});
}

bool VcdWriter::start() {
    if (started_) return file_ != nullptr;
    started_ = true;
    file_ = std::fopen(path_.c_str(), "w");
    if (file_ == nullptr) return false;
    std::fprintf(file_, "$timescale %u ns $end\n$scope module board $end\n", timescale_ns_);
    for (const Probe& p : probes_) std::fprintf(file_, "$var wire 1 %s %s $end\n", p.code.c_str(), p.label.c_str());
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
    last_stamp_ = scheduler_.now() / tick_;
    std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(last_stamp_));
    for (Probe& p : probes_) {
        // The level may have moved since add() sampled it.
        p.value = p.net->level();
        std::fprintf(file_, "%c%s\n", p.value ? '1' : '0', p.code.c_str());
    }
    std::fprintf(file_, "$end\n");
    for (size_t i = 0; i < probes_.size(); ++i) {
        probes_[i].listener = probes_[i].net->on_change([this, i](const Net&) { record(probes_[i]); });
    }
    return true;
}

void VcdWriter::record(Probe& probe) {
    if (file_ == nullptr) return;
    const bool value = probe.net->level();
    if (value == probe.value) return;
    probe.value = value;
    const uint64_t stamp = scheduler_.now() / tick_;
    // Changes within one tick share a stamp, so a pulse shorter than a tick keeps both edges at
    // the same time.
    if (stamp != last_stamp_) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, stamp).ptr;
        pending_ += '#';
        pending_.append(digits, end);
        pending_ += '\n';
        last_stamp_ = stamp;
    }
    pending_ += value ? '1' : '0';
    pending_ += probe.code;
    pending_ += '\n';
    if (pending_.size() >= kFlushBytes) flush();
}

void VcdWriter::flush() {
    if (file_ != nullptr && !pending_.empty()) std::fwrite(pending_.data(), 1, pending_.size(), file_);
    pending_.clear();
}

void VcdWriter::finish(Time tail) {
    if (file_ == nullptr) return;
    // The listeners capture this, so they must go before the writer does.
    for (Probe& p : probes_) p.net->remove_listener(p.listener);
    flush();
    const uint64_t stamp = (scheduler_.now() + tail) / tick_;
    if (stamp > last_stamp_) std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(stamp));
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace sim
