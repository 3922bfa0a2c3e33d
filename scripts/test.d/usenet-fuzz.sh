# Usenet engine: builds the libFuzzer targets of the .nzb parser and the yEnc decoder with clang
# and runs each for a short time (KESTREL_FUZZ_SECONDS, default 20). Sourced by scripts/test;
# returns non-zero when a target crashed or could not be built. Crash inputs are kept under
# build/usenet-fuzz.

usenet_fuzz() {
    local repo out cxx seconds status=0
    repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    out="${repo}/build/usenet-fuzz"
    seconds="${KESTREL_FUZZ_SECONDS:-20}"
    cxx="$(command -v clang++ || command -v clang++-14 || true)"
    if [ -z "${cxx}" ]; then
        echo "usenet-fuzz: clang++ is missing" >&2
        return 1
    fi
    mkdir -p "${out}"
    local flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
                 -fno-sanitize-recover=undefined -I"${repo}")
    local common=("${repo}/usenet/parse_nzb.cpp" "${repo}/usenet/yenc.cpp"
                  "${repo}/platform/Log.cpp")
    local target
    for target in nzb_parse_fuzz yenc_decode_fuzz; do
        if ! "${cxx}" "${flags[@]}" "${repo}/tests/usenet/fuzz/${target}.cpp" "${common[@]}" \
                -lexpat -lz -lpthread -o "${out}/${target}" 2> "${out}/${target}.build.log"; then
            echo "usenet-fuzz: ${target} did not build (see ${out}/${target}.build.log)" >&2
            status=1
            continue
        fi
        local corpus="${out}/corpus-${target}"
        mkdir -p "${corpus}"
        cp -n "${repo}/tests/usenet/fuzz/corpus/${target%%_*}"*/* "${corpus}/" 2>/dev/null || true
        if (cd "${out}" && "./${target}" -max_total_time="${seconds}" -max_len=65536 \
                -rss_limit_mb=2048 -print_final_stats=1 "${corpus}" > "${target}.log" 2>&1); then
            echo "usenet-fuzz: ${target}: $(grep -E 'stat::number_of_executed_units' \
                "${out}/${target}.log" | awk '{print $2}') runs, no crash"
        else
            echo "usenet-fuzz: ${target} found a crash (see ${out}/${target}.log)" >&2
            status=1
        fi
    done
    return "${status}"
}

usenet_fuzz
