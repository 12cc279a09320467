#!/usr/bin/env bash
# The client library from an installed tree alone: doc/client.md's
# lines as they stand (the example built with nothing but pkg-config,
# shared with the prefix's rpath and static against the archive), and
# through the CMake package, each run against a msqlgate of its own.  The shared library exports the interface of msql.h and
# nothing else.
set -euo pipefail
build=$1 example=$2 doc=$3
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
# doc/client.md's lines, as they stand but for the prefix, in a
# directory with the example; the sanitizer build's cc gets the runtime
# the library needs.
lines=$(awk '/^## From a C or C\+\+ program/ {on = 1} on && /^```sh$/ {inb = 1; next}
             inb && /^```$/ {exit} inb' "$doc")
grep -q '^P=' <<<"$lines" || { echo "FAIL: no P= line in doc/client.md's example"; rc=1; }
mkdir -p "$dir/doc" "$dir/cc"
cp "$example" "$dir/doc/"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v cc)" "${san[*]}" >"$dir/cc/cc"
chmod +x "$dir/cc/cc"
start_gate "$build/server/msqlgate" "$(dirname "$0")/../../server/sample.sql"
doc_out=$(cd "$dir/doc" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH PATH="$dir/cc:$PATH" \
          bash -euo pipefail -c "$(sed "s|^P=.*|P=$prefix|" <<<"$lines")" 2>&1) || {
  echo "FAIL: doc/client.md's lines failed:"; echo "$doc_out"; rc=1; }
# Each build prints the four rows and the field lines.
for line in $'1\tAda Moreno' $'2\tBo Lindqvist' $'3\tChidi Okafor' $'4\tDana Petrov' \
            "field staff.name type 2 length 40 not-null"; do
  if [ "$(grep -cxF "$line" <<<"$doc_out")" != 2 ]; then
    echo "FAIL: doc/client.md's two programs did not both print '$line':"; echo "$doc_out"; rc=1
    break
  fi
done
cp "$dir/doc/example" "$dir/shared" 2>/dev/null || true
cp "$dir/doc/example-static" "$dir/static" 2>/dev/null || true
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
