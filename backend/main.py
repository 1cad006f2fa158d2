"""kiv API: the local speech service on 127.0.0.1:47637.

The host writes this script and ai_provenance.py into the runtime folder and
starts it with the runtime's interpreter and the access token in
KIV_BACKEND_TOKEN. It synthesises speech in three styles ("fidelity" cloning,
"reading" voices, "expressive" through the sidecar), transcribes, separates
speakers, converts audio and marks every file it hands out as AI-generated.
One generation runs at a time; cancellation is cooperative.

The module reads top to bottom in the order it runs when loaded: the shim
modules and the environment come first because the runtime's packages look at
them when they are imported.
"""

import sys
import types

# ---------------------------------------------------------------------------
# Shim modules: optional parts that the runtime's packages import but that the
# runtime does not carry. They must be registered before any of those packages
# is imported.
# ---------------------------------------------------------------------------


class _UniversalMock(types.ModuleType):
    """A module on which any attribute access or call succeeds."""

    def __init__(self, name="mock"):
        super().__init__(name)

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return _UniversalMock(f"{self.__name__}.{name}")

    def __call__(self, *args, **kwargs):
        return _UniversalMock(self.__name__)

    def __iter__(self):
        return iter(())

    def __bool__(self):
        return False


class _EmptyDocstring(str):
    """A docstring class whose every instance is the empty text."""

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls, "")


class _NoopDocHandler:
    """A documentation handler that accepts anything and does nothing."""

    def __init__(self, *args, **kwargs):
        pass

    def __call__(self, *args, **kwargs):
        return None

    def document_auto_populated_param(self, *args, **kwargs):
        return None

    def append_documentation(self, *args, **kwargs):
        return None

    def hide_param(self, *args, **kwargs):
        return None


_MOCKED_MODULES = (
    "k2", "flair", "flair.data", "flair.embeddings", "flair.models", "flair.nn",
    "speechbrain.integrations.nlp", "boto3.dynamodb",
    "opentelemetry", "opentelemetry.api", "opentelemetry.sdk", "opentelemetry.trace",
    "opentelemetry.metrics", "opentelemetry.context", "opentelemetry.propagate",
    "opentelemetry.sdk.resources", "opentelemetry.sdk.trace", "opentelemetry.sdk.trace.export",
    "opentelemetry.sdk.metrics", "opentelemetry.sdk.metrics.export",
)


def _empty_package(name, submodules):
    package = types.ModuleType(name)
    package.__path__ = []
    sys.modules[name] = package
    for sub in submodules:
        module = types.ModuleType(f"{name}.{sub}")
        sys.modules[module.__name__] = module
        setattr(package, sub, module)
    return package


def install_shim_modules():
    for name in _MOCKED_MODULES:
        sys.modules[name] = _UniversalMock(name)

    # The AWS SDK's documentation sub-packages are pruned from the runtime
    # but imported when the SDK loads.
    botocore_docs = _empty_package(
        "botocore.docs", ("docstring", "utils", "client", "waiter", "paginator", "bcdoc"))
    for name in ("ClientMethodDocstring", "PaginatorDocstring", "WaiterDocstring"):
        setattr(botocore_docs.docstring, name, _EmptyDocstring)
    for name in ("AppendParamDocumentation", "AutoPopulatedParam", "HideParamFromOperations"):
        setattr(botocore_docs.utils, name, _NoopDocHandler)

    boto3_docs = _empty_package(
        "boto3.docs",
        ("docstring", "action", "service", "base", "waiter", "paginator", "collection", "resource"))
    for name in ("ActionDocstring", "AttributeDocstring", "BatchActionDocstring",
                 "CollectionDocstring", "CollectionMethodDocstring", "IdentifierDocstring",
                 "LoadReloadDocstring", "ReferenceDocstring", "ResourceWaiterDocstring",
                 "SubResourceDocstring"):
        setattr(boto3_docs.docstring, name, _EmptyDocstring)


install_shim_modules()

# Installed-package version lookups must never fail on a package whose
# metadata the runtime pruned; torchcodec is absent and must look present.
import importlib.metadata as _metadata  # noqa: E402

_real_version = _metadata.version


