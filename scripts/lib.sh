# Shared by the scripts: package installation and the compiler cache.

# Debian packages the build, the tests and the benchmarks need.
VORNEL_PACKAGES=(
  cmake ninja-build g++ binutils lld pkg-config doctest-dev ccache time zip unzip
  zlib1g-dev libzip-dev libzstd-dev libbz2-dev liblzma-dev libicu-dev libunwind-dev
  openjdk-17-jdk-headless tzdata locales unicode-data
  libpcre2-dev libboost1.81-dev
  llvm-14  # llvm-dwarfdump-14, the reference of the DWARF line-table tests
  golang-go  # go tool pprof, the reference reader of the agent's profiles
  linux-perf  # perf record and report, the reader of the agent's perf map
  gdb elfutils zstd  # gdb, eu-readelf and zstd read back the user-space cores; gcore is the
                     # core bench's peer
  python3  # html.parser, the reference reader of the text metrics' HTML
)
# Locales the tests switch to: one whose decimal point is a comma (formatting never follows the
# locale), and a Latin-1 one, whose C library calls most bytes above 127 printable (the recognisers'
# character names never follow it).
VORNEL_TEST_LOCALES=(de_DE.UTF-8 de_DE.ISO-8859-1)
# What scripts/fuzz adds: clang and its libFuzzer and sanitizer runtimes.
VORNEL_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# Peers that only the benchmarks compare against.
VORNEL_BENCH_PACKAGES=(libfast-float-dev libfmt-dev libboost1.81-dev libisal-dev libdeflate-dev
                       hyperfine liburcu-dev libsdsl-dev
                       flex  # generates the peer scanner of bench/text_scan
                       liblsan0  # the leak sanitizer, the heap leak checker's peer
                       libjemalloc-dev libmimalloc-dev)  # the allocator's peers (bench/malloc)
VORNEL_BENCH_PACKAGES+=(libtbb-dev)  # the concurrent map peer of bench/message_factory
VORNEL_BENCH_PACKAGES+=(libjsoncpp-dev)  # the JSON peer of bench/text_print and bench/text_parse
VORNEL_BENCH_PACKAGES+=(rhino clojure)  # the real applications of bench/launcher
# Header-only peers unpacked into the bench build tree instead of installed: the package of
# msgpack's C++ headers depends on the distribution's default boost, which cannot be installed
# beside the bench's libboost1.81-dev; the headers themselves need no boost (MSGPACK_NO_BOOST).
VORNEL_BENCH_HEADER_PACKAGES=(libmsgpack-cxx-dev)  # bench/reflection_wire's msgpack peer

# Installs those of the given packages that are missing (all of VORNEL_PACKAGES by default).
ensure_packages() {
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${VORNEL_PACKAGES[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    if ! grep -q "install ok installed" <<<"$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "missing packages: ${missing[*]}; installing them needs root (there is no sudo here):" \
        "run apt-get install ${missing[*]} as root" >&2
      return 1
    fi
    sudo="sudo"
  fi
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# Compiles the test locales the system lacks (needs root, as package installation does).
ensure_test_locale() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  local locale charmap normalized
  for locale in "${VORNEL_TEST_LOCALES[@]}"; do
    charmap="${locale#*.}"
    # locale -a lists the character set in lower case without dashes (de_DE.utf8).
    normalized="${locale%%.*}.$(echo "$charmap" | tr -d '-' | tr 'A-Z' 'a-z')"
    # Listed whole first: grep -q quitting early would fail the pipeline under pipefail.
    if grep -qx -e "$locale" -e "$normalized" <<<"$(locale -a 2>/dev/null)"; then
      continue
    fi
    echo "compiling locale $locale"
    $sudo localedef -i "${locale%%.*}" -f "$charmap" "$locale" ||
      echo "warning: could not compile $locale; the tests that need it will say so" >&2
  done
}

# Lets a fresh clone anywhere hit the cache a developer's build filled.
setup_ccache() {
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
}

# The compiler cache's hits and misses so far (two numbers), or nothing when it is not installed.
ccache_counts() {
  command -v ccache >/dev/null || return 0
  ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
         $1 == "cache_miss" { miss += $2 }
         END { print hit + 0, miss + 0 }'
}

# Prints the compiler cache's hit rate since the counts given (from ccache_counts).
print_ccache_hit_rate() {
  local before="$1"
  [ -n "$before" ] && [ -z "${CCACHE_DISABLE:-}" ] || return 0
  local after
  after="$(ccache_counts)"
  set -- $before $after
  local hits=$(($3 - $1)) misses=$(($4 - $2))
  local total=$((hits + misses))
  if [ "$total" = 0 ]; then
    echo "compiler cache: nothing compiled"
  else
    echo "compiler cache: $hits hits, $misses misses ($((100 * hits / total)) % hit rate)"
  fi
}

# Unpacks the headers (usr/include) of each given Debian package under <dir>/<package>, without
# installing the package; one already unpacked is kept. A package that cannot be had is reported
# and skipped: the bench that needs it is then left out by its CMake file.
unpack_header_packages() {
  local dir="$1"
  shift
  local p tmp
  for p in "$@"; do
    [ -d "$dir/$p/usr/include" ] && continue
    tmp="$(mktemp -d)"
    # apt downloads as its own user when it can write the directory.
    if [ "$(id -u)" = 0 ]; then chown _apt "$tmp" 2>/dev/null || true; fi
    if (cd "$tmp" && apt-get download -qq "$p") && ls "$tmp"/*.deb >/dev/null 2>&1; then
      mkdir -p "$dir/$p"
      dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$dir/$p" ./usr/include
    else
      echo "could not download $p; the benches that need it are skipped" >&2
    fi
    rm -rf "$tmp"
  done
}
