#!/usr/bin/env bash
# Cross-builds vesk.exe and the test programs for 64-bit Windows in build-windows/ (Release, mingw-w64 and the
# Windows SDK: Qt, SQLite, libpq), the ODBC helper for 32-bit Windows too (vesk-odbc32.exe, for drivers that exist
# only in 32 bits; built in build-windows/odbc32/ and copied beside vesk-odbc.exe), and makes
# build-windows/vesk-windows-x86_64.zip: the folder to copy, with vesk.exe, vesk-importar.exe, the ODBC helpers
# vesk-odbc.exe and vesk-odbc32.exe, the DLLs they import, the Qt platform and style plugins, a sample clientes.mdb
# and LEAME.txt.
#   VESK_WINDOWS_SDK  the SDK: an unpacked folder, its tarball, or a folder holding the tarball (default:
#                     ../shared/windows/ beside the repository); scripts/build-windows-sdk.sh makes one
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
scripts/setup.sh

# The SDK: used in place when unpacked, otherwise unpacked once into build-windows/sdk/.
sdk_given=${VESK_WINDOWS_SDK:-$root/../shared/windows}
if [ -d "$sdk_given" ] && [ -f "$sdk_given/vesk-windows-sdk.txt" ]; then
    sdk=$(cd "$sdk_given" && pwd)
else
    tarball=$sdk_given
    if [ -d "$sdk_given" ]; then
        tarball=$(find "$sdk_given" -maxdepth 1 -name 'vesk-windows-sdk-*.tar.xz' | sort | tail -n 1)
    fi
    if [ -z "$tarball" ] || [ ! -f "$tarball" ]; then
        echo "No Windows SDK at $sdk_given: set VESK_WINDOWS_SDK, or make one with scripts/build-windows-sdk.sh" >&2
        exit 1
    fi
    tarball=$(realpath "$tarball")
    stamp="$(basename "$tarball") $(stat -c '%s %Y' "$tarball")"
    if [ "$(cat "$build/sdk/.unpacked" 2>/dev/null)" != "$stamp" ]; then
        echo "Unpacking $(basename "$tarball") into $build/sdk"
        rm -rf "$build/sdk"
        mkdir -p "$build/sdk"
        tar -xf "$tarball" -C "$build/sdk"
        echo "$stamp" >"$build/sdk/.unpacked"
    fi
    sdk=$(dirname "$(find "$build/sdk" -maxdepth 2 -name vesk-windows-sdk.txt | head -n 1)")
fi
echo "Windows SDK: $sdk"

# A build folder configured with another SDK starts afresh: CMake keeps the first toolchain it was given.
if [ -f "$build/CMakeCache.txt" ] && [ "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")" != \
    "$sdk/mingw-w64-x86_64.cmake" ]; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$sdk" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 -DVESK_WINDOWS_SDK="$sdk" "$@"
cmake --build "$build" -j "$jobs"
echo "$sdk" >"$build/sdk-path.txt" # for scripts/test-windows.sh

# The 32-bit helper: plain C++ and ODBC, a project of its own with the i686 compiler; beside the 64-bit one, where the
# program and the tests look for it.
cmake -G Ninja -S data/odbc/helper -B "$build/odbc32" -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_SYSTEM_PROCESSOR=x86 -DCMAKE_CXX_COMPILER=i686-w64-mingw32-g++-posix -DVESK_ODBC_OUTPUT_NAME=vesk-odbc32
cmake --build "$build/odbc32" -j "$jobs"
cp "$build/odbc32/vesk-odbc32.exe" "$build/"

# The helpers are linked statically: one file each, which loads only Windows' own DLLs and the ODBC driver manager.
for helper in vesk-odbc.exe vesk-odbc32.exe; do
    while read -r import; do
        case ${import,,} in
        kernel32.dll | msvcrt.dll | odbc32.dll) ;;
        *)
            echo "$helper imports $import: it may import only kernel32.dll, msvcrt.dll and odbc32.dll" >&2
            exit 1
            ;;
        esac
    done < <(x86_64-w64-mingw32-objdump -p "$build/$helper" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

# The folder to copy: the program and what it loads, found from the executables' imports (as windeployqt would).
name=vesk-windows-x86_64
folder=$build/$name
rm -rf "$folder" "$build/$name.zip"
mkdir -p "$folder/platforms" "$folder/styles"
cp "$build/vesk.exe" "$build/vesk-importar.exe" "$build/vesk-odbc.exe" "$build/vesk-odbc32.exe" "$folder/"
cp "$sdk/plugins/platforms/qwindows.dll" "$folder/platforms/"
cp "$sdk/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
cp "$build/clientes.mdb" "$folder/"
{ printf '\xef\xbb\xbf'; sed 's/$/\r/' app/LEAME.txt; } >"$folder/LEAME.txt" # UTF-8 and CRLF, for Notepad

# Windows' own DLLs, which every Windows 10 has; any other import must come from the SDK.
declare -A system_dlls=()
for dll in advapi32 authz bcrypt comctl32 comdlg32 crypt32 d3d11 d3d9 dwmapi dwrite dxgi gdi32 imm32 kernel32 mpr \
    msvcrt netapi32 odbc32 ole32 oleaut32 rpcrt4 secur32 setupapi shell32 shcore shlwapi user32 userenv uxtheme \
    version winmm wldap32 ws2_32 wtsapi32; do
    system_dlls[$dll.dll]=1
done
declare -A sdk_dlls=()
for dll in "$sdk"/bin/*.dll; do sdk_dlls[$(basename "${dll,,}")]=$dll; done
queue=("$folder/vesk.exe" "$folder/vesk-importar.exe" "$folder/vesk-odbc.exe" "$folder/vesk-odbc32.exe"
    "$folder/platforms/qwindows.dll" "$folder/styles/qwindowsvistastyle.dll")
declare -A copied=()
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r import; do
        key=${import,,}
        if [ -n "${sdk_dlls[$key]:-}" ]; then
            if [ -z "${copied[$key]:-}" ]; then
                copied[$key]=1
                cp "${sdk_dlls[$key]}" "$folder/"
                queue+=("$folder/$(basename "${sdk_dlls[$key]}")")
            fi
        elif [[ $key != api-ms-win-* && $key != ext-ms-* && -z ${system_dlls[$key]:-} ]]; then
            echo "$(basename "$file") imports $import, which is neither in the SDK nor a Windows DLL" >&2
            exit 1
        fi
    done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

(cd "$build" && zip -q -r -X "$name.zip" "$name")
echo "Windows build in $build; the folder to copy: $build/$name.zip"
(cd "$folder" && find . -type f | sort | sed 's|^\./|  |')
