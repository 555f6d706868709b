#!/usr/bin/env python3
"""Writes the SPDX 2.3 JSON document of one platform's image layer (called by scripts/image.sh).

    spdx_sbom.py --root ROOTFS --owned OWNED_TSV --output PATH --name NAME --version VERSION
                 --tag TAG --platform OS/ARCH --created TIME [--source URL] [--revision REV]

ROOTFS is the layer's root file system as it will be packed; OWNED_TSV holds path<TAB>package of
every file copied from a Debian package ("-" for the programs). The document goes to ROOTFS/PATH.

The document describes:
  - one package per dpkg status entry under /var/lib/dpkg/status.d: name, version, supplier (the
    Maintainer), a purl, and the licence declared by its copyright file when that file is in the
    machine-readable format (otherwise NOASSERTION);
  - one package for our program, versioned like the image's labels;
  - every file of the layer but the document itself, with SHA-1 and SHA-256 checksums, contained
    by the package it came from: a Debian package's files and its status entry belong to it,
    everything else (the programs, the account files, sbom.txt) to our program.
A symbolic link is listed with the checksums of what it points to.

Only the standard library; the output depends on the inputs alone: the creation time is given,
and the namespace is made of the tag, the platform and a digest of the rest of the document.
"""
import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse

STATUS_DIR = "/var/lib/dpkg/status.d"
DEP5_FORMATS = (
    "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0",
    "http://www.debian.org/doc/packaging-manuals/copyright-format/1.0",
    "https://dep-team.pages.debian.net/deps/dep5",
    "http://dep.debian.net/deps/dep5",
    "https://dep.debian.net/deps/dep5",
    "http://svn.debian.org/wsvn/dep/web/deps/dep5.mdwn",
)
NAMESPACE_BASE = "https://zorn-bootstrapper.invalid/spdx"

# Debian copyright short names that name exactly one SPDX licence (lower case -> SPDX id). The GNU
# licences are handled by pattern below; anything else becomes a LicenseRef.
PLAIN_LICENSES = {
    "apache-1.0": "Apache-1.0",
    "apache-1.1": "Apache-1.1",
    "apache-2.0": "Apache-2.0",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "cc0-1.0": "CC0-1.0",
    "expat": "MIT",
    "isc": "ISC",
    "mit": "MIT",
    "mpl-1.1": "MPL-1.1",
    "mpl-2.0": "MPL-2.0",
    "openssl": "OpenSSL",
    "zlib": "Zlib",
}
GNU_LICENSE = re.compile(r"^(GPL|LGPL|AGPL)-(\d(?:\.\d)?)(\+)?$", re.IGNORECASE)
GNU_VERSIONS = {"GPL": ("1.0", "2.0", "3.0"), "LGPL": ("2.0", "2.1", "3.0"), "AGPL": ("1.0", "3.0")}
# "<licence> with <name> exception" where the exception is on the SPDX list under one id.
PLAIN_EXCEPTIONS = {"llvm": "LLVM-exception"}


def deb822(text):
    """The paragraphs of a Debian control-style file: lists of (field, value) with continuation
    lines joined by newlines."""
    paragraphs, fields = [], []
    for line in text.splitlines():
        if not line.strip():
            if fields:
                paragraphs.append(fields)
                fields = []
        elif line.startswith("#"):
            continue
        elif line[0] in " \t":
            if fields:
                fields[-1] = (fields[-1][0], fields[-1][1] + "\n" + line)
        elif ":" in line:
            name, value = line.split(":", 1)
            fields.append((name.strip(), value.strip()))
    if fields:
        paragraphs.append(fields)
    return paragraphs


def field(paragraph, name):
    for k, v in paragraph:
        if k.lower() == name.lower():
            return v
    return None


