"""The development loop's commands as the README gives them: the service of
`make backend` answering the README's example, `make test-one` refusing a
name that runs nothing, and the set-up leaving the user's uv alone."""

import concurrent.futures
import contextlib
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KIV_BUILD_DIR", REPO / "build"))
README = (REPO / "README.md").read_text(encoding="utf-8")
URL = "http://127.0.0.1:47637"

sys.path.insert(0, str(REPO / "backend"))
from ai_provenance import has_kiv_provenance  # noqa: E402


def readme_block(containing):
    """The README's shell block holding `containing`, continuation lines joined."""
    for block in re.findall(r"```sh\n(.*?)```", README, re.S):
        if containing in block:
            return block.replace("\\\n", " ")
    raise AssertionError(f"no README block with {containing!r}")


def port_is_open(port):
    with contextlib.closing(socket.socket()) as s:
        s.settimeout(0.25)
        return s.connect_ex(("127.0.0.1", port)) == 0


# --- make backend -------------------------------------------------------------

def makefile_recipe(target):
    """The commands of a Makefile target, as written."""
    lines = (REPO / "Makefile").read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"{target}:"))
    recipe = []
    for line in lines[start + 1:]:
        if not line.startswith("\t"):
            break
        recipe.append(line.strip().lstrip("@"))
    return recipe


