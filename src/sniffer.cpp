// sniffer: writes one line to standard output for every IPv4 ICMP packet
// that crosses the bridge br-c031fbf1a197.

#include <fcntl.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// What got_packet keeps from one call to the next: the capture handle, to
// ask for the kernel's drop count and to end the loop, the second of capture
// time in which the count was last asked for, and how many drops have been
// told so far. It lives in main and reaches got_packet as its user argument.
struct capture_state {
    pcap_t *handle;
    time_t checked_second;
    u_int drops_told;
};

// Frames that the filter accepted but the kernel had no room for in the
// capture buffer (output blocked by a slow reader, or slower than the
// traffic) are never delivered, so they get no report. Each time the count
// has grown, one line on standard error says by how much. libpcap keeps the
// count since the capture began; it is unsigned and wraps, and so does the
// difference.
static void tell_losses(capture_state &capture)
{
    struct pcap_stat stats = {};
    if (pcap_stats(capture.handle, &stats) != 0) {
        return;
    }
    const u_int lost = stats.ps_drop - capture.drops_told;
    if (lost == 0) {
        return;
    }
    capture.drops_told = stats.ps_drop;
    std::fprintf(stderr,
                 "Lost %u packet%s: the capture buffer overflowed, reports could not keep up\n",
                 lost, lost == 1 ? "" : "s");
}

// Called by pcap_loop for each packet that passes the filter. The packet is
// never examined: the line only says that one more arrived. The drop count
// is asked for at most once a second of capture time, when a packet of
// another second than the last check arrives (another, not only a later
// one, so that a clock set back does not silence the count). A report that
// cannot be written ends the capture, since every later one would be lost
// in silence.
// NOLINTNEXTLINE(readability-non-const-parameter): the shape of pcap_handler
static void got_packet(u_char *user, const struct pcap_pkthdr *header, const u_char * /*packet*/)
{
    capture_state &capture = *reinterpret_cast<capture_state *>(user);
    if (header->ts.tv_sec != capture.checked_second) {
        capture.checked_second = header->ts.tv_sec;
        tell_losses(capture);
    }
    if (std::puts("Got a packet") == EOF) {
        std::fprintf(stderr, "Couldn't write report: %s\n", std::strerror(errno));
        pcap_breakloop(capture.handle);
    }
}

// A descriptor 0, 1 or 2 that the process was started without would be
// handed to the capture's packet socket, and whatever is written to standard
// output or standard error would then go out onto the monitored network.
// Each one that is closed is held by /dev/null instead.
static bool hold_standard_descriptors()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF &&
            open("/dev/null", O_RDWR) != descriptor) {
            return false;
        }
    }
    return true;
}

int main()
{
    if (!hold_standard_descriptors()) {
        std::fprintf(stderr, "Couldn't open /dev/null: %s\n", std::strerror(errno));
        return 2;
    }

    // Into a file or a pipe the C library would buffer whole blocks, so a
    // reader would see nothing for hundreds of packets and the signal that
    // normally ends a run would throw the unwritten reports away. Line
    // buffering hands each report over as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    const char *device = "br-c031fbf1a197";
    const char *filter_expression = "icmp";
    char errbuf[PCAP_ERRBUF_SIZE];
    struct bpf_program filter;

    pcap_t *handle = pcap_open_live(device, 8192, 1, 1000, errbuf);
    if (handle == nullptr) {
        std::fprintf(stderr, "Couldn't open device: %s\n", errbuf);
        return 2;
    }
    if (pcap_compile(handle, &filter, filter_expression, 0, PCAP_NETMASK_UNKNOWN) == PCAP_ERROR) {
        std::fprintf(stderr, "Couldn't parse filter %s: %s\n", filter_expression,
                     pcap_geterr(handle));
        return 2;
    }
    if (pcap_setfilter(handle, &filter) == PCAP_ERROR) {
        std::fprintf(stderr, "Couldn't install filter %s: %s\n", filter_expression,
                     pcap_geterr(handle));
        return 2;
    }

    if (std::puts("Sniffing ICMP packets using C and libpcap...") == EOF) {
        std::fprintf(stderr, "Couldn't write banner: %s\n", std::strerror(errno));
        pcap_close(handle);
        return 2;
    }

    // With no packet limit the loop only returns when the capture fails, for
    // instance when the interface goes away, or when got_packet breaks it
    // because a report could not be written; both are failures, not success.
    capture_state capture = {handle, 0, 0};
    const int result = pcap_loop(handle, -1, got_packet, reinterpret_cast<u_char *>(&capture));
    if (result == PCAP_ERROR) {
        std::fprintf(stderr, "Couldn't capture packets: %s\n", pcap_geterr(handle));
    }
    pcap_close(handle);
    return result == PCAP_ERROR || result == PCAP_ERROR_BREAK ? 2 : 0;
}
