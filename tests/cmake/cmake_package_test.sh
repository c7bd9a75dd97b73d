#!/usr/bin/env bash
# The installed CMake package, used as a firmware project would: a consumer
# project seals its image, does nothing when nothing changed, seals again
# when the input changes, and a failing seal fails the build and leaves no
# output behind. Under each generator, an OUTPUT that reaches the input by
# any path is refused and the input stays, values are checked as values, and
# links, stale temporary files, a changed program and a target's file as
# INPUT are handled; tailsum-pack is also run by itself, as the rule runs it.
# Bind and overlay mounts need root and are skipped, saying why, without it.
# tailsum::image compiles the device check into a program that checks what
# the tool sealed.
#
# usage: cmake_package_test.sh --build BUILD_DIR   (installs it to a scratch prefix)
#        cmake_package_test.sh --prefix PREFIX     (an installed package)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib.sh"
scratch_folder
mounts=() # bind mounts to undo, also when a check fails
cleanup() {
    local m
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
package_prefix prefix "$@"
# What tailsum-pack says, in part.
empty_text="INPUT $work/fw.bin is empty; there is nothing to seal"
same_file_text="is the INPUT file"
folder_text="is a folder; give a file name. Nothing was written or removed"
max_size_text="sealed, 15 bytes, more than the 14 bytes of --max-size 14"
# log_says FILE TEXT: FILE holds TEXT, however CMake wrapped its lines.
log_says() { tr -s ' \n' '  ' <"$1" | grep -qF "$2"; }

cmake_dir="$prefix/share/tailsum/cmake"
for f in tailsumConfig.cmake tailsumConfigVersion.cmake tailsumTargets.cmake tailsum-seal.cmake tailsum-image.cmake; do
    [ -f "$cmake_dir/$f" ] || fail "installed package lacks $f"
done
[ ! -e "$cmake_dir/tailsum-formats.cmake" ] || fail "the package still installs tailsum-formats.cmake"
for f in bin/tailsum-pack include/tailsum/tailsum_image.h share/tailsum/src/tailsum_image.c share/tailsum/src/tailsum_image.h; do
    [ -f "$prefix/$f" ] || fail "installed package lacks $f"
done
if find "$prefix" -iname '*gtest*' -o -iname '*gmock*' | grep -q .; then
    fail "GoogleTest files were installed"
fi

printf 'firmware v1' >"$work/fw.bin"
build="$work/consumer"
cmake -S "$here/consumer" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DFIRMWARE_INPUT="$work/fw.bin" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "consumer does not configure"; exit 1; }

# expect_sealed BODY: the output is BODY followed by its trailer.
expect_sealed() {
    local want="$1" got
    got=$(head -c -4 "$build/firmware.sealed")
    [ "$got" = "$want" ] || fail "sealed body is '$got', expected '$want'"
    "$prefix/bin/tailsum-check" -q "$build/firmware.sealed" || fail "output is not a sealed image"
}

cmake --build "$build" >"$work/build1.log" 2>&1 && grep -q "tailsum_seal(firmware): sealing INPUT $work/fw.bin into firmware.sealed" "$work/build1.log" &&
    pass "first build seals" || { cat "$work/build1.log"; fail "first build did not seal"; }
expect_sealed 'firmware v1'

stamp=$(stat -c %Y.%y "$build/firmware.sealed")
cmake --build "$build" >"$work/build2.log" 2>&1
if grep -q "tailsum_seal(" "$work/build2.log" || [ "$(stat -c %Y.%y "$build/firmware.sealed")" != "$stamp" ]; then
    fail "second build sealed again though nothing changed"
else
    pass "second build does nothing"
fi

sleep 1 # a make-based build compares whole-second times on some file systems
printf 'firmware v2, longer' >"$work/fw.bin"
cmake --build "$build" >"$work/build3.log" 2>&1 && grep -q "tailsum_seal(" "$work/build3.log" &&
    pass "changed input is sealed again" || { cat "$work/build3.log"; fail "changed input was not sealed"; }