class Licenses:
    """Maps the License fields of machine-readable copyright files to SPDX expressions and keeps
    the LicenseRef-s they need, with their text."""

    def __init__(self):
        self.refs = {}  # lower-case id -> {"id", "name", "texts": {package: text}}

    def ref(self, name, package, text):
        idstring = re.sub(r"[^A-Za-z0-9.-]", "-", name.replace("+", "-plus"))
        base = "LicenseRef-" + re.sub(r"-+", "-", idstring).strip("-")
        key, n = base.lower(), 1
        while key in self.refs and self.refs[key]["name"].lower() != name.lower():
            n += 1
            key = f"{base.lower()}-{n}"
        entry = self.refs.setdefault(key, {"id": base if n == 1 else f"{base}-{n}", "name": name, "texts": {}})
        entry["texts"].setdefault(package, text)
        return entry["id"]

    def one(self, term, package, texts):
        """SPDX for one licence of a License field, e.g. "GPL-2+" or "Apache-2.0 with LLVM exception"."""
        m = re.fullmatch(r"(\S+)(?:\s+with\s+(\S+)\s+exception)?", term, re.IGNORECASE)
        if m:
            lic, exc = m.group(1), m.group(2)
            spdx = PLAIN_LICENSES.get(lic.lower())
            g = GNU_LICENSE.match(lic)
            if g:
                kind, version, later = g.group(1).upper(), g.group(2), g.group(3)
                version += "" if "." in version else ".0"
                if version in GNU_VERSIONS[kind]:
                    spdx = f"{kind}-{version}-{'or-later' if later else 'only'}"
            if spdx and (exc is None or exc.lower() in PLAIN_EXCEPTIONS):
                return spdx + (f" WITH {PLAIN_EXCEPTIONS[exc.lower()]}" if exc else "")
        return self.ref(term, package, texts.get(term.lower(), ""))

    def expression(self, value, package, texts):
        """SPDX for the first line of a License field: licences joined by "or" or by "and"."""
        words = value.split()
        ops = {w.lower() for w in words if w.lower() in ("or", "and")}
        if "," in value or len(ops) > 1:  # precedence left to commas: not mapped
            return self.ref(value, package, texts.get(value.lower(), ""))
        if not ops:
            return self.one(value, package, texts)
        op = ops.pop()
        terms, cur = [], []
        for w in words:
            if w.lower() == op:
                terms.append(" ".join(cur))
                cur = []
            else:
                cur.append(w)
        terms.append(" ".join(cur))
        if any(not t for t in terms):
            return self.ref(value, package, texts.get(value.lower(), ""))
        return "(" + f" {op.upper()} ".join(self.one(t, package, texts) for t in terms) + ")"

    def declared(self, package, copyright_text):
        """The licence a copyright file declares for its package, or NOASSERTION when the file is
        not machine-readable or names none."""
        if copyright_text is None:
            return "NOASSERTION"
        paragraphs = deb822(copyright_text)
        if not paragraphs or not (field(paragraphs[0], "Format") or "").rstrip("/").startswith(DEP5_FORMATS):
            return "NOASSERTION"
        texts = {}  # licence short name (lower case) -> its text, from any paragraph that gives it
        for p in paragraphs:
            lic = field(p, "License")
            if lic and "\n" in lic:
                first, body = lic.split("\n", 1)
                lines = [l[1:] if l[:1] in " \t" else l for l in body.split("\n")]
                texts.setdefault(first.strip().lower(), "\n".join("" if l.strip() == "." else l for l in lines))
        exprs = []
        for p in paragraphs[1:]:
            if field(p, "Files") is None or not field(p, "License"):
                continue
            e = self.expression(field(p, "License").split("\n", 1)[0].strip(), package, texts)
            if e not in exprs:
                exprs.append(e)
        if not exprs:
            return "NOASSERTION"
        if len(exprs) == 1:
            return exprs[0][1:-1] if exprs[0].startswith("(") else exprs[0]
        return " AND ".join(exprs)

    def extracted(self, copyright_path):
        out = []
        for entry in sorted(self.refs.values(), key=lambda e: e["id"]):
            packages = sorted(entry["texts"])
            texts = {t for t in entry["texts"].values()}
            if len(texts) == 1 and "" not in texts:
                text = texts.pop()
            else:
                text = (f"The licence named \"{entry['name']}\" in the copyright files of the Debian packages "
                        + ", ".join(packages) + "; each gives its text or terms in "
                        + ", ".join(copyright_path(p) for p in packages) + ".")
            out.append({
                "licenseId": entry["id"],
                "name": entry["name"],
                "extractedText": text,
                "comment": "Named in the copyright files of: " + ", ".join(packages),
            })
        return out


