# Usenet engine: starts a private INN2 news server on loopback for the engine's tests, posts
# yEnc test articles to it and exports where to find them:
#   KESTREL_INN_PORT      the reader port on 127.0.0.1
#   KESTREL_INN_NZB       the .nzb describing the posted files
#   KESTREL_INN_EXPECTED  folder holding the original files
#   KESTREL_INN_USER, KESTREL_INN_PASSWORD_FILE  the login reading requires
# Sourced by scripts/test before CTest runs. Installs nothing (scripts/setup brings inn2).
# The server runs as the "news" user from its own configuration and spool under
# build/usenet-inn; it is stopped when the test script exits.

usenet_repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usenet_inn_root="${usenet_repo}/build/usenet-inn"
usenet_inn_pid=""

usenet_inn_stop() {
    if [ -n "${usenet_inn_pid}" ] && kill -0 "${usenet_inn_pid}" 2>/dev/null; then
        kill "${usenet_inn_pid}" 2>/dev/null || true
        wait "${usenet_inn_pid}" 2>/dev/null || true
    fi
    usenet_inn_pid=""
}

usenet_inn_start() {
    local bin=/usr/lib/news/bin
    if [ ! -x "${bin}/innd" ] || [ ! -x "${bin}/nnrpd" ]; then
        echo "usenet: inn2 is not installed; INN tests will be skipped" >&2
        return 1
    fi
    local as_news=()
    if [ "$(id -u)" -eq 0 ]; then
        as_news=(runuser -u news --)
    elif [ "$(id -un)" != news ]; then
        echo "usenet: INN2 must run as the news user and we are neither root nor news;" \
             "INN tests will be skipped" >&2
        return 1
    fi
    local port
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

    local r="${usenet_inn_root}"
    rm -rf "${r}"
    mkdir -p "${r}"/{etc,db,run,log,tmp,http,spool/articles,spool/overview,spool/outgoing,spool/incoming/bad,spool/archive}
    cp -a /etc/news/. "${r}/etc/"
    # Our own settings: private paths, loopback only, large enough for yEnc articles.
    grep -vE '^[[:space:]]*(path[a-z]*|port|bindaddress|bindaddress6|domain|pathhost|maxartsize|localmaxartsize|nnrpdpostport|server|fromhost|doinnwatch|docnfsstat|ovmethod|hismethod|mta):' \
        /etc/news/inn.conf > "${r}/etc/inn.conf"
    cat >> "${r}/etc/inn.conf" <<CONF
pathnews:            /usr/lib/news
pathbin:             /usr/lib/news/bin
pathcontrol:         /usr/lib/news/bin/control
pathfilter:          /etc/news/filter
pathetc:             ${r}/etc
pathdb:              ${r}/db
pathrun:             ${r}/run
pathlog:             ${r}/log
pathhttp:            ${r}/http
pathtmp:             ${r}/tmp
pathspool:           ${r}/spool
patharticles:        ${r}/spool/articles
pathoverview:        ${r}/spool/overview
pathoutgoing:        ${r}/spool/outgoing
pathincoming:        ${r}/spool/incoming
patharchive:         ${r}/spool/archive
port:                ${port}
bindaddress:         127.0.0.1
bindaddress6:        none
nnrpdpostport:       ${port}
server:              127.0.0.1
domain:              kestrel.test
pathhost:            kestrel.test
fromhost:            kestrel.test
maxartsize:          0
localmaxartsize:     0
doinnwatch:          false
docnfsstat:          false
ovmethod:            tradindexed
hismethod:           hisv6
mta:                 "/bin/true %s"
CONF
    # Every loopback connection is handed to nnrpd. Without logging in it may only post (the
    # fixture is posted that way); reading needs the user and password below, checked by
    # ckpasswd against a crypt(3) password file.
    printf '' > "${r}/etc/incoming.conf"
    local user=kestrel password='kestrel pass'
    printf '%s:%s\n' "${user}" "$(openssl passwd -6 "${password}")" > "${r}/etc/passwd"
    printf '%s\n' "${password}" > "${r}/etc/kestrel-password"
    cat > "${r}/etc/readers.conf" <<CONF
auth "loopback" {
    hosts: "127.0.0.1, localhost"
    auth: "ckpasswd -f ${r}/etc/passwd"
    default: "<loopback>"
}
access "loopback" {
    users: "<loopback>"
    newsgroups: "*"
    access: P
}
access "readers" {
    users: "${user}"
    newsgroups: "*"
    access: RPA
}
CONF
    printf 'ME:*,!junk,!control*::\n' > "${r}/etc/newsfeeds"
    printf 'method tradspool {\n    newsgroups: *\n    class: 0\n}\n' > "${r}/etc/storage.conf"
    printf '*:A:never:never:never\n' > "${r}/etc/expire.ctl"
    cat > "${r}/db/active" <<CONF
control 0000000000 0000000001 n
control.cancel 0000000000 0000000001 n
junk 0000000000 0000000001 n
alt.binaries.kestrel 0000000000 0000000001 y
CONF
    printf '' > "${r}/db/active.times"
    printf 'alt.binaries.kestrel\tKestrel engine tests.\n' > "${r}/db/newsgroups"
    printf '' > "${r}/db/history"
    chown -R news:news "${r}" 2>/dev/null
    if ! INNCONF="${r}/etc/inn.conf" "${as_news[@]}" "${bin}/makedbz" -i -o -f "${r}/db/history" \
            > "${r}/log/makedbz.log" 2>&1; then
        echo "usenet: makedbz failed (see ${r}/log/makedbz.log); INN tests will be skipped" >&2
        return 1
    fi
    INNCONF="${r}/etc/inn.conf" "${as_news[@]}" "${bin}/innd" -f > "${r}/log/innd.out" 2>&1 &
    usenet_inn_pid=$!
    local i
    for i in $(seq 1 100); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', ${port}), 1)" 2>/dev/null; then
            break
        fi
        if ! kill -0 "${usenet_inn_pid}" 2>/dev/null; then
            echo "usenet: innd exited at start (see ${r}/log/innd.out); INN tests will be skipped" >&2
            usenet_inn_pid=""
            return 1
        fi
        sleep 0.1
    done
    if ! INNCONF="${r}/etc/inn.conf" python3 "${usenet_repo}/tests/usenet/fixtures/inn_post.py" \
            --port "${port}" --group alt.binaries.kestrel --out "${r}/fixture"; then
        echo "usenet: posting the test articles to INN2 failed; INN tests will be skipped" >&2
        usenet_inn_stop
        return 1
    fi
    export KESTREL_INN_PORT="${port}"
    export KESTREL_INN_NZB="${r}/fixture/inn.nzb"
    export KESTREL_INN_EXPECTED="${r}/fixture/expected"
    export KESTREL_INN_USER="${user}"
    export KESTREL_INN_PASSWORD_FILE="${r}/etc/kestrel-password"
    echo "usenet: INN2 serving on 127.0.0.1:${port}"
}

if usenet_inn_start; then
    cleanup+=("usenet_inn_stop")
fi
