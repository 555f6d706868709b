#!/usr/bin/env python3
"""Holds the code to the map of docs/architecture.md.

Every module folder under src/ declares its direct dependencies in its CMakeLists.txt
(`zorn_module(<name> DEPS ...)`, or `set(_deps ...)` for a program folder). This check fails when:
  - a file includes a header of a module its folder does not declare;
  - a module declares a module (or an outside library) that none of its files includes;
  - a module includes a module of a lower layer (LAYERS below, the layers of docs/architecture.md),
    or the modules of one layer depend on each other in a cycle;
  - the top CMakeLists.txt does not add exactly the folders of LAYERS;
  - an outside library's header is included without the library being declared.
Exit status 0 when the tree holds the map, 1 with one line per fault otherwise.
"""
import os
import re
import sys

# The tree to check: this checkout, or the folder given as the only argument.
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Headers generated from proto/ belong to the api module.
GENERATED_ROOTS = {name for name in os.listdir(os.path.join(ROOT, "proto"))
                   if os.path.isdir(os.path.join(ROOT, "proto", name))}

# Outside libraries: the first path segment (or the header) of their includes, and their targets.
EXTERNAL = {
    "boost": "Boost::headers",
    "zlib.h": "ZLIB::ZLIB",
    "openssl": "OpenSSL",
    "nlohmann": "nlohmann_json::nlohmann_json",
    "yaml-cpp": "yaml-cpp::static",
    "grpcpp": "PkgConfig::GRPCPP",
    "grpc": "PkgConfig::GRPCPP",
    "google": "protobuf::libprotobuf",
    "idn2.h": "IDN2::static",
}
# A target that comes with another one (gRPC carries protobuf; OpenSSL is two targets).
TARGET_ALIASES = {"OpenSSL::SSL": "OpenSSL", "OpenSSL::Crypto": "OpenSSL"}
# What a declared target also gives: a module that declares gRPC may include protobuf.
TARGET_IMPLIES = {"PkgConfig::GRPCPP": {"protobuf::libprotobuf"}}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
MODULE_CALL = re.compile(r"zorn_module\(\s*(\S+)\s+DEPS([^)]*)\)", re.S)
PROGRAM_DEPS = re.compile(r"set\(_deps([^)]*)\)", re.S)
LIBRARY_NAME = re.compile(r"zorn_library\(\s*(\S+)")
EXECUTABLE_NAME = re.compile(r"add_executable\(\s*(\S+)")


# The layers, top to bottom: a module may use modules of its own layer and of the layers above.
LAYERS = [
    ["src/base", "src/http"],
    ["src/logconfig", "src/flags"],
    ["src/api", "src/kube"],
    ["src/framework/signal", "src/framework/config", "src/framework/atrium", "src/framework/proxy",
     "src/framework/auth", "src/framework/imageregistry", "src/framework/clustermetadata"],
    ["src/bootstrapper/config", "src/bootstrapper/cluster", "src/bootstrapper/eventhandler",
     "src/bootstrapper/cmd"],
    ["src/diagnose"],
    ["src/programs"],
]


def added_folders():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    block = re.search(r"foreach\(dir\s+(.*?)\)", text, re.S).group(1)
    return [d.strip() for d in block.split() if d.startswith("src/")]


def find_cycle(graph):
    """One dependency cycle of graph (folder -> set of folders) as a list, or None."""
    state = {}

    def visit(node, path):
        state[node] = 1
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [node])
            if found:
                return found
    return None


def read_module(folder):
    text = open(os.path.join(ROOT, folder, "CMakeLists.txt")).read()
    text = re.sub(r"#.*", "", text)
    m = MODULE_CALL.search(text)
    if m:
        return m.group(1), m.group(2).split()
    name = LIBRARY_NAME.search(text) or EXECUTABLE_NAME.search(text)
    deps = PROGRAM_DEPS.search(text)
    if not name or not deps:
        sys.exit(f"{folder}/CMakeLists.txt: no zorn_module(... DEPS ...) declaration found")
    return name.group(1), deps.group(1).split()


def owner(include, folders):
    """The module folder (relative to src/) an include names, or None."""
    best = None
    for f in folders:
        rel = f[len("src/"):]
        if include.startswith(rel + "/") and (best is None or len(rel) > len(best[len("src/"):])):
            best = f
    if best is None and include.split("/")[0] in GENERATED_ROOTS and include.endswith(".pb.h"):
        return "src/api"
    return best


def main():
    folders = [f for layer in LAYERS for f in layer]
    rank = {f: i for i, layer in enumerate(LAYERS) for f in layer}
    modules = {f: read_module(f) for f in folders}
    target_folder = {name: f for f, (name, _) in modules.items()}
    faults = []
    on_disk = sorted(os.path.relpath(dirpath, ROOT) for dirpath, _, files in os.walk(os.path.join(ROOT, "src"))
                     if "CMakeLists.txt" in files)
    for f in sorted(set(on_disk) ^ set(folders)):
        faults.append(f"{f}: a module folder outside the map (LAYERS of this check)" if f in on_disk
                      else f"{f}: in the map but not on disk")
    if sorted(added_folders()) != sorted(folders):
        faults.append("CMakeLists.txt: the folders added are not the modules of the map")
    graph = {}
    for folder in folders:
        name, deps = modules[folder]
        declared_modules = {target_folder[d] for d in deps if d in target_folder}
        declared_external = {TARGET_ALIASES.get(d, d) for d in deps if d not in target_folder}
        for d in list(declared_external):
            declared_external |= TARGET_IMPLIES.get(d, set())
        graph[folder] = declared_modules
        used_modules, used_external = set(), set()
        for entry in sorted(os.listdir(os.path.join(ROOT, folder))):
            if not entry.endswith((".h", ".cc")):
                continue
            path = os.path.join(folder, entry)
            for inc in INCLUDE.findall(open(os.path.join(ROOT, path)).read()):
                target = owner(inc, folders)
                if target is not None:
                    if target == folder:
                        continue
                    used_modules.add(target)
                    if target not in declared_modules:
                        faults.append(f"{path}: includes \"{inc}\" but {name} does not declare "
                                      f"{modules[target][0]}")
                    if rank[target] > rank[folder]:
                        faults.append(f"{path}: includes \"{inc}\" from {target}, a lower layer")
                    continue
                ext = EXTERNAL.get(inc.split("/")[0]) or EXTERNAL.get(inc)
                if ext is not None:
                    used_external.add(ext)
                    if ext not in declared_external:
                        faults.append(f"{path}: includes <{inc}> but {name} does not declare {ext}")
        for target in sorted(declared_modules - used_modules):
            faults.append(f"{folder}/CMakeLists.txt: {name} declares {modules[target][0]} "
                          f"but includes nothing of it")
        direct_external = {TARGET_ALIASES.get(d, d) for d in deps if d not in target_folder}
        for ext in sorted(direct_external - used_external):
            if ext in EXTERNAL.values() and not any(ext in TARGET_IMPLIES.get(u, set()) for u in used_external):
                faults.append(f"{folder}/CMakeLists.txt: {name} declares {ext} but includes nothing of it")
    cycle = find_cycle(graph)
    if cycle:
        faults.append("dependency cycle: " + " -> ".join(cycle))
    for line in faults:
        print(line)
    if faults:
        print(f"layer check: {len(faults)} fault(s) against the module map", file=sys.stderr)
        return 1
    print(f"layer check: {len(folders)} modules hold the map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
