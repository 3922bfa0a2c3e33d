# Wi-Fi transfer: installs playwright-core, which drives Chromium in the browser test of the
# transfer page, into build/node/transfer-browser with `npm ci` from the lockfile in
# tests/transfer/browser. Does nothing when that lockfile is already installed. Chromium,
# Node.js and npm themselves come from scripts/setup.
# Sourced by scripts/test before CTest; CTest also runs it on its own before the browser test.

transfer_browser_install() {
    local repo src dest
    repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    src="${repo}/tests/transfer/browser"
    dest="${repo}/build/node/transfer-browser"
    if cmp -s "${src}/package-lock.json" "${dest}/.installed-lock" &&
        [ -f "${dest}/node_modules/playwright-core/package.json" ]; then
        return 0
    fi
    if ! command -v npm > /dev/null; then
        echo "transfer: npm is missing (scripts/setup installs it)" >&2
        return 1
    fi
    mkdir -p "${dest}"
    cp "${src}/package.json" "${src}/package-lock.json" "${dest}/"
    # No package scripts run: playwright-core needs none, and the browser is Debian's.
    if ! (cd "${dest}" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
        echo "transfer: npm ci failed in ${dest}" >&2
        return 1
    fi
    cp "${src}/package-lock.json" "${dest}/.installed-lock"
    echo "transfer: installed playwright-core into ${dest}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    transfer_browser_install
    exit $?
fi
transfer_browser_install || echo "transfer: the browser test will fail without playwright-core" >&2
