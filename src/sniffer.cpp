// sniffer: writes one line to standard output for every IPv4 ICMP packet
// that crosses the bridge br-c031fbf1a197.

#include <pcap/pcap.h>

#include <cstdio>

// Called by pcap_loop for each packet that passes the filter. The packet is
// never examined: the line only says that one more arrived.
static void got_packet(u_char * /*user*/, const struct pcap_pkthdr * /*header*/,
                       const u_char * /*packet*/)
{
    std::puts("Got a packet");
}

int main()
{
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

    std::puts("Sniffing ICMP packets using C and libpcap...");

    // With no packet limit the loop only returns when the capture fails, for
    // instance when the interface goes away; that is a failure, not success.
    if (pcap_loop(handle, -1, got_packet, nullptr) == PCAP_ERROR) {
        std::fprintf(stderr, "Couldn't capture packets: %s\n", pcap_geterr(handle));
        pcap_close(handle);
        return 2;
    }
    pcap_close(handle);
    return 0;
}
