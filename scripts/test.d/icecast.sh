# Internet radio: starts a private Icecast server on loopback for the radio tests, which
# feed it with ffmpeg as a source and listen with the player. Exports:
#   KESTREL_ICECAST_PORT             where it listens
#   KESTREL_ICECAST_SOURCE_PASSWORD  the password of a source ("source" user)
#   KESTREL_ICECAST_ADMIN_PASSWORD   the password of the "admin" user (metadata updates)
# Sourced by scripts/test; the server stops when the test script exits. Installs nothing
# (scripts/setup brings icecast2).
if command -v icecast2 >/dev/null 2>&1; then
    icecast_dir="$(mktemp -d /tmp/kestrel-icecast.XXXXXX)"
    icecast_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    icecast_source_password="source-$RANDOM$RANDOM"
    icecast_admin_password="admin-$RANDOM$RANDOM"
    # Icecast refuses to run as root: there it drops to nobody, which must write its logs.
    icecast_security=""
    if [ "$(id -u)" = 0 ]; then
        icecast_security="<security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>"
        chmod 0777 "$icecast_dir"
    fi
    cat > "$icecast_dir/icecast.xml" <<XML
<icecast>
  <location>loopback</location>
  <admin>tests@localhost</admin>
  <limits>
    <clients>50</clients>
    <sources>20</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout>
    <burst-size>65535</burst-size>
  </limits>
  <authentication>
    <source-password>$icecast_source_password</source-password>
    <relay-password>$icecast_source_password</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>$icecast_admin_password</admin-password>
  </authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket>
    <port>$icecast_port</port>
    <bind-address>127.0.0.1</bind-address>
  </listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>$icecast_dir</basedir>
    <logdir>$icecast_dir</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  $icecast_security
</icecast>
XML
    icecast2 -c "$icecast_dir/icecast.xml" >"$icecast_dir/stdout.log" 2>&1 &
    icecast_pid=$!
    cleanup+=("kill $icecast_pid; wait $icecast_pid 2>/dev/null; rm -rf $icecast_dir")
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$icecast_port/status-json.xsl" && break
        sleep 0.1
    done
    if curl -s -o /dev/null "http://127.0.0.1:$icecast_port/status-json.xsl"; then
        export KESTREL_ICECAST_PORT="$icecast_port"
        export KESTREL_ICECAST_SOURCE_PASSWORD="$icecast_source_password"
        export KESTREL_ICECAST_ADMIN_PASSWORD="$icecast_admin_password"
    else
        echo "icecast.sh: Icecast did not start; the Icecast radio tests will skip" >&2
    fi
fi
