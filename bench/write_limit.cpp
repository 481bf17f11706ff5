// Benchmark reference: the cost of writing one report line per frame by
// itself, with no capture. Writes LINES lines to standard output exactly as
// sniffer writes its reports (puts, line buffered), then prints the CPU
// seconds it used on standard error.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_limit LINES > FILE\n");
        return 2;
    }
    const unsigned long long lines = std::strtoull(argv[1], nullptr, 10);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    for (unsigned long long line = 0; line < lines; ++line) {
        if (std::puts("Got a packet") == EOF) {
            std::perror("write_limit: couldn't write");
            return 1;
        }
    }

    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const double seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(stderr, "%.3f\n", seconds);
    return 0;
}
