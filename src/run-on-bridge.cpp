// run-on-bridge SNIFFER [ARG...]: the main process of sniffer.service, for
// as long as the service runs. It follows the bridge br-c031fbf1a197
// through its whole life: it waits, without a word, until the bridge exists
// and is up, runs SNIFFER on it, and when the bridge goes or goes down it
// waits again. It never ends because the bridge is absent.
//
// It waits on the kernel's link events (rtnetlink), so a bridge that is
// away or down costs nothing: no child, no timer, no line, until the kernel
// tells of a change. A socket filter lets through only the events about the
// link it follows or about a link of the bridge's name, so that other links'
// changes never wake it. It subscribes to the events before it first looks
// at the bridge, so that no change between the look and the wait goes
// unseen. It asks the kernel itself, not /sys, and any answer it cannot
// read is a failure with a message, never taken for "absent" or "down".
// Events that the socket could not hold (ENOBUFS) count as "anything may
// have happened": it looks again.
//
// The bridge is followed by its name: renamed, it is gone, as if removed,
// and a run of SNIFFER on it is ended.
//
// Under systemd (Type=notify) it tells its state in the unit's status,
// through sd_notify's STATUS=: waiting for the bridge to appear, waiting for
// it to come up, capturing, SNIFFER stopped, or the fault that keeps the
// capture from running. Run by hand, it tells nothing of the kind.
//
// How SNIFFER's run ends decides what follows:
// - the capture had begun (SNIFFER's diagnostic "Couldn't capture packets:
//   ...") and the bridge has gone, or another bridge of the same name is in
//   its place: the bridge's life, not a fault, and this waits again.
// - an end with the same bridge there and up all along (the capture
//   refused, say): a persistent fault. SNIFFER's diagnostic is its word on
//   it, and the unit's status holds it, while this waits, active, for the
//   bridge to be made anew (another index) or taken down and up.
// - any other end (the capture refused, or the bridge down or gone before
//   the capture had begun): a try that failed.
// After a persistent fault or a try that failed, the next try comes no
// sooner than retry_spacing after the one before, so that a fault says at
// most one line for each such spacing, whatever the bridge does meanwhile.
// - a signal, which this did not send: this ends by the same signal, so
//   that systemd sees what ended SNIFFER (a crash is a crash, by its
//   signal, and the unit's Restart= decides). Its core is SNIFFER's own,
//   which the kernel has already dumped; this makes none of its own, so
//   systemd says "signal", not "core-dump", and this says on stderr whether
//   the core was dumped.
//
// SIGTERM, SIGINT and SIGHUP to this process are forwarded to SNIFFER,
// with a SIGCONT should it be stopped; once SNIFFER has ended, this ends by
// the same signal, whatever SNIFFER's own children still hold. Where this
// is killed outright (SIGKILL), the kernel sends SNIFFER a SIGTERM
// (PR_SET_PDEATHSIG), unless SNIFFER's file has capabilities of its own:
// their exec clears that signal, and it is then the unit's control group
// that ends SNIFFER.
//
// SNIFFER's standard error reaches this one's through a pipe, line by line,
// each line cut at line_bound bytes, so that the fault's text can stand in
// the status; standard output (the reports) is this one's own, untouched.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char bridge_name[] = "br-c031fbf1a197";
const char *program = "run-on-bridge";
// the least time between two tries of SNIFFER after one that failed
const int retry_spacing_seconds = 10;
// the least time between two notices to systemd: the status changes at most
// four times a second, whatever the bridge does
const int status_spacing_ms = 250;
// the longest line of SNIFFER's standard error passed on; the rest of a
// longer one is dropped, up to its newline
const size_t line_bound = 4096;

// The unit's status is told by a thread of its own, so that a notify socket
// that takes nothing (its queue full) never holds this process up: the
// thread tells the latest text, at most once every status_spacing_ms, and a
// text overtaken before its turn is never told.
struct notice_board {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;      // READY=1 wanted
    std::string wanted;      // the status wanted
    bool ready_told = false; // what the latest notice sent told
    std::string told;
};

