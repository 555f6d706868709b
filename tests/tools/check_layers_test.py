#!/usr/bin/env python3
"""The module-map check refuses each kind of fault, on a copy of the tree with one fault planted."""
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SOURCE, "scripts", "check_layers.py")


def copy_tree(dest):
    shutil.copytree(os.path.join(SOURCE, "src"), os.path.join(dest, "src"))
    shutil.copytree(os.path.join(SOURCE, "proto"), os.path.join(dest, "proto"))
    shutil.copy(os.path.join(SOURCE, "CMakeLists.txt"), dest)


def run(root):
    p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def replace(path, old, new):
    s = open(path).read()
    assert old in s, (path, old)
    open(path, "w").write(s.replace(old, new))


# Each case: a name, how to plant the fault, and the exact line the check must print.
CASES = [
    ("undeclared module", lambda r: append(f"{r}/src/flags/flag_set.cc", '#include "http/request.h"\n'),
     'src/flags/flag_set.cc: includes "http/request.h" but zorn_flags does not declare zorn_http'),
    ("lower layer", lambda r: (append(f"{r}/src/base/strings.cc", '#include "kube/client.h"\n'),
                               replace(f"{r}/src/base/CMakeLists.txt", "DEPS", "DEPS zorn_kube")),
     'src/base/strings.cc: includes "kube/client.h" from src/kube, a lower layer'),
    ("declared but unused", lambda r: replace(f"{r}/src/flags/CMakeLists.txt", "DEPS zorn_base",
                                              "DEPS zorn_base zorn_http"),
     "src/flags/CMakeLists.txt: zorn_flags declares zorn_http but includes nothing of it"),
    ("undeclared outside library", lambda r: append(f"{r}/src/flags/flag_set.cc", "#include <zlib.h>\n"),
     "src/flags/flag_set.cc: includes <zlib.h> but zorn_flags does not declare ZLIB::ZLIB"),
    ("folder outside the map", lambda r: (os.makedirs(f"{r}/src/extra"),
                                          append(f"{r}/src/extra/CMakeLists.txt", "zorn_module(zorn_extra DEPS)\n")),
     "src/extra: a module folder outside the map (LAYERS of this check)"),
    ("cycle within a layer", lambda r: (append(f"{r}/src/framework/proxy/config.cc",
                                               '#include "framework/atrium/connection.h"\n'),
                                        replace(f"{r}/src/framework/proxy/CMakeLists.txt", "DEPS",
                                                "DEPS zorn_fw_atrium")),
     "dependency cycle: src/framework/atrium -> src/framework/proxy -> src/framework/atrium"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as clean:
        copy_tree(clean)
        status, lines = run(clean)
        if status != 0:
            print(f"FAIL clean tree: status {status}: {lines}")
            failures += 1
    for name, plant, expected in CASES:
        with tempfile.TemporaryDirectory() as root:
            copy_tree(root)
            plant(root)
            status, lines = run(root)
            if status != 1 or expected not in lines:
                print(f"FAIL {name}: status {status}, wanted the line\n  {expected}\ngot\n  " + "\n  ".join(lines))
                failures += 1
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
