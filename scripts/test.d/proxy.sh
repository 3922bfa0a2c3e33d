# Proxy browsing: starts real proxies on loopback for the proxy protocol's tests and exports
# where they are and where they log:
#   KESTREL_HTTP_PROXY_PORT, KESTREL_HTTP_PROXY_LOG      tinyproxy, open
#   KESTREL_AUTH_PROXY_PORT, KESTREL_AUTH_PROXY_LOG      tinyproxy asking for Basic login
#   KESTREL_AUTH_PROXY_USER, KESTREL_AUTH_PROXY_PASSWORD its login
#   KESTREL_OTHER_PROXY_PORT, KESTREL_OTHER_PROXY_LOG    a second open tinyproxy, so that
#                                                        tests can tell two endpoints apart
#   KESTREL_SOCKS_PORT, KESTREL_SOCKS_LOG                microsocks, SOCKS5 with a login
#   KESTREL_SOCKS_USER, KESTREL_SOCKS_PASSWORD           its login
#   KESTREL_SQUID_PORT, KESTREL_SQUID_LOG                squid asking for a Basic login
#                                                        (basic_ncsa_auth, an htpasswd file)
#   KESTREL_SQUID_USER, KESTREL_SQUID_PASSWORD           its login
#   KESTREL_DANTE_PORT, KESTREL_DANTE_LOG                dante, SOCKS4 and SOCKS5, open
# Sourced by scripts/test before CTest runs; the proxies stop when the test script exits.
# Installs nothing (scripts/setup brings tinyproxy, microsocks, squid and dante). squid and
# dante are optional: without them only their tests are skipped.

proxy_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
proxy_root="${proxy_repo}/build/proxies"
proxy_pids=()

# squid and dante live in /usr/sbin, which a user's PATH may leave out.
proxy_sbin() {
    command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; }
}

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

# squid PORT USER PASSWORD: a caching-off squid in the foreground that lets through only
# the given Basic login, logging each request with its address.
proxy_start_squid() {
    local port=$1 user=$2 password=$3
    local dir="${proxy_root}/squid"
    mkdir -p "${dir}"
    htpasswd -b -c "${dir}/htpasswd" "${user}" "${password}" > /dev/null 2>&1 || return 1
    : > "${dir}/access.log"
    cat > "${dir}/squid.conf" <<CONF
http_port 127.0.0.1:${port}
pid_filename ${dir}/squid.pid
cache_log ${dir}/cache.log
access_log stdio:${dir}/access.log
logfile_rotate 0
cache deny all
cache_mem 8 MB
coredump_dir ${dir}
netdb_filename none
strip_query_terms off
shutdown_lifetime 1 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth ${dir}/htpasswd
auth_param basic realm kestrel
acl login proxy_auth REQUIRED
acl to_loopback dst 127.0.0.0/8 ::1
http_access deny !to_loopback
http_access allow login
http_access deny all
CONF
    if [ "$(id -u)" -eq 0 ]; then
        # squid leaves root for the proxy user; its files must stay usable.
        printf 'cache_effective_user proxy\n' >> "${dir}/squid.conf"
        chown -R proxy "${dir}" 2>/dev/null || true
    fi
    "$(proxy_sbin squid)" -N -f "${dir}/squid.conf" > "${dir}/squid.out" 2>&1 &
    local pid=$!
    proxy_pids+=("${pid}")
    proxy_wait_port "${port}" "${pid}"
}

# dante PORT: SOCKS4 and SOCKS5 without a login, to loopback only, logging each connection.
proxy_start_dante() {
    local port=$1
    local dir="${proxy_root}/dante"
    mkdir -p "${dir}"
    : > "${dir}/dante.log"
    # Settings come before the rules in dante's file.
    {
        printf 'logoutput: %s\ninternal: 127.0.0.1 port = %s\nexternal: 127.0.0.1\n' \
            "${dir}/dante.log" "${port}"
        printf 'clientmethod: none\nsocksmethod: none\n'
        if [ "$(id -u)" -eq 0 ]; then
            printf 'user.privileged: root\nuser.unprivileged: nobody\n'
        fi
        cat <<CONF
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 log: connect error }
socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: connect error }
CONF
    } > "${dir}/danted.conf"
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody "${dir}/dante.log" 2>/dev/null || true
    fi
    "$(proxy_sbin danted)" -f "${dir}/danted.conf" -p "${dir}/danted.pid" > "${dir}/danted.out" 2>&1 &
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
    local squid_port squid_user=kestrel squid_password="squid pass:$$"
    squid_port="$(proxy_free_port)"
    if proxy_sbin squid > /dev/null && [ -x /usr/lib/squid/basic_ncsa_auth ] &&
        command -v htpasswd > /dev/null &&
        proxy_start_squid "${squid_port}" "${squid_user}" "${squid_password}"; then
        export KESTREL_SQUID_PORT="${squid_port}"
        export KESTREL_SQUID_LOG="${proxy_root}/squid/access.log"
        export KESTREL_SQUID_USER="${squid_user}"
        export KESTREL_SQUID_PASSWORD="${squid_password}"
        echo "proxy: squid on 127.0.0.1:${squid_port} (login)"
    else
        echo "proxy: squid did not start (see ${proxy_root}/squid); its tests will be skipped" >&2
    fi
    local dante_port
    dante_port="$(proxy_free_port)"
    if proxy_sbin danted > /dev/null && proxy_start_dante "${dante_port}"; then
        export KESTREL_DANTE_PORT="${dante_port}"
        export KESTREL_DANTE_LOG="${proxy_root}/dante/dante.log"
        echo "proxy: dante on 127.0.0.1:${dante_port}"
    else
        echo "proxy: dante did not start (see ${proxy_root}/dante); its tests will be skipped" >&2
    fi
}

if proxy_start; then
    cleanup+=("proxy_stop")
fi
