// run-on-bridge SNIFFER [ARG...]: the main process of sniffer.service, which
// systemd starts as soon as udev announces the bridge br-c031fbf1a197: often
// before its engine has brought it up, and a bridge made by hand may stay
// down for as long as it likes. This waits, without a word, until the bridge
// is up, and runs SNIFFER on it.
//
// It waits on the kernel's link events (rtnetlink), so a bridge that stays
// down costs nothing: no process, no timer, until the kernel tells of a
// change. It subscribes to the events before it first looks at the bridge,
// so that no change between the look and the wait goes unseen. It asks the
// kernel itself, not /sys, and any answer it cannot read is a failure with a
// message, never taken for "absent" or "down".
//
// How SNIFFER's run ends decides how this ends:
// - status 2 with the bridge gone, or another bridge of the same name in its
//   place: SNIFFER has said "The interface disappeared", and systemd stops
//   the service for the device's removal a moment later. A clean end, 0:
//   whichever of the two systemd sees first, the unit ends inactive.
// - status 2 with the same bridge there, after it went down since the look
//   that found it up ("That device is not up": it went down between the look
//   and the capture's start): the bridge's state, not a fault. It waits
//   again, and runs SNIFFER again once the bridge is up.
// - any other status, and status 2 with the bridge there and up all along
//   (the capture refused, say): passed on as it is, so the unit fails.
// - a signal: this ends by the same signal, so that systemd sees what ended
//   SNIFFER. A SIGTERM is then a clean stop, as under sniffer-poll.service,
//   and a crash is a crash, by its signal. Its core is SNIFFER's own, which
//   the kernel has already dumped (and the core handler recorded, under the
//   unit); this makes none of its own, so systemd says "signal", not
//   "core-dump", and this says on stderr whether the core was dumped.
//
// Why SNIFFER is not simply exec'ed, so that it would be the unit's main
// process itself: the second wait above needs a process that outlives a
// run, and systemd cannot tell a clean end from a failure by the bridge's
// state (SuccessExitStatus= and Restart= look at the status alone, and an
// ExecStopPost= can only make a result worse, never restart selectively).

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char bridge_name[] = "br-c031fbf1a197";
const char *program = "run-on-bridge";

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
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
// flags were last cleared told: the bridge removed or down, or events lost.
struct events {
    int fd;
    bool went_down;
    bool lost;
};

// read_events(EVENTS, INDEX): reads every event waiting, without blocking.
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

// wait_for(FD [OTHER]): blocks until FD (or OTHER) is readable.
void wait_for(int fd, int other = -1)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    while (poll(fds, other < 0 ? 1 : 2, -1) < 0) {
        if (errno != EINTR) {
            fail("could not wait for the kernel's link events");
        }
    }
}

// run(ARGV, EVENTS, INDEX): runs ARGV as a child, following the link events
// meanwhile, and returns how it ended, as waitpid tells it.
int run(char **argv, events &events, int index)
{
    const pid_t child = fork();
    if (child < 0) {
        fail("could not start the sniffer");
    }
    if (child == 0) {
        execvp(argv[0], argv);
        std::fprintf(stderr, "%s: could not run %s: %s\n", program, argv[0], std::strerror(errno));
        _exit(127);
    }
    // (glibc 2.36 declares pidfd_open without C linkage)
    const auto exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (exited < 0) {
        fail("could not follow the sniffer");
    }
    int status = 0;
    for (;;) {
        wait_for(exited, events.fd);
        read_events(events, index);
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended < 0 && errno != EINTR) {
            fail("could not learn how the sniffer ended");
        }
        if (ended == child) {
            break;
        }
    }
    close(exited);
    // what the kernel told up to the child's end
    read_events(events, index);
    return status;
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SNIFFER [ARG...]\n", program);
        return 2;
    }
    events events = {netlink_socket(RTMGRP_LINK), false, false};
    const int query = netlink_socket(0);
    for (;;) {
        // what is waiting is older than the look that follows
        read_events(events, 0);
        link_state bridge = look(query);
        while (bridge.present && !bridge.up) {
            wait_for(events.fd);
            read_events(events, 0);
            bridge = look(query);
        }
        if (!bridge.present) {
            return 0;
        }
        events.went_down = false;
        events.lost = false;
        const int status = run(argv + 1, events, bridge.index);
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "%s: %s was ended by signal %d (%s)%s\n", program, argv[1],
                         WTERMSIG(status), strsignal(WTERMSIG(status)),
                         WCOREDUMP(status) ? ", its core dumped" : "");
            end_by(WTERMSIG(status));
        }
        const int code = WEXITSTATUS(status);
        if (code != 2) {
            return code;
        }
        const link_state now = look(query);
        if (!now.present || now.index != bridge.index) {
            return 0;
        }
        // events lost: it may have gone down; a second run tells
        if (events.went_down || events.lost || !now.up) {
            continue;
        }
        return code;
    }
}
