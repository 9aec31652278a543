/*
 * Keeps a shell alive in new network and mount namespaces and starts other processes inside them
 * through nsenter, which finds the namespaces by that shell's pid. Whether this works is settled
 * once, in the constructor, and spawning inside needs it to have succeeded. NodeHost builds on
 * this and starts plain child processes when it did not.
 */
#include "IsolatedHost.h"

#include <chrono>
#include <iostream>

namespace testsupport {

namespace {

// A private /dev/shm and a loopback that is up; then the shell stays until it is killed
// or the test process is gone.
constexpr const char* kHolderScript =
    "mount -t tmpfs tmpfs /dev/shm && PATH=/usr/sbin:/sbin:$PATH ip link set lo up && "
    "echo namespace ready && while kill -0 $PPID 2>/dev/null; do sleep 1; done";

}  // namespace

IsolatedHost::IsolatedHost() {
    auto holder = std::make_unique<Process>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--net", "--mount", "--", "/bin/sh", "-c", kHolderScript});
    // The shell prints this text only after the mount and the loopback command both succeeded.
    // Otherwise the local Process is destroyed on return, which ends the shell, and holder_ stays
    // null.
    if (holder->wait_for_text("namespace ready", std::chrono::seconds(10))) {
        holder_ = std::move(holder);
    } else {
        failure_ = holder->output();
        if (failure_.empty()) {
            failure_ = "unshare --net --mount did not answer within 10 s";
        }
    }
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
