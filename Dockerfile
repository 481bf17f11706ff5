# sniffer as a container image: `docker build -t sniffer .` or
# `podman build -t sniffer .`, see doc/containers.md.
#
# BASE is the Debian image that the binary is built on: Debian 13's by
# default, or 12's (debian:bookworm-slim); the image carries what it loads,
# so it runs on a host of either release. The build's packages are
# installed with apt where BASE lacks them, which needs the network; a base
# that holds them all builds offline. (The list is the RUN's own, not an
# ARG: each instruction of a stage is one more copy of it with the vfs
# storage driver.)
ARG BASE=debian:trixie-slim

FROM ${BASE} AS build
RUN set -eu; packages="g++ cmake make pkgconf libpcap-dev libcap2-bin tini"; missing=; \
    for package in $packages; do \
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed || \
            missing="$missing $package"; \
    done; \
    if [ -n "$missing" ]; then \
        apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing; \
        rm -rf /var/lib/apt/lists/*; \
    fi
COPY . /src
# The image's tree, in /image: the stripped binary, with CAP_NET_RAW as a
# file capability so that it captures as a user other than root; the
# libraries it loads, each at the path that ldd names; a static init as PID
# 1, which passes the signals of `stop` and Ctrl-C on to sniffer; and the
# user that it runs as.
RUN set -eu; \
    cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSNIFFER_BENCH=OFF -DSNIFFER_SERVICE=OFF >/dev/null; \
    cmake --build /build --target sniffer; \
    install -D -s /build/sniffer /image/usr/bin/sniffer; \
    setcap cap_net_raw+ep /image/usr/bin/sniffer; \
    install -D /usr/bin/tini-static /image/usr/bin/tini; \
    for library in $(ldd /build/sniffer | grep -o '/[^ ]*'); do cp --parents -L "$library" /image; done; \
    mkdir -p /image/etc; \
    echo 'sniffer:x:65532:65532:sniffer:/nonexistent:/nonexistent' >/image/etc/passwd; \
    echo 'sniffer:x:65532:' >/image/etc/group

# A directory copy: Docker's legacy builder drops the file capability of a
# file copied alone.
FROM scratch
COPY --from=build /image/ /
USER sniffer
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/sniffer"]
