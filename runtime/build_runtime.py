"""Builds the Linux runtime that the host installs, and publishes it.

The runtime tree (build/runtime/tree):
  python-base/bin/python3   link to Debian's python3.11 (the base interpreter)
  venv/                     made from it with the system site packages; its
                            links are relative, so a moved runtime still works;
                            holds the pinned PyPI requirements, the stand-in
                            engine packages, and links to Debian's numeric
                            packages whose native files the host checks for
  main.py, ai_provenance.py the backend
  presets/                  the preset voices (when generated)
  comfyUI/                  the clone engine node (when present)
  .cache/                   the backend's model caches

It is zipped keeping modes and links, cut into five parts
kiv-runtime.zip.001..005 in the output folder, and the part table (sizes,
SHA-256) and the runtime's address are written as a header the host compiles
in. The base interpreter alone is also zipped as the resource python-base.zip.
"""

import argparse
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile
from pathlib import Path

PART_COUNT = 5
DEBIAN_DIST = Path("/usr/lib/python3/dist-packages")
# Debian's numeric packages, linked into the venv's own site-packages so the
# runtime carries the native files of the same packages.
NUMERIC_PACKAGES = ["numpy", "torch", "torchaudio", "torchvision"]


def run(args, **kw):
    subprocess.run([str(a) for a in args], check=True, **kw)


def base_interpreter() -> Path:
    return Path(os.path.realpath("/usr/bin/python3"))


def make_python_base(root: Path) -> None:
    bin_dir = root / "python-base" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "python3").symlink_to(base_interpreter())
    (bin_dir / "python").symlink_to("python3")


def make_venv(root: Path, python_version: str) -> Path:
    venv = root / "venv"
    run([base_interpreter(), "-m", "venv", "--system-site-packages", "--without-pip", venv])
    bin_dir = venv / "bin"
    for name in ("python", "python3", f"python{python_version}"):
        (bin_dir / name).unlink(missing_ok=True)
    (bin_dir / "python3").symlink_to("../../python-base/bin/python3")
    (bin_dir / "python").symlink_to("python3")
    (bin_dir / f"python{python_version}").symlink_to("python3")
    for script in ("Activate.ps1", "activate.csh", "activate.fish"):
        (bin_dir / script).unlink(missing_ok=True)
    # Valid wherever the runtime lands; the host rewrites these keys to the
    # installed runtime's own base interpreter.
    base = base_interpreter()
    (venv / "pyvenv.cfg").write_text(
        f"home = {base.parent}\n"
        "include-system-site-packages = true\n"
        f"version = {sys.version_info.major}.{sys.version_info.minor}.{sys.version_info.micro}\n"
        f"executable = {base}\n"
        f"command = {base} -m venv --system-site-packages {venv}\n",
        encoding="utf-8",
    )
    return venv


def site_packages(venv: Path, python_version: str) -> Path:
    return venv / "lib" / f"python{python_version}" / "site-packages"


def install_requirements(venv: Path, requirements: Path, uv: str | None) -> None:
    python = venv / "bin" / "python"
    env = dict(os.environ, UV_LINK_MODE="copy", PIP_DISABLE_PIP_VERSION_CHECK="1")
    if uv:
        # --system-certs: trust the system's certificate store, as pip and npm do, so a
        # TLS-inspecting proxy that the machine accepts is accepted here too.
        run([uv, "pip", "install", "--quiet", "--system-certs", "--python", python, "--no-deps",
             "--require-hashes", "-r", requirements], env=env)
    else:
        run([sys.executable, "-m", "pip", "--python", python, "install", "--quiet", "--no-deps",
             "--require-hashes", "--no-compile", "-r", requirements], env=env)
    # Console scripts name the build folder's interpreter; run them through the venv's own.
    for script in (venv / "bin").iterdir():
        if script.is_symlink() or not script.is_file():
            continue
        data = script.read_bytes()
        if data.startswith(b"#!") and b"python" in data.split(b"\n", 1)[0]:
            rest = data.split(b"\n", 1)[1] if b"\n" in data else b""
            script.write_bytes(b"#!/bin/sh\n'''exec' \"$(dirname \"$0\")/python\" \"$0\" \"$@\"\n' '''\n" + rest)


def link_numeric_packages(site: Path) -> None:
    for name in NUMERIC_PACKAGES:
        source = DEBIAN_DIST / name
        if source.is_dir():
            (site / name).symlink_to(source)


def copy_tree(source: Path, target: Path) -> None:
    shutil.copytree(source, target, symlinks=True, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))


def zip_folder(cwd: Path, entries: list[str], archive: Path) -> None:
    archive.unlink(missing_ok=True)
    # -y keeps links as links; modes travel in the entries' Unix attributes.
    run(["zip", "-q", "-r", "-y", "-X", "-1", archive, *entries, "-x", "*/__pycache__/*"], cwd=cwd)


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        while chunk := f.read(8 << 20):
            h.update(chunk)
    return h.hexdigest()


