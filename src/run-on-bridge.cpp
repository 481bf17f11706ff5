// run-on-bridge SNIFFER [ARG...]: the main process of sniffer.service, for
// as long as the service runs. It follows the bridge br-c031fbf1a197
// through its whole life: it waits, without a word, until the bridge exists
// and is up, runs SNIFFER on it, and when the bridge goes or goes down it
// waits again. It never ends because the bridge is absent.
//
// It waits on the kernel's link events (rtnetlink), so a bridge that is
// away or down costs nothing: no child, no timer, no line, until the kernel
// tells of a change. It subscribes to the events before it first looks at
// the bridge, so that no change between the look and the wait goes unseen.
// It asks the kernel itself, not /sys, and any answer it cannot read is a
// failure with a message, never taken for "absent" or "down". Events that
// the socket could not hold (ENOBUFS) count as "anything may have
// happened": it looks again.
//
// Under systemd (Type=notify) it tells its state in the unit's status,
// through sd_notify's STATUS=: waiting for the bridge to appear, waiting for
// it to come up, capturing, or the fault that keeps the capture from
// running. Run by hand, it tells nothing of the kind.
//
// How SNIFFER's run ends decides what follows:
// - the bridge gone, or another bridge of the same name in its place, or
//   the bridge gone down since the look that found it up (or events lost
//   meanwhile): the bridge's life, not a fault. SNIFFER has said its one
//   diagnostic ("The interface disappeared", "That device is not up"), and
//   this waits again.
// - an end with the same bridge there and up all along (the capture
//   refused, say): a persistent fault. SNIFFER's diagnostic is its word on
//   it, and the unit's status holds it, while this waits, active, for the
//   bridge to be made anew (another index) or taken down and up; then it
//   tries again, no sooner than retry_spacing after the try before, so that
//   a fault says at most one line for each such spacing, whatever the
//   bridge does meanwhile.
// - a signal, which this did not forward: this ends by the same signal, so
//   that systemd sees what ended SNIFFER (a crash is a crash, by its
//   signal, and the unit's Restart= decides). Its core is SNIFFER's own,
//   which the kernel has already dumped; this makes none of its own, so
//   systemd says "signal", not "core-dump", and this says on stderr whether
//   the core was dumped.
//
// SIGTERM, SIGINT and SIGHUP to this process are forwarded to SNIFFER; once
// SNIFFER has ended, this ends by the same signal. Where this is killed
// outright (SIGKILL), the kernel sends SNIFFER a SIGTERM (PR_SET_PDEATHSIG).
//
// SNIFFER's standard error reaches this one's through a pipe, line by line,
// so that the fault's text can stand in the status; standard output (the
// reports) is this one's own, untouched.

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char bridge_name[] = "br-c031fbf1a197";
const char *program = "run-on-bridge";
// the least time between two tries of SNIFFER after a persistent fault
const int retry_spacing_seconds = 10;

// status(TEXT): the unit's status, where systemd asked for it and TEXT is
// not what it says already.
void status(const std::string &text)
{
    static std::string told;
    if (text != told) {
        told = text;
        sd_notifyf(0, "STATUS=%s", text.c_str());
    }
}

[[noreturn]] void fail(const char *what)
{
    const char *reason = std::strerror(errno);
    std::fprintf(stderr, "%s: %s: %s\n", program, what, reason);
    status(std::string("Failed: ") + what + ": " + reason);
    std::exit(1);
}

// What the kernel says of the bridge: there or not, its index, up or not.
struct link_state {
    bool present;
    int index;
    bool up;
};

int netlink_socket(unsigned groups)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        fail("could not open a netlink socket for the bridge's state");
    }
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        fail("could not subscribe to the kernel's link events");
    }
    return fd;
}

// look(QUERY): asks the kernel for the bridge by its name on the socket
// QUERY and waits for the answer.
link_state look(int query)
{
    static unsigned sequence = 0;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char name_attribute[RTA_SPACE(sizeof bridge_name)];
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence;
    request.info.ifi_family = AF_UNSPEC;
    auto *name = reinterpret_cast<rtattr *>(request.name_attribute);
    name->rta_type = IFLA_IFNAME;
    name->rta_len = RTA_LENGTH(sizeof bridge_name);
    std::memcpy(RTA_DATA(name), bridge_name, sizeof bridge_name);
    if (send(query, &request, sizeof request, 0) < 0) {
        fail("could not ask the kernel about the bridge");
    }
    alignas(nlmsghdr) static char answer[32768];
    for (;;) {
        const ssize_t got = recv(query, answer, sizeof answer, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("could not read the kernel's answer about the bridge");
        }
        auto length = static_cast<unsigned>(got);
        for (auto *message = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_seq != sequence) {
                continue;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error;
                if (error == ENODEV) {
                    return {false, 0, false};
                }
                errno = error;
                fail("the kernel's answer about the bridge was an error");
            }
            if (message->nlmsg_type == RTM_NEWLINK) {
                const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
                return {true, info->ifi_index, (info->ifi_flags & IFF_UP) != 0U};
            }
        }
    }
}

