#!/usr/bin/env bash
# Wi-Fi transfer servers against named peers on loopback, measured with curl in one run:
#   - HTTP download of one file through /vid/, against nginx serving the same file;
#   - HTTP upload through the page's multipart form: throughput, and the server's peak
#     resident memory above its idle level;
#   - FTP RETR and STOR, against vsftpd;
#   - many clients downloading at once: every one must complete, none refused.
# Prints a table of figures and ratios (ours / peer). Not part of the pass/fail suite.
#
# Sizes in MiB and counts come from the environment:
#   DOWNLOAD_MB=1024 UPLOAD_MB=2048 FTP_MB=1024 CLIENTS=64 CLIENT_MB=64 REPEAT=5
# TRANSFER_SERVE names the transfer_serve program (default: the newest one under build/).
# Scratch files live in build/transfer-bench.* and are removed on exit.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
DOWNLOAD_MB="${DOWNLOAD_MB:-1024}"
UPLOAD_MB="${UPLOAD_MB:-2048}"
FTP_MB="${FTP_MB:-1024}"
CLIENTS="${CLIENTS:-64}"
CLIENT_MB="${CLIENT_MB:-64}"
REPEAT="${REPEAT:-5}"

serve="${TRANSFER_SERVE:-$(ls -t "${root}"/build/*/tests/transfer/transfer_serve 2>/dev/null | head -1)}"
if [ -z "${serve}" ] || [ ! -x "${serve}" ]; then
    echo "transfer_bench: build the transfer_serve target first (or set TRANSFER_SERVE)" >&2
    exit 2
fi
for tool in curl nginx vsftpd python3; do
    command -v "${tool}" > /dev/null || [ -x "/usr/sbin/${tool}" ] || {
        echo "transfer_bench: ${tool} is missing (scripts/setup installs it)" >&2
        exit 2
    }
done

mkdir -p "${root}/build"
work="$(mktemp -d "${root}/build/transfer-bench.XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "${pid}" 2> /dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "${pid}" 2> /dev/null || true
    done
    rm -rf "${work}"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    local port="$1" i
    for i in $(seq 1 100); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', ${port}), 1)" 2> /dev/null; then
            return 0
        fi
        sleep 0.1
    done
    echo "transfer_bench: nothing listens on port ${port}" >&2
    return 1
}

make_file() { # path MiB
    head -c "$(($2 * 1048576))" /dev/urandom > "$1"
}

# One curl run that prints a speed in bytes/s; a failed run counts as 0 and says so.
measure() {
    local speed
    if ! speed="$("$@")"; then
        echo "transfer_bench: failed: $*" >&2
        speed=0
    fi
    echo "${speed:-0}"
}

# Ours and the peer take turns, REPEAT times, so that both see the same machine load, and
# which of them goes first alternates, so that neither always follows the other's run (its
# page cache, its write-back); prints the best (highest) speed of each: "ours peer".
best_pair() { # ours-command… -- peer-command…
    local ours=() peer=() seen=0 arg
    for arg in "$@"; do
        if [ "${arg}" = "--" ]; then seen=1; elif [ "${seen}" -eq 0 ]; then ours+=("${arg}"); else peer+=("${arg}"); fi
    done
    local best_ours=0 best_peer=0 i a b
    for i in $(seq 1 "${REPEAT}"); do
        if [ $((i % 2)) -eq 1 ]; then
            a="$(measure "${ours[@]}")"
            b="$(measure "${peer[@]}")"
        else
            b="$(measure "${peer[@]}")"
            a="$(measure "${ours[@]}")"
        fi
        best_ours="$(awk -v x="${best_ours}" -v y="${a}" 'BEGIN { print (y > x ? y : x) }')"
        best_peer="$(awk -v x="${best_peer}" -v y="${b}" 'BEGIN { print (y > x ? y : x) }')"
    done
    echo "${best_ours} ${best_peer}"
}

mbps() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# --- the files, shared by every server ---------------------------------------------------
docs="${work}/docs"           # our documents folder and nginx's root
ftproot="${work}/ftp"         # vsftpd's anonymous root (not writable, as it insists)
mkdir -p "${docs}" "${ftproot}/pub" "${work}/web" "${work}/local"
echo "<html>bench</html>" > "${work}/web/index.html"
echo "transfer_bench: making test files in ${work}" >&2
make_file "${docs}/big.bin" "${DOWNLOAD_MB}"
make_file "${docs}/client.bin" "${CLIENT_MB}"
make_file "${work}/local/upload.bin" "${UPLOAD_MB}"
if [ "${FTP_MB}" -eq "${DOWNLOAD_MB}" ]; then
    ln "${docs}/big.bin" "${docs}/ftp.bin"
else
    make_file "${docs}/ftp.bin" "${FTP_MB}"