expect_sealed 'firmware v2, longer'

sleep 1
: >"$work/fw.bin" # an empty image cannot be sealed
if cmake --build "$build" >"$work/build4.log" 2>&1; then
    fail "a failing seal did not fail the build"
elif ! log_says "$work/build4.log" "$empty_text"; then
    cat "$work/build4.log"
    fail "the failed build does not show the tool's message"
elif [ -e "$build/firmware.sealed" ]; then
    fail "a failing seal left its output behind"
else
    pass "failing seal fails the build and removes the output"
fi

if cmake -S "$here/consumer" -B "$work/too_new" -DCMAKE_PREFIX_PATH="$prefix" -DFIRMWARE_INPUT="$work/fw.bin" \
    -DTAILSUM_WANTED_VERSION=2.0 >/dev/null 2>&1; then
    fail "find_package(tailsum 2.0) accepted version 1"
else
    pass "version file refuses 2.0"
fi

# The cases below under each generator there is: Ninja creates an output's
# folder by itself, make does not.
generators=("Unix Makefiles")
if command -v ninja >/dev/null; then generators+=(Ninja); else echo "skip: Ninja cases (ninja not found)"; fi

# configure_case NAME GENERATOR CMAKE-ARGS...: a fresh consumer build folder.
configure_case() {
    local name=$1 generator=$2
    shift 2
    rm -rf "$work/$name"
    cmake -S "$here/consumer" -B "$work/$name" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" "$@" \
        >"$work/$name.configure.log" 2>&1
}

# input_intact WHAT: the input still holds its bytes, else WHAT changed it.
input_intact() {
    [ "$(cat "$work/real/fw.bin" 2>/dev/null)" = 'firmware v3' ] || fail "$1 changed or removed the input"
    printf 'firmware v3' >"$work/real/fw.bin"
}

# no_temporary_files FOLDER WHAT: no .*.sealing file was left in FOLDER.
no_temporary_files() {
    if find "$1" -maxdepth 1 -name '.*.sealing' | grep -q .; then fail "$2 left a temporary file"; fi
}

# A bind mount is made by root only, and not in every container.
can_bind=""
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: bind-mounted INPUT folder cases (they need root)"
else
    mkdir -p "$work/mount_probe"
    if mount --bind "$work/mount_probe" "$work/mount_probe" 2>/dev/null; then
        umount "$work/mount_probe"
        can_bind=yes
    else
        echo "skipped: bind-mounted INPUT folder cases (mount --bind is not permitted here)"
    fi
fi

# bind_mirror FOLDER: FOLDER/mirror shows the input's folder.
bind_mirror() {
    mkdir -p "$1/mirror"
    mount --bind "$work/real" "$1/mirror"
    mounts+=("$1/mirror")
}
unbind_mirror() { umount "$1/mirror"; }

# seal_project NAME TEXT: a project in NAME/src that finds the package and
# runs TEXT, configured for GENERATOR in NAME/build (fails when it does not
# configure).
seal_project() {
    local name=$1 text=$2
    rm -rf "$work/$name"
    mkdir -p "$work/$name/src"
    printf 'cmake_minimum_required(VERSION 3.16)\nproject(seal_case NONE)\nfind_package(tailsum CONFIG REQUIRED)\n%s\n' \
        "$text" >"$work/$name/src/CMakeLists.txt"
    cmake -S "$work/$name/src" -B "$work/$name/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DFW="$work/real/fw.bin" >"$work/$name.configure.log" 2>&1
}

