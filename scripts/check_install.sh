#!/usr/bin/env bash
# Installs vemo into a temporary prefix, checks that the programs (vemoz and
# its links too) run from there, and builds the examples against the
# installed files, the C++ one (examples/round_trip.cpp) with the C++
# compiler and the C one (examples/round_trip_c.c) with the C compiler, once
# through find_package(vemo) and once through pkg-config, then runs them.
# Does it for the static library and for the shared one
# (-DVEMO_BUILD_SHARED=ON), and checks that the shared library exports the C
# interface alone and that the installed Python package imports and works.
# Usage: scripts/check_install.sh [c++ compiler [c compiler]]
#   (default: c++; the C compiler defaults to the C++ compiler's C sibling)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
compiler=${1:-c++}
case "$compiler" in
    *clang++*) default_c=${compiler/clang++/clang} ;;
    *g++*) default_c=${compiler/g++/gcc} ;;
    *) default_c=cc ;;
esac
c_compiler=${2:-$default_c}

# The interpreter the build chooses (python/CMakeLists.txt), and the folder
# under the prefix where the package goes.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
python_site=$("$python" -c 'import sys; print("lib/python%d.%d/site-packages" % sys.version_info[:2])')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    build=$work/build-$kind
    prefix=$work/prefix-$kind
    echo "== $kind library"
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$c_compiler" \
        -DVEMO_WERROR=ON -DVEMO_BUILD_TESTS=OFF \
        -DVEMO_BUILD_BENCH=OFF -DVEMO_BUILD_SHARED=$shared -DVEMO_BUILD_PYTHON=ON >/dev/null
    cmake --build "$build" >/dev/null
    cmake --install "$build" --prefix "$prefix" >/dev/null

    # What the install must hold.
    libdir=$(cd "$prefix" && find . -name 'libvemo.*' -printf '%h\n' | sort -u | head -n 1)
    for path in bin/vemo bin/vemoz include/vemo/vemo.h include/vemo/vemo.hpp \
        share/man/man1/vemo.1 share/man/man1/vemoz.1 share/man/man1/unvemoz.1 \
        share/man/man1/vemozcat.1 share/man/man1/vemozgrep.1 share/man/man1/vemozless.1 \
        bin/vemozgrep bin/vemozless share/bash-completion/completions/vemoz \
        share/bash-completion/completions/unvemoz share/bash-completion/completions/vemozcat \
        "$libdir/pkgconfig/vemo.pc" "$libdir/cmake/vemo/vemoConfig.cmake"; do
        if [ ! -e "$prefix/$path" ]; then
            echo "missing from the install: $path" >&2
            exit 1
        fi
    done
    library=$prefix/$libdir/libvemo.$([ "$kind" = static ] && echo a || echo so)
    [ -e "$library" ] || { echo "no $library" >&2; exit 1; }
    "$source_dir/scripts/check_library_symbols.sh" "$library"
    # The installed program runs from its place (the shared one finds its
    # library through its run path).
    printf 'installed program test data\n' >"$work/in.txt"
    "$prefix/bin/vemo" e "$work/in.txt" "$work/in.vemo" >/dev/null
    "$prefix/bin/vemo" d "$work/in.vemo" "$work/out.txt" >/dev/null
    cmp -s "$work/in.txt" "$work/out.txt"
    # vemoz and its links, which are relative, so the tree may move.
    for link in unvemoz vemozcat; do
        if [ "$(readlink "$prefix/bin/$link")" != vemoz ]; then
            echo "bin/$link is not a link to vemoz" >&2
            exit 1
        fi
    done
    "$prefix/bin/vemoz" -c "$work/in.txt" | "$prefix/bin/vemozcat" | cmp -s - "$work/in.txt"
    # vemoz writes frames, which vemo d restores too; with --raw, vemo e's bytes.
    "$prefix/bin/vemoz" -k "$work/in.txt"
    "$prefix/bin/vemo" d "$work/in.txt.vemo" "$work/frame-out.txt"
    cmp -s "$work/in.txt" "$work/frame-out.txt"
    "$prefix/bin/vemoz" --raw -c "$work/in.txt" | cmp -s - "$work/in.vemo"
    rm "$work/in.txt"
    "$prefix/bin/unvemoz" "$work/in.txt.vemo"
    cmp -s "$work/in.txt" "$work/out.txt"
    # The installed scripts find the installed vemoz through VEMOZ.
    printf 'plain line\n' >"$work/plain.txt"
    VEMOZ=$prefix/bin/vemoz "$prefix/bin/vemozgrep" -h -e data -e line "$work/in.vemo" "$work/plain.txt" |
        cmp -s - <(printf 'installed program test data\nplain line\n')
    rm "$work/in.txt.vemo"

    # The Python package, from its documented folder under the prefix alone
    # (the shared one finds libvemo through its run path), reads what the
    # installed program wrote.
    PYTHONPATH="$prefix/$python_site" "$python" -c '
import sys, vemo
assert vemo.__file__.startswith(sys.argv[1]), vemo.__file__
with open(sys.argv[2], "rb") as plain, open(sys.argv[3], "rb") as packed:
    assert vemo.decompress(packed.read()) == plain.read()
' "$prefix/$python_site" "$work/in.txt" "$work/in.vemo"

    # Through CMake's package.
    cmake -S "$source_dir/examples" -B "$work/example-$kind" -G Ninja \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$c_compiler" \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/example-$kind" >/dev/null
    LD_LIBRARY_PATH="$prefix/$libdir" "$work/example-$kind/round_trip"
    LD_LIBRARY_PATH="$prefix/$libdir" "$work/example-$kind/round_trip_c"

    # Through pkg-config.
    flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs vemo)
    # shellcheck disable=SC2086
    "$compiler" -std=c++20 -Wall -Wextra -Werror "$source_dir/examples/round_trip.cpp" $flags \
        -o "$work/round_trip_pc_$kind"
    LD_LIBRARY_PATH="$prefix/$libdir" "$work/round_trip_pc_$kind"
    # shellcheck disable=SC2086
    "$c_compiler" -std=c99 -Wall -Wextra -Wpedantic -Werror "$source_dir/examples/round_trip_c.c" \
        $flags -o "$work/round_trip_c_pc_$kind"
    LD_LIBRARY_PATH="$prefix/$libdir" "$work/round_trip_c_pc_$kind"
    # The library links into a shared object (it is position-independent).
    # shellcheck disable=SC2086
    "$c_compiler" -shared -fPIC "$source_dir/examples/round_trip_c.c" $flags \
        -o "$work/round_trip_c_$kind.so"
done
echo "install: static and shared packages build and run their C and C++ consumers and the Python package"
