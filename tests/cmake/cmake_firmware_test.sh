#!/usr/bin/env bash
# tailsum_seal's firmware options in a project that seals its executable
# (tests/cmake/firmware_consumer: a host program laid out as firmware at 0x10000,
# whose raw binary is 160 bytes with a gap), under each generator there is:
# every OUTPUT equals what objcopy, the padding and the CRC give; the HEX
# and the SREC read back as exactly OUTPUT at ADDRESS (the SREC with the
# records its addresses need, valid to srec_info); the ELF keeps the
# executable's symbols with exactly OUTPUT in its loadable segments from
# ADDRESS (with RELOCATE, in its one loadable segment at ADDRESS);
# LENGTH_SYMBOL fills the length field and MANIFEST names the files and
# facts; an ELF as INPUT is sealed with a
# warning; a second build does nothing and a relinked target is sealed
# again; an image longer than PAD_TO allows fails and leaves no output;
# wrong arguments are refused when configuring, and inputs and files that
# tailsum-pack refuses fail the build, the executable intact.
#
# usage: cmake_firmware_test.sh --build BUILD_DIR   (installs it to a scratch prefix)
#        cmake_firmware_test.sh --prefix PREFIX     (an installed package)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../lib.sh"
scratch_folder
package_prefix prefix "$@"
# What tailsum-pack says, in part.
not_elf_text="is neither an ELF, an Intel HEX nor an S-record file, not an ELF executable"
address_text="its lowest load address is 0x00010000. Give that address, or add --relocate"
same_file_text="is the INPUT file"
over_text="the image is 160 bytes; sealed, 164 bytes, more than the 163 bytes of --pad-to 163"

srec_cat=$(command -v srec_cat || true)
[ -n "$srec_cat" ] || echo "skipped: srec_info and srec_cat checks of the SREC files (srecord not found)"

generators=("Unix Makefiles")
if command -v ninja >/dev/null; then generators+=(Ninja); else echo "skipped: Ninja cases (ninja not found)"; fi

# log_says FILE TEXT: FILE holds TEXT, however CMake wrapped its lines.
log_says() { tr -s ' \n' '  ' <"$1" | grep -qF "$2"; }

# configure NAME GENERATOR CMAKE-ARGS...: a fresh firmware project folder.
configure() {
    local name=$1 generator=$2
    shift 2
    rm -rf "$work/$name"
    cmake -S "$here/firmware_consumer" -B "$work/$name" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DRAW_INPUT="$work/raw.bin" "$@" >"$work/$name.configure.log" 2>&1
}

# expected_image FILE SOURCE PAD_TO FILL [elf]: FILE becomes SOURCE's image
# (its objcopy -O binary, gaps filled with FILL, when "elf"), padded with
# FILL to PAD_TO less 4 bytes (none if PAD_TO is 0), then sealed.
expected_image() {
    local file=$1 source=$2 pad_to=$3 fill=$4 size
    if [ "${5:-}" = elf ]; then
        objcopy -O binary --gap-fill "$fill" "$source" "$file.bin"
    else
        cp "$source" "$file.bin"
    fi
    if [ "$pad_to" -gt 0 ]; then
        size=$(stat -c %s "$file.bin")
        head -c $((pad_to - 4 - size)) /dev/zero | tr '\000' "\\$(printf '%03o' "$fill")" >>"$file.bin"
    fi
    "$prefix/bin/tailsum" "$file.bin" "$file" >/dev/null || [ $? -eq 1 ]
}

# One byte a line, in lower-case hexadecimal.
bytes_of() { od -An -v -tx1 "$1" | tr -s ' \n' '\n\n' | sed '/^$/d'; }

