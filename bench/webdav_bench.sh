#!/usr/bin/env bash
# The library's WebDAV drive against nginx's WebDAV module (dav_methods) on loopback, in one
# run: a download of the same file with curl, both over WebDAV with the account, each
# measured REPEAT times in turn; also a PROPFIND of a folder of many files. Prints the
# figures and the ratios (ours / nginx). Not part of the pass/fail suite.
#
#   DOWNLOAD_MB=1024 FILES=2000 REPEAT=5
# TRANSFER_SERVE names the transfer_serve program (default: the newest one under build/).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
DOWNLOAD_MB="${DOWNLOAD_MB:-1024}"
FILES="${FILES:-2000}"
REPEAT="${REPEAT:-5}"

serve="${TRANSFER_SERVE:-$(ls -t "${root}"/build/*/tests/transfer/transfer_serve 2>/dev/null | head -1)}"
if [ -z "${serve}" ] || [ ! -x "${serve}" ]; then
    echo "webdav_bench: build the transfer_serve target first (or set TRANSFER_SERVE)" >&2
    exit 2
fi
for tool in curl nginx python3; do
    command -v "${tool}" > /dev/null || [ -x "/usr/sbin/${tool}" ] || {
        echo "webdav_bench: ${tool} is missing (scripts/setup installs it)" >&2
        exit 2
    }
done

mkdir -p "${root}/build"
work="$(mktemp -d "${root}/build/webdav-bench.XXXXXX")"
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
    echo "webdav_bench: nothing listens on port ${port}" >&2
    return 1
}

# A speed in bytes/s from one curl run; a failed run counts as 0 and says so.
measure() {
    local speed
    if ! speed="$("$@")"; then
        echo "webdav_bench: failed: $*" >&2
        speed=0
    fi
    echo "${speed:-0}"
}

# Ours and nginx take turns, REPEAT times, the first of each pair alternating; prints the
# best of each: "ours peer". With `lowest`, the smallest figures (times) win instead.
best_pair() { # max|min ours-command… -- peer-command…
    local pick="$1" ours=() peer=() seen=0 arg
    shift
    for arg in "$@"; do
        if [ "${arg}" = "--" ]; then seen=1; elif [ "${seen}" -eq 0 ]; then ours+=("${arg}"); else peer+=("${arg}"); fi
    done
    local best_ours="" best_peer="" i a b
    for i in $(seq 1 "${REPEAT}"); do
        if [ $((i % 2)) -eq 1 ]; then
            a="$(measure "${ours[@]}")"
            b="$(measure "${peer[@]}")"
        else
            b="$(measure "${peer[@]}")"
            a="$(measure "${ours[@]}")"
        fi
        best_ours="$(awk -v p="${pick}" -v x="${best_ours}" -v y="${a}" 'BEGIN { if (x == "" || (p == "max" ? y > x : y < x)) print y; else print x }')"
        best_peer="$(awk -v p="${pick}" -v x="${best_peer}" -v y="${b}" 'BEGIN { if (x == "" || (p == "max" ? y > x : y < x)) print y; else print x }')"
    done
    echo "${best_ours} ${best_peer}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

docs="${work}/docs"
mkdir -p "${docs}/many" "${work}/web"
echo "<html>bench</html>" > "${work}/web/index.html"
echo "webdav_bench: making ${DOWNLOAD_MB} MiB and ${FILES} small files in ${work}" >&2
head -c "$((DOWNLOAD_MB * 1048576))" /dev/urandom > "${docs}/big.bin"
for i in $(seq 1 "${FILES}"); do
    echo "${i}" > "${docs}/many/file-${i}.mp3"
done

password="bench-secret"
"${serve}" --web "${work}/web" --docs "${docs}" --ftp-user kestrel --ftp-password "${password}" \
    --log "${work}/kestrel.log" < /dev/null > "${work}/ports" &
pids+=($!)
for i in $(seq 1 100); do
    [ "$(wc -l < "${work}/ports")" -ge 3 ] && break
    sleep 0.1
done
dav_port="$(awk '$1 == "dav" { print $2 }' "${work}/ports")"
http_port="$(awk '$1 == "http" { print $2 }' "${work}/ports")"
[ -n "${dav_port}" ] || {
    echo "webdav_bench: transfer_serve did not start" >&2
    exit 1
}

# nginx: the same folder through its WebDAV module, behind the same kind of account.
nginx_port="$(free_port)"
mkdir -p "${work}/nginx"
printf 'kestrel:%s\n' "$(openssl passwd -apr1 "${password}" 2> /dev/null ||
    python3 -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))' "${password}")" \
    > "${work}/nginx/htpasswd"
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
    client_body_temp_path ${work}/nginx/body;
    proxy_temp_path ${work}/nginx/proxy;
    fastcgi_temp_path ${work}/nginx/fastcgi;
    uwsgi_temp_path ${work}/nginx/uwsgi;
    scgi_temp_path ${work}/nginx/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:${nginx_port};
        location /dav/ {
            alias ${docs}/;
            dav_methods PUT DELETE MKCOL COPY MOVE;
            create_full_put_path on;
            autoindex on;
            auth_basic "bench";
            auth_basic_user_file ${work}/nginx/htpasswd;
        }
    }
}
CONF
nginx -p "${work}/nginx" -c "${work}/nginx/nginx.conf" 2> "${work}/nginx/stderr" &
pids+=($!)
wait_for_port "${nginx_port}"
wait_for_port "${dav_port}"

