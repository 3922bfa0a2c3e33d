#!/usr/bin/env bash
# Downloads the same .nzb with `kestrel nzb` and with Debian's nzbget (post-processing off) from
# the same loopback news server, alternating, and prints CPU seconds per GB, wall time and peak
# RSS of each with the ratios kestrel / nzbget.
#   USENET_BENCH_SIZES_MIB  total sizes to try (default "400 1200"), three files each
#   USENET_BENCH_CONNECTIONS  (default "4 8")
#   USENET_BENCH_RUNS       runs of each program per size and connection count (default 2)
#   BUILD                   build folder with kestrel and usenet_news_server (build/release)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-${repo}/build/release}"
sizes="${USENET_BENCH_SIZES_MIB:-400 1200}"
conns="${USENET_BENCH_CONNECTIONS:-4 8}"
runs="${USENET_BENCH_RUNS:-2}"
kestrel="${build}/host/kestrel-nzb" # the download alone, without the window's libraries
server_bin="${build}/bench/usenet_news_server"
for tool in "${kestrel}" "${server_bin}" /usr/bin/nzbget /usr/bin/time; do
    [ -x "${tool}" ] || { echo "missing ${tool} (build it / run scripts/setup)" >&2; exit 1; }
done
work="$(mktemp -d /tmp/kestrel-vs-nzbget.XXXXXX)"
server_pid=""
cleanup() {
    [ -n "${server_pid}" ] && kill "${server_pid}" 2>/dev/null || true
    rm -rf "${work}"
}
trap cleanup EXIT

# Runs a command under GNU time; prints "cpu_seconds wall_seconds peak_rss_kib".
measure() {
    local log="${work}/time.log"
    /usr/bin/time -f '%U %S %e %M' -o "${log}" "$@" > "${work}/out.log" 2>&1 ||
        { echo "failed: $*" >&2; tail -5 "${work}/out.log" >&2; return 1; }
    awk '{ printf "%.2f %.2f %d\n", $1 + $2, $3, $4 }' "${log}"
}

verify() {
    local dir="$1" f
    for f in "${work}/data/expected"/*; do
        cmp -s "${f}" "${dir}/$(basename "${f}")" || { echo "wrong or missing: ${f##*/} in ${dir}" >&2; return 1; }
    done
}

printf '%-6s %-5s %-8s %10s %8s %10s\n' size conns program "cpu s/GB" "wall s" "peak MiB"
for mib in ${sizes}; do
    rm -rf "${work}/data"
    mkdir -p "${work}/data"
    coproc SERVER { "${server_bin}" "${work}/data" 3 $(( (mib + 2) / 3 )); }
    server_pid="${SERVER_PID}"
    read -r port <&"${SERVER[0]}"
    gb=$(awk -v m="$(( (mib + 2) / 3 * 3 ))" 'BEGIN { printf "%.4f", m * 1048576 / 1e9 }')
    for c in ${conns}; do
        declare -A sum=()
        for run in $(seq 1 "${runs}"); do
            for program in kestrel nzbget; do
                out="${work}/out-${program}"
                rm -rf "${out}"
                mkdir -p "${out}"
                if [ "${program}" = kestrel ]; then
                    r=$(measure "${kestrel}" nzb "${work}/data/bench.nzb" --host 127.0.0.1 \
                        --port "${port}" --connections "${c}" --out "${out}")
                    verify "${out}/complete"
                else
                    r=$(measure /usr/bin/nzbget -n -o "MainDir=${out}" -o "DestDir=${out}/dst" \
                        -o "InterDir=${out}/inter" -o "TempDir=${out}/tmp" \
                        -o "QueueDir=${out}/queue" -o "NzbDir=${out}/nzb" -o "LockFile=" \
                        -o "LogFile=${out}/nzbget.log" -o "WriteLog=none" -o "OutputMode=loggable" \
                        -o "Server1.Active=yes" -o "Server1.Host=127.0.0.1" \
                        -o "Server1.Port=${port}" -o "Server1.Connections=${c}" \
                        -o "Server1.Level=0" -o "ParCheck=manual" -o "ParRepair=no" \
                        -o "Unpack=no" -o "DirectUnpack=no" -o "HealthCheck=none" \
                        -o "WebDir=" -o "ConfigTemplate=/usr/share/nzbget/nzbget.conf" -o "ControlPort=0" \
                        -o "SecureControl=no" -o "ScriptDir=" -o "AppendCategoryDir=no" \
                        "${work}/data/bench.nzb")
                    verify "$(find "${out}/dst" -type d -name 'bench*' | head -1)"
                fi
                read -r cpu wall rss <<<"${r}"
                sum[${program}_cpu]=$(awk -v a="${sum[${program}_cpu]:-0}" -v b="${cpu}" 'BEGIN{print a+b}')
                sum[${program}_wall]=$(awk -v a="${sum[${program}_wall]:-0}" -v b="${wall}" 'BEGIN{print a+b}')
                prev=${sum[${program}_rss]:-0}
                sum[${program}_rss]=$(( rss > prev ? rss : prev ))
            done
        done
        for program in kestrel nzbget; do
            awk -v s="${mib}" -v c="${c}" -v p="${program}" -v cpu="${sum[${program}_cpu]}" \
                -v wall="${sum[${program}_wall]}" -v rss="${sum[${program}_rss]}" -v n="${runs}" -v gb="${gb}" \
                'BEGIN { printf "%-6s %-5s %-8s %10.2f %8.2f %10.1f\n", s, c, p, cpu / n / gb, wall / n, rss / 1024 }'
        done
        awk -v kc="${sum[kestrel_cpu]}" -v nc="${sum[nzbget_cpu]}" -v kw="${sum[kestrel_wall]}" \
            -v nw="${sum[nzbget_wall]}" -v kr="${sum[kestrel_rss]}" -v nr="${sum[nzbget_rss]}" \
            -v s="${mib}" -v c="${c}" \
            'BEGIN { printf "%-6s %-5s %-8s %10.2fx %7.2fx %9.2fx\n", s, c, "ratio", kc / nc, kw / nw, kr / nr }'
        unset sum
    done
    kill "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
    server_pid=""
done