fi
ln "${docs}/ftp.bin" "${ftproot}/pub/ftp.bin"
head -c "$((FTP_MB * 1048576))" "${docs}/ftp.bin" > "${work}/local/stor.bin" # a private copy
chmod 755 "${work}" "${docs}" "${ftproot}"
chmod 644 "${docs}"/*.bin
chown -R ftp:ftp "${ftproot}/pub" 2> /dev/null || chmod 777 "${ftproot}/pub"

# --- our servers ---------------------------------------------------------------------------
ftp_password="bench-secret"
"${serve}" --web "${work}/web" --docs "${docs}" --ftp-user kestrel \
    --ftp-password "${ftp_password}" --log "${work}/kestrel.log" < /dev/null > "${work}/ports" &
kestrel_pid=$!
pids+=("${kestrel_pid}")
for i in $(seq 1 100); do
    [ "$(wc -l < "${work}/ports")" -ge 2 ] && break
    sleep 0.1
done
http_port="$(awk '$1 == "http" { print $2 }' "${work}/ports")"
ftp_port="$(awk '$1 == "ftp" { print $2 }' "${work}/ports")"
[ -n "${http_port}" ] && [ -n "${ftp_port}" ] || {
    echo "transfer_bench: transfer_serve did not start" >&2
    exit 1
}

# --- nginx: one file root, sendfile, no logs -------------------------------------------------
nginx_port="$(free_port)"
mkdir -p "${work}/nginx"
cat > "${work}/nginx/nginx.conf" << CONF
daemon off;
worker_processes auto;
pid ${work}/nginx/nginx.pid;
error_log ${work}/nginx/error.log;
$([ "$(id -u)" -eq 0 ] && echo "user root;")
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 30;
    client_body_temp_path ${work}/nginx/body;
    proxy_temp_path ${work}/nginx/proxy;
    fastcgi_temp_path ${work}/nginx/fastcgi;
    uwsgi_temp_path ${work}/nginx/uwsgi;
    scgi_temp_path ${work}/nginx/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:${nginx_port};
        root ${docs};
    }
}
CONF
nginx -p "${work}/nginx" -c "${work}/nginx/nginx.conf" 2> "${work}/nginx/stderr" &
pids+=($!)

# --- vsftpd: anonymous, loopback, passive, uploads allowed in pub/ -------------------------
vsftpd_port="$(free_port)"
pasv_low="$(free_port)"
cat > "${work}/vsftpd.conf" << CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=${vsftpd_port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=${ftproot}
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=${pasv_low}
pasv_max_port=$((pasv_low + 20))
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
vsftpd_log_file=${work}/vsftpd.log
secure_chroot_dir=/var/run/vsftpd/empty
max_clients=200
CONF
mkdir -p /var/run/vsftpd/empty 2> /dev/null || true
/usr/sbin/vsftpd "${work}/vsftpd.conf" 2> "${work}/vsftpd.stderr" &
pids+=($!)

wait_for_port "${http_port}"
wait_for_port "${nginx_port}"
wait_for_port "${vsftpd_port}"

# --- measurements --------------------------------------------------------------------------
curl_get() { curl -sS --fail -o /dev/null -w '%{speed_download}\n' "$1"; }
# Dirty pages of the previous upload are flushed first, so that no run pays for another's
# write-back.
curl_stor() {
    sync
    curl -sS --fail -T "$1" -w '%{speed_upload}\n' "$2"
}

echo "transfer_bench: HTTP download of ${DOWNLOAD_MB} MiB" >&2
read -r ours_get nginx_get <<< "$(best_pair curl_get "http://127.0.0.1:${http_port}/vid/big.bin" \
    -- curl_get "http://127.0.0.1:${nginx_port}/big.bin")"

echo "transfer_bench: FTP RETR and STOR of ${FTP_MB} MiB" >&2
ours_ftp="ftp://kestrel:${ftp_password}@127.0.0.1:${ftp_port}"
peer_ftp="ftp://anonymous:x@127.0.0.1:${vsftpd_port}/pub"
read -r ours_retr vsftpd_retr <<< "$(best_pair curl_get "${ours_ftp}/ftp.bin" \
    -- curl_get "${peer_ftp}/ftp.bin")"
# Each STOR after the first replaces the file, on both servers.
read -r ours_stor vsftpd_stor <<< "$(best_pair curl_stor "${work}/local/stor.bin" \
    "${ours_ftp}/stored.bin" -- curl_stor "${work}/local/stor.bin" "${peer_ftp}/stored.bin")"
cmp -s "${work}/local/stor.bin" "${docs}/stored.bin" || echo "transfer_bench: STOR to us stored different bytes" >&2
rm -f "${docs}/stored.bin" "${ftproot}/pub/stored.bin"

echo "transfer_bench: HTTP upload of ${UPLOAD_MB} MiB" >&2
idle_kb="$(rss_kb "${kestrel_pid}")"
peak_file="${work}/peak"
(
    peak=0
    while kill -0 "${kestrel_pid}" 2> /dev/null && [ ! -e "${work}/upload-done" ]; do
        now="$(rss_kb "${kestrel_pid}")"
        [ "${now:-0}" -gt "${peak}" ] && peak="${now}"
        echo "${peak}" > "${peak_file}"
        sleep 0.05
    done
) &
sampler=$!
ours_post="$(curl -sS --fail -o /dev/null -w '%{speed_upload}\n' \
    -F "file=@${work}/local/upload.bin;filename=uploaded.bin" -F button=Submit \
    "http://127.0.0.1:${http_port}/")"
touch "${work}/upload-done"
wait "${sampler}" || true
peak_kb="$(cat "${peak_file}")"
upload_ok=no
[ "$(stat -c %s "${docs}/uploaded.bin")" -eq "$((UPLOAD_MB * 1048576))" ] && upload_ok=yes
rm -f "${docs}/uploaded.bin"

# CLIENTS curls at once; each prints its status and byte count. Aggregate throughput is all
# bytes over the wall time of the whole group.
many() { # url prefix
    local url="$1" out="${work}/many.$2" i start end
    rm -rf "${out}"
    mkdir -p "${out}"
    start="$(date +%s.%N)"
    for i in $(seq 1 "${CLIENTS}"); do
        curl -sS -o /dev/null -w '%{http_code} %{size_download}\n' "${url}" \
            > "${out}/${i}" 2> "${out}/${i}.err" &
    done
    wait
    end="$(date +%s.%N)"
    local want=$((CLIENT_MB * 1048576))
    local complete
    complete="$(cat "${out}"/[0-9]* | awk -v w="${want}" '$1 == 200 && $2 == w' | wc -l)"
    local refused
    refused="$(cat "${out}"/*.err | grep -ci 'refused\|reset\|failed' || true)"
    awk -v c="${complete}" -v r="${refused}" -v n="${CLIENTS}" -v w="${want}" \
        -v s="${start}" -v e="${end}" 'BEGIN { printf "%d %d %.0f\n", c, r, c * w / (e - s) }'
}
echo "transfer_bench: ${CLIENTS} clients downloading ${CLIENT_MB} MiB at once" >&2
read -r ours_complete ours_refused ours_many <<< "$(many "http://127.0.0.1:${http_port}/vid/client.bin" ours)"
read -r nginx_complete nginx_refused nginx_many <<< "$(many "http://127.0.0.1:${nginx_port}/client.bin" nginx)"

# --- the table -----------------------------------------------------------------------------
printf '\n%-44s %12s %12s %8s %s\n' "measure" "ours MiB/s" "peer MiB/s" "ratio" "goal"
row() { printf '%-44s %12s %12s %8s %s\n' "$1" "$(mbps "$2")" "$3" "$4" "$5"; }
row "HTTP GET /vid/ ${DOWNLOAD_MB} MiB (peer nginx)" "${ours_get}" "$(mbps "${nginx_get}")" \
    "$(ratio "${ours_get}" "${nginx_get}")" ">= 0.90"
row "FTP RETR ${FTP_MB} MiB (peer vsftpd)" "${ours_retr}" "$(mbps "${vsftpd_retr}")" \
    "$(ratio "${ours_retr}" "${vsftpd_retr}")" ">= 0.90"
row "FTP STOR ${FTP_MB} MiB (peer vsftpd)" "${ours_stor}" "$(mbps "${vsftpd_stor}")" \
    "$(ratio "${ours_stor}" "${vsftpd_stor}")" ">= 0.90"
row "HTTP POST upload ${UPLOAD_MB} MiB (stored whole: ${upload_ok})" "${ours_post}" "-" "-" "reported"
row "${CLIENTS} x GET ${CLIENT_MB} MiB, aggregate (peer nginx)" "${ours_many}" \
    "$(mbps "${nginx_many}")" "$(ratio "${ours_many}" "${nginx_many}")" "all complete"
printf '\n%-44s %s\n' "upload: server RSS idle / peak / above idle" \
    "$((idle_kb / 1024)) MiB / $((peak_kb / 1024)) MiB / $(((peak_kb - idle_kb) / 1024)) MiB (goal < 64 MiB)"
printf '%-44s %s\n' "${CLIENTS} clients, ours: complete / refused" "${ours_complete} / ${ours_refused}"
printf '%-44s %s\n' "${CLIENTS} clients, nginx: complete / refused" "${nginx_complete} / ${nginx_refused}"
printf '%-44s %s\n' "best of" "${REPEAT} alternating runs each (single runs: upload, many clients)"
