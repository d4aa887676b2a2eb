#!/usr/bin/env bash
# Checks that no include points up a layer (the table below), that every
# tracked C++ file is formatted as .clang-format says, and runs clang-tidy
# (.clang-tidy) over the product's sources in parallel, using the compile
# commands of a configured build (default: build).
#
# usage: scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

# Layers. Each tracked C, C++ source or header belongs to the first row whose
# pattern matches its path, and may include files of its own layer and of
# the layers named in its row ("*": any). An include that reaches any other
# layer points up or sideways, and fails here. Cores come first and need no
# handler, widget or window; the packaging's icon maker draws the window's
# logo at build time, so it may include the look (Qt Gui), nothing else of
# the window.
#
# layer           path pattern                                              may include
layers='
tests             (^|/)tests/|^testing/|^bench/|^fuzz/                      *
state             ^state/                                                   -
options           ^options/                                                 -
protocol_core     ^protocol/modbus\.                                        -
serial_core       ^serial/(commsettings|deviceaccess|hextext|portmap)\.     -
serial_line       ^serial/(serialline|qtserialline|win32serialline|systemline|mscomm|pinnedport)\.  serial_core
recording_core    ^recording/(appendlog|booksave|bookrows|diskfiles(_posix|_win)?|journal|journalfile|journalwriter|partfile|recordformat|recordmessages|recovery|savequeue|sheetmodel|spreadsheet|workerthread|xlsxfile)\.  protocol_core
sim_core          ^tools/                                                   serial_core,state,options
reading           ^logger/reading\.                                         -
http_config       ^logger/http/httpconfig\.                                 options
mqtt_core         ^logger/mqtt/(mqttconfig|mqttconnectionstate|mqttoutbox|mqttpayload|mqttretained|mqttspool)\.  recording_core,reading,options
logger_core       ^logger/(buscycle|commission|energy|eventlevel|health|logformat|logoptions|modulerecording|readingsink|recordingevents)\.  protocol_core,recording_core,serial_core,mqtt_core,options,reading,http_config
http_core         ^logger/http/(httprequest|metrics|pagestate)\.            logger_core,reading,options
http              ^logger/http/[^/]+$                                       http_core,http_config,logger_core,reading,recording_core
mqtt              ^logger/mqtt/[^/]+$                                       mqtt_core,logger_core,recording_core
logger            ^logger/[^/]+(/[^/]+)?$                                   logger_core,protocol_core,recording_core,serial_core,serial_line,mqtt_core,mqtt,state,options,reading,http_config,http_core,http
protocol          ^protocol/[^/]+$                                          protocol_core,serial_core,serial_line,state
serial            ^serial/[^/]+$                                            protocol_core,serial_core,serial_line,state
recording         ^recording/[^/]+$                                         recording_core,state,protocol_core
look              ^app/look\.                                               -
textbox           ^app/textbox\.                                            state
app_core          ^app/(settingsfile|commandline)\.                         state
app               ^app/[^/]+$                                               app_core,look,textbox,state,protocol_core,protocol,serial_core,serial_line,serial,recording_core,recording
packaging         ^packaging/[^/]+$                                         look
'
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 grep -H '^#include "[^"]*/[^"]*"' /dev/null |
  awk -v layers="$layers" '
    BEGIN {
        n = split(layers, rows, "\n")
        for (i = 1; i <= n; ++i) {
            if (split(rows[i], f, " +") < 3) continue
            ++count; name[count] = f[1]; pattern[count] = f[2]; allowed[f[1]] = "," f[3] ","
        }
    }
    function layerOf(path,   i) {
        for (i = 1; i <= count; ++i) if (path ~ pattern[i]) return name[i]
        return ""
    }
    {
        file = substr($0, 1, index($0, ":") - 1)
        target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
        from = layerOf(file); to = layerOf(target)
        if (from == "") { print file ": in no layer of scripts/lint.sh"; bad = 1; next }
        if (to == "" || to == from || allowed[from] ~ /,\*,/ || index(allowed[from], "," to ","))
            next
        print file ": includes " target " (" from " may not include " to ")"; bad = 1
    }
    END { exit bad }' >&2 || { echo "includes that point up a layer: see above" >&2; exit 1; }
echo "layers: every include points down"

build=${QUORVEL_BUILD:-build}
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

[ -f "$build/compile_commands.json" ] || cmake --preset default -B "$build" >/dev/null
# The product's own sources: not the tests, and not what moc generates.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet \
  "^$PWD/(app|serial|protocol|recording|options|tools|logger|logger/mqtt|logger/http)/[^/]+\.cpp\$" >"$build/clang-tidy.log" 2>&1 ||
  { grep -E 'error:|warning:' -A3 "$build/clang-tidy.log" >&2; exit 1; }
echo "clang-format and clang-tidy: clean"
