"""Kiv expressive sidecar: the IndexTTS2 engine behind a small local HTTP
service on 127.0.0.1:47638.

The host writes this script beside the engine checkout and starts it with the
checkout's own environment, with KIV_EXPRESSIVE_ENGINE_ROOT naming the
checkout. Only the Kiv backend calls it: it turns an English text and a
reference recording into speech in that voice with one of nine emotions. The
engine is loaded on the first generation and one generation runs at a time.
"""

import asyncio
import atexit
import contextlib
import logging
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
from pathlib import Path

import uvicorn
from fastapi import FastAPI, File, Form, HTTPException, UploadFile
from fastapi.responses import FileResponse, JSONResponse

ENGINE_ROOT_ENV = "KIV_EXPRESSIVE_ENGINE_ROOT"


def _fallback_engine_root():
    """<data>/engines/expressive-poc/index-tts, where <data> is the user's
    Kiv data folder ($XDG_DATA_HOME/kiv, else ~/.local/share/kiv). Always
    absolute, so the root never depends on the working folder."""
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(os.path.abspath(os.path.join(data_home, "kiv", "engines", "expressive-poc", "index-tts")))


DEFAULT_ENGINE_ROOT = Path(os.environ[ENGINE_ROOT_ENV]) if os.environ.get(ENGINE_ROOT_ENV) else _fallback_engine_root()
HOST = "127.0.0.1"
PORT = 47638

