# Sourced by the scripts that read Debian's packages with apt lists of
# their own (apicheck-lua.sh, windows-hosts.sh): the mirrors come from the
# system's own apt sources, never from a name in this tree, and the
# system's apt set-up is not changed.

# The URIs of the system's binary entries for suite $1: deb822 files
# (URIs: of a paragraph whose Types hold deb and whose Suites hold the
# suite, not switched off by Enabled: no), then one-line deb entries.
apt_uris() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$1" '
      function flush() {
        if ((" " types " ") ~ / deb / && (" " suites " ") ~ (" " suite " ") && enabled != "no") print uris
        types = suites = uris = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[^ \t]/ {
        key = tolower($1); sub(/:.*/, "", key)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value
        else if (key == "suites") suites = value
        else if (key == "uris") uris = value
        else if (key == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$1" '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) print $i
    }' "$f"
  done
}

# Writes $2/sources/$3.sources: a deb-src entry for the system's suite on the
# URIs that the system's sources give it; $1 names the caller in the error
# that ends the script where there are none.
write_src_list() {
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  uris=$(apt_uris "$suite" | tr '\n' ' ' | sed 's/ *$//')
  [ -n "$uris" ] || {
    echo "$1: no apt source configured here for the suite $suite" >&2
    echo "  (see /etc/apt/sources.list and /etc/apt/sources.list.d/)" >&2
    exit 1
  }
  mkdir -p "$2/sources" "$2/lists/partial"
  cat > "$2/sources/$3.sources" <<EOF
Types: deb-src
URIs: $uris
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# apt-get with the sources, lists and cache under $1 (write_src_list's),
# then the rest of the arguments. The paths may hold spaces: each option is
# one word. apt runs downloads as _apt, who may not reach a cache under
# /root.
apt_in() {
  dir=$1
  shift
  apt-get -qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/sources" \
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir" -o "APT::Sandbox::User=$(id -un)" "$@"
}
