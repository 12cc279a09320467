#!/usr/bin/env bash
# The client library from an installed tree alone: the manual's example
# program built with nothing but pkg-config (shared), and once more
# against the archive by itself (static), each run against a msqlgate of
# its own.  The shared library exports the interface of msql.h and
# nothing else.
set -euo pipefail
build=$1 example=$2
. "$(dirname "$0")/lib.sh"
scratch_dir client
prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The sanitizer build's library needs its runtime in the programs too.
san=()
if grep -q '^QW_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  san=(-fsanitize=address,undefined)
fi
rc=0
for f in include/msql.h include/msql_proto.h lib/libmsql.a lib/libmsql.so lib/pkgconfig/msql.pc \
         lib/cmake/msql/msqlConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f is not installed"; rc=1; }
done
# shellcheck disable=SC2046
cc "${san[@]}" -o "$dir/shared" "$example" $(pkg-config --cflags --libs msql) -Wl,-rpath,"$prefix/lib"
# shellcheck disable=SC2046
cc "${san[@]}" -o "$dir/static" "$example" $(pkg-config --cflags msql) "$prefix/lib/libmsql.a"
# And through the CMake package, the archive.
mkdir -p "$dir/cm"
cat >"$dir/cm/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.16)
project(example C)
find_package(msql REQUIRED)
add_executable(viacmake "$example")
target_link_libraries(viacmake PRIVATE msql::msql_static)
CM
if ! (cmake -S "$dir/cm" -B "$dir/cm/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_FLAGS="${san[*]}" -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" >/dev/null \
      && cmake --build "$dir/cm/build" >/dev/null); then
  echo "FAIL: the example does not build with find_package(msql)"; rc=1
fi
if ldd "$dir/static" | grep -q libmsql; then
  echo "FAIL: the static build needs libmsql.so"; rc=1
fi
extra=$(nm -D --defined-only "$prefix/lib/libmsql.so" | awk '$2 != "A" {print $3}' | grep -v '^msql' || true)
if [ -n "$extra" ]; then
  echo "FAIL: libmsql.so exports more than msql.h: $extra"; rc=1
fi

start_gate "$build/server/msqlgate" "$(dirname "$0")/../../server/sample.sql"
cp "$dir/cm/build/viacmake" "$dir/viacmake" 2>/dev/null || true
for kind in shared static viacmake; do
  out=$("$dir/$kind" sample "select id, name from staff where id < 3 order by id")
  want=$'1\tAda Moreno\n2\tBo Lindqvist'
  if [[ "$out" != "$want"* ]]; then
    echo "FAIL: the $kind example printed:"; echo "$out"; rc=1
  fi
done
[ $rc = 0 ] && echo "the installed client library: ok"
exit $rc