account=(-u "kestrel:${password}")
get() { curl -sS --fail "${account[@]}" -o /dev/null -w '%{speed_download}\n' "$1"; }
# nginx's module has no PROPFIND; its folder listing (autoindex) stands in for it, the
# nearest answer it gives to "what is in this folder".
list_ours() {
    curl -sS --fail "${account[@]}" -X PROPFIND -H 'Depth: 1' -o /dev/null -w '%{time_total}\n' "$1"
}
list_nginx() { curl -sS --fail "${account[@]}" -o /dev/null -w '%{time_total}\n' "$1"; }

read -r ours_get nginx_get <<< "$(best_pair max get "http://127.0.0.1:${dav_port}/dav/big.bin" \
    -- get "http://127.0.0.1:${nginx_port}/dav/big.bin")"
# The same drive on the web server's own port, where no relay is in between (COPY and MOVE
# do not pass there).
read -r direct_get _ <<< "$(best_pair max get "http://127.0.0.1:${http_port}/dav/big.bin" \
    -- get "http://127.0.0.1:${nginx_port}/dav/big.bin")"
read -r ours_list nginx_list <<< "$(best_pair min list_ours "http://127.0.0.1:${dav_port}/dav/many/" \
    -- list_nginx "http://127.0.0.1:${nginx_port}/dav/many/")"

printf '%-40s %14s %14s %8s\n' "WebDAV, loopback" "ours" "nginx dav" "ratio"
printf '%-40s %11.1f MB/s %11.1f MB/s %8s\n' "GET ${DOWNLOAD_MB} MiB (best of ${REPEAT})" \
    "$(awk -v b="${ours_get}" 'BEGIN { print b / 1048576 }')" \
    "$(awk -v b="${nginx_get}" 'BEGIN { print b / 1048576 }')" "$(ratio "${ours_get}" "${nginx_get}")"
printf '%-40s %11.1f MB/s %14s %8s\n' "GET on the web server's port" \
    "$(awk -v b="${direct_get}" 'BEGIN { print b / 1048576 }')" "" "$(ratio "${direct_get}" "${nginx_get}")"
printf '%-40s %13.3f s %13.3f s %8s\n' "list ${FILES} files (PROPFIND / index)" \
    "${ours_list}" "${nginx_list}" "$(ratio "${nginx_list}" "${ours_list}")"
echo "(ratios above 1 favour ours)"