def _version_with_fallback(distribution_name):
    if distribution_name == "torchcodec":
        return "0.1.0"
    try:
        return _real_version(distribution_name)
    except _metadata.PackageNotFoundError:
        return "0.0.0"


_metadata.version = _version_with_fallback

import io  # noqa: E402
import os  # noqa: E402

if os.name == "nt":
    sys.stdout = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", errors="replace",
                                  line_buffering=True, write_through=True)
    sys.stderr = io.TextIOWrapper(sys.stderr.buffer, encoding="utf-8", errors="replace",
                                  line_buffering=True, write_through=True)

# ---------------------------------------------------------------------------
# Folders and the model-cache environment.
# ---------------------------------------------------------------------------

backend_dir = os.path.dirname(os.path.abspath(__file__))
cache_dir = os.path.join(backend_dir, ".cache")
os.makedirs(cache_dir, exist_ok=True)
os.environ["HF_HOME"] = os.path.join(cache_dir, "huggingface")
os.environ["CACHED_PATH_CACHE_ROOT"] = os.path.join(cache_dir, "cached_path")
os.environ["TRANSFORMERS_CACHE"] = os.path.join(cache_dir, "huggingface")
os.environ.setdefault("SUPERTONIC_CACHE_DIR", os.path.join(cache_dir, "supertonic3"))

# ---------------------------------------------------------------------------
# Hard imports: the service cannot run without these.
# ---------------------------------------------------------------------------

import asyncio  # noqa: E402
import datetime  # noqa: E402
import hmac  # noqa: E402
import logging  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import uuid  # noqa: E402

import python_multipart  # noqa: E402,F401  (form parsing for the endpoints below)
import numpy as np  # noqa: E402,F401
import torch  # noqa: E402
import uvicorn  # noqa: E402
from fastapi import Depends, FastAPI, Form, HTTPException, Request  # noqa: E402
from fastapi.middleware.cors import CORSMiddleware  # noqa: E402
from fastapi.responses import JSONResponse  # noqa: E402

from ai_provenance import build_ffmpeg_metadata_args, stamp_wav  # noqa: E402,F401

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(levelname)s] kiv: %(message)s")
logger = logging.getLogger("kiv")

# ---------------------------------------------------------------------------
# The clone engine: the runtime's comfyUI folder, else a development checkout
# named by KIV_ENGINE_ROOT or KIV_COMFY_ROOT. Without it the service still
# starts; only cloning is disabled.
# ---------------------------------------------------------------------------


def resolve_engine_root():
    bundled = os.path.join(backend_dir, "comfyUI")
    if os.path.isdir(bundled):
        return bundled
    return os.environ.get("KIV_ENGINE_ROOT") or os.environ.get("KIV_COMFY_ROOT") or ""


KIV_ENGINE_ROOT = resolve_engine_root()
VoiceCloneNode = None
unload_clone_model = None

if KIV_ENGINE_ROOT and os.path.isdir(KIV_ENGINE_ROOT):
    KIV_VOICE_NODE_PATH = os.path.join(KIV_ENGINE_ROOT, "custom_nodes", "ComfyUI-Qwen-TTS")
    if KIV_ENGINE_ROOT not in sys.path:
        sys.path.insert(0, KIV_ENGINE_ROOT)
    sys.path.insert(0, KIV_VOICE_NODE_PATH)
    try:
        from nodes import VoiceCloneNode  # noqa: E402
        from nodes import unload_cached_model as unload_clone_model  # noqa: E402
    except ImportError as e:
        logger.error(f"Error loading voice clone nodes: {e}")
        VoiceCloneNode = None
        unload_clone_model = None
else:
    logger.warning("Clone engine path not found. Cloning disabled; reading engine still available.")

# ---------------------------------------------------------------------------
# The application, its access rule and its allowed browser origins.
# ---------------------------------------------------------------------------

app = FastAPI(title="kiv API")

BACKEND_AUTH_TOKEN = os.environ.get("KIV_BACKEND_TOKEN", "").strip()

# The host's web view serves the interface from kiv://localhost; the
# development server runs on port 1420.
ALLOWED_ORIGINS = sorted({
    "kiv://localhost",
    "http://localhost:1420",
    "http://127.0.0.1:1420",
})

