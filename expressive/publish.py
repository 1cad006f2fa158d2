"""Publishes what the expressive engine's installation fetches.

The engine archive: the checkout expressive/index-tts (pyproject.toml,
uv.lock, sidecar-requirements.txt, checkpoints/config.yaml, the indextts
package) with the wheels of the sidecar's hash-pinned web packages in
index-tts/wheels (so the engine's environment is made without a package
index), staged in <work>/tree, zipped under index-tts/ and cut into five
parts kiv-expressive.zip.001..005 in the output folder.

uv's installer: the wheel of the uv release that requirements.txt pins,
fetched once with pip (which checks it against the pinned hashes) and kept
in the output folder, unless the build names another address and digest.

Both go into one header the host compiles in: the parts' address and table
(sizes, SHA-256), and the wheel's address and SHA-256.
"""

import argparse
import fcntl
import re
import shutil
import subprocess
import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "runtime"))
from build_runtime import (  # noqa: E402
    cpp_string,
    cut_parts,
    part_table_header,
    sha256,
    unpacked_size,
    write_if_changed,  # noqa: E402
    zip_folder,
)


def file_url(path: Path) -> str:
    return "file://" + urllib.parse.quote(str(path), safe="/")


def pinned_lines(requirements: Path, name: str) -> str:
    """The requirement of `name` with its hashes, as requirements.txt pins it."""
    lines, taking = [], False
    for line in requirements.read_text(encoding="utf-8").splitlines():
        if not line.startswith((" ", "\t")):
            taking = line.startswith(f"{name}==")
        if taking:
            lines.append(line)
    if not lines:
        raise SystemExit(f"publish: {name} is not pinned in {requirements}")
    return "\n".join(lines) + "\n"


def fetch_uv_wheel(python: str, requirements: Path, folder: Path) -> Path:
    pin = pinned_lines(requirements, "uv")
    hashes = set(re.findall(r"sha256:([0-9a-f]{64})", pin))
    folder.mkdir(parents=True, exist_ok=True)
    for wheel in folder.glob("uv-*.whl"):
        if sha256(wheel) in hashes:
            return wheel
    spec = folder / "uv-requirement.txt"
    spec.write_text(pin, encoding="utf-8")
    subprocess.run([python, "-m", "pip", "download", "--quiet", "--disable-pip-version-check", "--no-deps",
                    "--only-binary=:all:", "--require-hashes", "-r", str(spec), "-d", str(folder)], check=True)
    for wheel in folder.glob("uv-*.whl"):
        if sha256(wheel) in hashes:
            return wheel
    raise SystemExit("publish: pip kept no uv wheel with a pinned hash")


def fetch_wheels(python: str, requirements: Path, folder: Path) -> None:
    """The wheels `requirements` pins, checked by pip against their hashes
    (kept between builds: pip fetches only what is missing)."""
    folder.mkdir(parents=True, exist_ok=True)
    blocks = [set(re.findall(r"sha256:([0-9a-f]{64})", block))
              for block in re.split(r"\n(?=\S)", requirements.read_text(encoding="utf-8")) if "--hash=" in block]
    kept = {sha256(wheel) for wheel in folder.glob("*.whl")}
    if all(block & kept for block in blocks):
        return  # every pinned package is here already: no index needed
    subprocess.run([python, "-m", "pip", "download", "--quiet", "--disable-pip-version-check", "--no-deps",
                    "--only-binary=:all:", "--require-hashes", "-r", str(requirements), "-d", str(folder)],
                   check=True)


def stage_checkout(checkout: Path, wheels: Path, tree: Path) -> None:
    if tree.exists():
        shutil.rmtree(tree)
    target = tree / checkout.name
    shutil.copytree(checkout, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc", ".venv"))
    pinned = set(re.findall(r"sha256:([0-9a-f]{64})",
                            (checkout / "sidecar-requirements.txt").read_text(encoding="utf-8")))
    (target / "wheels").mkdir()
    for wheel in sorted(wheels.glob("*.whl")):
        if sha256(wheel) in pinned:
            shutil.copy2(wheel, target / "wheels" / wheel.name)


def write_header(path: Path, base_url: str, table, unpacked: int, uv_url: str, uv_sha256: str) -> None:
    uv = f"""
// uv's wheel, installed only when its SHA-256 is this one.
inline constexpr std::string_view UV_WHEEL_URL = {cpp_string(uv_url)};
inline constexpr std::string_view UV_WHEEL_SHA256 = {cpp_string(uv_sha256)};
"""
    write_if_changed(path, part_table_header("expressive/publish.py", "EXPRESSIVE", "kiv-expressive", base_url,
                                             table, unpacked, uv))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--checkout", type=Path, required=True, help="the engine checkout (expressive/index-tts)")
    p.add_argument("--work", type=Path, required=True, help="folder for the archive")
    p.add_argument("--dist", type=Path, required=True, help="folder that publishes the parts and the wheel")
    p.add_argument("--header", type=Path, required=True, help="the generated header")
    p.add_argument("--base-url", required=True, help="the address the host downloads the parts from")
    p.add_argument("--requirements", type=Path, required=True, help="requirements.txt, which pins uv")
    p.add_argument("--python", default=sys.executable, help="the interpreter whose pip fetches the wheel")
    p.add_argument("--uv-wheel-url", default="", help="another address of uv's wheel (with --uv-wheel-sha256)")
    p.add_argument("--uv-wheel-sha256", default="")
    p.add_argument("--stamp", type=Path)
    a = p.parse_args()

    a.work.mkdir(parents=True, exist_ok=True)
    with (a.work / ".build.lock").open("w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return build(a)


def build(a) -> int:
    wheels = a.work / "wheels"
    fetch_wheels(a.python, a.checkout / "sidecar-requirements.txt", wheels)
    tree = a.work / "tree"
    stage_checkout(a.checkout, wheels, tree)
    archive = a.work / "kiv-expressive.zip"
    zip_folder(tree, [a.checkout.name], archive)
    a.dist.mkdir(parents=True, exist_ok=True)
    table = cut_parts(archive, a.dist, "kiv-expressive")
    unpacked = unpacked_size(archive)
    archive.unlink()

    if a.uv_wheel_url:
        if not re.fullmatch(r"[0-9a-f]{64}", a.uv_wheel_sha256):
            raise SystemExit("publish: --uv-wheel-url needs --uv-wheel-sha256 (64 lowercase hex digits)")
        uv_url, uv_sha256 = a.uv_wheel_url, a.uv_wheel_sha256
    else:
        wheel = fetch_uv_wheel(a.python, a.requirements, a.dist)
        uv_url, uv_sha256 = file_url(wheel), sha256(wheel)

    base_url = a.base_url
    if base_url.startswith("file://"):
        base_url = file_url(Path(base_url[len("file://"):]))
    write_header(a.header, base_url, table, unpacked, uv_url, uv_sha256)
    if a.stamp:
        a.stamp.write_text("\n".join(f"{s} {d}" for s, d in table) + f"\n{uv_sha256}\n", encoding="utf-8")
    print(f"expressive: {sum(s for s, _ in table)} bytes in {len(table)} parts at {a.dist}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