// The subscription to the link events, and what the events read since the
// flags were last cleared told of the link followed: removed or down, or
// events lost.
struct events {
    int fd;
    bool went_down;
    bool lost;
    void clear()
    {
        went_down = lost = false;
    }
};

// read_events(EVENTS, INDEX): reads every event waiting, without blocking,
// following the link INDEX.
void read_events(events &events, int index)
{
    alignas(nlmsghdr) static char buffer[32768];
    for (;;) {
        const ssize_t got = recv(events.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if (errno == ENOBUFS) {
                // more changes than the socket could hold
                events.lost = true;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            fail("could not read the kernel's link events");
        }
        auto length = static_cast<unsigned>(got);
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK) {
                continue;
            }
            const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
            if (info->ifi_index == index &&
                (message->nlmsg_type == RTM_DELLINK || (info->ifi_flags & IFF_UP) == 0U)) {
                events.went_down = true;
            }
        }
    }
}

// The signals that end a run: forwarded to SNIFFER, then this ends by them.
// They are blocked, and read from a descriptor among the others waited on.
sigset_t ending_signals;
sigset_t original_mask;

int signal_descriptor()
{
    sigemptyset(&ending_signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&ending_signals, signal);
    }
    if (sigprocmask(SIG_BLOCK, &ending_signals, &original_mask) != 0) {
        fail("could not block the signals it forwards");
    }
    const int fd = signalfd(-1, &ending_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        fail("could not follow the signals it forwards");
    }
    return fd;
}

// received(SIGNALS): the signal that waits on the descriptor SIGNALS, or 0.
int received(int signals)
{
    signalfd_siginfo info = {};
    const ssize_t got = read(signals, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
        fail("could not read the signals it forwards");
    }
    return 0;
}

// end_by(SIGNAL): ends this process by SIGNAL, without a core of its own.
[[noreturn]] void end_by(int signal)
{
    std::fflush(stderr);
    prctl(PR_SET_DUMPABLE, 0);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // a signal whose default is to be ignored: the status it had
    std::exit(128 + signal);
}

// wait_for(FDS, COUNT, TIMEOUT): blocks until one of the first COUNT of
// FDS is readable, or TIMEOUT milliseconds (-1: none) have passed.
void wait_for(pollfd *fds, nfds_t count, int timeout = -1)
{
    while (poll(fds, count, timeout) < 0) {
        if (errno != EINTR) {
            fail("could not wait for the kernel's link events");
        }
    }
}

// SNIFFER's standard error, read from its pipe: each whole line written on
// to this process's standard error, and the last one kept.
struct diagnostics {
    int fd;
    std::string pending;
    std::string last;
};

