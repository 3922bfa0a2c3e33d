"""Plants one layering fault at a time in a small tree and expects scripts/deps to fail on
it, naming the fault; the clean tree passes."""
import os
import shutil
import subprocess
import sys
import tempfile

DEPS = sys.argv[1]

CLEAN = {
    "platform/Log.h": "#pragma once\n",
    "core/Config.h": '#include "platform/Log.h"\n',
    "player/Player.h": '#include "core/Config.h"\n',
    "controller/C.h": '#include "player/Player.h"\n',
    "app/A.cpp": '#include "controller/C.h"\n',
    "host/main.cpp": '#include "app/A.h"\n#include <gtk/gtk.h>\n',
}

FAULTS = [
    # (what, file, text, expected in output)
    ("a cycle", "core/Back.h", '#include "controller/C.h"\n', "cycle:"),
    ("an engine on an engine", "player/Net.cpp", '#include "downloads/D.h"\n', "not below it"),
    ("GTK in the controller", "controller/W.cpp", "#include <gtk/gtk.h>\n", "<gtk/gtk.h>"),
    ("libcurl in an engine", "downloads/Get.cpp", "#include <curl/curl.h>\n", "<curl/curl.h>"),
    ("WebKit in the core", "core/Page.cpp", "#include <webkit/webkit.h>\n", "<webkit/webkit.h>"),
    ("PulseAudio in the player", "player/Out.cpp", "#include <pulse/simple.h>\n", "<pulse/"),
    ("SDL in the app", "app/Show.cpp", "#include <SDL2/SDL.h>\n", "<SDL2/SDL.h>"),
]


def run(tree):
    os.makedirs(os.path.join(tree, "scripts"), exist_ok=True)
    shutil.copy(DEPS, os.path.join(tree, "scripts", "deps"))
    return subprocess.run([sys.executable, os.path.join(tree, "scripts", "deps")],
                          capture_output=True, text=True)


def build(tree, extra=None):
    files = dict(CLEAN)
    if extra:
        files[extra[0]] = extra[1]
    for path, text in files.items():
        full = os.path.join(tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


failures = []
with tempfile.TemporaryDirectory() as tree:
    build(tree)
    result = run(tree)
    if result.returncode != 0:
        failures.append("the clean tree fails:\n" + result.stdout)
for what, path, text, expected in FAULTS:
    with tempfile.TemporaryDirectory() as tree:
        build(tree, (path, text))
        result = run(tree)
        if result.returncode == 0 or expected not in result.stdout:
            failures.append(f"{what} passes the check:\n{result.stdout}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"the clean tree passes and each of {len(FAULTS)} planted faults fails")
