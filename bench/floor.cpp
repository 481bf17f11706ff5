// Benchmark floor: the least a libpcap consumer can do with the same capture
// settings as sniffer. It counts the packets the filter accepts, writes
// nothing per packet, and prints the count when SIGINT or SIGTERM stops it.

#include <pcap/pcap.h>

#include <csignal>
#include <cstdio>

static pcap_t *capture;
static unsigned long long packets;

static void count_packet(u_char * /*user*/, const struct pcap_pkthdr * /*header*/,
                         const u_char * /*packet*/)
{
    ++packets;
}

static void stop(int /*signal*/)
{
    pcap_breakloop(capture);
}

int main()
{
    char errbuf[PCAP_ERRBUF_SIZE];
    struct bpf_program filter;

    capture = pcap_open_live("br-c031fbf1a197", 8192, 1, 1000, errbuf);
    if (capture == nullptr) {
        std::fprintf(stderr, "floor: couldn't open device: %s\n", errbuf);
        return 2;
    }
    if (pcap_compile(capture, &filter, "icmp", 0, PCAP_NETMASK_UNKNOWN) == PCAP_ERROR ||
        pcap_setfilter(capture, &filter) == PCAP_ERROR) {
        std::fprintf(stderr, "floor: couldn't set filter icmp: %s\n", pcap_geterr(capture));
        return 2;
    }

    struct sigaction action = {};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::fprintf(stderr, "floor: counting\n");
    pcap_loop(capture, -1, count_packet, nullptr);
    std::printf("%llu\n", packets);
    pcap_close(capture);
    return 0;
}
