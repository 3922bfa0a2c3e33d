#!/usr/bin/env bash
# A 200 MB download to a file through tinyproxy on loopback: the proxy protocol against
# curl -x through the same proxy, from the same origin, to a file on the same disk, in the
# same run. Reports both rates and their ratio (the target is at least 0.95).
#   bench/proxy_bench.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${root}/build/release}"
bench="${build}/bench/proxy_download_bench"
[ -x "${bench}" ] || { echo "build ${bench} first" >&2; exit 1; }

work="$(mktemp -d /tmp/kestrel-proxy-bench.XXXXXX)"
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
    rm -rf "${work}"
}
trap finish EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

head -c 200000000 /dev/urandom > "${work}/big.bin"
origin_port="$(free_port)"
(cd "${work}" && exec python3 -m http.server "${origin_port}" --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
proxy_port="$(free_port)"
cat > "${work}/tinyproxy.conf" <<CONF
Port ${proxy_port}
Listen 127.0.0.1
LogLevel Critical
MaxClients 8
CONF
if [ "$(id -u)" -eq 0 ]; then printf 'User nobody\nGroup nogroup\n' >> "${work}/tinyproxy.conf"; fi
tinyproxy -d -c "${work}/tinyproxy.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "${origin_port}"
wait_port "${proxy_port}"

url="http://127.0.0.1:${origin_port}/big.bin"
rates_curl=()
rates_ours=()
for run in 1 2 3; do
    c=$(curl -s -o "${work}/curl.bin" -x "http://127.0.0.1:${proxy_port}" -w '%{speed_download}' "${url}")
    rates_curl+=("$(echo "${c} / 1000000" | bc -l)")
    rm -f "${work}/curl.bin"
    o=$("${bench}" "${url}" "${proxy_port}" "${work}/ours.bin")
    rm -f "${work}/ours.bin"
    rates_ours+=("$(echo "${o}" | awk '{print $5}')")
    echo "run ${run}: curl -x $(printf '%.1f' "${rates_curl[-1]}") MB/s, proxy protocol ${rates_ours[-1]} MB/s"
done
best() { printf '%s\n' "$@" | sort -g | tail -1; }
bc_curl="$(best "${rates_curl[@]}")"
bc_ours="$(best "${rates_ours[@]}")"
printf 'best of 3: curl -x %.1f MB/s, proxy protocol %.1f MB/s, ratio %.2f\n' \
    "${bc_curl}" "${bc_ours}" "$(echo "${bc_ours} / ${bc_curl}" | bc -l)"