def spdx_id(prefix, name, used):
    """An SPDX identifier ([A-Za-z0-9.-]) for name, unique within used."""
    base = f"{prefix}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name.lstrip("/").replace("+", "-plus-").replace("_", "-"))
    base = re.sub(r"-*\.-*", ".", re.sub(r"-+", "-", base)).rstrip("-")
    ident, n = base, 1
    while ident in used:
        n += 1
        ident = f"{base}-{n}"
    used.add(ident)
    return ident


def purl_part(s):
    # Percent-encoded as package URLs want it; ':' (a Debian epoch) stays as it is.
    return urllib.parse.quote(s, safe=":")


def supplier(maintainer):
    """SPDX supplier from a Maintainer field "Name <address>": a team (a mailing-list address) is an
    Organization, anyone else a Person."""
    m = re.fullmatch(r"\s*(.*?)\s*<([^<>]+)>\s*", maintainer or "")
    if not m or not m.group(1):
        return "NOASSERTION"
    name, address = m.group(1), m.group(2)
    team = re.search(r"@(lists\.|alioth-lists\.|lists\.alioth\.)", address)
    return f"{'Organization' if team else 'Person'}: {name} ({address})"


def resolve(root, path):
    """The file a path of the image leads to, following symbolic links inside the image."""
    for _ in range(40):
        full = root + path
        if not os.path.islink(full):
            return full
        target = os.readlink(full)
        path = os.path.normpath(target if target.startswith("/") else os.path.join(os.path.dirname(path), target))
    raise SystemExit(f"spdx_sbom: too many symbolic links at {path}")


