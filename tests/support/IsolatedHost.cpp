#include "IsolatedHost.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace testsupport {

namespace {

// A private /dev/shm and a loopback that is up; then the shell stays until it is killed
// or the test process is gone.
constexpr const char* kHolderScript =
    "mount -t tmpfs tmpfs /dev/shm && PATH=/usr/sbin:/sbin:$PATH ip link set lo up && "
    "echo namespace ready && while kill -0 $PPID 2>/dev/null; do sleep 1; done";

// A set-up that fails for another reason than a refusal is tried this many times, each given
// this long to say it is ready: on a machine busy with the whole suite (and others' builds),
// a start can take seconds, and a fork can fail for a moment (EAGAIN).
constexpr int kAttempts = 3;
constexpr auto kAttemptTimeout = std::chrono::seconds(20);

// What unshare says when the kernel refuses it (EPERM): no namespaces on this machine.
bool is_refusal(const std::string& output) {
    return output.find("unshare failed: Operation not permitted") != std::string::npos;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

IsolatedHost::IsolatedHost() {
    if (::geteuid() != 0) {
        refused_ = true;
        failure_ = "not root (they need root)";
        return;
    }
    std::string attempts;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        std::string why;
        try {
            auto holder = std::make_unique<Process>(
                "/usr/bin/unshare",
                std::vector<std::string>{"--net", "--mount", "--", "/bin/sh", "-c", kHolderScript});
            // The holder stays once it is ready; one that ends before has said why.
            bool ready = false;
            while (!(ready = holder->wait_for_text("namespace ready", std::chrono::milliseconds(100))) &&
                   holder->running() && std::chrono::steady_clock::now() - start < kAttemptTimeout) {
            }
            if (ready) {
                holder_ = std::move(holder);
                return;
            }
            const bool ended = !holder->running();
            const int status = ended ? holder->wait_exit(std::chrono::seconds(1)) : -1;
            why = trimmed(holder->output());
            if (is_refusal(why)) {
                refused_ = true;
                failure_ = why;
                return;
            }
            why = (ended ? "ended with status " + std::to_string(status)
                         : "not ready within " + std::to_string(kAttemptTimeout.count()) + " s") +
                  (why.empty() ? std::string(", without a word") : ": " + why);
        } catch (const std::exception& e) {
            why = e.what();
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        attempts +=
            "\n  attempt " + std::to_string(attempt) + " (" + std::to_string(ms.count()) + " ms): " + why;
        if (attempt < kAttempts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200) * attempt);
        }
    }
    failure_ = "unshare --net --mount with a tmpfs on /dev/shm and lo up failed " +
               std::to_string(kAttempts) + " times:" + attempts;
}

pid_t IsolatedHost::pid() const {
    return holder_ ? holder_->pid() : -1;
}

std::unique_ptr<Process> IsolatedHost::spawn(const std::string& program, std::vector<std::string> args,
                                             const std::map<std::string, std::string>& env) const {
    // The "--" keeps nsenter from taking the program's own options as its own.
    args.insert(args.begin(), {"-t", std::to_string(pid()), "--net", "--mount", "--", program});
    return std::make_unique<Process>("/usr/bin/nsenter", args, env);
}

int IsolatedHost::run(const std::vector<std::string>& command, std::string* output) const {
    // "sh" fills $0, so the words of the command start at $1 and "$@" passes them on unsplit.
    std::vector<std::string> args = {"-c", "PATH=/usr/sbin:/sbin:$PATH exec \"$@\"", "sh"};
    args.insert(args.end(), command.begin(), command.end());
    auto p = spawn("/bin/sh", args);
    const int status = p->wait_exit(std::chrono::seconds(30));
    p->wait_for_output_end(std::chrono::seconds(5));
    if (output != nullptr) {
        *output = p->output();
    }
    return status;
}

NodeHost::NodeHost() : host_(std::make_unique<IsolatedHost>()) {
    if (!host_->available()) {
        if (!host_->refused()) {
            throw std::runtime_error("no network and mount namespaces for test-main: " + host_->failure());
        }
        failure_ = host_->failure();
        std::cerr << "note: no namespace of its own (" << host_->failure()
                  << "); running on the host's domain 0" << std::endl;
        host_.reset();
    }
}

std::unique_ptr<Process> NodeHost::spawn(const std::string& program, std::vector<std::string> args,
                                         std::map<std::string, std::string> env) const {
    const std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
    // emplace leaves a VARNEL_SCOPE that the caller has set as it is.
    env.emplace("VARNEL_SCOPE", "host");
    if (!host_) {
        return std::make_unique<Process>(path, args, env);
    }
    return host_->spawn(path, std::move(args), env);
}

}  // namespace testsupport