@pytest.fixture(scope="module")
def backend(tmp_path_factory):
    """The service started by the script that `make backend` runs, with the
    build's preset voices; stopped with everything it started."""
    command = makefile_recipe("backend")[-1].replace("$(BUILD)", str(BUILD))
    assert not port_is_open(47637), "port 47637 is already taken"
    log_path = tmp_path_factory.mktemp("backend") / "backend.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(shlex.split(command), cwd=REPO, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 90
            while True:
                assert proc.poll() is None, log_path.read_text(errors="replace")
                with contextlib.suppress(httpx.HTTPError):
                    if httpx.get(f"{URL}/status", timeout=2).status_code == 200:
                        break
                assert time.monotonic() < deadline, "the service did not answer within 90 s"
                time.sleep(0.2)
            yield log_path
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def readme_curl(output):
    """The README's curl example, its answer written to `output`; answers the HTTP status."""
    args = shlex.split(next(line for line in readme_block("curl -X POST").splitlines() if "curl" in line))
    args[args.index("--output") + 1] = str(output)
    done = subprocess.run([*args, "-sS", "-w", "%{http_code}"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_the_readme_example_speaks_and_the_build_voices_clone(backend, tmp_path):
    wav = tmp_path / "out.wav"
    assert readme_curl(wav) == 200, wav.read_text(errors="replace")
    assert wav.read_bytes()[8:12] == b"WAVE"
    assert has_kiv_provenance(str(wav))

    presets = json.loads((BUILD / "resources/presets/VOICE_SOURCES.json").read_text(encoding="utf-8"))
    capabilities = httpx.get(f"{URL}/local-api/capabilities", timeout=10).json()
    assert capabilities["generation"]["preset_voices"] == sorted(v["id"] for v in presets["voices"])
    cloned = httpx.post(f"{URL}/generate_voice", timeout=300,
                        data={"text": "Bonjour, ceci est une voix clonée.", "input_mode": "text",
                              "style": "fidelity", "preset_voice": presets["voices"][0]["id"]})
    assert cloned.status_code == 200, cloned.text
    wav.write_bytes(cloned.content)
    assert has_kiv_provenance(str(wav))


def test_a_second_request_during_a_long_one_is_refused_as_busy(backend, tmp_path):
    long_text = "Une longue lecture occupe le moteur pendant un moment. " * 400
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        first = pool.submit(httpx.post, f"{URL}/generate_voice", timeout=300,
                            data={"text": long_text, "input_mode": "text", "style": "reading",
                                  "reading_voice": "M2", "quality_mode": "moyen"})
        deadline = time.monotonic() + 30
        while httpx.get(f"{URL}/engine/state", timeout=5).json()["status"] != "generating":
            assert time.monotonic() < deadline and not first.done(), "the long generation never ran"
            time.sleep(0.05)
        wav = tmp_path / "busy.json"
        assert readme_curl(wav) == 409
        assert json.loads(wav.read_text())["code"] == "engine_busy"
        assert not first.done(), "the long generation ended before the second request: make it longer"
        assert first.result().status_code == 200


# --- make test-one ------------------------------------------------------------

def run_test_one(name):
    return subprocess.run(["bash", str(REPO / "scripts/test-one.sh"), str(BUILD), name], cwd=REPO,
                          capture_output=True, text=True, timeout=300)


def test_a_name_that_matches_nothing_fails_and_says_so():
    done = run_test_one("NoSuchSuite.*")
    assert done.returncode != 0
    assert "'NoSuchSuite.*' matches no ctest entry" in done.stderr


def test_a_googletest_filter_runs_its_cases():
    # Not a ctest entry's name: only the GoogleTest filter selects it.
    done = run_test_one("FetchPart*StopFlagCuts*")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[  PASSED  ] 1 test." in done.stdout


def documented_names():
    """Every T=... of the README's and the script's examples."""
    text = README + (REPO / "scripts/test-one.sh").read_text(encoding="utf-8")
    return sorted({shlex.split(m)[0] for m in re.findall(r"make test-one T=(\S+)", text) if "<" not in m})


@pytest.mark.parametrize("name", documented_names())
def test_each_documented_example_names_tests_that_exist(name):
    listed = subprocess.run(["ctest", "-N", "-R", f"^{name}$"], cwd=BUILD, capture_output=True, text=True).stdout
    if "Total Tests: 0" not in listed:
        return
    path, _, case = name.partition("::")
    if Path(REPO / path).is_file():
        assert not case or re.search(rf"def {re.escape(case)}\b", (REPO / path).read_text(encoding="utf-8"))
        return
    cases = subprocess.run([str(BUILD / "host/kiv_core_tests"), "--gtest_list_tests", f"--gtest_filter={name}"],
                           capture_output=True, text=True, check=True).stdout
    assert re.search(r"^  \S", cases, re.M), f"{name} names no test"


# --- the set-up and the user's uv --------------------------------------------

def path_without_uv():
    return os.pathsep.join(d for d in os.environ["PATH"].split(os.pathsep) if not os.access(Path(d) / "uv", os.X_OK))


def run_setup(home, path):
    env = dict(os.environ, HOME=str(home), PATH=path)
    done = subprocess.run(["bash", str(REPO / "scripts/setup.sh")], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


USERS_UV = b'#!/bin/sh\necho "a uv of the user\x27s"\n'


@pytest.mark.parametrize("case", ["own uv in ~/.local/bin", "own uv on PATH", "no uv"])
def test_the_setup_never_replaces_a_uv_of_the_users(tmp_path, case):
    home = tmp_path / "home"
    local_uv = home / ".local/bin/uv"
    path = path_without_uv()
    if case == "own uv in ~/.local/bin":
        local_uv.parent.mkdir(parents=True)
        local_uv.write_bytes(USERS_UV)
        local_uv.chmod(0o700)
    elif case == "own uv on PATH":
        elsewhere = tmp_path / "bin/uv"
        elsewhere.parent.mkdir()
        elsewhere.write_bytes(USERS_UV)
        elsewhere.chmod(0o755)
        path = f"{elsewhere.parent}{os.pathsep}{path}"
    else:
        home.mkdir()
    run_setup(home, path)

    if case == "own uv in ~/.local/bin":
        assert local_uv.read_bytes() == USERS_UV
        assert local_uv.stat().st_mode & 0o777 == 0o700
        assert sorted(p.name for p in local_uv.parent.iterdir()) == ["uv"]
    elif case == "own uv on PATH":
        assert not (home / ".local").exists()
    else:
        # The application would find none: the project's pinned uv goes where it looks first.
        assert local_uv.read_bytes() == (REPO / ".venv/bin/uv").read_bytes()
        assert subprocess.run([str(local_uv), "--version"], capture_output=True, check=True).stdout.startswith(b"uv ")
