#!/usr/bin/env bash
# The three programs of the build tree as a user meets them first, with no
# display and an empty environment: --version, --help, and the window's
# message when there is nothing to show it on; the manual pages and the bash
# completion, which must know every option that --help lists.
# Usage: programs_test.sh VERSION   (QUORVEL_BUILD_DIR names the build tree)
set -euo pipefail

version=${1:?version}
build=${QUORVEL_BUILD_DIR:?}
source_dir=${QUORVEL_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
declare -A program=([quorvel]=app/quorvel [quorvel-log]=logger/quorvel-log
    [quorvel-sim]=tools/quorvel-sim)
bare=(env -i PATH=/usr/bin:/bin)

for name in quorvel quorvel-log quorvel-sim; do
    exe=$build/${program[$name]}
    status=0
    out=$("${bare[@]}" "$exe" --version 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name --version exited with $status: $out"
    [ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"
    status=0
    out=$("${bare[@]}" "$exe" --help 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name --help exited with $status: $out"
    [[ $out == "Usage: $name "* ]] || fail "$name --help does not start with its usage: $out"
    grep -q -- '--version' <<<"$out" || fail "$name --help does not list --version"
    # Every option --help lists, as "--name" at the start of a line or after
    # a blank, a comma or a bracket.
    grep -oE -- '(^|[ ,[])--[a-z][a-z0-9-]*' <<<"$out" | sed 's/^[ ,[]*//' | sort -u \
        >"$work/$name.options"
done

# The window without any display: a message and status 1, not Qt's abort.
status=0
out=$("${bare[@]}" "$build/app/quorvel" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "quorvel without a display exited with $status: $out"
grep -q 'QT_QPA_PLATFORM=offscreen' <<<"$out" || fail "quorvel does not say how to run: $out"

# --- manual pages -------------------------------------------------------------
export LC_ALL=C.UTF-8 MANWIDTH=200
for name in quorvel quorvel-log quorvel-sim; do
    page=$build/packaging/man/$name.1.gz
    [ -f "$page" ] || fail "no manual page $page"
    man --warnings -l "$page" >"$work/$name.txt" 2>"$work/$name.warnings" ||
        fail "man cannot show $page"
    [ ! -s "$work/$name.warnings" ] || fail "man --warnings on $name(1): $(cat "$work/$name.warnings")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES \
        'SEE ALSO'; do
        grep -qx "$section" "$work/$name.txt" || fail "$name(1) has no section $section"
    done
    grep -q 'interface\.md' "$work/$name.txt" || fail "$name(1) does not name interface.md"
    # scdoc's marks that it did not take show up as they were typed, such
    # as the underscores of "COM_n_" where "COMn" was meant.
    ! grep -nE '[A-Za-z0-9]_[A-Za-z0-9]+_([^A-Za-z0-9_]|$)|(^|[ (])\*[A-Za-z-]+\*' "$work/$name.txt" >&2 ||
        fail "$name(1) shows markup literally (above)"
    while read -r option; do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|\$)" "$work/$name.txt" ||
            fail "$name(1) does not describe $option, which --help lists"
    done <"$work/$name.options"
done

# --- bash completion ------------------------------------------------------------
# complete_words SCRIPT WORD...: what completing the last WORD offers, sorted.
complete_words() {
    bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        fn=$(complete -p "$1" | awk "{print \$3}")
        "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' complete "$@" | sort
}
for name in quorvel-log quorvel-sim; do
    complete_words "$source_dir/packaging/completion/$name" "$name" -- >"$work/$name.completed"
    while read -r option; do
        grep -qx -- "$option" "$work/$name.completed" ||
            fail "completion of $name does not offer $option, which --help lists"
    done <"$work/$name.options"
done
# Values, with the option's value in the next word and after "=".
while IFS='|' read -r script words expected; do
    read -ra w <<<"$words"
    [[ $words == *' ' ]] && w+=('')
    got=$(complete_words "$source_dir/packaging/completion/$script" "${w[@]}" | tr '\n' ' ')
    [ "$got" = "$expected " ] || fail "completing '$words' offers '$got', expected '$expected'"
done <<'END'
quorvel-log|quorvel-log --print |csv jsonl
quorvel-log|quorvel-log --baud 96|9600
quorvel-log|quorvel-log --baud=11|115200
quorvel-log|quorvel-log --port COM9|COM9
quorvel-log|quorvel-log --mqtt-spool|--mqtt-spool --mqtt-spool-max
quorvel-log|quorvel-log --mqtt mqtts|mqtts://
quorvel-sim|quorvel-sim --link COM1|COM1
quorvel-sim|quorvel-sim --line-baud 1|115200 1200 19200
quorvel-sim|quorvel-sim --no|--no-reply
END
echo "programs checked"
