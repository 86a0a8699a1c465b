#!/bin/sh
# vorlix-inspect as a command: exit statuses, messages, standard input and
# standard output, --help and --version.
# usage: inspect_cli_test.sh VORLIX_INSPECT VERSION
set -u
inspect=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '\216\000' >"$work/nil.bin"      # a stream holding nil
printf '\216\011' >"$work/bad.bin"      # type tag 09: malformed, exit 1
failed=0

# check NAME STATUS STDERR_TEXT COMMAND: runs COMMAND (sh -c, $inspect and
# $work set), expects the exit status and, unless empty, the text (grep -F)
# on standard error; standard output is kept in $work/out.
check() {
  name=$1 want_status=$2 want_err=$3
  inspect="$inspect" work="$work" sh -c "$4" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL $name: exit status $status, expected $want_status"; cat "$work/err"; failed=1; return
  fi
  if [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$work/err"; then
    echo "FAIL $name: standard error lacks '$want_err':"; cat "$work/err"; failed=1
  fi
}
# out_has NAME TEXT: the last check's standard output holds TEXT.
out_has() {
  grep -qF -- "$2" "$work/out" || { echo "FAIL $1: standard output lacks '$2':"; cat "$work/out"; failed=1; }
}

check "a stream in a file" 0 "" '"$inspect" "$work/nil.bin"'
out_has "a stream in a file" "     1  nil"
check "no FILE, a pipe on standard input" 0 "" 'cat "$work/nil.bin" | "$inspect"'
out_has "no FILE, a pipe on standard input" "     1  nil"
check "- reads standard input" 0 "" '"$inspect" - <"$work/nil.bin"'
out_has "- reads standard input" "     1  nil"
check "a malformed stream on standard input" 1 "vorlix-inspect: standard input: offset 1: bad type tag 09" \
  '"$inspect" <"$work/bad.bin"'
# script gives the command a terminal; what it writes there comes out on
# script's standard output. Its shell gets the command as a line of its own,
# where the path, which may hold a space, is quoted again.
check "no FILE, a terminal on standard input" 2 "" 'script -qec "\"\$inspect\"" /dev/null </dev/null'
out_has "no FILE, a terminal on standard input" "standard input is a terminal"

check "a write error" 2 "cannot write standard output: No space left on device" '"$inspect" "$work/nil.bin" >/dev/full'
check "a write error after a malformed stream" 2 "cannot write standard output" '"$inspect" "$work/bad.bin" >/dev/full'
check "a write error for --help" 2 "cannot write standard output" '"$inspect" --help >/dev/full'
check "a directory" 2 "vorlix-inspect: cannot read $work: Is a directory" '"$inspect" "$work"'
[ -s "$work/out" ] && { echo "FAIL a directory: it printed a tree"; failed=1; }
check "a missing file" 2 "cannot read $work/none: No such file or directory" '"$inspect" "$work/none"'

check "an unknown long option" 2 "unknown option '--bogus'" '"$inspect" --bogus "$work/nil.bin"'
check "an unknown short option" 2 "unknown option '-x'" '"$inspect" -x "$work/nil.bin"'
check "two files" 2 "one FILE only" '"$inspect" "$work/nil.bin" "$work/nil.bin"'
check "--constants without a count" 2 "--constants needs a count" '"$inspect" "$work/nil.bin" --constants'

# --json: the same statuses (a script tells a bad stream, 1, from a bad call,
# 2); a malformed stream writes nothing, and its message holds the decoder's
# words and the cause.
check "--json, a stream on standard input" 0 "" '"$inspect" --json <"$work/nil.bin"'
[ "$(cat "$work/out")" = "null" ] || { echo "FAIL --json: '$(cat "$work/out")', expected 'null'"; failed=1; }
check "--json, a malformed stream" 1 "vorlix-inspect: $work/bad.bin: offset 1: bad code: bad type tag 09" \
  '"$inspect" --json "$work/bad.bin"'
[ -s "$work/out" ] && { echo "FAIL --json, a malformed stream: it wrote output"; failed=1; }
printf '\216\005\002\017\000\000\000\004' >"$work/cut.bin"  # a table body of 15 bytes, 1 there
check "--json, a truncated stream" 1 \
  "offset 7: bad code: truncated: the table body needs 15 bytes, the stream has 1 left" '"$inspect" --json "$work/cut.bin"'
[ -s "$work/out" ] && { echo "FAIL --json, a truncated stream: it wrote output"; failed=1; }
check "the tree view, a truncated stream" 1 \
  "offset 7: truncated: the table body needs 15 bytes, the stream has 1 left" '"$inspect" "$work/cut.bin"'
check "--json, a write error" 2 "cannot write standard output" '"$inspect" --json "$work/nil.bin" >/dev/full'
check "--json, a missing file" 2 "cannot read $work/none" '"$inspect" --json "$work/none"'
check "--json, an unknown option" 2 "unknown option '--bogus'" '"$inspect" --json --bogus "$work/nil.bin"'

# --constants=N, and -- before a FILE that starts with -.
printf '\216\005\001\001\000\000\000' >"$work/-ref.bin"  # a table REF #1
check "--constants=1" 0 "" 'cd "$work" && "$inspect" --constants=1 -- -ref.bin'
out_has "--constants=1" "REF #1 -> constant 1"
check "--constants=1 after the FILE" 0 "" '"$inspect" "$work/-ref.bin" --constants=1'
out_has "--constants=1 after the FILE" "REF #1 -> constant 1"
check "a FILE that starts with -, without --" 2 "unknown option '-ref.bin'" 'cd "$work" && "$inspect" -ref.bin'
check "--constants= without a count" 2 "--constants takes a count" '"$inspect" --constants= "$work/nil.bin"'
check "--constants=x" 2 "--constants takes a count" '"$inspect" --constants=x "$work/nil.bin"'
check "- after --" 0 "" '"$inspect" -- - <"$work/nil.bin"'
out_has "- after --" "     1  nil"
check "an option's name after --" 2 "cannot read --full: No such file or directory" '"$inspect" -- --full'
check "two files after --" 2 "one FILE only" '"$inspect" -- "$work/nil.bin" "$work/nil.bin"'

check "--help" 0 "" '"$inspect" --help'
out_has "--help" "With - or no FILE, reads standard input"
out_has "--help" "--json"
check "--version" 0 "" '"$inspect" --version'
[ "$(cat "$work/out")" = "vorlix-inspect $version" ] ||
  { echo "FAIL --version: '$(cat "$work/out")', expected 'vorlix-inspect $version'"; failed=1; }

[ "$failed" -eq 0 ] && echo "vorlix-inspect command line: ok"
exit "$failed"