// Never destroyed, so that an exit leaves it to the thread.
notice_board &the_board()
{
    static notice_board &board = *new notice_board;
    return board;
}

void tell_notices()
{
    notice_board &board = the_board();
    for (;;) {
        std::unique_lock<std::mutex> held(board.lock);
        board.changed.wait(held, [&board] {
            return board.wanted != board.told || board.ready != board.ready_told;
        });
        const bool ready_wanted = board.ready;
        const std::string text = board.wanted;
        const std::string notice =
            (ready_wanted && !board.ready_told ? "READY=1\nSTATUS=" : "STATUS=") + text;
        held.unlock();
        sd_notify(0, notice.c_str());
        held.lock();
        board.ready_told = ready_wanted;
        board.told = text;
        board.changed.notify_all();
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(status_spacing_ms));
    }
}

// status(TEXT): the unit's status, where systemd asked for it.
void status(const std::string &text)
{
    notice_board &board = the_board();
    const std::lock_guard<std::mutex> held(board.lock);
    board.wanted = text;
    board.changed.notify_all();
}

// ready(): tells systemd, once, that the service is up.
void ready()
{
    notice_board &board = the_board();
    const std::lock_guard<std::mutex> held(board.lock);
    board.ready = true;
    board.changed.notify_all();
}

[[noreturn]] void fail(const char *what)
{
    const char *reason = std::strerror(errno);
    std::fprintf(stderr, "%s: %s: %s\n", program, what, reason);
    status(std::string("Failed: ") + what + ": " + reason);
    // a second for the thread to tell it, if the socket takes it
    notice_board &board = the_board();
    std::unique_lock<std::mutex> held(board.lock);
    board.changed.wait_for(held, std::chrono::seconds(1),
                           [&board] { return board.told == board.wanted; });
    std::fflush(stderr);
    _exit(1);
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

// The subscription to the link events, the link it follows (its index, 0:
// none), and what the events read since the flags were last cleared told
// of that link: gone (removed, or renamed, then to what), down, or events
// lost.
struct events {
    int fd;
    int index;
    bool gone;
    std::string renamed_to;
    bool went_down;
    bool lost;
    void clear()
    {
        gone = went_down = lost = false;
        renamed_to.clear();
    }
};

// The word of the bridge's name that starts at byte OFFSET, as a socket
// filter loads it (in network byte order).
uint32_t name_word(size_t offset)
{
    uint32_t word = 0;
    std::memcpy(&word, bridge_name + offset, sizeof word);
    return ntohl(word);
}

// follow(EVENTS, INDEX): lets through the socket only the link events about
// the link INDEX or about a link named as the bridge: the kernel puts the
// name first among a link's attributes. Others never reach this process.
void follow(events &events, int index)
{
    events.index = index;
    const auto at = [](size_t field) { return static_cast<uint32_t>(field); };
    const uint32_t type_at = at(offsetof(nlmsghdr, nlmsg_type));
    const uint32_t info_at = at(NLMSG_HDRLEN);
    const uint32_t index_at = info_at + at(offsetof(ifinfomsg, ifi_index));
    const uint32_t attribute_at = info_at + at(NLMSG_ALIGN(sizeof(ifinfomsg)));
    const uint32_t attribute_type_at = attribute_at + at(offsetof(rtattr, rta_type));
    const uint32_t name_at = attribute_at + at(RTA_LENGTH(0));
    static_assert(sizeof bridge_name == 16, "the filter compares the name in four words");
    // The jumps count the instructions skipped: to "let through" or "drop"
    // from instruction I is (the target's place) - I - 1.
    const unsigned char let_through = 15;
    const unsigned char drop = 16;
    const auto to = [](unsigned char target, unsigned char from) {
        return static_cast<unsigned char>(target - from - 1);
    };
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, type_at),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(RTM_NEWLINK), 1, 0),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(RTM_DELLINK), 0, to(drop, 2)),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, index_at),
        /* 4 */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(static_cast<uint32_t>(index)), to(let_through, 4),
                 0),
        /* 5 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, attribute_type_at),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(IFLA_IFNAME), 0, to(drop, 6)),
        /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, name_at),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, name_word(0), 0, to(drop, 8)),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, name_at + 4),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, name_word(4), 0, to(drop, 10)),
        /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, name_at + 8),
        /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, name_word(8), 0, to(drop, 12)),
        /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, name_at + 12),
        /* 14 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, name_word(12), 0, to(drop, 14)),
        /* 15: let through, whole */ BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),
        /* 16: drop */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog filter = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (setsockopt(events.fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
        fail("could not filter the kernel's link events");
    }
}

