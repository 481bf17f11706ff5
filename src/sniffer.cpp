// sniffer: writes one line to standard output for every IPv4 ICMP packet
// that crosses the bridge br-c031fbf1a197.

#include <fcntl.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Called by pcap_loop, with the capture handle as its user argument, for each
// packet that passes the filter. The packet is never examined: the line only
// says that one more arrived. A report that cannot be written ends the
// capture, since every later one would be lost in silence.
static void got_packet(u_char *user, const struct pcap_pkthdr * /*header*/,
                       const u_char * /*packet*/)
{
    if (std::puts("Got a packet") == EOF) {
        std::fprintf(stderr, "Couldn't write report: %s\n", std::strerror(errno));
        pcap_breakloop(reinterpret_cast<pcap_t *>(user));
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
    const int result = pcap_loop(handle, -1, got_packet, reinterpret_cast<u_char *>(handle));
    if (result == PCAP_ERROR) {
        std::fprintf(stderr, "Couldn't capture packets: %s\n", pcap_geterr(handle));
    }
    pcap_close(handle);
    return result == PCAP_ERROR || result == PCAP_ERROR_BREAK ? 2 : 0;
}
