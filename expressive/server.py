"""Kiv expressive sidecar: the IndexTTS2 engine behind a small local HTTP
service on 127.0.0.1:47638.

The host writes this script beside the engine checkout and starts it with the
checkout's own environment, with KIV_EXPRESSIVE_ENGINE_ROOT naming the
checkout. Only the Kiv backend calls it: it turns an English text and a
reference recording into speech in that voice with one of nine emotions. The
engine is loaded on the first generation and one generation runs at a time.
"""

import asyncio
import contextlib
import logging
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import uvicorn
from fastapi import FastAPI, File, Form, HTTPException, UploadFile
from fastapi.responses import FileResponse, JSONResponse
from starlette.background import BackgroundTask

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

logging.basicConfig(level=logging.INFO, format="%(asctime)s [expressive] %(levelname)s %(message)s")
logger = logging.getLogger("expressive")

_tts = None
_tts_lock = asyncio.Lock()
_engine_lock = asyncio.Lock()


def _startup():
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


class LocalCallersOnly:
    def __init__(self, inner):
        self.inner = inner

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            names = [name for name, _ in scope["headers"]]
            hosts = [value.decode("latin-1").lower() for name, value in scope["headers"] if name == b"host"]
            if b"origin" in names or len(hosts) != 1 or hosts[0] not in ALLOWED_HOSTS:
                response = JSONResponse(status_code=403, content={"detail": "requete refusee: appelant non local"})
                await response(scope, receive, send)
                return
        await self.inner(scope, receive, send)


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

    session = tempfile.mkdtemp(prefix="expressive_")
    try:
        speaker_path = os.path.join(session, "speaker.wav")
        output_path = os.path.join(session, "output.wav")
        data = await speaker.read()
        if not data:
            raise HTTPException(status_code=400, detail="audio de reference vide")
        with open(speaker_path, "wb") as handle:
            handle.write(data)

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
                raise HTTPException(status_code=500, detail=f"{type(exc).__name__}: {exc}")
        elapsed = time.perf_counter() - started
        logger.info("Genere emotion=%s en %.2fs -> %s", emotion, elapsed, os.path.basename(output_path))
        if not os.path.isfile(output_path):
            raise HTTPException(status_code=500, detail="aucun fichier audio produit")
    except BaseException:
        shutil.rmtree(session, ignore_errors=True)
        raise

    return FileResponse(
        output_path,
        media_type="audio/wav",
        filename="expressive_voice.wav",
        headers={"X-Generation-Time-S": f"{elapsed:.3f}"},
        background=BackgroundTask(shutil.rmtree, session, ignore_errors=True),
    )


def main():
    uvicorn.run(app, host=HOST, port=PORT, log_level="info")


if __name__ == "__main__":
    main()