// the name that a link event's attributes give, or "" without one
std::string link_name(const nlmsghdr *message)
{
    auto length = static_cast<unsigned>(IFLA_PAYLOAD(message));
    const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
    for (const auto *attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            const auto *name = static_cast<const char *>(RTA_DATA(attribute));
            return {name, strnlen(name, RTA_PAYLOAD(attribute))};
        }
    }
    return {};
}

// read_events(EVENTS): reads every event waiting, without blocking.
void read_events(events &events)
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
            if (info->ifi_index != events.index) {
                continue;
            }
            const std::string name = link_name(message);
            if (message->nlmsg_type == RTM_DELLINK) {
                events.gone = true;
            } else if (!name.empty() && name != bridge_name) {
                events.gone = true;
                events.renamed_to = name;
            }
            if (events.gone || (info->ifi_flags & IFF_UP) == 0U) {
                events.went_down = true;
            }
        }
    }
}

// The signals that end a run, forwarded to SNIFFER, then this ends by them;
// and SIGCHLD, for SNIFFER's stops and ends. They are blocked, and read
// from a descriptor among the others waited on.
const int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};
sigset_t original_mask;

int signal_descriptor()
{
    sigset_t followed;
    sigemptyset(&followed);
    for (const int signal : ending_signals) {
        sigaddset(&followed, signal);
    }
    sigaddset(&followed, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &followed, &original_mask) != 0) {
        fail("could not block the signals it forwards");
    }
    const int fd = signalfd(-1, &followed, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        fail("could not follow the signals it forwards");
    }
    return fd;
}

// received(SIGNALS): an ending signal that waited on the descriptor
// SIGNALS, or 0 once none is left; a SIGCHLD read meanwhile is dropped
// (the caller asks waitpid).
int received(int signals)
{
    for (;;) {
        signalfd_siginfo info = {};
        const ssize_t got = read(signals, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                continue;
            }
            return static_cast<int>(info.ssi_signo);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno != EAGAIN) {
            fail("could not read the signals it forwards");
        }
        return 0;
    }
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

// SNIFFER's standard error, read from its pipe (not blocking): each line,
// cut at line_bound, written on to this process's standard error, and the
// last one kept.
struct diagnostics {
    int fd;
    std::string line; // the line being read, up to line_bound
    bool cut;         // past line_bound: the rest is dropped
    std::string last;
    void end_line()
    {
        if (!cut) {
            line += '\n';
            write_on(line.data(), line.size());
            line.pop_back();
            last = line;
        }
        line.clear();
        cut = false;
    }
    void take(const char *text, size_t length)
    {
        while (length > 0) {
            const auto *newline = static_cast<const char *>(std::memchr(text, '\n', length));
            const size_t piece = newline == nullptr ? length : static_cast<size_t>(newline - text);
            if (!cut) {
                line.append(text, std::min(piece, line_bound - line.size()));
                if (line.size() == line_bound) {
                    end_line();
                    cut = true;
                }
            }
            if (newline == nullptr) {
                return;
            }
            end_line();
            text += piece + 1;
            length -= piece + 1;
        }
    }
};