def cut_parts(archive: Path, out_dir: Path, base: str) -> list[tuple[int, str]]:
    total = archive.stat().st_size
    size = -(-total // PART_COUNT)
    table = []
    with archive.open("rb") as src:
        for n in range(1, PART_COUNT + 1):
            part = out_dir / f"{base}.zip.{n:03}"
            remaining = min(size, total - size * (n - 1))
            with part.open("wb") as dst:
                while remaining > 0:
                    chunk = src.read(min(remaining, 8 << 20))
                    dst.write(chunk)
                    remaining -= len(chunk)
            table.append((part.stat().st_size, sha256(part)))
    return table


def write_if_changed(path: Path, text: str) -> None:
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def cpp_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def unpacked_size(archive: Path) -> int:
    """The bytes the archive's files take once extracted."""
    with zipfile.ZipFile(archive) as z:
        return sum(info.file_size for info in z.infolist())


def part_table_header(generator: str, prefix: str, base: str, base_url: str, table: list[tuple[int, str]],
                      unpacked: int, extra: str = "") -> str:
    """The C++ header of a published archive: <prefix>_BASE_URL, <prefix>_PARTS and <prefix>_UNPACKED_SIZE."""
    rows = "\n".join(f"    ArchivePart{{{size}ULL, \"{digest}\"}}," for size, digest in table)
    return f"""// Generated by {generator} from the published archive.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/download.h"

namespace kiv {{

// Where the parts {base}.zip.001 ... .005 are published.
inline constexpr std::string_view {prefix}_BASE_URL = {cpp_string(base_url)};

// Expected size and SHA-256 of each part, in part order.
inline constexpr std::array<ArchivePart, {len(table)}> {prefix}_PARTS = {{{{
{rows}
}}}};

// The bytes its files take once extracted.
inline constexpr std::uint64_t {prefix}_UNPACKED_SIZE = {unpacked}ULL;
{extra}
}}  // namespace kiv
"""


def write_header(path: Path, base_url: str, table: list[tuple[int, str]], unpacked: int) -> None:
    write_if_changed(path, part_table_header("runtime/build_runtime.py", "RUNTIME", "kiv-runtime", base_url, table,
                                             unpacked))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--source", type=Path, required=True, help="the repository")
    p.add_argument("--work", type=Path, required=True, help="folder for the tree and the archive")
    p.add_argument("--dist", type=Path, required=True, help="folder that publishes the parts")
    p.add_argument("--resources", type=Path, required=True, help="the application's resource folder")
    p.add_argument("--header", type=Path, required=True, help="the generated part table")
    p.add_argument("--base-url", required=True, help="the address the host downloads the parts from")
    p.add_argument("--uv", default=shutil.which("uv"))
    p.add_argument("--stamp", type=Path)
    a = p.parse_args()

    # Builds sharing a build folder take turns: parts and table always match.
    a.work.mkdir(parents=True, exist_ok=True)
    with (a.work / ".build.lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return build(a)


def build(a) -> int:
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    tree = a.work / "tree"
    if tree.exists():
        shutil.rmtree(tree)
    tree.mkdir(parents=True)

    make_python_base(tree)
    venv = make_venv(tree, version)
    site = site_packages(venv, version)
    install_requirements(venv, a.source / "requirements.txt", a.uv)
    link_numeric_packages(site)

    stand_ins = a.source / "runtime" / "site-packages"
    if stand_ins.is_dir():
        copy_tree(stand_ins, site)
    comfy = a.source / "runtime" / "comfyUI"
    if comfy.is_dir():
        copy_tree(comfy, tree / "comfyUI")
    presets = a.resources / "presets"
    (tree / "presets").mkdir()
    if presets.is_dir():
        for f in sorted(presets.iterdir()):
            if f.suffix == ".wav" or f.name == "VOICE_SOURCES.json":
                shutil.copy2(f, tree / "presets" / f.name)
    for script in ("main.py", "ai_provenance.py"):
        source = a.source / "backend" / script
        if source.is_file():
            shutil.copy2(source, tree / script)
    (tree / ".cache").mkdir()
    (tree / "logs").mkdir()

    entries = sorted(e.name for e in tree.iterdir())
    archive = a.work / "kiv-runtime.zip"
    zip_folder(tree, entries, archive)
    a.dist.mkdir(parents=True, exist_ok=True)
    table = cut_parts(archive, a.dist, "kiv-runtime")
    unpacked = unpacked_size(archive)
    archive.unlink()
    base_url = a.base_url
    if base_url.startswith("file://"):
        base_url = "file://" + urllib.parse.quote(base_url[len("file://"):], safe="/")
    write_header(a.header, base_url, table, unpacked)

    a.resources.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=a.work) as tmp:
        make_python_base(Path(tmp))
        zip_folder(Path(tmp), ["python-base"], Path(tmp) / "python-base.zip")
        shutil.move(Path(tmp) / "python-base.zip", a.resources / "python-base.zip")

    if a.stamp:
        a.stamp.write_text("\n".join(f"{s} {d}" for s, d in table) + "\n", encoding="utf-8")
    total = sum(s for s, _ in table)
    print(f"runtime: {total} bytes in {len(table)} parts at {a.dist}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
