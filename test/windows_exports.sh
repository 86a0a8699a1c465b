#!/bin/sh
# Usage: windows_exports.sh OBJDUMP MODULE INSPECTOR
# vorlix.dll exports luaopen_vorlix alone and imports the Lua API from
# lua51.dll (the host's), no C++ runtime DLL; vorlix-inspect.exe imports
# no Lua DLL and no C++ runtime DLL.
set -eu
objdump=$1 module=$2 inspector=$3
exports=$("$objdump" -p "$module" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF } on && !/^\t\[/ { on = 0 }')
[ "$exports" = "luaopen_vorlix" ] || { echo "vorlix.dll exports:"; echo "$exports"; exit 1; }
imports=$("$objdump" -p "$module" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' ')
echo "vorlix.dll imports: $imports"
case " $imports" in *" lua51.dll "*) ;; *) echo "vorlix.dll does not import lua51.dll"; exit 1 ;; esac
case "$imports" in *libstdc++*|*libgcc*|*libwinpthread*) echo "vorlix.dll needs a MinGW runtime DLL"; exit 1 ;; esac
imports=$("$objdump" -p "$inspector" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' ')
echo "vorlix-inspect.exe imports: $imports"
case "$imports" in *lua*|*libstdc++*|*libgcc*|*libwinpthread*) echo "vorlix-inspect.exe imports a Lua or MinGW runtime DLL"; exit 1 ;; esac
echo "exports: luaopen_vorlix; the Lua API from lua51.dll"