void write_on(const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t wrote = write(STDERR_FILENO, text, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return; // nowhere left to tell it
        }
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// forward(DIAGNOSTICS): passes on what waits in the pipe; false at its end,
// where an unfinished last line is passed on as a line.
bool forward(diagnostics &diagnostics)
{
    char buffer[4096];
    const ssize_t got = read(diagnostics.fd, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        fail("could not read the sniffer's standard error");
    }
    if (got == 0) {
        if (!diagnostics.pending.empty()) {
            diagnostics.pending += '\n';
        }
    } else {
        diagnostics.pending.append(buffer, static_cast<size_t>(got));
    }
    const size_t end = diagnostics.pending.rfind('\n');
    if (end != std::string::npos) {
        write_on(diagnostics.pending.data(), end + 1);
        const std::string lines = diagnostics.pending.substr(0, end);
        const size_t start = lines.rfind('\n');
        diagnostics.last = start == std::string::npos ? lines : lines.substr(start + 1);
        diagnostics.pending.erase(0, end + 1);
    }
    return got != 0;
}

// run(ARGV, SIGNALS, EVENTS, INDEX, LAST): runs ARGV as a child, following
// the signals and the link events for the link INDEX meanwhile, and returns
// how it ended, as waitpid tells it, with its last line of standard error
// in LAST. A signal received is forwarded; once the child has ended, this
// ends by it.
int run(char **argv, int signals, events &events, int index, std::string &last)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        fail("could not make a pipe for the sniffer's standard error");
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        fail("could not start the sniffer");
    }
    if (child == 0) {
        // ended with this process, even by SIGKILL; and if that has already
        // happened, not started at all
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
            _exit(127);
        }
        sigprocmask(SIG_SETMASK, &original_mask, nullptr);
        // systemd takes notices from this process alone
        unsetenv("NOTIFY_SOCKET");
        if (dup2(pipe_ends[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        execvp(argv[0], argv);
        std::fprintf(stderr, "%s: could not run %s: %s\n", program, argv[0], std::strerror(errno));
        _exit(127);
    }
    close(pipe_ends[1]);
    diagnostics diagnostics = {pipe_ends[0], {}, {}};
    // (glibc 2.36 declares pidfd_open without C linkage)
    const auto exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (exited < 0) {
        fail("could not follow the sniffer");
    }
    int forwarded = 0;
    int wait_status = 0;
    bool pipe_open = true;
    for (;;) {
        pollfd fds[4] = {{exited, POLLIN, 0},
                         {signals, POLLIN, 0},
                         {events.fd, POLLIN, 0},
                         {pipe_open ? diagnostics.fd : -1, POLLIN, 0}};
        wait_for(fds, 4);
        if ((fds[3].revents & (POLLIN | POLLHUP)) != 0) {
            pipe_open = forward(diagnostics);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            if (const int signal = received(signals); signal != 0) {
                forwarded = signal;
                kill(child, signal);
            }
        }
        read_events(events, index);
        const pid_t ended = waitpid(child, &wait_status, WNOHANG);
        if (ended < 0 && errno != EINTR) {
            fail("could not learn how the sniffer ended");
        }
        if (ended == child) {
            break;
        }
    }
    close(exited);
    // what it wrote up to its end, and what the kernel told up to then
    while (pipe_open) {
        pipe_open = forward(diagnostics);
    }
    close(diagnostics.fd);
    read_events(events, index);
    if (forwarded != 0) {
        end_by(forwarded);
    }
    last = diagnostics.last;
    return wait_status;
}

double now()
{
    timespec time = {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// A persistent fault: the run that ended with the bridge there and up all
// along, on the bridge of index INDEX (0: none), and what it said.
struct fault {
    int index;
    std::string text;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SNIFFER [ARG...]\n", program);
        return 2;
    }
    const int signals = signal_descriptor();
    events events = {netlink_socket(RTMGRP_LINK), false, false};
    const int query = netlink_socket(0);
    bool ready = false;
    fault fault = {0, {}};
    double last_start = 0;
    for (;;) {
        // what is waiting is older than the look that follows
        read_events(events, fault.index);
        const link_state bridge = look(query);
        const bool fault_holds = fault.index == bridge.index && !events.went_down && !events.lost;
        const double retry_at = fault.index == 0 ? 0 : last_start + retry_spacing_seconds;
        const std::string fault_status = "Capture failed: " + fault.text + "; trying again when " +
                                         bridge_name + " is made anew, or taken down and up";
        int timeout = -1;
        if (!bridge.present) {
            status(std::string("Waiting for ") + bridge_name + " to appear");
        } else if (!bridge.up) {
            status(std::string("Waiting for ") + bridge_name + " to come up");
        } else if (fault_holds) {
            status(fault_status);
        } else if (now() < retry_at) {
            status("Capture failed: " + fault.text + "; trying again in a moment");
            timeout = static_cast<int>((retry_at - now()) * 1000) + 1;
        } else {
            status(std::string("Capturing on ") + bridge_name);
        }
        if (!ready) {
            sd_notify(0, "READY=1");
            ready = true;
        }
        if (bridge.present && bridge.up && !fault_holds && timeout < 0) {
            events.clear();
            last_start = now();
            std::string last;
            const int ended = run(argv + 1, signals, events, bridge.index, last);
            if (WIFSIGNALED(ended)) {
                std::fprintf(stderr, "%s: %s was ended by signal %d (%s)%s\n", program, argv[1],
                             WTERMSIG(ended), strsignal(WTERMSIG(ended)),
                             WCOREDUMP(ended) ? ", its core dumped" : "");
                end_by(WTERMSIG(ended));
            }
            const link_state after = look(query);
            if (after.present && after.index == bridge.index && after.up && !events.went_down &&
                !events.lost) {
                fault = {bridge.index, last.empty()
                                           ? std::string(argv[1]) + " exited with status " +
                                                 std::to_string(WEXITSTATUS(ended))
                                           : last};
                events.clear();
            } else {
                fault.index = 0;
            }
            continue;
        }
        pollfd fds[2] = {{events.fd, POLLIN, 0}, {signals, POLLIN, 0}};
        wait_for(fds, 2, timeout);
        if (const int signal = received(signals); signal != 0) {
            end_by(signal);
        }
    }
}