# hex_bytes HEX ADDRESS: the data of Intel HEX file HEX, one byte a line,
# when it is well formed and holds nothing but one run of bytes from
# ADDRESS: data records, extended linear address records only where the
# upper 16 bits change, and an end record last.
hex_bytes() {
    awk -v start="$2" '
    function byte(i) { return index("0123456789ABCDEF", substr(line, i, 1)) * 16 - 17 + index("0123456789ABCDEF", substr(line, i + 1, 1)) }
    function bad(why) { print FILENAME ":" NR ": " why > "/dev/stderr"; failed = 1; exit 1 }
    BEGIN { next_address = start + 0; upper = 0; announced = 0 }
    {
        line = toupper($0); sub(/\r$/, "", line)
        if (ended) bad("a record after the end record")
        if (line !~ /^:[0-9A-F]+$/ || length(line) % 2 != 1 || length(line) < 11) bad("not a record")
        count = byte(2); offset = byte(4) * 256 + byte(6); type = byte(8)
        if (length(line) != 11 + 2 * count) bad("count " count " does not match the record")
        sum = 0
        for (i = 2; i < length(line); i += 2) sum += byte(i)
        if (sum % 256 != 0) bad("checksum")
        if (type == 0) {
            if (upper * 65536 + offset != next_address) bad("data at " upper * 65536 + offset ", expected " next_address)
            if (offset + count > 65536) bad("a record across a 64 KiB boundary")
            for (i = 10; i < 10 + 2 * count; i += 2) printf "%02x\n", byte(i)
            next_address += count; announced = 0
        } else if (type == 4) {
            if (count != 2 || offset != 0) bad("a malformed extended linear address record")
            if (byte(10) * 256 + byte(12) == upper) bad("an extended linear address record that changes nothing")
            if (announced) bad("an extended linear address record without data")
            upper = byte(10) * 256 + byte(12); announced = 1
        } else if (type == 1) {
            if (count != 0 || offset != 0) bad("a malformed end record")
            if (announced) bad("an extended linear address record without data")
            ended = 1
        } else bad("a record of type " type)
    }
    END { if (!failed && !ended) { print FILENAME ": no end record" > "/dev/stderr"; exit 1 } }
    ' "$1"
}

# check_hex NAME HEX OUTPUT ADDRESS: HEX reads back as exactly OUTPUT at
# ADDRESS, here and through objcopy's reader.
check_hex() {
    local name=$1 hex=$2 output=$3 address=$4
    if ! hex_bytes "$hex" "$address" >"$work/hex.bytes" || ! bytes_of "$output" | cmp -s - "$work/hex.bytes"; then
        fail "$name: $(basename "$hex") does not hold exactly $(basename "$output") at $address"
    elif ! objcopy -I ihex -O binary "$hex" "$work/hex.bin" || ! cmp -s "$work/hex.bin" "$output"; then
        fail "$name: objcopy reads $(basename "$hex") as something else"
    else
        pass "$name: $(basename "$hex") is exactly $(basename "$output") at $address"
    fi
}

# check_srec NAME SREC OUTPUT ADDRESS TYPE: SREC's data records are all of
# TYPE (1, 2 or 3), its termination the matching one, it reads back through
# objcopy as exactly OUTPUT, through srec_cat as OUTPUT at ADDRESS, and
# srec_info finds it valid (the srecord cases skipped without it).
check_srec() {
    local name=$1 srec=$2 output=$3 address=$4 type=$5 types
    types=$(cut -c1-2 "$srec" | sort -u | tr '\n' ' ')
    if [ "$types" != "S0 S$type S5 S$((10 - type)) " ]; then
        fail "$name: $(basename "$srec") has the records $types, not S0, S$type, S5 and S$((10 - type))"
    elif ! objcopy -I srec -O binary "$srec" "$work/srec.bin" || ! cmp -s "$work/srec.bin" "$output"; then
        fail "$name: objcopy reads $(basename "$srec") as something else"
    elif [ -n "$srec_cat" ] && { ! srec_info "$srec" >/dev/null ||
        ! srec_cat "$srec" -offset -$((address)) -o "$work/srec_cat.bin" -binary ||
        ! cmp -s "$work/srec_cat.bin" "$output"; }; then
        fail "$name: srecord finds $(basename "$srec") invalid or reads it as something else than at $address"
    else
        pass "$name: $(basename "$srec") is exactly $(basename "$output") at $address in S$type records"
    fi
}