app.add_middleware(
    CORSMiddleware,
    allow_origins=ALLOWED_ORIGINS,
    allow_credentials=False,
    allow_methods=["*"],
    allow_headers=["*"],
)


def token_matches(value):
    """Constant-time comparison of a header value with the token, as bytes
    (a non-ASCII header is simply a wrong token)."""
    if not BACKEND_AUTH_TOKEN:
        return True
    if not value:
        return False
    return hmac.compare_digest(value.encode("utf-8", "surrogateescape"),
                               BACKEND_AUTH_TOKEN.encode("utf-8"))


def require_backend_token(request: Request):
    if not token_matches(request.headers.get("X-Kiv-Token")):
        raise HTTPException(status_code=401, detail="Token backend manquant ou invalide.")


# Route dependency: runs before any form field is read or validated.
TOKEN_REQUIRED = [Depends(require_backend_token)]

# ---------------------------------------------------------------------------
# Errors: one body shape, one mapping from exceptions to answers.
# ---------------------------------------------------------------------------

UNEXPECTED_ERROR_TEXT = (
    "Le moteur vocal a rencontré une erreur inattendue. "
    "Consultez les logs backend pour le détail."
)


def error_response(request, status, message, code="generation_error"):
    response = JSONResponse(status_code=status, content={"error": message, "code": code})
    origin = request.headers.get("origin") if request is not None else None
    if origin in ALLOWED_ORIGINS:
        response.headers["Access-Control-Allow-Origin"] = origin
        response.headers["Vary"] = "Origin"
    return response


@app.exception_handler(ValueError)
async def handle_value_error(request: Request, exc: ValueError):
    return error_response(request, 400, str(exc), "bad_request")


@app.exception_handler(RuntimeError)
async def handle_runtime_error(request: Request, exc: RuntimeError):
    return error_response(request, 500, str(exc), "engine_error")


@app.exception_handler(Exception)
async def handle_unexpected_error(request: Request, exc: Exception):
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    return error_response(request, 500, UNEXPECTED_ERROR_TEXT, "unexpected_error")


# ---------------------------------------------------------------------------
# The single generation job and its cooperative cancellation.
# ---------------------------------------------------------------------------

ENGINE_READY_MESSAGE = "Moteur kiv prêt."
ENGINE_BUSY_MESSAGE = (
    "Le moteur kiv est déjà occupé. Vous pouvez annuler la génération en cours "
    "ou relancer le moteur."
)


class EngineCancelledError(RuntimeError):
    def __init__(self, message="Génération annulée."):
        super().__init__(message)


class EngineBusyError(RuntimeError):
    """A job was refused because another one runs (or the service restarts)."""


class EngineJobState:
    def __init__(self):
        self._lock = threading.Lock()
        self.status = "idle"
        self.current_job_id = None
        self.cancel_requested = False
        self.message = ENGINE_READY_MESSAGE
        self.started_at = None

    def _snapshot_locked(self):
        return {
            "status": self.status,
            "current_job_id": self.current_job_id,
            "can_cancel": self.status in ("generating", "cancelling"),
            "message": self.message,
            "started_at": self.started_at,
        }

    def snapshot(self):
        with self._lock:
            return self._snapshot_locked()

    def begin_generation(self, message):
        with self._lock:
            if self.status in ("generating", "cancelling", "restarting"):
                raise EngineBusyError(ENGINE_BUSY_MESSAGE)
            self.current_job_id = str(uuid.uuid4())
            self.status = "generating"
            self.cancel_requested = False
            self.message = message
            self.started_at = time.time()
            return self.current_job_id

    def request_cancel(self):
        with self._lock:
            if self.status in ("generating", "cancelling"):
                self.status = "cancelling"
                self.cancel_requested = True
                self.message = "Annulation demandée. Le moteur termine l'étape en cours."
            elif self.status == "idle":
                self.cancel_requested = False
                self.message = "Aucune génération en cours."
            return self._snapshot_locked()

    def mark_restarting(self):
        with self._lock:
            self.status = "restarting"
            self.cancel_requested = True
            self.message = "Redémarrage du moteur kiv."

    def finish_generation(self, job_id):
        with self._lock:
            if job_id != self.current_job_id:
                return
            if self.status == "restarting":
                # The process is about to end: nothing new may be admitted
                # and then cut off by the relaunch.
                self.current_job_id = None
                return
            self.status = "idle"
            self.current_job_id = None
            self.cancel_requested = False
            self.message = ENGINE_READY_MESSAGE
            self.started_at = None

    def raise_if_cancelled(self, job_id):
        with self._lock:
            cancelled = job_id == self.current_job_id and self.cancel_requested
        if cancelled:
            raise EngineCancelledError()