// forward(DIAGNOSTICS, MOST): passes on at most MOST bytes of what waits in
// the pipe; false at its end, where an unfinished last line is passed on
// as a line.
bool forward(diagnostics &diagnostics, size_t most = SIZE_MAX)
{
    char buffer[65536];
    while (most > 0) {
        const ssize_t got = read(diagnostics.fd, buffer, std::min(sizeof buffer, most));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return true;
            }
            fail("could not read the sniffer's standard error");
        }
        if (got == 0) {
            if (!diagnostics.line.empty()) {
                diagnostics.end_line();
            }
            return false;
        }
        diagnostics.take(buffer, static_cast<size_t>(got));
        most -= static_cast<size_t>(got);
    }
    return true;
}

// How a run of SNIFFER ended: as waitpid tells it, whether this ended it
// because its bridge had gone, and its last line of standard error.
struct run_end {
    int wait_status;
    bool ended_for_the_bridge;
    std::string last;
};

// The child's environment: this one's, but NOTIFY_SOCKET (systemd takes
// notices from this process alone).
std::vector<char *> child_environment()
{
    std::vector<char *> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "NOTIFY_SOCKET=", 14) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(nullptr);
    return environment;
}

// end_child(CHILD, SIGNAL): sends SIGNAL, and a SIGCONT in case it is
// stopped, since a stopped process acts on no signal but SIGKILL.
void end_child(pid_t child, int signal)
{
    kill(child, signal);
    kill(child, SIGCONT);
}

// run(ARGV, SIGNALS, EVENTS): runs ARGV as a child, following the signals
// and the link events meanwhile, and tells how it ended. A signal received
// is forwarded; once the child has ended, this ends by it.
run_end run(char **argv, int signals, events &events)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0 || fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK) != 0) {
        fail("could not make a pipe for the sniffer's standard error");
    }
    std::vector<char *> environment = child_environment();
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
        if (dup2(pipe_ends[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        execvpe(argv[0], argv, environment.data());
        std::fprintf(stderr, "%s: could not run %s: %s\n", program, argv[0], std::strerror(errno));
        _exit(127);
    }
    close(pipe_ends[1]);
    diagnostics diagnostics = {pipe_ends[0], {}, false, {}};
    int forwarded = 0;
    bool ended_for_the_bridge = false;
    int wait_status = 0;
    bool pipe_open = true;
    bool stopped = false;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0},
                         {events.fd, POLLIN, 0},
                         {pipe_open ? diagnostics.fd : -1, POLLIN, 0}};
        wait_for(fds, 3);
        if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            pipe_open = forward(diagnostics);
        }
        if (const int signal = received(signals); signal != 0) {
            forwarded = signal;
            end_child(child, signal);
        }
        read_events(events);
        // A capture on a renamed interface goes on under the new name,
        // and a stopped one never sees its interface go: both are ended,
        // so that the link of the bridge's name is followed.
        if (events.gone && (!events.renamed_to.empty() || stopped) && !ended_for_the_bridge) {
            if (events.renamed_to.empty()) {
                std::fprintf(stderr, "%s: %s was removed while %s was stopped: its capture ends\n",
                             program, bridge_name, argv[0]);
            } else {
                std::fprintf(stderr, "%s: %s was renamed %s: its capture ends\n", program,
                             bridge_name, events.renamed_to.c_str());
            }
            ended_for_the_bridge = true;
            end_child(child, SIGTERM);
        }
        const pid_t changed = waitpid(child, &wait_status, WNOHANG | WUNTRACED | WCONTINUED);
        if (changed < 0 && errno != EINTR) {
            fail("could not learn how the sniffer ended");
        }
        if (changed != child) {
            continue;
        }
        stopped = WIFSTOPPED(wait_status);
        if (stopped) {
            status(std::string(argv[0]) + " stopped by signal " +
                   std::to_string(WSTOPSIG(wait_status)) + " (" + strsignal(WSTOPSIG(wait_status)) +
                   "): nothing is captured until it is continued");
        } else if (WIFCONTINUED(wait_status)) {
            status(std::string("Capturing on ") + bridge_name);
        } else {
            break;
        }
    }
    // what it wrote up to its end, though its own children may hold the
    // pipe open, and what the kernel told up to then
    int waiting_bytes = 0;
    if (pipe_open && ioctl(diagnostics.fd, FIONREAD, &waiting_bytes) == 0) {
        forward(diagnostics, static_cast<size_t>(waiting_bytes));
    }
    if (!diagnostics.line.empty()) {
        diagnostics.end_line();
    }
    close(diagnostics.fd);
    read_events(events);
    if (forwarded != 0) {
        end_by(forwarded);
    }
    return {wait_status, ended_for_the_bridge, diagnostics.last};
}

