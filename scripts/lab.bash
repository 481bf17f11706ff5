# shellcheck shell=bash
# A private lab of network namespaces, laid out as a container host's network:
#
#   lab namespace:  bridge br-c031fbf1a197, no address, ports p1 and p2
#   h1 namespace:   eth0 (veth peer of p1)  192.0.2.1/24  2001:db8::1/64
#   h2 namespace:   eth0 (veth peer of p2)  192.0.2.2/24  2001:db8::2/64
#
# Every name carries a per-run prefix, so two labs never collide, and nothing
# is created outside the three namespaces. Source this file, then:
#   lab_up [MTU]     make the lab (MTU of every link, default 1500)
#   on NODE CMD...   run CMD in NODE: lab, h1 or h2
#   lab_down         end every process in the lab and remove it; safe to repeat

LAB_BRIDGE=br-c031fbf1a197
H1_IP=192.0.2.1
H2_IP=192.0.2.2
H1_IP6=2001:db8::1
H2_IP6=2001:db8::2

lab_up() {
    local mtu="${1:-1500}"
    LAB_PREFIX="snf$$r${RANDOM}${RANDOM}"
    LAB_NS="$LAB_PREFIX-lab"
    H1_NS="$LAB_PREFIX-h1"
    H2_NS="$LAB_PREFIX-h2"
    if ! lab_build "$mtu"; then
        echo "lab: could not build the namespace lab $LAB_PREFIX" >&2
        lab_down
        return 1
    fi
}

lab_build() {
    local mtu="$1" ns
    for ns in "$LAB_NS" "$H1_NS" "$H2_NS"; do
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up || return 1
    done
    ip -n "$LAB_NS" link add "$LAB_BRIDGE" mtu "$mtu" type bridge || return 1
    lab_attach_host "$H1_NS" p1 "$H1_IP" "$H1_IP6" "$mtu" || return 1
    lab_attach_host "$H2_NS" p2 "$H2_IP" "$H2_IP6" "$mtu" || return 1
    ip -n "$LAB_NS" link set "$LAB_BRIDGE" up
}

lab_attach_host() {
    local ns="$1" port="$2" ip4="$3" ip6="$4" mtu="$5"
    ip -n "$LAB_NS" link add "$port" mtu "$mtu" type veth peer name eth0 mtu "$mtu" netns "$ns" &&
        ip -n "$LAB_NS" link set "$port" master "$LAB_BRIDGE" up &&
        ip -n "$ns" addr add "$ip4/24" dev eth0 &&
        ip -n "$ns" addr add "$ip6/64" dev eth0 nodad &&
        ip -n "$ns" link set eth0 up
}

on() {
    local node="$1" ns
    shift
    case "$node" in
        lab) ns="$LAB_NS" ;;
        h1) ns="$H1_NS" ;;
        h2) ns="$H2_NS" ;;
        *) echo "lab: no node '$node' (lab, h1 or h2)" >&2; return 2 ;;
    esac
    ip netns exec "$ns" "$@"
}

lab_down() {
    local ns pids
    for ns in "${LAB_NS:-}" "${H1_NS:-}" "${H2_NS:-}"; do
        [[ -n "$ns" && -e "/run/netns/$ns" ]] || continue
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        if [[ -n "$pids" ]]; then
            # shellcheck disable=SC2086 # one pid a word
            kill -KILL $pids 2>/dev/null || true
        fi
        ip netns del "$ns" 2>/dev/null || true
    done
}
