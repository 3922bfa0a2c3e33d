#!/usr/bin/env bash
# A 1 GiB file from nginx on loopback: the download bar against `curl -o`, side by side in one
# run, on one core (both pinned to the same CPU) and with free cores, and once more with the
# download bar's main thread blocked for 8 s. Reports each rate, the ratios (ours / curl; the
# targets are at least 1.0 on one core and 1.1 with free cores) and the resident memory growth
# of ours (the target is at most 16 MiB).
#   bench/download_bench.sh [MiB] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mib="${1:-1024}"
build="${2:-${root}/build/release}"
bench="${build}/bench/download_bench"
[ -x "${bench}" ] || { echo "build ${bench} first" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is missing (scripts/setup test)" >&2; exit 1; }

work="$(mktemp -d /tmp/kestrel-download-bench.XXXXXX)"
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

mkdir -p "${work}/www" "${work}/out" "${work}/nginx"
head -c "$((mib * 1048576))" /dev/urandom > "${work}/www/big.bin"
port="$(free_port)"
cat > "${work}/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid ${work}/nginx/nginx.pid;
error_log ${work}/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path ${work}/nginx/body;
    proxy_temp_path ${work}/nginx/proxy;
    fastcgi_temp_path ${work}/nginx/fastcgi;
    uwsgi_temp_path ${work}/nginx/uwsgi;
    scgi_temp_path ${work}/nginx/scgi;
    server {
        listen 127.0.0.1:${port};
        root ${work}/www;
    }
}
CONF
nginx -p "${work}/nginx" -c "${work}/nginx/nginx.conf" -e "${work}/nginx/error.log" &
pids+=($!)
wait_port "${port}" || { echo "nginx did not start" >&2; cat "${work}/nginx/error.log" >&2; exit 1; }
url="http://127.0.0.1:${port}/big.bin"
# Both read the file from the page cache.
cat "${work}/www/big.bin" > /dev/null

curl_seconds() {
    local start end
    start="$(date +%s.%N)"
    "$@" curl -s -o "${work}/out/curl.bin" "${url}"
    end="$(date +%s.%N)"
    rm -f "${work}/out/curl.bin"
    echo "${end} - ${start}" | bc -l
}
ours() { # prints "seconds rss_growth_kib"
    local result
    result="$("$@" "${bench}" "${url}" "${work}/out" "${block:-0}")"
    echo "$(awk '/^seconds/ {print $2}' <<< "${result}") $(awk '/^rss_growth_kib/ {print $2}' <<< "${result}")"
}
report() { # label curl_s ours_s rss_kib
    printf '%-32s curl %6.2f s %7.1f MiB/s   ours %6.2f s %7.1f MiB/s   ratio %.3f   RSS +%d KiB\n' \
        "$1" "$2" "$(echo "${mib} / $2" | bc -l)" "$3" "$(echo "${mib} / $3" | bc -l)" \
        "$(echo "$2 / $3" | bc -l)" "$4"
}

cpu="$(taskset -pc $$ | awk -F': ' '{print $2}' | cut -d, -f1 | cut -d- -f1)"
echo "${mib} MiB from nginx ${url}"
for setting in free one; do
    if [ "${setting}" = one ]; then pin=(taskset -c "${cpu}"); label="one core (cpu ${cpu})"; else
        pin=(); label="free cores"; fi
    block=0
    c="$(curl_seconds "${pin[@]}")"
    read -r o rss <<< "$(ours "${pin[@]}")"
    report "${label}" "${c}" "${o}" "${rss}"
done
block=8
c="$(curl_seconds)"
read -r o rss <<< "$(ours)"
report "free cores, main blocked 8 s" "${c}" "${o}" "${rss}"