def digests(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha1.update(block)
            sha256.update(block)
    with open(path, "rb") as f:
        elf = f.read(4) == b"\x7fELF"
    return sha1.hexdigest(), sha256.hexdigest(), elf


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for a in ("root", "owned", "output", "name", "version", "tag", "platform", "created"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("--source", default="")
    ap.add_argument("--revision", default="")
    args = ap.parse_args()
    root = args.root.rstrip("/")

    def fail(msg):
        sys.exit(f"spdx_sbom: {msg}")

    # The Debian packages: one per status entry in the layer.
    debs = {}
    for entry in sorted(os.listdir(root + STATUS_DIR)):
        with open(os.path.join(root + STATUS_DIR, entry), encoding="utf-8") as f:
            stanza = deb822(f.read())[0]
        name = field(stanza, "Package")
        if name != entry:
            fail(f"{STATUS_DIR}/{entry} is the status entry of {name!r}")
        debs[name] = {k: field(stanza, k) or "" for k in ("Version", "Architecture", "Maintainer")}

    # The owner of each file: what image.sh copied from a package, each package's status entry,
    # and our program for the rest.
    owner = {}
    with open(args.owned, encoding="utf-8") as f:
        for line in f:
            path, pkg = line.rstrip("\n").split("\t")
            pkg = None if pkg == "-" else pkg.split(":", 1)[0]
            if pkg is not None and pkg not in debs:
                fail(f"{path} comes from {pkg}, which has no status entry in the image")
            owner[path] = pkg
    output = "/" + args.output.lstrip("/")
    files = []  # (path, owning package or None)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for fn in filenames:
            full = os.path.join(dirpath, fn)
            path = "/" + os.path.relpath(full, root)
            if path == output or not (os.path.isfile(full) or os.path.islink(full)):
                continue
            if path in owner:
                pkg = owner[path]
            elif os.path.dirname(path) == STATUS_DIR:
                pkg = fn
            else:
                pkg = None
            files.append((path, pkg))
    files.sort()

    used = set()
    program_id = spdx_id("SPDXRef-Package", args.name, used)
    deb_ids = {name: spdx_id("SPDXRef-Package-deb", name, used) for name in sorted(debs)}
    licenses = Licenses()

    file_entries, contains, by_package = [], [], {}
    for path, pkg in files:
        full = root + path
        sha1, sha256, elf = digests(resolve(root, path))
        fid = spdx_id("SPDXRef-File", path, used)
        entry = {
            "fileName": "." + path,
            "SPDXID": fid,
            "fileTypes": ["BINARY" if elf else "TEXT"],
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": sha1},
                {"algorithm": "SHA256", "checksumValue": sha256},
            ],
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        }
        if os.path.islink(full):
            entry["comment"] = f"A symbolic link to {os.readlink(full)}; the checksums are those of its target."
        file_entries.append(entry)
        pid = program_id if pkg is None else deb_ids[pkg]
        contains.append({"spdxElementId": pid, "relationshipType": "CONTAINS", "relatedSpdxElement": fid})
        by_package.setdefault(pid, []).append(sha1)

    def verification(pid):
        # The SHA-1 of the package's files' SHA-1s, sorted and concatenated.
        code = hashlib.sha1("".join(sorted(by_package.get(pid, []))).encode()).hexdigest()
        return {"packageVerificationCodeValue": code}

    program = {
        "name": args.name,
        "SPDXID": program_id,
        "versionInfo": args.version,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "packageVerificationCode": verification(program_id),
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }
    if args.source or args.revision:
        program["sourceInfo"] = " ".join(x for x in (
            f"built from {args.source}" if args.source else "built",
            f"at revision {args.revision}" if args.revision else "") if x)
    packages = [program]
    for name in sorted(debs):
        d = debs[name]
        copyright_path = f"/usr/share/doc/{name}/copyright"
        try:
            with open(root + copyright_path, encoding="utf-8", errors="replace") as f:
                copyright_text = f.read()
        except FileNotFoundError:
            copyright_text = None
        packages.append({
            "name": name,
            "SPDXID": deb_ids[name],
            "versionInfo": d["Version"],
            "supplier": supplier(d["Maintainer"]),
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": True,
            "packageVerificationCode": verification(deb_ids[name]),
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": licenses.declared(name, copyright_text),
            "copyrightText": "NOASSERTION",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": f"pkg:deb/debian/{purl_part(name)}@{purl_part(d['Version'])}"
                                    f"?arch={purl_part(d['Architecture'])}",
            }],
        })

    describes = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                  "relatedSpdxElement": p["SPDXID"]} for p in packages]
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{args.name}:{args.tag} {args.platform}",
        "documentNamespace": "",
        "creationInfo": {
            "created": args.created,
            "creators": [f"Tool: {args.name}-image-{args.version}"],
            "comment": f"The layer of the image {args.name}:{args.tag} for {args.platform}; "
                       "the Debian packages are those whose dpkg status entry the layer holds.",
        },
        "packages": packages,
        "files": file_entries,
        "hasExtractedLicensingInfos": licenses.extracted(lambda p: f"/usr/share/doc/{p}/copyright"),
        "relationships": describes + contains,
    }
    if not doc["hasExtractedLicensingInfos"]:
        del doc["hasExtractedLicensingInfos"]
    digest = hashlib.sha256(json.dumps(doc, sort_keys=True, ensure_ascii=False).encode()).hexdigest()
    doc["documentNamespace"] = "/".join((NAMESPACE_BASE, urllib.parse.quote(args.name, safe=""),
                                         urllib.parse.quote(args.tag, safe=""), args.platform.replace("/", "-"),
                                         digest))
    with open(root + output, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")
    print(f"spdx_sbom: {output}: {len(packages)} packages, {len(file_entries)} files", file=sys.stderr)


if __name__ == "__main__":
    main()