# check_elf NAME ELF OUTPUT ADDRESS MACHINE-OF: ELF is an executable of
# MACHINE-OF's class and machine with one program header, a loadable
# segment at ADDRESS whose file bytes are exactly OUTPUT.
check_elf() {
    local name=$1 elf=$2 output=$3 address=$4 like=$5 size headers type offset vaddr paddr filesz memsz
    size=$(stat -c %s "$output")
    headers=$(readelf -lW "$elf" | awk '/^Program Headers:/ { on = 1; getline; next } on && NF == 0 { exit } on')
    read -r type offset vaddr paddr filesz memsz _ <<<"$headers"
    if [ "$(grep -c . <<<"$headers")" -ne 1 ] || [ "$type" != LOAD ]; then
        fail "$name: $(basename "$elf") has other program headers than one PT_LOAD: $headers"
    elif [ $((vaddr)) -ne $((address)) ] || [ $((paddr)) -ne $((address)) ] ||
        [ $((filesz)) -ne "$size" ] || [ $((memsz)) -ne "$size" ]; then
        fail "$name: $(basename "$elf")'s segment is $headers, not $size bytes at $address"
    elif ! dd if="$elf" iflag=skip_bytes,count_bytes skip=$((offset)) count="$size" status=none | cmp -s - "$output"; then
        fail "$name: $(basename "$elf")'s segment is not $(basename "$output")"
    elif [ "$(readelf -h "$elf" | grep -E 'Class|Machine|Type:')" != \
        "$(readelf -h "$like" | grep -E 'Class|Machine|Type:')" ]; then
        fail "$name: $(basename "$elf") is not an executable of $(basename "$like")'s class and machine"
    else
        pass "$name: $(basename "$elf") holds exactly $(basename "$output") in one PT_LOAD at $address"
    fi
}

# check_debug_elf NAME ELF OUTPUT ADDRESS EXECUTABLE: ELF has EXECUTABLE's
# class, machine and symbols, its first PT_LOAD at ADDRESS, every PT_LOAD as
# many file bytes as memory bytes, and objcopy's binary of it is OUTPUT.
check_debug_elf() {
    local name=$1 elf=$2 output=$3 address=$4 like=$5 loads
    loads=$(readelf -lW "$elf" | grep -E '^ +LOAD')
    objcopy -O binary "$elf" "$work/debug.bin"
    if [ $(($(awk 'NR == 1 { print $4 }' <<<"$loads"))) -ne $((address)) ] ||
        awk '$5 != $6 { bad = 1 } END { exit !bad }' <<<"$loads"; then
        fail "$name: $(basename "$elf")'s segments are not the slot from $address: $loads"
    elif ! cmp -s "$work/debug.bin" "$output"; then
        fail "$name: objcopy's binary of $(basename "$elf") is not $(basename "$output")"
    elif ! cmp -s <(nm "$elf") <(nm "$like") || [ "$(readelf -h "$elf" | grep -E 'Class|Machine|Type:')" != \
        "$(readelf -h "$like" | grep -E 'Class|Machine|Type:')" ]; then
        fail "$name: $(basename "$elf") lacks the symbols, class or machine of $(basename "$like")"
    else
        pass "$name: $(basename "$elf") keeps $(basename "$like")'s symbols, with exactly $(basename "$output") from $address"
    fi
}

# same_file NAME GOT EXPECTED WHAT
same_file() {
    if cmp -s "$2" "$3"; then pass "$1: $4"; else fail "$1: $(basename "$2") is not $4"; fi
}

# no_temporary_files NAME FOLDER...
no_temporary_files() {
    local name=$1
    shift
    if find "$@" -name '.*.sealing' | grep -q .; then fail "$name: temporary files were left: $(find "$@" -name '.*.sealing')"; fi
}

printf 'raw firmware' >"$work/raw.bin"
outputs=(plain.sealed slot/firmware.sealed slot/firmware.hex slot/firmware.s28 slot/firmware.sealed.elf zero.sealed
    exact.sealed exact.hex exact.s19 exact.sealed.elf text.sealed raw.sealed raw.hex raw.srec elf_input.sealed
    length.sealed release/length.hex release/length.s28 length.sealed.elf length.json)
