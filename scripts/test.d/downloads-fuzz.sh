# Downloads and the companion: builds the libFuzzer targets of the metadata sidecar reader and
# of the companion's metadata path with clang and runs each for a short time
# (KESTREL_FUZZ_SECONDS, default 20). Sourced by scripts/test; returns non-zero when a target
# crashed or could not be built. Crash inputs are kept under build/downloads-fuzz.

downloads_fuzz() {
    local repo out cxx seconds status=0
    repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    out="${repo}/build/downloads-fuzz"
    seconds="${KESTREL_FUZZ_SECONDS:-20}"
    cxx="$(command -v clang++ || command -v clang++-14 || true)"
    if [ -z "${cxx}" ]; then
        echo "downloads-fuzz: clang++ is missing" >&2
        return 1
    fi
    mkdir -p "${out}"
    local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
                 -fno-sanitize-recover=undefined -I"${repo}")
    local platform=("${repo}/platform/Json.cpp" "${repo}/platform/Log.cpp"
                    "${repo}/platform/Text.cpp")
    local target sources corpus
    for target in sidecar_read_fuzz metadata_answer_fuzz; do
        case "${target}" in
        sidecar_read_fuzz)
            sources=("${repo}/tests/downloads/fuzz/${target}.cpp" "${repo}/library/Sidecar.cpp")
            corpus="${repo}/tests/downloads/fuzz/corpus/sidecar" ;;
        metadata_answer_fuzz)
            sources=("${repo}/tests/companion/fuzz/${target}.cpp" "${repo}/companion/Metadata.cpp"
                     "${repo}/companion/Fetcher.cpp" "${repo}/companion/AddressPolicy.cpp")
            corpus="${repo}/tests/companion/fuzz/corpus/metadata" ;;
        esac
        if ! "${cxx}" "${flags[@]}" "${sources[@]}" \
                "${platform[@]}" -lcurl $(pkg-config --libs icu-uc) -lpthread -o "${out}/${target}" \
                2> "${out}/${target}.build.log"; then
            echo "downloads-fuzz: ${target} did not build (see ${out}/${target}.build.log)" >&2
            status=1
            continue
        fi
        local work="${out}/corpus-${target}"
        mkdir -p "${work}"
        cp -n "${corpus}"/* "${work}/" 2>/dev/null || true
        if (cd "${out}" && "./${target}" -max_total_time="${seconds}" -max_len=262144 \
                -rss_limit_mb=2048 -print_final_stats=1 "${work}" > "${target}.log" 2>&1); then
            echo "downloads-fuzz: ${target}: $(grep -E 'stat::number_of_executed_units' \
                "${out}/${target}.log" | awk '{print $2}') runs, no crash"
        else
            echo "downloads-fuzz: ${target} found a crash (see ${out}/${target}.log)" >&2
            status=1
        fi
    done
    return "${status}"
}

downloads_fuzz