# Arguments are values: an empty one is refused however it came to be empty,
# one that CMake would take as false is a name like any other.
refused_calls=(
    'INPUT "${FW}" OUTPUT fw.sealed MAX_SIZE ""|MAX_SIZE given without a value'
    'INPUT "${FW}" OUTPUT fw.sealed MAX_SIZE "${SLOT_SZIE}"|MAX_SIZE given without a value'
    'INPUT "${FW}" OUTPUT fw.sealed MAX_SIZE|MAX_SIZE given without a value'
    'INPUT "${FW}" OUTPUT fw.sealed MAX_SIZE off|MAX_SIZE must be a number, decimal or 0x hexadecimal'
    'INPUT "${FW}" OUTPUT "fw;sealed"|OUTPUT fw;sealed holds a '"';'"', which CMake takes as a list separator'
    'INPUT "${FW}" OUTPUT ""|OUTPUT given without a value'
    'INPUT "" OUTPUT fw.sealed|INPUT given without a value'
    'INPUT "${FW}" OUTPUT fw.sealed 0|unknown arguments: 0'
    'INPUT "${FW}" OUTPUT fw.sealed PAD_TO 2147483648|PAD_TO must be 5 to 2147483647 bytes'
    'INPUT "${FW}" OUTPUT fw.sealed PAD_TO 0x80000003|PAD_TO must be 5 to 2147483647 bytes'
    'INPUT "${FW}" OUTPUT fw.sealed PAD_TO 4|PAD_TO must be 5 to 2147483647 bytes'
    'INPUT "${FW}" OUTPUT fw.sealed ADDRESS 0 SREC ""|SREC given without a value'
    'INPUT "${FW}" OUTPUT fw.sealed SREC fw.s19|HEX, SREC and ELF need ADDRESS'
    'INPUT "${FW}" OUTPUT fw.sealed ADDRESS 0x100000000 SREC fw.s19|S-records address 4 GiB'
    'INPUT "${FW}" OUTPUT fw.s19 ADDRESS 0 SREC fw.s19|SREC fw.s19 is the OUTPUT file'
)
long_name=$(printf 'n%.0s' $(seq 250))
sealed_names=(0 N off x-NOTFOUND "$long_name")

