"""scripts/check_layers.py on small trees built here: what it lets through and what it stops."""
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

TABLE = """\
# a comment line
format    src/image/section.h
format    src/image/section.cpp
platform  src/platform/flash.h
input     src/console/uart.h
install   src/image/install.h
top       src/boot/launch.h
top       src/boot/launch.cpp
program   src/boot/main.cpp
tool      src/tools/fenix_image.cpp
tool      src/tools/fenix_image/files.h
tool      src/tools/fenix_image/files.cpp
tool      src/tools/other_tool.cpp
"""

FILES = {
    "src/image/section.h": "#pragma once\n#include <cstdint>\n",
    "src/image/section.cpp": '#include "image/section.h"\n',
    "src/platform/flash.h": '#pragma once\n#include "image/section.h"\n',
    "src/console/uart.h": "#pragma once\n",
    "src/image/install.h": '#pragma once\n#include "console/uart.h"\n#include "platform/flash.h"\n',
    "src/boot/launch.h": "#pragma once\n",
    "src/boot/launch.cpp": '#include "boot/launch.h"\n#include "image/install.h"\n',
    "src/boot/main.cpp": '#include "boot/launch.h"\n',
    "src/tools/fenix_image.cpp": '#include "image/section.h"\n#include "tools/fenix_image/files.h"\n',
    "src/tools/fenix_image/files.h": '#pragma once\n#include "image/section.h"\n',
    "src/tools/fenix_image/files.cpp": '#include "tools/fenix_image/files.h"\n',
    "src/tools/other_tool.cpp": "int main() {}\n",
}


def run(tmp_path, table=TABLE, changes=None):
    files = dict(FILES, **(changes or {}))
    for name, text in files.items():
        if text is None:
            continue
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (tmp_path / "src" / "layers.txt").write_text(table)
    r = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    return r.returncode, r.stdout


def test_a_tree_that_keeps_to_its_layers_passes(tmp_path):
    status, out = run(tmp_path)
    assert status == 0, out


@pytest.mark.parametrize("changes, table_extra, expected", [
    # the installer reaching up into the boot flow
    ({"src/image/install.h": '#pragma once\n#include "boot/launch.h"\n'}, "",
     'src/image/install.h:2: install file includes "boot/launch.h" of layer top'),
    # a whole layer's step down is fine, one up is not, however far
    ({"src/image/section.cpp": '#include "image/section.h"\n#include "console/uart.h"\n'}, "",
     'src/image/section.cpp:2: format file includes "console/uart.h" of layer input'),
    # a desk tool may use the format layer only
    ({"src/tools/fenix_image.cpp": '#include "platform/flash.h"\n'}, "",
     'src/tools/fenix_image.cpp:1: tool file includes "platform/flash.h" of layer platform'),
    # a tool's parts are its own: another tool does not use them, nor does the board program
    ({"src/tools/other_tool.cpp": '#include "tools/fenix_image/files.h"\n'}, "",
     'src/tools/other_tool.cpp:1: tool file includes "tools/fenix_image/files.h" of layer tool'),
    ({"src/boot/launch.cpp": '#include "tools/fenix_image/files.h"\n'}, "",
     'src/boot/launch.cpp:1: top file includes "tools/fenix_image/files.h" of layer tool'),
    # a tool's part does not include the tool's main file or another part's source
    ({"src/tools/fenix_image/files.cpp": '#include "tools/fenix_image.cpp"\n'}, "",
     'src/tools/fenix_image/files.cpp:1: tool file includes "tools/fenix_image.cpp" of layer tool'),
    # nothing includes an executable's own file
    ({"src/boot/launch.cpp": '#include "boot/main.cpp"\n'}, "",
     'src/boot/launch.cpp:1: top file includes "boot/main.cpp" of layer program'),
    # a new file must be given its layer
    ({"src/net/mgmt.cpp": "int x;\n"}, "",
     "src/net/mgmt.cpp: not in src/layers.txt (add a line 'LAYER src/net/mgmt.cpp')"),
    # a quoted header from outside src/ (the simulator, the tests) is not the board program's
    ({"src/boot/launch.cpp": '#include "devices/flash.h"\n'}, "",
     'src/boot/launch.cpp:1: includes "devices/flash.h", which is not a listed file under src/'),
    ({}, "top src/boot/gone.cpp\n", "src/layers.txt:14: src/boot/gone.cpp does not exist"),
    ({}, "middle src/boot/launch.cpp\n", "src/layers.txt:14: unknown layer 'middle'"),
    ({}, "top src/boot/launch.cpp\n", "src/layers.txt:14: src/boot/launch.cpp is listed twice"),
], ids=["upward", "far-upward", "tool", "other-tools-part", "board-uses-tool-part", "tool-main-file",
        "executable", "unlisted", "outside", "missing", "layer-name", "twice"])
def test_what_fails_the_check(tmp_path, changes, table_extra, expected):
    status, out = run(tmp_path, TABLE + table_extra, changes)
    assert status == 1
    assert expected in out.splitlines(), out