ENGINE_STATE = EngineJobState()


@app.exception_handler(EngineBusyError)
async def handle_engine_busy(request: Request, exc: EngineBusyError):
    return error_response(request, 409, str(exc), "engine_busy")

# ---------------------------------------------------------------------------
# Control endpoints.
# ---------------------------------------------------------------------------


@app.get("/status")
def status():
    return {
        "status": "ok",
        "gpu_available": bool(torch.cuda.is_available()),
        "diction_engine_available": VoiceCloneNode is not None,
        "ffmpeg_available": shutil.which("ffmpeg") is not None,
    }


@app.get("/engine/state")
def engine_state():
    return ENGINE_STATE.snapshot()


@app.post("/engine/cancel", dependencies=TOKEN_REQUIRED)
def engine_cancel():
    return ENGINE_STATE.request_cancel()


RESTART_DELAY_SECONDS = 0.8
RESTART_ACCEPTED_VALUES = {"true", "yes", "oui", "restart", "1"}


def should_restart_backend_after_response(force):
    return str(force).strip().lower() in RESTART_ACCEPTED_VALUES


def restart_backend_process_after_response(delay=RESTART_DELAY_SECONDS):
    """Relaunches this script as a new process, then ends this one at once.

    The new process starts in the runtime folder (where the host starts the
    backend too) with `-u <absolute main.py>`, so the host recognises it by its
    command line. Its output goes to .cache/logs/backend_restart.log.
    """
    time.sleep(delay)
    try:
        interpreter = sys.executable
        script = os.path.abspath(__file__)
        workdir = os.path.dirname(script)
        log_dir = os.path.join(cache_dir, "logs")
        os.makedirs(log_dir, exist_ok=True)
        restart_log_path = os.path.join(log_dir, "backend_restart.log")
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        with open(restart_log_path, "ab", buffering=0) as log:
            log.write(f"\n--- kiv restart requested {stamp} ---\n".encode("utf-8"))
            popen_options = {}
            if os.name == "nt":
                popen_options["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
            else:
                popen_options["start_new_session"] = True
            proc = subprocess.Popen(
                [interpreter, "-u", script],
                cwd=workdir,
                env=os.environ.copy(),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                **popen_options,
            )
        logger.info(f"[Engine] Relaunch spawned new backend PID {proc.pid}; log -> {restart_log_path}")
    except Exception as exc:
        logger.error(f"[Engine] Failed to relaunch backend: {exc}")
        os._exit(1)
    os._exit(0)


@app.post("/engine/restart", dependencies=TOKEN_REQUIRED)
def engine_restart(force: str = Form("true")):
    if not should_restart_backend_after_response(force):
        return {"status": "ignored"}
    ENGINE_STATE.mark_restarting()
    threading.Thread(target=restart_backend_process_after_response, daemon=True).start()
    return {
        "status": "restarting",
        "message": "Le moteur vocal redémarre. Réessayez dans quelques secondes.",
    }


# The generation pipeline holds this lock for a whole job.
generation_lock = asyncio.Lock()


# ---------------------------------------------------------------------------
# Reference and output audio processing.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Speech analysis.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Reading voices and preset voices.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Expressive engine client.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Audio conversion and provenance.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Voice generation pipeline.
# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Local API capabilities document.
# ---------------------------------------------------------------------------




if __name__ == "__main__":
    logger.info("[Engine] Starting kiv API engine on 127.0.0.1:47637...")
    uvicorn.run(app, host="127.0.0.1", port=47637)
