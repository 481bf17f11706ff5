// Preloaded into sniffer by the tests: hands libpcap a filter step that
// libpcap itself rejects, so that the program's own failure path runs
// against libpcap's real error text. With PCAP_FAIL_WHILE set to a path,
// only while that path exists: a fault that a test can mend.

#include <dlfcn.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>

static bool failing()
{
    const char *path = std::getenv("PCAP_FAIL_WHILE");
    return path == nullptr || access(path, F_OK) == 0;
}

template <typename Function> static Function *real(const char *name)
{
    return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

#ifdef FAIL_compile
extern "C" int pcap_compile(pcap_t *handle, struct bpf_program *program, const char *expression,
                            int optimize, bpf_u_int32 netmask)
{
    static auto *compile = real<decltype(pcap_compile)>("pcap_compile");
    return compile(handle, program, failing() ? "no such protocol" : expression, optimize, netmask);
}
#endif

#ifdef FAIL_setfilter
extern "C" int pcap_setfilter(pcap_t *handle, struct bpf_program *program)
{
    static auto *setfilter = real<decltype(pcap_setfilter)>("pcap_setfilter");
    struct bpf_program empty = {0, nullptr};
    return setfilter(handle, failing() ? &empty : program);
}
#endif
