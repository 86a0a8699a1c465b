# Sourced by the scripts that read Debian's packages with apt lists of
# their own (apicheck-lua.sh, windows-hosts.sh): the mirrors come from the
# system's own apt sources, never from a name in this tree.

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