# Raw emotion vectors in the engine's dimension order: happy, angry, sad,
# afraid, disgusted, melancholic, surprised, calm. None is the engine's "same"
# mode: the emotion follows the reference recording.
EMOTION_VECTORS = {
    "neutral": None,
    "calm": None,
    "happy": [0.8, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    "angry": [0.0, 0.8, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    "sad": [0.0, 0.0, 0.8, 0.0, 0.0, 0.0, 0.0, 0.0],
    "afraid": [0.0, 0.0, 0.0, 0.8, 0.0, 0.0, 0.0, 0.0],
    "disgusted": [0.0, 0.0, 0.0, 0.0, 0.8, 0.0, 0.0, 0.0],
    "melancholic": [0.0, 0.0, 0.0, 0.0, 0.0, 0.8, 0.0, 0.0],
    "surprised": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.8, 0.0],
}

SAMPLE_RATE_HZ = 22050
# The largest reference recording taken (the backend sends at most 90 s of
# 24 kHz speech, a few megabytes), and the largest request body around it.
MAX_REFERENCE_BYTES = 64 * 1024 * 1024
MAX_REQUEST_BYTES = MAX_REFERENCE_BYTES + 1024 * 1024
REFERENCE_TOO_LARGE = "audio de reference trop volumineux (64 Mo au plus)"

logging.basicConfig(level=logging.INFO, format="%(asctime)s [expressive] %(levelname)s %(message)s")
logger = logging.getLogger("expressive")

_tts = None
_tts_lock = asyncio.Lock()
_engine_lock = asyncio.Lock()


# Every session folder (the user's reference voice, the result) lives in one
# folder of this process in the system's temporary folder,
# kiv_expressive_<pid>_<start time>_<random>, made at once with mode 0700
# under a name no one can guess beforehand, and removed when the process
# ends; at start the folders of sidecars that no longer run are removed, and
# only those: a folder is taken for a sidecar's by that exact name form only.
# The engine writes its own files in the system's temporary folder: in the
# running sidecar that is this process's folder (Python's tempfile and
# TMPDIR of the programs it starts point there), so they go with it too.
PROCESS_FOLDER_PATTERN = re.compile(r"kiv_expressive_(\d+)_(\d+)_[a-z0-9_]{8}")
_process_folders = []  # this process's folders, the one in use last
_process_folder_lock = threading.Lock()
# Once the temporary files follow this process's folder: the system's
# temporary folder.
_system_temp = None


def _process_start_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            return int(handle.read().rsplit(b")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def _is_own_folder(path, mode=None):
    """True when `path` itself (a link is not followed) is a folder of this
    user's, with exactly the permission bits `mode` when given."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()
            and (mode is None or stat.S_IMODE(info.st_mode) == mode))


def system_temp_dir():
    """The system's temporary folder, where this process's folder lives."""
    return _system_temp or tempfile.gettempdir()


def process_folder():
    """This process's folder, made on first use, and made anew when the one
    in use is no longer this user's private folder: another account's folder
    is never written into."""
    with _process_folder_lock:
        if not (_process_folders and _is_own_folder(_process_folders[-1], 0o700)):
            pid = os.getpid()
            _process_folders.append(tempfile.mkdtemp(
                prefix=f"kiv_expressive_{pid}_{_process_start_ticks(pid) or 0}_", dir=system_temp_dir()))
            if _system_temp:
                tempfile.tempdir = os.environ["TMPDIR"] = _process_folders[-1]
        return _process_folders[-1]


def temporary_files_follow_process_folder():
    """From now on the temporary files of this process (the engine's) and
    of the programs it starts live in this process's folder."""
    global _system_temp
    _system_temp = tempfile.gettempdir()
    tempfile.tempdir = os.environ["TMPDIR"] = process_folder()


def _is_left_behind(entry):
    match = PROCESS_FOLDER_PATTERN.fullmatch(entry)
    if not match:
        return False
    pid, ticks = int(match[1]), int(match[2])
    return _process_start_ticks(pid) != ticks and not (ticks == 0 and os.path.exists(f"/proc/{pid}"))


def remove_left_behind_folders():
    """Removes what sidecars that no longer run left (ours, by name and
    owner; never through a link)."""
    tmp = system_temp_dir()
    with contextlib.suppress(OSError):
        for entry in os.listdir(tmp):
            path = os.path.join(tmp, entry)
            if _is_own_folder(path) and _is_left_behind(entry):
                logger.info("Dossier laisse par un sidecar precedent supprime: %s", entry)
                shutil.rmtree(path, ignore_errors=True)


def _remove_process_folders():
    for folder in list(_process_folders):
        if _is_own_folder(folder):
            shutil.rmtree(folder, ignore_errors=True)


def _exit_on_signal(signum, frame):
    """SIGTERM and SIGINT end the process as a normal exit does, with its
    clean-up (uvicorn, stopped by one of them, raises it again once the
    server has shut down, and the default action would skip the clean-up)."""
    sys.exit(128 + signum)


def _stop_group_members():
    """Kills the other processes of this sidecar's process group (the
    engine's espeak-ng), when the sidecar leads its group, as the host
    starts it."""
    me = os.getpid()
    if os.getpgid(0) != me:
        return
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        with contextlib.suppress(OSError, IndexError, ValueError):
            with open(f"/proc/{entry}/stat", "rb") as handle:
                if int(handle.read().rsplit(b")", 1)[1].split()[2]) == me:
                    os.kill(int(entry), signal.SIGKILL)


# A stop (SIGTERM from the host) gives the running request this long once
# the engine's programs were ended, then uvicorn cancels it; the process
# itself ends, with its clean-up, at the latest EXIT_BOUND_SECONDS after the
# stop began, even while an engine step still runs in its thread.
SHUTDOWN_GRACE_SECONDS = 2
EXIT_BOUND_SECONDS = 3.5


def abandon_work_for_exit():
    """The sidecar is stopping: the engine's programs end now, and the
    process ends within EXIT_BOUND_SECONDS whatever still runs."""
    with contextlib.suppress(OSError):
        _stop_group_members()

    def end_at_the_bound():
        time.sleep(EXIT_BOUND_SECONDS)
        logger.warning("Une generation tournait encore a la fin du delai d'arret: fin immediate.")
        _remove_process_folders()
        os._exit(128 + signal.SIGTERM)

    threading.Thread(target=end_at_the_bound, name="kiv-exit-bound", daemon=True).start()


class StoppingServer(uvicorn.Server):
    """uvicorn's server, whose shutdown (after SIGTERM or SIGINT) first
    abandons the work under way (abandon_work_for_exit)."""

    async def shutdown(self, sockets=None):
        abandon_work_for_exit()
        await super().shutdown(sockets)


atexit.register(_remove_process_folders)


def _startup():
    remove_left_behind_folders()
    logger.info("Sidecar expressif demarre sur %s:%d", HOST, PORT)


@contextlib.asynccontextmanager
async def _lifespan(_app):
    _startup()
    yield


app = FastAPI(title="Kiv Expressive Engine (IndexTTS2)", version="1", lifespan=_lifespan)

# Only the backend, a local program, may call the service: a request that a
# web page sends carries an Origin header, and one that reached us under
# another host name (DNS rebinding) carries another Host.
ALLOWED_HOSTS = {f"127.0.0.1:{PORT}", f"localhost:{PORT}"}


class RequestTooLarge(HTTPException):
    """Raised while a body without a (true) length streams in, past MAX_REQUEST_BYTES."""

    def __init__(self):
        super().__init__(status_code=413, detail=REFERENCE_TOO_LARGE)


class LocalCallersOnly:
    """Refuses web pages and other host names, and bodies larger than
    MAX_REQUEST_BYTES (by their declared length, else as they arrive)."""

    def __init__(self, inner):
        self.inner = inner

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.inner(scope, receive, send)
            return
        names = [name for name, _ in scope["headers"]]
        hosts = [value.decode("latin-1").lower() for name, value in scope["headers"] if name == b"host"]
        lengths = [value for name, value in scope["headers"] if name == b"content-length"]
        refusal = None
        if b"origin" in names or len(hosts) != 1 or hosts[0] not in ALLOWED_HOSTS:
            refusal = JSONResponse(status_code=403, content={"detail": "requete refusee: appelant non local"})
        elif any(not value.strip().isdigit() or int(value) > MAX_REQUEST_BYTES for value in lengths):
            refusal = JSONResponse(status_code=413, content={"detail": REFERENCE_TOO_LARGE})
        if refusal is not None:
            await refusal(scope, receive, send)
            return
        received = 0

        async def counted_receive():
            nonlocal received
            message = await receive()
            received += len(message.get("body", b""))
            if received > MAX_REQUEST_BYTES:
                raise RequestTooLarge()
            return message

        await self.inner(scope, counted_receive, send)


app.add_middleware(LocalCallersOnly)


def _config_path(root):
    return Path(root) / "checkpoints" / "config.yaml"


def _build_engine(root):
    root_text = str(root)
    if root_text not in sys.path:
        sys.path.insert(0, root_text)
    from indextts.infer_v2 import IndexTTS2

    return IndexTTS2(
        model_dir=str(Path(root) / "checkpoints"),
        cfg_path=str(_config_path(root)),
        use_fp16=True,
        use_deepspeed=False,
        use_cuda_kernel=False,
        use_accel=False,
        use_torch_compile=False,
    )


async def get_engine():
    global _tts
    if _tts is not None:
        return _tts
    async with _tts_lock:
        if _tts is not None:
            return _tts
        engine_root = DEFAULT_ENGINE_ROOT
        logger.info("Initialisation IndexTTS2 (root=%s) ...", engine_root)
        if not _config_path(engine_root).is_file():
            raise HTTPException(
                status_code=503,
                detail=f"Moteur expressif installe introuvable: {engine_root}/checkpoints/config.yaml")
        engine = await asyncio.to_thread(_build_engine, engine_root)
        _tts = engine
        logger.info("IndexTTS2 pret.")
        return _tts


def _normalize_vector(tts, vector):
    return list(tts.normalize_emo_vec(vector, apply_bias=True))


@app.get("/status")
def status():
    return {
        "service": "kiv-expressive-engine",
        "ready": _tts is not None,
        "engine_installed": _config_path(DEFAULT_ENGINE_ROOT).is_file(),
        "engine_root": str(DEFAULT_ENGINE_ROOT),
        "emotions": sorted(EMOTION_VECTORS),
        "sample_rate_hz": SAMPLE_RATE_HZ,
    }


@app.post("/unload")
async def unload():
    global _tts
    async with _engine_lock:
        if _tts is None:
            return {"unloaded": False, "was_loaded": False}
        _tts = None
    try:
        import torch

        if torch.cuda.is_available():
            torch.cuda.empty_cache()
            torch.cuda.ipc_collect()
    except Exception:
        pass
    logger.info("Moteur IndexTTS2 decharge de la VRAM.")
    return {"unloaded": True, "was_loaded": True}


@app.post("/expressive")
async def expressive(text: str = Form(...), speaker: UploadFile = File(...), emotion: str = Form("neutral")):
    if not text.strip():
        raise HTTPException(status_code=400, detail="texte vide")
    if emotion not in EMOTION_VECTORS:
        raise HTTPException(status_code=400,
                            detail=f"emotion inconnue: {emotion}. admises: {sorted(EMOTION_VECTORS)}")
    tts = await get_engine()
    vector = EMOTION_VECTORS[emotion]
    emo_vector = None if vector is None else await asyncio.to_thread(_normalize_vector, tts, vector)

    session = tempfile.mkdtemp(prefix="expressive_", dir=process_folder())
    try:
        speaker_path = os.path.join(session, "speaker.wav")
        output_path = os.path.join(session, "output.wav")
        if speaker.size is not None and speaker.size > MAX_REFERENCE_BYTES:
            raise HTTPException(status_code=413, detail=REFERENCE_TOO_LARGE)
        await asyncio.to_thread(_save_reference, speaker.file, speaker_path)
        if os.path.getsize(speaker_path) == 0:
            raise HTTPException(status_code=400, detail="audio de reference vide")

        arguments = {
            "spk_audio_prompt": speaker_path,
            "text": text,
            "output_path": output_path,
            "use_random": False,
            "interval_silence": 200,
            "max_text_tokens_per_segment": 120,
            "verbose": False,
            "emo_audio_prompt": None,
            "emo_alpha": 1.0,
            "emo_vector": emo_vector,
            "use_emo_text": False,
            "emo_text": None,
        }
        started = time.perf_counter()
        async with _engine_lock:
            try:
                await asyncio.to_thread(tts.infer, **arguments)
            except Exception as exc:
                logger.exception("Echec de generation IndexTTS2")
                raise HTTPException(status_code=500, detail=f"{type(exc).__name__}: {exc}") from exc
        elapsed = time.perf_counter() - started
        logger.info("Genere emotion=%s en %.2fs -> %s", emotion, elapsed, os.path.basename(output_path))
        if not os.path.isfile(output_path):
            raise HTTPException(status_code=500, detail="aucun fichier audio produit")
    except BaseException:
        shutil.rmtree(session, ignore_errors=True)
        raise

    return SessionFileResponse(
        output_path,
        session,
        media_type="audio/wav",
        filename="expressive_voice.wav",
        headers={"X-Generation-Time-S": f"{elapsed:.3f}"},
    )


def _save_reference(source, path):
    """Copies the uploaded reference to `path`; 413 past MAX_REFERENCE_BYTES."""
    source.seek(0)
    written = 0
    with open(path, "wb") as out:
        while chunk := source.read(1024 * 1024):
            written += len(chunk)
            if written > MAX_REFERENCE_BYTES:
                raise HTTPException(status_code=413, detail=REFERENCE_TOO_LARGE)
            out.write(chunk)


class SessionFileResponse(FileResponse):
    """The result file; its session folder goes once the answer has been
    sent, and also when sending fails (the caller went away)."""

    def __init__(self, path, session, **kwargs):
        super().__init__(path, **kwargs)
        self.session = session

    async def __call__(self, scope, receive, send):
        try:
            await super().__call__(scope, receive, send)
        finally:
            shutil.rmtree(self.session, ignore_errors=True)


def main():
    for handled in (signal.SIGTERM, signal.SIGINT):
        signal.signal(handled, _exit_on_signal)
    temporary_files_follow_process_folder()
    StoppingServer(uvicorn.Config(app, host=HOST, port=PORT, log_level="info",
                                  timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS)).run()


if __name__ == "__main__":
    main()