double now()
{
    timespec time = {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// A try of SNIFFER that failed: what it said, the bridge of index
// held_on that was there and up all along (0: none, the bridge changed
// meanwhile), and when the next try may come.
struct failure {
    std::string text;
    int held_on;
    double retry_at;
};

// captured(END): the run had begun its capture, which then ended.
bool captured(const run_end &end)
{
    return end.ended_for_the_bridge || end.last.rfind("Couldn't capture packets: ", 0) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SNIFFER [ARG...]\n", program);
        return 2;
    }
    const int signals = signal_descriptor();
    std::thread(tell_notices).detach();
    events events = {netlink_socket(RTMGRP_LINK), 0, false, {}, false, false};
    follow(events, 0);
    const int query = netlink_socket(0);
    bool told_ready = false;
    failure failure = {{}, 0, 0};
    for (;;) {
        // what is waiting is older than the look that follows
        read_events(events);
        const link_state bridge = look(query);
        if (bridge.index != events.index) {
            // and the next look is later than the filter's change
            follow(events, bridge.index);
            continue;
        }
        const bool failure_holds = failure.held_on != 0 && failure.held_on == bridge.index &&
                                   !events.went_down && !events.lost;
        int timeout = -1;
        if (!bridge.present) {
            status(std::string("Waiting for ") + bridge_name + " to appear");
        } else if (!bridge.up) {
            status(std::string("Waiting for ") + bridge_name + " to come up");
        } else if (failure_holds) {
            status("Capture failed: " + failure.text + "; trying again when " + bridge_name +
                   " is made anew, or taken down and up");
        } else if (now() < failure.retry_at) {
            status("Capture failed: " + failure.text + "; trying again in a moment");
            timeout = static_cast<int>((failure.retry_at - now()) * 1000) + 1;
        } else {
            status(std::string("Capturing on ") + bridge_name);
        }
        if (!told_ready) {
            ready();
            told_ready = true;
        }
        if (bridge.present && bridge.up && !failure_holds && timeout < 0) {
            events.clear();
            const double started = now();
            const run_end end = run(argv + 1, signals, events);
            if (WIFSIGNALED(end.wait_status) && !end.ended_for_the_bridge) {
                const int signal = WTERMSIG(end.wait_status);
                std::fprintf(stderr, "%s: %s was ended by signal %d (%s)%s\n", program, argv[1],
                             signal, strsignal(signal),
                             WCOREDUMP(end.wait_status) ? ", its core dumped" : "");
                end_by(signal);
            }
            const link_state after = look(query);
            const bool stayed = after.present && after.index == bridge.index && after.up &&
                                !events.went_down && !events.lost;
            if (!stayed && captured(end)) {
                failure = {{}, 0, 0}; // the bridge's life
            } else {
                failure = {end.last.empty() ? std::string(argv[1]) + " exited with status " +
                                                  std::to_string(WEXITSTATUS(end.wait_status))
                                            : end.last,
                           stayed ? bridge.index : 0, started + retry_spacing_seconds};
            }
            events.clear();
            continue;
        }
        pollfd fds[2] = {{events.fd, POLLIN, 0}, {signals, POLLIN, 0}};
        wait_for(fds, 2, timeout);
        if (const int signal = received(signals); signal != 0) {
            end_by(signal);
        }
    }
}