for generator in "${generators[@]}"; do
    g=${generator// /_}
    b="$work/fw_$g"
    if ! configure "fw_$g" "$generator"; then
        cat "$work/fw_$g.configure.log"
        fail "$generator: the firmware project does not configure"
        continue
    fi
    if ! cmake --build "$b" >"$work/fw_$g.build1.log" 2>&1; then
        cat "$work/fw_$g.build1.log"
        fail "$generator: the firmware project does not build"
        continue
    fi
    fw="$b/firmware"
    objcopy -O binary "$fw" "$work/firmware.bin"
    [ "$(stat -c %s "$work/firmware.bin")" -eq 160 ] || fail "$generator: the firmware's binary is not 160 bytes"

    expected_image "$work/plain.ref" "$fw" 0 255 elf
    same_file "$generator" "$b/plain.sealed" "$work/plain.ref" "TARGET: the binary, its gap filled with 0xFF, sealed"
    expected_image "$work/slot.ref" "$fw" 1024 255 elf
    same_file "$generator" "$b/slot/firmware.sealed" "$work/slot.ref" "PAD_TO 0x400 FILL 0xFF: padded to 1020 bytes, sealed"
    expected_image "$work/zero.ref" "$fw" 1024 0 elf
    same_file "$generator" "$b/zero.sealed" "$work/zero.ref" "PAD_TO 1024 FILL 0: gap and padding zeros"
    expected_image "$work/exact.ref" "$fw" 164 90 elf
    same_file "$generator" "$b/exact.sealed" "$work/exact.ref" "PAD_TO 164, an exact fit"
    objcopy -O binary -j .text "$fw" "$work/text.bin"
    expected_image "$work/text.ref" "$work/text.bin" 0 255
    same_file "$generator" "$b/text.sealed" "$work/text.ref" "SECTIONS .text: that section alone, sealed"
    expected_image "$work/raw.ref" "$work/raw.bin" 100 7
    same_file "$generator" "$b/raw.sealed" "$work/raw.ref" "INPUT with PAD_TO 100 FILL 7"
    check_hex "$generator" "$b/slot/firmware.hex" "$b/slot/firmware.sealed" 0x10000
    check_hex "$generator" "$b/exact.hex" "$b/exact.sealed" 0
    check_hex "$generator" "$b/raw.hex" "$b/raw.sealed" 0x2FFF0
    check_srec "$generator" "$b/slot/firmware.s28" "$b/slot/firmware.sealed" 0x10000 2
    # At 0 but for the entry point, still at 0x100xx: S2 records.
    check_srec "$generator" "$b/exact.s19" "$b/exact.sealed" 0 2
    check_srec "$generator" "$b/raw.srec" "$b/raw.sealed" 0x2FFF0 2
    check_debug_elf "$generator" "$b/slot/firmware.sealed.elf" "$b/slot/firmware.sealed" 0x10000 "$fw"
    check_elf "$generator" "$b/exact.sealed.elf" "$b/exact.sealed" 0 "$fw"
    # No extended linear address record where the upper 16 bits stay 0.
    grep -q '^:02000004' "$b/exact.hex" && fail "$generator: exact.hex at 0 has an extended linear address record"

    # Its own bytes are sealed, not the image it loads, which tailsum-check
    # says of it.
    if head -c -4 "$b/elf_input.sealed" | cmp -s - "$fw" &&
        "$prefix/bin/tailsum-check" -q --raw "$b/elf_input.sealed" &&
        ! "$prefix/bin/tailsum-check" -q "$b/elf_input.sealed" 2>"$work/elf_input.check" &&
        grep -q '(sealed-as-raw)$' "$work/elf_input.check" &&
        log_says "$work/fw_$g.build1.log" "give its executable target as TARGET <target> instead of INPUT"; then
        pass "$generator: an ELF INPUT is sealed as it is, with a warning naming TARGET, and checks as sealed-as-raw"
    else
        fail "$generator: an ELF INPUT was not sealed as it is with a warning naming TARGET and checked as sealed-as-raw"
    fi

    # LENGTH_SYMBOL: the field holds the slot's 1024 bytes, and the slot
    # checks; MANIFEST: its facts are those of the files, named from its
    # folder, with the SHA-256 of each output as it is on the disk.
    field_at=$((0x$(nm "$fw" | awk '$3 == "image_length" { print $1 }') - 0x10000))
    if [ "$(od -An -tu4 -j "$field_at" -N 4 "$b/length.sealed" | tr -d ' ')" = 1024 ] &&
        "$prefix/bin/tailsum-check" -q "$b/length.sealed"; then
        pass "$generator: LENGTH_SYMBOL image_length holds the slot's 1024 bytes, and the slot checks"
    else
        fail "$generator: LENGTH_SYMBOL image_length does not hold 1024 in a slot that checks"
    fi
    entry=$(readelf -h "$fw" | awk '/Entry point address/ { print $4 }')
    if /usr/bin/python3 - "$b" "$((entry))" <<'EOF_PY'
import hashlib, json, os, sys
folder, entry = sys.argv[1], int(sys.argv[2])
facts = json.load(open(os.path.join(folder, "length.json")))
def file_facts(name):
    data = open(os.path.join(folder, name), "rb").read()
    return len(data), hashlib.sha256(data).hexdigest()
slot = open(os.path.join(folder, "length.sealed"), "rb").read()
size, sha256 = file_facts("length.sealed")
want = {"output": "length.sealed", "hex": "release/length.hex", "elf": "length.sealed.elf",
        "srec": "release/length.s28", "input": "firmware", "size": size, "image_size": 160, "slot_size": 1024,
        "address": "0x00010000", "fill": "0xFF", "crc": "0x%08X" % int.from_bytes(slot[-4:], "little"),
        "sha256": sha256, "entry": "0x%08X" % entry}
for kind in ("hex", "elf", "srec"):
    want[kind + "_size"], want[kind + "_sha256"] = file_facts(want[kind])
got = {key: facts.get(key) for key in want}
if got != want or not isinstance(facts.get("tailsum_version"), str):
    sys.exit("manifest %s, wanted %s" % (facts, want))
EOF_PY
    then
        pass "$generator: MANIFEST length.json holds the files' names from its folder, sizes, SHA-256s, address, fill, CRC and entry"
    else
        fail "$generator: MANIFEST length.json does not hold the facts of the files"
    fi
    no_temporary_files "$generator" "$b" "$b/slot" "$b/CMakeFiles"

    stamps() { (cd "$b" && stat -c '%n %Y.%y' "${outputs[@]}"); }
    before=$(stamps)
    cmake --build "$b" >"$work/fw_$g.build2.log" 2>&1
    if grep -q 'tailsum_seal(' "$work/fw_$g.build2.log" || [ "$(stamps)" != "$before" ]; then
        fail "$generator: a second build sealed again though nothing changed"
    else
        pass "$generator: a second build does nothing"
    fi

    sleep 1 # a make-based build compares whole-second times on some file systems
    printf '#define FIRMWARE_VERSION "v2"\n' >"$b/version.h"
    raw_stamp=$(stat -c %Y.%y "$b/raw.sealed")
    cmake --build "$b" >"$work/fw_$g.build3.log" 2>&1 || { cat "$work/fw_$g.build3.log"; fail "$generator: the rebuild failed"; }
    expected_image "$work/slot.ref" "$fw" 1024 255 elf
    if grep -q 'v2' "$b/slot/firmware.sealed" && cmp -s "$b/slot/firmware.sealed" "$work/slot.ref" &&
        grep -q 'v2' "$b/plain.sealed" && grep -q 'v2' "$b/zero.sealed" && grep -q 'v2' "$b/elf_input.sealed"; then
        pass "$generator: a relinked target is sealed again"
    else
        fail "$generator: a relinked target was not sealed again"
    fi
    check_hex "$generator, relinked" "$b/slot/firmware.hex" "$b/slot/firmware.sealed" 0x10000
    check_srec "$generator, relinked" "$b/slot/firmware.s28" "$b/slot/firmware.sealed" 0x10000 2
    check_debug_elf "$generator, relinked" "$b/slot/firmware.sealed.elf" "$b/slot/firmware.sealed" 0x10000 "$fw"
    [ "$(stat -c %Y.%y "$b/raw.sealed")" = "$raw_stamp" ] || fail "$generator: an INPUT that did not change was sealed again"

    # One byte over: 160 bytes where PAD_TO 163 leaves 159. Outputs of an
    # earlier build must go too.
    b="$work/over_$g"
    configure "over_$g" "$generator" -DSEALS=over || { cat "$work/over_$g.configure.log"; fail "$generator: over does not configure"; }
    for stale in over.sealed over.hex over.srec over.sealed.elf; do
        printf 'stale' >"$b/$stale"
        touch -d '2000-01-01' "$b/$stale"
    done
    if cmake --build "$b" >"$work/over_$g.build.log" 2>&1; then
        fail "$generator: an image one byte over PAD_TO did not fail the build"
    elif ! log_says "$work/over_$g.build.log" "$over_text" || grep -q "Call Stack" "$work/over_$g.build.log"; then
        cat "$work/over_$g.build.log"
        fail "$generator: the PAD_TO failure does not name both sizes, or shows a CMake call stack"
    elif [ -e "$b/over.sealed" ] || [ -e "$b/over.hex" ] || [ -e "$b/over.srec" ] || [ -e "$b/over.sealed.elf" ]; then
        fail "$generator: an image over PAD_TO left an output behind"
    else
        pass "$generator: an image one byte over PAD_TO fails the build and leaves no output"
    fi
    no_temporary_files "$generator, over" "$b"

    # A HEX or SREC that has come to lead to the INPUT since configuring
    # is refused, and nothing is removed or written.
    for late in raw.hex raw.srec; do
        b="$work/late_$g"
        configure "late_$g" "$generator" -DSEALS=raw_input || { cat "$work/late_$g.configure.log"; fail "$generator: late does not configure"; }
        ln -s "$work/raw.bin" "$b/$late"
        if cmake --build "$b" >"$work/late_$g.build.log" 2>&1; then
            fail "$generator: a $late leading to the INPUT was written"
        elif [ "$(cat "$work/raw.bin")" != 'raw firmware' ] || [ ! -L "$b/$late" ]; then
            fail "$generator: a $late leading to the INPUT changed or removed it"
        else
            pass "$generator: a $late leading to the INPUT is refused and removes nothing"
        fi
    done

    # What tailsum-pack refuses when the build runs fails it with the
    # program's message, leaves no output and keeps the executable, also
    # where a file of the rule (link.hex) comes to lead to it after
    # configuring. CUSTOM_ARGS|the message.
    for case in "TARGET;not_elf;OUTPUT;a.sealed|$not_elf_text" \
        "TARGET;firmware;OUTPUT;a.sealed;LENGTH_SYMBOL;firmware_version|symbol firmware_version is 3 bytes, not the 4" \
        "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x20000;HEX;a.hex|$address_text" \
        "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x10000;HEX;link.hex|$same_file_text"; do
        IFS='|' read -r arguments text <<<"$case"
        b="$work/run_$g"
        configure "run_$g" "$generator" -DSEALS=custom "-DCUSTOM_ARGS=$arguments" ||
            { cat "$work/run_$g.configure.log"; fail "$generator: tailsum_seal($arguments) does not configure"; }
        ln -s firmware "$b/link.hex"
        if cmake --build "$b" >"$work/run_$g.build.log" 2>&1; then
            fail "$generator: tailsum_seal(${arguments//;/ }) did not fail the build"
        elif ! log_says "$work/run_$g.build.log" "$text"; then
            cat "$work/run_$g.build.log"
            fail "$generator: tailsum_seal(${arguments//;/ }) failed without '$text'"
        elif [ -e "$b/a.sealed" ] || [ -e "$b/a.hex" ] || [ ! -L "$b/link.hex" ] ||
            { [[ $arguments == *firmware* ]] && ! readelf -h "$b/firmware" >/dev/null 2>&1; } ||
            [ "$(cat "$work/raw.bin")" != 'raw firmware' ]; then
            fail "$generator: tailsum_seal(${arguments//;/ }) left an output or changed its input"
        else
            pass "$generator: tailsum_seal(${arguments//;/ }) fails the build with '$text', the input intact"
        fi
        no_temporary_files "$generator, run" "$b"
    done

    # Outputs that are streams: a node made like /dev/null (as root), a FIFO
    # with a reader, and a link to /proc/self/fd/1 as /dev/stdout is one,
    # into a build log opened to append. tailsum-pack writes each in place;
    # the rule leaves them out of its outputs, so that neither the build nor
    # a clean renames over or removes them, and the log keeps its lines. A
    # failed build writes nothing to them.
    s="$work/streams_$g"
    rm -rf "$s"
    mkdir -p "$s"
    ln -s /proc/self/fd/1 "$s/stdout"
    mkfifo "$s/fifo"
    hex="$s/fifo.hex"
    if [ "$(id -u)" -eq 0 ]; then
        mknod "$s/null" c 1 3
        hex="$s/null"
    else
        echo "skipped: a device node as HEX (mknod needs root)"
    fi
    streams_intact() {
        [ -L "$s/stdout" ] && [ "$(readlink "$s/stdout")" = /proc/self/fd/1 ] && [ -p "$s/fifo" ] &&
            { [ "$hex" = "$s/fifo.hex" ] || [ "$(stat -c %F.%t.%T "$s/null")" = "character special file.1.3" ]; }
    }
    for pad_to in 0x400 163; do
        b="$work/streams_${g}_$pad_to"
        configure "streams_${g}_$pad_to" "$generator" -DSEALS=custom \
            "-DCUSTOM_ARGS=TARGET;firmware;OUTPUT;s.sealed;PAD_TO;$pad_to;ADDRESS;0x10000;HEX;$hex;SREC;$s/fifo;MANIFEST;$s/stdout" ||
            { cat "$work/streams_${g}_$pad_to.configure.log"; fail "$generator: the stream outputs do not configure"; continue; }
        timeout 60 cat "$s/fifo" >"$s/got.srec" &
        reader=$!
        echo "an earlier line" >"$s/build.log"
        cmake --build "$b" >>"$s/build.log" 2>&1 && built=yes || built=no
        echo "a later line" >>"$s/build.log"
        # A failed build never opens the FIFO: a writer of the test's own
        # lets its reader see the end.
        [ $built = yes ] || timeout 5 sh -c ': >"$1"' sh "$s/fifo" || true
        wait $reader || true
        manifests=$(grep -c '^{"output": "' "$s/build.log" || true)
        if ! streams_intact; then
            fail "$generator, PAD_TO $pad_to: a stream output was renamed over or removed"
        elif [ "$(head -n 1 "$s/build.log")" != "an earlier line" ] || [ "$(tail -n 1 "$s/build.log")" != "a later line" ]; then
            cat "$s/build.log"
            fail "$generator, PAD_TO $pad_to: the build log lost its lines"
        elif [ $pad_to = 163 ] && { [ $built = yes ] || ! log_says "$s/build.log" "$over_text" ||
            [ "$manifests" != 0 ] || [ -s "$s/got.srec" ] || [ -e "$b/s.sealed" ]; }; then
            cat "$s/build.log"
            fail "$generator: a failed build with stream outputs wrote to them or left OUTPUT"
        elif [ $pad_to = 0x400 ] && { [ $built = no ] || [ "$manifests" != 1 ]; }; then
            cat "$s/build.log"
            fail "$generator: the build did not write its manifest into the build log once"
        else
            [ $pad_to = 163 ] && pass "$generator: a failed build leaves its stream outputs as they were, unwritten" ||
                check_srec "$generator, SREC through a FIFO" "$s/got.srec" "$b/s.sealed" 0x10000 2
            if cmake --build "$b" --target clean >"$b/clean.log" 2>&1 && streams_intact; then
                pass "$generator, PAD_TO $pad_to: the build and a clean leave a node, a FIFO and a link to /proc/self/fd/1 as they are"
            else
                fail "$generator, PAD_TO $pad_to: a clean removed a stream output"
            fi
        fi
    done
done

# Arguments refused when configuring: CUSTOM_ARGS are tailsum_seal's.
refusals=(
    "TARGET;firmware;OUTPUT;a.sealed;HEX;a.hex|HEX, SREC and ELF need ADDRESS"
    "TARGET;firmware;OUTPUT;a.sealed;ELF;a.elf|HEX, SREC and ELF need ADDRESS"
    "INPUT;raw.bin;OUTPUT;a.sealed;SREC;a.srec|HEX, SREC and ELF need ADDRESS"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0xFFFFFFFF;SREC;a.srec|S-records address 4 GiB"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0;HEX;a.out;SREC;a.out|SREC a.out is the HEX file"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x10000;SREC;firmware|SREC $work/refused/firmware is the file that firmware is linked into"
    "INPUT;raw.bin;OUTPUT;a.sealed;ADDRESS;0;ELF;a.elf|ELF needs TARGET"
    "INPUT;raw.bin;TARGET;firmware;OUTPUT;a.sealed|INPUT and TARGET are both given"
    "OUTPUT;a.sealed;PAD_TO;64|INPUT (or TARGET) and OUTPUT are both required"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;1024;FILL;256|FILL must be a byte, 0 to 255, not 256"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;1024;FILL;0xFG|FILL must be a number"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;1024;FILL;-1|FILL must be a number"
    "INPUT;raw.bin;OUTPUT;a.sealed;FILL;0|FILL fills gaps of a TARGET's image and the padding of PAD_TO"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;4|PAD_TO must be 5 to 2147483647 bytes"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;1k|PAD_TO must be a number"
    "TARGET;firmware;OUTPUT;a.sealed;PAD_TO;1024;MAX_SIZE;1000|MAX_SIZE 1000 is less than PAD_TO 1024"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x100000000;HEX;a.hex|Intel HEX addresses 4 GiB"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0;HEX;a.sealed|is the OUTPUT file"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0;HEX;a.out;ELF;a.out|is the HEX file"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;|ADDRESS given without a value"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0xFFFFFFFF;HEX;a.hex|Intel HEX addresses 4 GiB"
    "TARGET;firmware;OUTPUT;a.sealed;MAX_SIZE;010|MAX_SIZE must be a number"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x10000000000000000|ADDRESS must be a number"
    "TARGET;firmware;OUTPUT;a.sealed;MAX_SIZE;4|MAX_SIZE must be at least 5 bytes"
    "TARGET;firmware;OUTPUT;a.sealed;SECTIONS|SECTIONS given without a value"
    "INPUT;raw.bin;OUTPUT;a.sealed;SECTIONS;.text|SECTIONS selects sections of TARGET's file"
    "INPUT;raw.bin;OUTPUT;a.sealed;LENGTH_SYMBOL;image_length|LENGTH_SYMBOL names a symbol of TARGET's file"
    "TARGET;firmware;OUTPUT;a.sealed;LENGTH_SYMBOL|LENGTH_SYMBOL given without a value"
    "TARGET;firmware;OUTPUT;a.sealed;MANIFEST;a.sealed|is the OUTPUT file"
    "INPUT;raw.bin;OUTPUT;a.sealed;ADDRESS;0;RELOCATE|RELOCATE lets ADDRESS differ"
    "TARGET;firmware;OUTPUT;a.sealed;HEX;a.hex;ADDRESS;0x10000;ELF;a.hex|ELF a.hex is the HEX file"
    "INPUT;$work/raw.bin;OUTPUT;a.sealed;ADDRESS;0;HEX;$work/raw.bin|is the INPUT file"
    "TARGET;firmware;OUTPUT;firmware|OUTPUT $work/refused/firmware is the file that firmware is linked into"
    "TARGET;firmware;OUTPUT;a.sealed;ADDRESS;0x10000;HEX;firmware|HEX $work/refused/firmware is the file that firmware is linked into"
    "INPUT;\$<TARGET_FILE:firmware>;OUTPUT;firmware|OUTPUT $work/refused/firmware is the file that firmware is linked into, which INPUT reads"
    "TARGET;firmware_lib;OUTPUT;a.sealed|TARGET firmware_lib is a STATIC_LIBRARY, not an executable"
    "TARGET;no_such_target;OUTPUT;a.sealed|TARGET names no_such_target, which is not a target"
)
for refusal in "${refusals[@]}"; do
    IFS='|' read -r arguments text <<<"$refusal"
    if configure refused "${generators[0]}" -DSEALS=custom "-DCUSTOM_ARGS=$arguments"; then
        fail "tailsum_seal($arguments) was accepted"
    elif ! log_says "$work/refused.configure.log" "$text"; then
        cat "$work/refused.configure.log"
        fail "tailsum_seal($arguments) was refused without '$text'"
    else
        pass "tailsum_seal(${arguments//;/ }) is refused: $text"
    fi
done

finish "cmake firmware"
