# Proxy browsing: starts real proxies on loopback for the proxy protocol's tests and exports
# where they are and where they log:
#   KESTREL_HTTP_PROXY_PORT, KESTREL_HTTP_PROXY_LOG      tinyproxy, open
#   KESTREL_AUTH_PROXY_PORT, KESTREL_AUTH_PROXY_LOG      tinyproxy asking for Basic login
#   KESTREL_AUTH_PROXY_USER, KESTREL_AUTH_PROXY_PASSWORD its login
#   KESTREL_OTHER_PROXY_PORT, KESTREL_OTHER_PROXY_LOG    a second open tinyproxy, so that
#                                                        tests can tell two endpoints apart
#   KESTREL_SOCKS_PORT, KESTREL_SOCKS_LOG                microsocks, SOCKS5 with a login
#   KESTREL_SOCKS_USER, KESTREL_SOCKS_PASSWORD           its login
# Sourced by scripts/test before CTest runs; the proxies stop when the test script exits.
# Installs nothing (scripts/setup brings tinyproxy and microsocks).

proxy_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
proxy_root="${proxy_repo}/build/proxies"
proxy_pids=()

proxy_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

proxy_wait_port() {
    local port=$1 pid=$2 i
    for i in $(seq 1 100); do
        if python3 -c "import socket; socket.create_connection(('127.0.0.1', ${port}), 1)" 2>/dev/null; then
            return 0
        fi
        kill -0 "${pid}" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

proxy_stop() {
    local pid
    for pid in "${proxy_pids[@]}"; do
        kill "${pid}" 2>/dev/null || true
        wait "${pid}" 2>/dev/null || true
    done
    proxy_pids=()
}

# tinyproxy NAME PORT [USER PASSWORD]: runs in the foreground of its own job, logging each
# request line.
proxy_start_tinyproxy() {
    local name=$1 port=$2 user=${3:-} password=${4:-}
    local conf="${proxy_root}/${name}.conf" log="${proxy_root}/${name}.log"
    : > "${log}"
    cat > "${conf}" <<CONF
Port ${port}
Listen 127.0.0.1
Timeout 60
LogFile "${log}"
LogLevel Info
MaxClients 64
DisableViaHeader Yes
CONF
    if [ -n "${user}" ]; then
        printf 'BasicAuth %s %s\n' "${user}" "${password}" >> "${conf}"
    fi
    if [ "$(id -u)" -eq 0 ]; then
        # tinyproxy leaves root for nobody; its log must stay writable.
        printf 'User nobody\nGroup nogroup\n' >> "${conf}"
        chown nobody "${log}" 2>/dev/null || true
    fi
    tinyproxy -d -c "${conf}" > "${proxy_root}/${name}.out" 2>&1 &
    local pid=$!
    proxy_pids+=("${pid}")
    proxy_wait_port "${port}" "${pid}"
}

proxy_start() {
    if ! command -v tinyproxy > /dev/null || ! command -v microsocks > /dev/null; then
        echo "proxy: tinyproxy or microsocks is missing; the proxy tests will be skipped" >&2
        return 1
    fi
    rm -rf "${proxy_root}"
    mkdir -p "${proxy_root}"
    chmod 755 "${proxy_root}"
    local open_port auth_port other_port socks_port
    open_port="$(proxy_free_port)"
    other_port="$(proxy_free_port)"
    auth_port="$(proxy_free_port)"
    socks_port="$(proxy_free_port)"
    local auth_user=kestrel auth_password="proxy-pass-$$"
    local socks_user=kestrel socks_password="socks-pass-$$"
    if ! proxy_start_tinyproxy open "${open_port}" ||
        ! proxy_start_tinyproxy other "${other_port}" ||
        ! proxy_start_tinyproxy auth "${auth_port}" "${auth_user}" "${auth_password}"; then
        echo "proxy: tinyproxy did not start (see ${proxy_root}); the proxy tests will be skipped" >&2
        proxy_stop
        return 1
    fi
    microsocks -i 127.0.0.1 -p "${socks_port}" -u "${socks_user}" -P "${socks_password}" \
        > "${proxy_root}/socks.log" 2>&1 &
    local socks_pid=$!
    proxy_pids+=("${socks_pid}")
    if ! proxy_wait_port "${socks_port}" "${socks_pid}"; then
        echo "proxy: microsocks did not start; the proxy tests will be skipped" >&2
        proxy_stop
        return 1
    fi
    export KESTREL_HTTP_PROXY_PORT="${open_port}"
    export KESTREL_HTTP_PROXY_LOG="${proxy_root}/open.log"
    export KESTREL_OTHER_PROXY_PORT="${other_port}"
    export KESTREL_OTHER_PROXY_LOG="${proxy_root}/other.log"
    export KESTREL_AUTH_PROXY_PORT="${auth_port}"
    export KESTREL_AUTH_PROXY_LOG="${proxy_root}/auth.log"
    export KESTREL_AUTH_PROXY_USER="${auth_user}"
    export KESTREL_AUTH_PROXY_PASSWORD="${auth_password}"
    export KESTREL_SOCKS_PORT="${socks_port}"
    export KESTREL_SOCKS_LOG="${proxy_root}/socks.log"
    export KESTREL_SOCKS_USER="${socks_user}"
    export KESTREL_SOCKS_PASSWORD="${socks_password}"
    echo "proxy: tinyproxy on 127.0.0.1:${open_port}, :${other_port} and :${auth_port} (login)," \
        "microsocks on :${socks_port}"
}

if proxy_start; then
    cleanup+=("proxy_stop")
fi