mkdir -p "$work/real"
ln -s real "$work/linked"
printf 'firmware v3' >"$work/real/fw.bin"
ln "$work/real/fw.bin" "$work/hard.bin"
for generator in "${generators[@]}"; do
    g=${generator// /_}
    # The same path is refused when configuring; another path to the file
    # by tailsum-pack when the build runs (a make-based build runs the rule
    # for its stamp, although OUTPUT looks up to date).
    for same in "$work/linked/fw.bin" "$work/real/fw.bin" "$work/hard.bin"; do
        if configure_case "same_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT="$same"; then
            if cmake --build "$work/same_$g" >"$work/same_$g.build.log" 2>&1; then
                fail "$generator: OUTPUT $same, the INPUT file, was accepted"
            elif ! log_says "$work/same_$g.build.log" "$same_file_text"; then
                cat "$work/same_$g.build.log"
                fail "$generator: OUTPUT $same failed the build without saying why"
            else
                pass "$generator: OUTPUT $same, the INPUT file, fails the build"
            fi
        elif ! log_says "$work/same_$g.configure.log" "is the INPUT file"; then
            cat "$work/same_$g.configure.log"
            fail "$generator: OUTPUT $same refused without saying why"
        else
            pass "$generator: OUTPUT $same, the INPUT file, is refused when configuring"
        fi
        [ "$(cat "$work/real/fw.bin" 2>/dev/null)" = 'firmware v3' ] || fail "$generator: the input was changed"
        printf 'firmware v3' >"$work/real/fw.bin"
    done

    configure_case "folder_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT=new/sub/fw.sealed
    if cmake --build "$work/folder_$g" >"$work/folder_$g.build.log" 2>&1 &&
        "$prefix/bin/tailsum-check" -q "$work/folder_$g/new/sub/fw.sealed"; then
        pass "$generator: OUTPUT in a folder that does not exist yet"
    else
        cat "$work/folder_$g.build.log"
        fail "$generator: OUTPUT in a new folder was not sealed"
    fi
    if find "$work/folder_$g/new/sub" -name '.*' | grep -q .; then
        fail "$generator: a temporary file was left beside OUTPUT"
    fi

    # The 11-byte input makes a 15-byte image.
    configure_case "fits_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_MAX_SIZE=15
    cmake --build "$work/fits_$g" >"$work/fits_$g.build.log" 2>&1 && [ -f "$work/fits_$g/firmware.sealed" ] &&
        pass "$generator: MAX_SIZE of exactly the image's size" ||
        { cat "$work/fits_$g.build.log"; fail "$generator: an image of exactly MAX_SIZE failed"; }
    configure_case "over_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_MAX_SIZE=14
    printf 'stale' >"$work/over_$g/firmware.sealed" # from an earlier build
    touch -d '2000-01-01' "$work/over_$g/firmware.sealed"
    if cmake --build "$work/over_$g" >"$work/over_$g.build.log" 2>&1; then
        fail "$generator: an image one byte over MAX_SIZE did not fail the build"
    elif ! log_says "$work/over_$g.build.log" "$max_size_text" || grep -q "Call Stack" "$work/over_$g.build.log"; then
        cat "$work/over_$g.build.log"
        fail "$generator: the MAX_SIZE failure does not name both sizes, or shows a CMake call stack"
    elif [ -e "$work/over_$g/firmware.sealed" ] || find "$work/over_$g" -maxdepth 1 -name '.*sealing' | grep -q .; then
        fail "$generator: an image over MAX_SIZE left OUTPUT or its temporary file"
    else
        pass "$generator: an image one byte over MAX_SIZE fails the build and leaves no OUTPUT"
    fi

    for case in "${refused_calls[@]}"; do
        call=${case%|*} why=${case##*|}
        if seal_project "args_$g" "tailsum_seal(fw $call)"; then
            fail "$generator: tailsum_seal(fw $call) was accepted"
        elif ! log_says "$work/args_$g.configure.log" "tailsum_seal(fw): $why"; then
            cat "$work/args_$g.configure.log"
            fail "$generator: tailsum_seal(fw $call) not refused as '$why'"
        else
            pass "$generator: tailsum_seal(fw $call) is refused: $why"
        fi
    done

    for name in "${sealed_names[@]}"; do
        if configure_case "name_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT="$name" &&
            cmake --build "$work/name_$g" >"$work/name_$g.build.log" 2>&1 &&
            "$prefix/bin/tailsum-check" -q "$work/name_$g/$name"; then
            pass "$generator: OUTPUT named ${name:0:12} (${#name} bytes) is sealed"
        else
            cat "$work/name_$g.configure.log" "$work/name_$g.build.log" 2>/dev/null || true
            fail "$generator: OUTPUT named ${name:0:12} (${#name} bytes) was not sealed"
        fi
        no_temporary_files "$work/name_$g" "$generator: sealing OUTPUT ${name:0:12}"
    done

    # Two calls in different folders that write one file: the second is
    # refused, naming both.
    text='tailsum_seal(fw INPUT "${FW}" OUTPUT fw.sealed)
file(WRITE "${CMAKE_BINARY_DIR}/sub/CMakeLists.txt" "tailsum_seal(again INPUT \"${FW}\" OUTPUT ../fw.sealed)")
add_subdirectory("${CMAKE_BINARY_DIR}/sub" sub)'
    if seal_project "twice_$g" "$text"; then
        fail "$generator: two calls with one OUTPUT were accepted"
    elif ! log_says "$work/twice_$g.configure.log" \
        "tailsum_seal(again): OUTPUT $work/twice_$g/build/fw.sealed is also written by tailsum_seal(fw) as its OUTPUT"; then
        cat "$work/twice_$g.configure.log"
        fail "$generator: two calls with one OUTPUT refused without naming both"
    else
        pass "$generator: two calls in different folders with one OUTPUT are refused, naming both"
    fi
    # Another call's SREC is one of the files with one writer.
    text='tailsum_seal(fw INPUT "${FW}" OUTPUT fw.sealed ADDRESS 0x1000 SREC fw.s19)
tailsum_seal(again INPUT "${FW}" OUTPUT fw.s19)'
    if seal_project "srec_twice_$g" "$text"; then
        fail "$generator: a call's OUTPUT that is another's SREC was accepted"
    elif ! log_says "$work/srec_twice_$g.configure.log" \
        "tailsum_seal(again): OUTPUT $work/srec_twice_$g/build/fw.s19 is also written by tailsum_seal(fw) as its SREC"; then
        cat "$work/srec_twice_$g.configure.log"
        fail "$generator: a call's OUTPUT that is another's SREC refused without naming both"
    else
        pass "$generator: a call's OUTPUT that is another's SREC is refused, naming both"
    fi

    # A link as OUTPUT, into a deploy folder: the image goes to the file it
    # leads to, the link stays, and a change seals there again.
    rm -rf "$work/deploy_$g" && mkdir -p "$work/deploy_$g"
    configure_case "link_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT=deployed.bin ||
        cat "$work/link_$g.configure.log"
    ln -s "../deploy_$g/fw.img" "$work/link_$g/deployed.bin"
    cmake --build "$work/link_$g" >"$work/link_$g.build.log" 2>&1 || cat "$work/link_$g.build.log"
    sleep 1
    printf 'firmware v4' >"$work/real/fw.bin"
    cmake --build "$work/link_$g" >>"$work/link_$g.build.log" 2>&1 || cat "$work/link_$g.build.log"
    if [ -L "$work/link_$g/deployed.bin" ] && [ "$(head -c -4 "$work/deploy_$g/fw.img")" = 'firmware v4' ] &&
        "$prefix/bin/tailsum-check" -q "$work/deploy_$g/fw.img"; then
        pass "$generator: a symbolic link as OUTPUT seals the file it leads to and stays a link"
    else
        cat "$work/link_$g.build.log"
        fail "$generator: a symbolic link as OUTPUT did not get the image at its target"
    fi
    no_temporary_files "$work/deploy_$g" "$generator: sealing through a link"
    printf 'firmware v3' >"$work/real/fw.bin"

    # What a killed build left for this OUTPUT goes before sealing; what
    # belongs to another OUTPUT stays.
    stale="$work/folder_$g/new/sub/.fw.sealed.Zq3xT9aB0cLm.sealing"
    other="$work/folder_$g/new/sub/.fw.sealed.old.Zq3xT9aB0cLm.sealing"
    head -c 4096 /dev/zero >"$stale"
    : >"$other"
    sleep 1
    touch "$work/real/fw.bin"
    cmake --build "$work/folder_$g" >"$work/folder_$g.build2.log" 2>&1 || cat "$work/folder_$g.build2.log"
    if [ -e "$stale" ]; then
        fail "$generator: a temporary file a killed build left is still there"
    elif [ ! -e "$other" ]; then
        fail "$generator: another OUTPUT's temporary file was removed"
    elif ! "$prefix/bin/tailsum-check" -q "$work/folder_$g/new/sub/fw.sealed"; then
        fail "$generator: sealing after a killed build failed"
    else
        pass "$generator: a temporary file a killed build left is removed before sealing"
    fi

    # An OUTPUT that is an existing folder fails the build before anything
    # is left in it.
    mkdir -p "$work/dir_out/firmware.sealed"
    configure_case "dir_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" \
        -DFIRMWARE_OUTPUT="$work/dir_out/firmware.sealed" || cat "$work/dir_$g.configure.log"
    if cmake --build "$work/dir_$g" >"$work/dir_$g.build.log" 2>&1 || ! log_says "$work/dir_$g.build.log" "$folder_text" ||
        [ -n "$(ls -A "$work/dir_out/firmware.sealed")" ]; then
        cat "$work/dir_$g.build.log"
        fail "$generator: an OUTPUT that is a folder was not refused"
    else
        pass "$generator: an OUTPUT that is a folder fails the build"
    fi

    # A new program seals again: a copy of the package whose program is touched.
    rm -rf "$work/tool_prefix" && cp -a "$prefix" "$work/tool_prefix"
    configure_case "tool_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DCMAKE_PREFIX_PATH="$work/tool_prefix" ||
        cat "$work/tool_$g.configure.log"
    cmake --build "$work/tool_$g" >"$work/tool_$g.build.log" 2>&1 || cat "$work/tool_$g.build.log"
    sleep 1
    touch "$work/tool_prefix/bin/tailsum-pack"
    if cmake --build "$work/tool_$g" >"$work/tool_$g.build2.log" 2>&1 && grep -q "tailsum_seal(" "$work/tool_$g.build2.log"; then
        pass "$generator: a changed program seals again"
    else
        cat "$work/tool_$g.build.log" "$work/tool_$g.build2.log"
        fail "$generator: a changed program did not seal again"
    fi

    # INPUT $<TARGET_FILE:...>: the target is built first, sealed, and
    # sealed again when it changes; an executable sealed as raw bytes checks
    # with --raw.
    if command -v cc >/dev/null; then
        mkdir -p "$work/payload_src"
        printf 'int main(void) { return 0; }\n' >"$work/payload_src/payload.c"
        text='enable_language(C)
tailsum_seal(sealed INPUT $<TARGET_FILE:payload> OUTPUT payload.sealed)
add_executable(payload "'"$work"'/payload_src/payload.c")'
        if ! seal_project "genex_$g" "$text"; then
            cat "$work/genex_$g.configure.log"
            fail "$generator: INPUT \$<TARGET_FILE:payload> does not configure"
        else
            built="$work/genex_$g/build"
            ok=yes
            for round in 1 2; do
                if ! cmake --build "$built" >"$work/genex_$g.build$round.log" 2>&1 ||
                    ! cmp -s <(head -c -4 "$built/payload.sealed") "$built/payload" ||
                    ! "$prefix/bin/tailsum-check" -q --raw "$built/payload.sealed"; then
                    cat "$work/genex_$g.build$round.log"
                    ok=""
                fi
                sleep 1
                printf 'int main(void) { return 1; }\n' >"$work/payload_src/payload.c"
            done
            grep -q "tailsum_seal(" "$work/genex_$g.build2.log" || ok=""
            [ -n "$ok" ] && pass "$generator: INPUT \$<TARGET_FILE:payload> is built, sealed and sealed again" ||
                fail "$generator: INPUT \$<TARGET_FILE:payload> was not sealed from the target's file"
        fi
    else
        echo "skipped: INPUT \$<TARGET_FILE:...> case (no C compiler)"
    fi

    # A folder of the input bind-mounted inside the build folder: OUTPUT
    # there is INPUT under another name, refused when the build runs, with
    # and without a MAX_SIZE that would fail, and the input stays.
    if [ -n "$can_bind" ]; then
        for max in "" 10; do
            b="$work/bind_$g"
            rm -rf "$b" && mkdir -p "$b"
            bind_mirror "$b"
            cmake -S "$here/consumer" -B "$b" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
                -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT=mirror/fw.bin -DFIRMWARE_MAX_SIZE="$max" \
                >"$work/bind_$g.configure.log" 2>&1 || cat "$work/bind_$g.configure.log"
            if cmake --build "$b" >"$work/bind_$g.build.log" 2>&1; then
                fail "$generator: OUTPUT through a bind mount of the input's folder (MAX_SIZE '$max') was accepted"
            elif ! log_says "$work/bind_$g.build.log" "$same_file_text"; then
                cat "$work/bind_$g.build.log"
                fail "$generator: OUTPUT through a bind mount refused without saying why"
            else
                pass "$generator: OUTPUT through a bind mount of the input's folder (MAX_SIZE '$max') is refused"
            fi
            unbind_mirror "$b"
            input_intact "$generator: OUTPUT through a bind mount (MAX_SIZE '$max')"
        done
    fi
done

# Should the input be reached through OUTPUT only once the build runs (a
# link made after configuring), tailsum-pack, as the rule runs it, refuses
# it and removes nothing.
pack() { "$prefix/bin/tailsum-pack" --raw "$@"; }
rm -f "$work/late_link" && ln -s real/fw.bin "$work/late_link"
if pack "$work/real/fw.bin" "$work/late_link" >"$work/late.log" 2>&1; then
    fail "sealing onto a link to the input succeeded"
elif [ "$(cat "$work/real/fw.bin")" != 'firmware v3' ] || [ ! -L "$work/late_link" ]; then
    fail "a refused seal onto a link to the input removed or changed it"
else
    pass "sealing onto a link to the input is refused and removes nothing"
fi

# The same when the build runs: an OUTPUT that has come to be INPUT since
# configuring, however it reaches it, and an OUTPUT that is a folder are
# refused, removing nothing and leaving no temporary file.
late_cases=("$work/hard.bin|10" "$work/hard.bin|" "$work/dir_out/firmware.sealed|")
if [ -n "$can_bind" ]; then
    mkdir -p "$work/late_bind"
    bind_mirror "$work/late_bind"
    late_cases+=("$work/late_bind/mirror/fw.bin|10" "$work/late_bind/mirror/fw.bin|")
    # An overlay shows the input under another device number.
    mkdir -p "$work/overlay/upper" "$work/overlay/work" "$work/overlay/merged"
    if mount -t overlay overlay -o "lowerdir=$work/real,upperdir=$work/overlay/upper,workdir=$work/overlay/work" \
        "$work/overlay/merged" 2>/dev/null; then
        mounts+=("$work/overlay/merged")
        late_cases+=("$work/overlay/merged/fw.bin|10")
    else
        echo "skipped: OUTPUT through an overlay of the input's folder (mounting an overlay is not permitted here)"
    fi
fi
for case in "${late_cases[@]}"; do
    output=${case%|*} max=${case##*|}
    args=()
    [ -z "$max" ] || args+=(--max-size "$max")
    what="sealing onto ${output#"$work"/} (MAX_SIZE '$max') when the build runs"
    if pack "${args[@]}" "$work/real/fw.bin" "$output" >"$work/late.log" 2>&1; then
        fail "$what succeeded"
    elif ! log_says "$work/late.log" "$same_file_text" && ! log_says "$work/late.log" "$folder_text"; then
        cat "$work/late.log"
        fail "$what was refused without saying why"
    else
        pass "$what is refused"
    fi
    input_intact "$what"
    [ "$(stat -c %h "$work/real/fw.bin")" -eq 2 ] || fail "$what removed the hard link"
    no_temporary_files "$(dirname "$output")" "$what"
    no_temporary_files "$output" "$what"
done
[ -z "$can_bind" ] || unbind_mirror "$work/late_bind"
! mountpoint -q "$work/overlay/merged" 2>/dev/null || umount "$work/overlay/merged"

status=0
pack --max-size '' "$work/real/fw.bin" "$work/empty_max.sealed" >"$work/late.log" 2>&1 || status=$?
if [ "$status" -ne 2 ] || [ -e "$work/empty_max.sealed" ]; then
    cat "$work/late.log"
    fail "an empty MAX_SIZE when the build runs was not refused as a usage error (status $status)"
else
    pass "an empty MAX_SIZE when the build runs is refused"
fi

# The rename is made durable: the sealed file is synced before it, the
# folder after, as strace shows. (That a failed sync or rename leaves
# neither the new file nor a stale OUTPUT is shown by tailsum-pack's own
# fault-injection tests.)
mkdir -p "$work/durable"
if ! command -v strace >/dev/null; then
    echo "skipped: the order of sync and rename (strace not found)"
# (A sanitizer's leak check cannot run under ptrace: it is left out there.)
elif ! ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    strace -f -y -o "$work/strace.log" -e trace=fsync,fdatasync,rename,renameat,renameat2 \
    "$prefix/bin/tailsum-pack" --raw "$work/real/fw.bin" "$work/durable/fw.sealed" >"$work/late.log" 2>&1 ||
    ! "$prefix/bin/tailsum-check" -q "$work/durable/fw.sealed"; then
    cat "$work/late.log"
    fail "sealing under strace failed"
else
    # Each call as "sync FILE" or "rename FROM TO", the random part as X.
    steps=$(sed -nE 's/^[0-9]+ +//; s/\.[A-Za-z0-9_-]+\.sealing/.X.sealing/g
        s/^f(data)?sync\([0-9]+<([^>]*)>\).*= 0$/sync \2/p
        s/^rename(at2?)?\((([0-9]+<[^>]*>|AT_FDCWD), )?"([^"]*)", (([0-9]+<[^>]*>|AT_FDCWD), )?"([^"]*)".*= 0$/rename \4 \7/p' \
        "$work/strace.log")
    if [ "$steps" = "sync $work/durable/.fw.sealed.X.sealing
rename $work/durable/.fw.sealed.X.sealing $work/durable/fw.sealed
sync $work/durable" ]; then
        pass "the sealed file is synced, renamed, and its folder synced, in that order"
    else
        cat "$work/strace.log"
        fail "the rename is not made durable: $steps"
    fi
fi

# The temporary file of a build that is sealing the same OUTPUT now, which
# holds a lock on it, stays.
live="$work/durable/.fw.sealed.L1veBu1ld000.sealing"
printf 'half an image' >"$live"
flock "$live" sleep 60 &
holder=$!
for _ in $(seq 50); do grep -q ":$(stat -c %i "$live") " /proc/locks && break; sleep 0.1; done
if pack "$work/real/fw.bin" "$work/durable/fw.sealed" >"$work/late.log" 2>&1 && [ "$(cat "$live")" = 'half an image' ]; then
    pass "a running build's temporary file stays"
else
    cat "$work/late.log"
    fail "a running build's temporary file was removed or changed"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# tailsum::image compiles the device check into a host program, in each
# variant, which accepts an image that the installed tool sealed.
printf 'image for the device check' >"$work/device.bin"
"$prefix/bin/tailsum" "$work/device.bin" "$work/device.sealed" >/dev/null || [ $? -eq 1 ]
for variant in "" TAILSUM_IMAGE_SMALL TAILSUM_IMAGE_FAST; do
    name=${variant:-default}
    image_build="$work/image_${name}"
    if ! cmake -S "$here/image_consumer" -B "$image_build" -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_VARIANT="$variant" \
        >"$work/image_$name.log" 2>&1 || ! cmake --build "$image_build" >>"$work/image_$name.log" 2>&1; then
        cat "$work/image_$name.log"
        fail "tailsum::image ($name) does not build"
        continue
    fi
    status=0
    "$image_build/check_image" "$work/device.bin" || status=$?
    if "$image_build/check_image" "$work/device.sealed" && [ "$status" -eq 1 ]; then
        pass "tailsum::image ($name) accepts a sealed image and rejects its source"
    else
        fail "tailsum::image ($name) gives the wrong verdicts"
    fi
done

# A cross-compiling firmware project whose toolchain file looks packages up
# only in its sysroot finds the package through tailsum_DIR.
toolchain="$here/../../cmake/toolchains/aarch64-linux-gnu.cmake"
if cmake -S "$here/consumer" -B "$work/cross" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dtailsum_DIR="$cmake_dir" \
    -DFIRMWARE_INPUT="$work/real/fw.bin" >"$work/cross.log" 2>&1 && cmake --build "$work/cross" >>"$work/cross.log" 2>&1 &&
    "$prefix/bin/tailsum-check" -q "$work/cross/firmware.sealed"; then
    pass "a cross build with a sysroot-only toolchain file finds the package through tailsum_DIR"
else
    cat "$work/cross.log"
    fail "a cross build did not find the package through tailsum_DIR"
fi

finish "cmake package"
