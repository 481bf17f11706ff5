# shellcheck shell=bash
# A private lab of network namespaces, laid out as a container host's network:
#
#   lab namespace:  bridge br-c031fbf1a197, no address, ports p1 and p2
#   h1 namespace:   eth0 (veth peer of p1)  192.0.2.1/24  2001:db8::1/64
#   h2 namespace:   eth0 (veth peer of p2)  192.0.2.2/24  2001:db8::2/64
#
# Every name carries a per-run prefix, so two labs never collide, and nothing
# is created outside the three namespaces. With LAB_BRIDGE_HERE=1 the bridge
# is made in the current namespace instead of a lab namespace of its own:
# only for a machine that is itself the test's, such as a container it booted.
# With LAB_BRIDGE_DOWN=1 the bridge is left down, its ports and hosts up.
# Source this file, then:
#   lab_up [MTU [PREFIX]]  make the lab (MTU of every link, default 1500;
#                          names from PREFIX, default a new one for this run)
#   lab_names PREFIX       name an existing lab's parts, for on and lab_down
#   on NODE CMD...         run CMD in NODE: lab, h1 or h2
#   lab_down               end every process in the lab and remove it; safe to repeat

LAB_BRIDGE=br-c031fbf1a197
H1_IP=192.0.2.1
H2_IP=192.0.2.2
H1_IP6=2001:db8::1
H2_IP6=2001:db8::2

lab_up() {
    local mtu="${1:-1500}"
    lab_names "${2:-snf$$r${RANDOM}${RANDOM}}"
    if ! lab_build "$mtu"; then
        echo "lab: could not build the namespace lab $LAB_PREFIX" >&2
        lab_down
        return 1
    fi
}

lab_names() {
    LAB_PREFIX="$1"
    LAB_NS="$LAB_PREFIX-lab"
    [[ -z "${LAB_BRIDGE_HERE:-}" ]] || LAB_NS=
    H1_NS="$LAB_PREFIX-h1"
    H2_NS="$LAB_PREFIX-h2"
}

lab_build() {
    local mtu="$1" ns
    # shellcheck disable=SC2086 # no lab namespace when LAB_NS is empty
    for ns in $LAB_NS "$H1_NS" "$H2_NS"; do
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up || return 1
    done
    lab_ip link add "$LAB_BRIDGE" mtu "$mtu" type bridge || return 1
    lab_attach_host "$H1_NS" p1 "$H1_IP" "$H1_IP6" "$mtu" || return 1
    lab_attach_host "$H2_NS" p2 "$H2_IP" "$H2_IP6" "$mtu" || return 1
    [[ -n "${LAB_BRIDGE_DOWN:-}" ]] || lab_ip link set "$LAB_BRIDGE" up
}

# ip, in the namespace that holds the bridge
lab_ip() { ip ${LAB_NS:+-n "$LAB_NS"} "$@"; }

lab_attach_host() {
    local ns="$1" port="$2" ip4="$3" ip6="$4" mtu="$5"
    lab_ip link add "$port" mtu "$mtu" type veth peer name eth0 mtu "$mtu" netns "$ns" &&
        lab_ip link set "$port" master "$LAB_BRIDGE" up &&
        ip -n "$ns" addr add "$ip4/24" dev eth0 &&
        ip -n "$ns" addr add "$ip6/64" dev eth0 nodad &&
        ip -n "$ns" link set eth0 up
}

on() {
    local node="$1" ns
    shift
    case "$node" in
        lab) [[ -n "$LAB_NS" ]] || { "$@"; return; }; ns="$LAB_NS" ;;
        h1) ns="$H1_NS" ;;
        h2) ns="$H2_NS" ;;
        *) echo "lab: no node '$node' (lab, h1 or h2)" >&2; return 2 ;;
    esac
    ip netns exec "$ns" "$@"
}

lab_down() {
    local ns pids port
    for ns in "${LAB_NS:-}" "${H1_NS:-}" "${H2_NS:-}"; do
        [[ -n "$ns" && -e "/run/netns/$ns" ]] || continue
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        if [[ -n "$pids" ]]; then
            # shellcheck disable=SC2086 # one pid a word
            kill -KILL $pids 2>/dev/null || true
        fi
        ip netns del "$ns" 2>/dev/null || true
    done
    # a bridge made here goes with the lab, and so do its ports at once:
    # the hosts' ends would only take them along once the kernel has
    # finished with the hosts' namespaces
    if [[ -n "${LAB_PREFIX:-}" && -z "${LAB_NS:-}" ]]; then
        for port in p1 p2 "$LAB_BRIDGE"; do ip link del "$port" 2>/dev/null || true; done
    fi
}
