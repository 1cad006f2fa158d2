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

Routes ("token": needs the X-Kiv-Token header when the service has a token),
in the order they appear below:

    GET  /status                   status                     readiness probe
    GET  /engine/state             engine_state               the job's snapshot
    POST /engine/cancel            engine_cancel              token; cancel the running job
    POST /engine/restart           engine_restart             token; relaunch the service
    POST /expressive/unload        expressive_unload          token; unload the sidecar's model
    POST /expressive/status        expressive_status          the sidecar's state
    POST /convert_audio            convert_audio              token; a WAV as MP3, OGG or WAV, marked
    POST /generate_voice           generate_voice             token; one text spoken as a WAV
    GET  /local-api/capabilities   local_api_capabilities     what the service accepts
"""

import sys
import types
from typing import Any, Awaitable, Callable, Iterator, NamedTuple, NoReturn, Optional

# ---------------------------------------------------------------------------
# Shim modules: optional parts that the runtime's packages import but that the
# runtime does not carry. They must be registered before any of those packages
# is imported.
# ---------------------------------------------------------------------------


class _UniversalMock(types.ModuleType):
    """A module on which any attribute access or call succeeds."""

    def __init__(self, name="mock") -> None:
        super().__init__(name)

    def __getattr__(self, name) -> "_UniversalMock":
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return _UniversalMock(f"{self.__name__}.{name}")

    def __call__(self, *args, **kwargs) -> "_UniversalMock":
        return _UniversalMock(self.__name__)

    def __iter__(self) -> Iterator:
        return iter(())

    def __bool__(self) -> bool:
        return False


class _EmptyDocstring(str):
    """A docstring class whose every instance is the empty text."""

    def __new__(cls, *args, **kwargs) -> "_EmptyDocstring":
        return super().__new__(cls, "")


class _NoopDocHandler:
    """A documentation handler that accepts anything and does nothing."""

    def __init__(self, *args, **kwargs) -> None:
        pass

    def __call__(self, *args, **kwargs) -> None:
        return None

    def document_auto_populated_param(self, *args, **kwargs) -> None:
        return None

    def append_documentation(self, *args, **kwargs) -> None:
        return None

    def hide_param(self, *args, **kwargs) -> None:
        return None


_MOCKED_MODULES = (
    "k2", "flair", "flair.data", "flair.embeddings", "flair.models", "flair.nn",
    "speechbrain.integrations.nlp", "boto3.dynamodb",
    "opentelemetry", "opentelemetry.api", "opentelemetry.sdk", "opentelemetry.trace",
    "opentelemetry.metrics", "opentelemetry.context", "opentelemetry.propagate",
    "opentelemetry.sdk.resources", "opentelemetry.sdk.trace", "opentelemetry.sdk.trace.export",
    "opentelemetry.sdk.metrics", "opentelemetry.sdk.metrics.export",
)


def _empty_package(name, submodules) -> types.ModuleType:
    package = types.ModuleType(name)
    package.__path__ = []
    sys.modules[name] = package
    for sub in submodules:
        module = types.ModuleType(f"{name}.{sub}")
        sys.modules[module.__name__] = module
        setattr(package, sub, module)
    return package


def install_shim_modules() -> None:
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


def _version_with_fallback(distribution_name) -> str:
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
import atexit  # noqa: E402
import contextlib  # noqa: E402
import contextvars  # noqa: E402
import datetime  # noqa: E402
import errno  # noqa: E402
import hmac  # noqa: E402
import logging  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import stat as stat_module  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import uuid  # noqa: E402
from dataclasses import dataclass  # noqa: E402

import ai_provenance  # noqa: E402
import numpy as np  # noqa: E402,F401
import python_multipart  # noqa: E402,F401  (form parsing for the endpoints below)
import torch  # noqa: E402
import uvicorn  # noqa: E402
from ai_provenance import build_ffmpeg_metadata_args, stamp_wav  # noqa: E402,F401
from fastapi import Depends, FastAPI, Form, HTTPException, Request  # noqa: E402
from fastapi.exceptions import RequestValidationError  # noqa: E402
from fastapi.middleware.cors import CORSMiddleware  # noqa: E402
from fastapi.responses import JSONResponse  # noqa: E402
from python_multipart.multipart import MultipartParser, parse_options_header  # noqa: E402
from starlette.datastructures import Headers  # noqa: E402
from starlette.exceptions import HTTPException as StarletteHTTPException  # noqa: E402
from starlette.routing import Match  # noqa: E402

# Control characters (line breaks, escape sequences) and Unicode line
# separators, written escaped in the log.
_CONTROL_CHARACTERS = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def escape_control(text) -> str:
    return _CONTROL_CHARACTERS.sub(lambda m: m.group().encode("unicode_escape").decode("ascii"), str(text))


LOG_EXCERPT_CHARS = 80


def log_excerpt(text) -> str:
    """At most LOG_EXCERPT_CHARS characters of a caller's text for the log,
    control characters escaped: the log never holds a user's whole text."""
    return escape_control(text or "")[:LOG_EXCERPT_CHARS]


class OneLineFormatter(logging.Formatter):
    """Each message is one log line: text that came with a request (a file
    name, a field, an engine's error) cannot start a line of its own. A
    leading line break (the blank line before a request) stays; a stack
    trace passed as exc_info keeps its lines."""

    def format(self, record) -> str:
        message = record.getMessage()
        body = message.lstrip("\n")
        record.msg = message[:len(message) - len(body)] + escape_control(body)
        record.args = None
        return super().format(record)


_log_handler = logging.StreamHandler()
_log_handler.setFormatter(OneLineFormatter("%(asctime)s [%(levelname)s] kiv: %(message)s"))
logging.basicConfig(level=logging.INFO, handlers=[_log_handler])
logger = logging.getLogger("kiv")

# ---------------------------------------------------------------------------
# The clone engine: the runtime's comfyUI folder, else a development checkout
# named by KIV_ENGINE_ROOT or KIV_COMFY_ROOT. Without it the service still
# starts; only cloning is disabled.
# ---------------------------------------------------------------------------


def resolve_engine_root() -> str:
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
BACKEND_PORT = 47637

# The host's web view serves the interface from kiv://localhost; the
# development server runs on port 1420.
ALLOWED_ORIGINS = sorted({
    "kiv://localhost",
    "http://localhost:1420",
    "http://127.0.0.1:1420",
})

TOKEN_REFUSED_TEXT = "Token backend manquant ou invalide."
FOREIGN_HOST_TEXT = "Hôte de requête refusé : le moteur kiv ne répond qu'à 127.0.0.1 et localhost."

MIB = 1024 * 1024
KIB = 1024
# The largest request body of each upload route: reference and drive
# recordings for a generation; a whole book's WAV for a conversion. Every
# other route, and an upload route's body that is not a multipart form,
# takes at most SMALL_BODY_LIMIT.
REQUEST_BODY_LIMITS = {
    "/generate_voice": (512 * MIB, "512 Mo"),
    "/convert_audio": (2048 * MIB, "2 Go"),
}
SMALL_BODY_LIMIT = (64 * KIB, "64 Ko")

# What each upload route's multipart form may hold: its text fields, its file
# fields, and how many parts of each. Anything else is refused while the body
# streams in, before the framework keeps a part in memory.
FORM_SHAPES = {
    "/generate_voice": {
        "fields": {"text", "input_mode", "quality_mode", "speed", "preview", "preset_voice", "style",
                   "reading_voice", "cleanup_reference", "use_reference_transcript", "reference_text",
                   "emotion"},
        "files": {"reference_audio", "drive_audio"},
        "max_fields": 20,
        "max_files": 2,
    },
    "/convert_audio": {"fields": {"format"}, "files": {"audio"}, "max_fields": 20, "max_files": 1},
}

# Names that a caller chose, when an error text repeats them, are cut to this.
ECHOED_NAME_CHARS = 80


def echoed_name(value) -> str:
    return str(value)[:ECHOED_NAME_CHARS]


def token_matches(value) -> bool:
    """Constant-time comparison of a header value with the token, as bytes
    (a non-ASCII header is simply a wrong token)."""
    if not BACKEND_AUTH_TOKEN:
        return True
    if not value:
        return False
    return hmac.compare_digest(value.encode("utf-8", "surrogateescape"),
                               BACKEND_AUTH_TOKEN.encode("utf-8"))


def require_backend_token(request: Request) -> None:
    if not token_matches(request.headers.get("X-Kiv-Token")):
        raise HTTPException(status_code=401, detail=TOKEN_REFUSED_TEXT)


# Route dependency that marks a route as protected. RequestGuard below
# enforces it before the body is read; the dependency checks again in the
# route itself.
TOKEN_REQUIRED = [Depends(require_backend_token)]


def error_response(request: Optional[Request], status: int, message: str, code: str = "generation_error",
                   headers: Optional[dict] = None) -> JSONResponse:
    """The one error answer of the service: {"error": text, "code": code}
    with the given status. Every refusal and failure, from the request guard
    to the endpoints, answers through it."""
    return JSONResponse(status_code=status, content={"error": message, "code": code}, headers=headers)


def body_too_large_text(label) -> str:
    return f"La requête dépasse la taille maximale acceptée ({label})."


class RequestRefused(HTTPException):
    """Raised while the body streams in: it passed its route's size, or its
    form holds a part the route does not take."""

    def __init__(self, message, code) -> None:
        super().__init__(status_code=400, detail=message)
        self.code = code


@app.exception_handler(RequestRefused)
async def handle_request_refused(request: Request, exc: RequestRefused) -> JSONResponse:
    return error_response(request, 400, exc.detail, exc.code)


def is_local_host(scope) -> bool:
    """True when the request names this service by a loopback name and the
    port it listens on. A page that rebinds its own name to 127.0.0.1 still
    sends its own name."""
    hosts = [value for name, value in scope["headers"] if name == b"host"]
    server = scope.get("server")
    if len(hosts) != 1 or not server:
        return False
    return hosts[0].decode("latin-1").lower() in {f"127.0.0.1:{server[1]}", f"localhost:{server[1]}"}


def route_needs_token(scope) -> bool:
    for route in app.router.routes:
        match, _ = route.matches(scope)
        if match is Match.FULL:
            dependant = getattr(route, "dependant", None)
            return dependant is not None and any(
                d.call is require_backend_token for d in dependant.dependencies)
    return False


MALFORMED_FORM_TEXT = "Formulaire invalide : corps multipart mal formé."


class FormShapeCheck:
    """Follows a multipart body as it streams in and raises RequestRefused at
    the first part the route does not take: a field or file it does not
    declare, a file where it expects text (or text where it expects a file),
    more fields or files than it takes, or a body that is not a well-formed
    form."""

    def __init__(self, shape, boundary) -> None:
        """Raises RequestRefused when the form's header cannot be parsed (a
        boundary longer than the parser takes, say)."""
        self.shape = shape
        self.fields = self.files = 0
        self.header_name = self.header_value = self.disposition = b""
        callbacks = {
            "on_part_begin": self._part_begin,
            "on_header_field": self._header_field,
            "on_header_value": self._header_value,
            "on_header_end": self._header_end,
            "on_headers_finished": self._headers_finished,
        }
        try:
            self.parser = MultipartParser(boundary, callbacks)
        except Exception:
            raise RequestRefused(MALFORMED_FORM_TEXT, "form_rejected") from None

    def _part_begin(self) -> None:
        self.header_name = self.header_value = self.disposition = b""

    # A header's name and value may arrive in pieces (the body comes in
    # pieces): they are gathered until the header ends.
    def _header_field(self, data, start, end) -> None:
        self.header_name += bytes(data[start:end])

    def _header_value(self, data, start, end) -> None:
        self.header_value += bytes(data[start:end])
        if len(self.header_name) + len(self.header_value) > 4 * KIB:
            raise RequestRefused("Formulaire invalide : en-tête de partie trop long.", "form_rejected")

    def _header_end(self) -> None:
        if self.header_name.lower() == b"content-disposition":
            self.disposition = self.header_value
        self.header_name = self.header_value = b""

    def _headers_finished(self) -> None:
        _, options = parse_options_header(self.disposition)
        name = options.get(b"name", b"").decode("utf-8", "replace")
        if b"filename" in options:
            if name not in self.shape["files"]:
                raise RequestRefused(f"Champ de formulaire non accepté : {echoed_name(name)}.", "form_rejected")
            self.files += 1
            if self.files > self.shape["max_files"]:
                raise RequestRefused(
                    f"Trop de fichiers dans la requête (au plus {self.shape['max_files']}).", "form_rejected")
        else:
            if name not in self.shape["fields"]:
                raise RequestRefused(f"Champ de formulaire non accepté : {echoed_name(name)}.", "form_rejected")
            self.fields += 1
            if self.fields > self.shape["max_fields"]:
                raise RequestRefused(
                    f"Trop de champs dans la requête (au plus {self.shape['max_fields']}).", "form_rejected")

    def feed(self, chunk) -> None:
        try:
            self.parser.write(chunk)
        except RequestRefused:
            raise
        except Exception:
            raise RequestRefused(MALFORMED_FORM_TEXT, "form_rejected") from None


def form_boundary(content_type) -> Optional[bytes]:
    """The boundary of a multipart/form-data content type, else None."""
    kind, options = parse_options_header(content_type or "")
    if kind != b"multipart/form-data":
        return None
    return options.get(b"boundary") or None


class RequestGuard:
    """Checks each request before the application reads a byte of its body:
    the Host header, the access token of protected routes, the size of its
    body (its declared length first, then the bytes as they arrive, for a
    body sent without a length or with a false one), and, for an upload
    route, every part of its form as it arrives."""

    def __init__(self, inner) -> None:
        self.inner = inner

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            await self.inner(scope, receive, send)
            return
        refusal = form = None
        headers = Headers(scope=scope)
        shape = FORM_SHAPES.get(scope["path"])
        boundary = form_boundary(headers.get("content-type")) if shape else None
        limit, label = REQUEST_BODY_LIMITS[scope["path"]] if boundary else SMALL_BODY_LIMIT
        if not is_local_host(scope):
            refusal = error_response(None, 403, FOREIGN_HOST_TEXT, "forbidden_host")
        elif route_needs_token(scope) and not token_matches(headers.get("x-kiv-token")):
            refusal = error_response(None, 401, TOKEN_REFUSED_TEXT, "invalid_token")
        elif not declared_length_fits(headers.get("content-length"), limit):
            refusal = error_response(None, 400, body_too_large_text(label), "bad_request")
        elif boundary:
            try:
                form = FormShapeCheck(shape, boundary)
            except RequestRefused as refused:
                refusal = error_response(None, 400, refused.detail, refused.code)
        if refusal is not None:
            await refusal(scope, receive, send)
            return

        received = 0

        async def checked_receive() -> dict:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                body = message.get("body", b"")
                received += len(body)
                if received > limit:
                    raise RequestRefused(body_too_large_text(label), "bad_request")
                if form is not None and body:
                    form.feed(body)
            return message

        await self.inner(scope, checked_receive, send)


def declared_length_fits(value, limit) -> bool:
    """False when a Content-Length header says more than `limit` bytes or is
    not a number; an absent header is counted as the bytes arrive."""
    if value is None:
        return True
    value = value.strip()
    return value.isdigit() and int(value) <= limit


# The guard sits inside the CORS layer, so its refusals carry the same
# cross-origin headers as the routes' own answers.
app.add_middleware(RequestGuard)
app.add_middleware(
    CORSMiddleware,
    allow_origins=ALLOWED_ORIGINS,
    allow_credentials=False,
    allow_methods=["*"],
    allow_headers=["*"],
)

# ---------------------------------------------------------------------------
# Errors: one body shape, one mapping from exceptions to answers. Only the
# service's own texts reach a caller: a library's message (which may name a
# server path) stays in the log.
# ---------------------------------------------------------------------------

UNEXPECTED_ERROR_TEXT = (
    "Le moteur vocal a rencontré une erreur inattendue. "
    "Consultez les logs backend pour le détail."
)


class BadRequest(ValueError):
    """Bad input, with the service's own French text (HTTP 400)."""

    def __init__(self, message, code="bad_request") -> None:
        super().__init__(message)
        self.code = code


class EngineFailure(RuntimeError):
    """An engine or a tool failed, with the service's own French text (HTTP 500)."""

    def __init__(self, message, code="engine_error") -> None:
        super().__init__(message)
        self.code = code


def unexpected_error_response(request, exc) -> JSONResponse:
    """The stack trace goes to standard error (the backend log); the caller
    gets the fixed text. This answer leaves outside the CORS layer, so it
    carries the allowed origin itself."""
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    response = error_response(request, 500, UNEXPECTED_ERROR_TEXT, "unexpected_error")
    origin = request.headers.get("origin") if request is not None else None
    if origin in ALLOWED_ORIGINS:
        response.headers["Access-Control-Allow-Origin"] = origin
        response.headers["Vary"] = "Origin"
    return response


@app.exception_handler(ValueError)
async def handle_value_error(request: Request, exc: ValueError) -> JSONResponse:
    if isinstance(exc, BadRequest):
        return error_response(request, 400, str(exc), exc.code)
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    return error_response(request, 500, UNEXPECTED_ERROR_TEXT, "unexpected_error")


@app.exception_handler(RuntimeError)
async def handle_runtime_error(request: Request, exc: RuntimeError) -> JSONResponse:
    if isinstance(exc, EngineFailure):
        return error_response(request, 500, str(exc), exc.code)
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
    return error_response(request, 500, UNEXPECTED_ERROR_TEXT, "unexpected_error")


@app.exception_handler(Exception)
async def handle_unexpected_error(request: Request, exc: Exception) -> JSONResponse:
    return unexpected_error_response(request, exc)


# The framework's own refusals, in the same shape. It refuses with 400 a
# body it cannot parse: here always a form.
FRAMEWORK_REFUSALS = {
    400: (MALFORMED_FORM_TEXT, "form_rejected"),
    401: (TOKEN_REFUSED_TEXT, "invalid_token"),
    404: ("Adresse inconnue du moteur kiv.", "not_found"),
    405: ("Méthode non acceptée à cette adresse du moteur kiv.", "method_not_allowed"),
}


@app.exception_handler(StarletteHTTPException)
async def handle_http_exception(request: Request, exc: StarletteHTTPException) -> JSONResponse:
    message, code = FRAMEWORK_REFUSALS.get(exc.status_code, ("Requête refusée par le moteur kiv.", "bad_request"))
    return error_response(request, exc.status_code, message, code, headers=getattr(exc, "headers", None))


@app.exception_handler(RequestValidationError)
async def handle_validation_error(request: Request, exc: RequestValidationError) -> JSONResponse:
    errors = exc.errors()
    first = errors[0] if errors else {}
    name = echoed_name(first.get("loc", ("",))[-1])
    if first.get("type") == "missing":
        message = f"Champ de formulaire manquant : {name}."
    else:
        message = f"Valeur invalide pour le champ {name}."
    return error_response(request, 422, message, "invalid_field")


# ---------------------------------------------------------------------------
# The single generation job and its cooperative cancellation.
# ---------------------------------------------------------------------------

ENGINE_READY_MESSAGE = "Moteur kiv prêt."
ENGINE_BUSY_MESSAGE = (
    "Le moteur kiv est déjà occupé. Vous pouvez annuler la génération en cours "
    "ou relancer le moteur."
)


class EngineCancelledError(EngineFailure):
    def __init__(self, message="Génération annulée.") -> None:
        super().__init__(message)


class EngineBusyError(EngineFailure):
    """A job was refused because another one runs (or the service restarts)."""


class EngineJobState:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.status = "idle"
        self.current_job_id = None
        self.cancel_requested = False
        self.message = ENGINE_READY_MESSAGE
        self.started_at = None

    def _snapshot_locked(self) -> dict:
        return {
            "status": self.status,
            "current_job_id": self.current_job_id,
            "can_cancel": self.status in ("generating", "cancelling"),
            "message": self.message,
            "started_at": self.started_at,
        }

    def snapshot(self) -> dict:
        with self._lock:
            return self._snapshot_locked()

    def begin_generation(self, message) -> str:
        with self._lock:
            if self.status in ("generating", "cancelling", "restarting"):
                raise EngineBusyError(ENGINE_BUSY_MESSAGE)
            self.current_job_id = str(uuid.uuid4())
            self.status = "generating"
            self.cancel_requested = False
            self.message = message
            self.started_at = time.time()
            return self.current_job_id

    def request_cancel(self) -> dict:
        with self._lock:
            if self.status in ("generating", "cancelling"):
                self.status = "cancelling"
                self.cancel_requested = True
                self.message = "Annulation demandée. Le moteur termine l'étape en cours."
            elif self.status == "idle":
                self.cancel_requested = False
                self.message = "Aucune génération en cours."
            return self._snapshot_locked()

    def mark_restarting(self, message="Redémarrage du moteur kiv.") -> None:
        """The process is about to end (a relaunch, a stop): the running job
        stops at its next checkpoint and no new one is admitted."""
        with self._lock:
            self.status = "restarting"
            self.cancel_requested = True
            self.message = message

    def finish_generation(self, job_id) -> None:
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

    def raise_if_cancelled(self, job_id) -> None:
        with self._lock:
            cancelled = job_id == self.current_job_id and self.cancel_requested
        if cancelled:
            raise EngineCancelledError()


ENGINE_STATE = EngineJobState()


@app.exception_handler(EngineBusyError)
async def handle_engine_busy(request: Request, exc: EngineBusyError) -> JSONResponse:
    return error_response(request, 409, str(exc), "engine_busy")

# ---------------------------------------------------------------------------
# Child programs and temporary folders of this process. Every request folder
# lives in one folder of this process in the system's temporary folder,
# kiv_service_<pid>_<start time>_<random>, made at once with mode 0700 under
# a name no one can guess beforehand, and removed when the process ends; at
# start the folders of service processes that no longer run are removed.
# The engines write their own files (the reading engine's pieces, the clone
# node's speech) in the system's temporary folder: in the running service
# that is this process's folder (Python's tempfile and TMPDIR of every
# program it starts point there), so those files go with it too.
# Children (ffmpeg) die with the service however it ends, are ended when the
# process ends or restarts, and those of a generation when it is cancelled.
# ---------------------------------------------------------------------------

SERVICE_FOLDER_PATTERN = re.compile(r"kiv_service_(\d+)_(\d+)(?:_[a-z0-9_]{8})?")
# Request folders of the versions that kept them directly in the temporary folder.
LEGACY_REQUEST_FOLDER_PATTERN = re.compile(r"kiv_job_[0-9a-f-]{36}")

# The job that the current task works for (asyncio.to_thread carries it into
# the worker thread), so that its children can be ended on cancel.
current_job = contextvars.ContextVar("kiv_current_job", default=None)
_children_lock = threading.Lock()
_children = {}  # running child -> its job id, or None
_service_folders = []  # this process's folders, the one in use last
_service_folder_lock = threading.Lock()
# Once the temporary files follow this process's folder: the system's
# temporary folder and the TMPDIR the process was started with (or None).
_system_temp = None


def process_start_ticks(pid) -> Optional[int]:
    """The process's start time in clock ticks since boot (from /proc), or
    None when it does not run (or /proc cannot tell)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def is_own_folder(path, mode=None) -> bool:
    """True when `path` itself (a link is not followed) is a folder of this
    user's, with exactly the permission bits `mode` when given."""
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat_module.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()
            and (mode is None or stat_module.S_IMODE(info.st_mode) == mode))


def system_temp_dir() -> str:
    """The system's temporary folder, where this process's folder lives."""
    return _system_temp[0] if _system_temp else tempfile.gettempdir()


def service_temp_dir() -> str:
    """This process's folder in the system's temporary folder, made on first
    use, and made anew when the one in use is no longer this user's private
    folder (removed by a clean-up of the temporary folder, replaced, opened
    to others): another account's folder is never written into."""
    with _service_folder_lock:
        if not (_service_folders and is_own_folder(_service_folders[-1], 0o700)):
            pid = os.getpid()
            _service_folders.append(tempfile.mkdtemp(
                prefix=f"kiv_service_{pid}_{process_start_ticks(pid) or 0}_", dir=system_temp_dir()))
            if _system_temp:
                tempfile.tempdir = os.environ["TMPDIR"] = _service_folders[-1]
        return _service_folders[-1]


def temporary_files_follow_service_folder() -> None:
    """From now on the temporary files of this process (the engines') and
    of the programs it starts live in this process's folder."""
    global _system_temp
    _system_temp = (tempfile.gettempdir(), os.environ.get("TMPDIR"))
    folder = service_temp_dir()
    tempfile.tempdir = os.environ["TMPDIR"] = folder


def environment_for_a_new_service() -> dict:
    """This process's environment with the temporary folder it was started
    with: a relaunched service makes its own folder there."""
    env = os.environ.copy()
    if _system_temp:
        env.pop("TMPDIR", None)
        if _system_temp[1] is not None:
            env["TMPDIR"] = _system_temp[1]
    return env


def remove_orphaned_service_folders() -> None:
    """Removes the folders (ours, by owner; never through a link) of service
    processes that no longer run, and request folders of earlier versions:
    what a killed or crashed service left behind, the user's recordings
    among it."""
    tmp = system_temp_dir()
    try:
        entries = os.listdir(tmp)
    except OSError:
        return
    for entry in entries:
        match = SERVICE_FOLDER_PATTERN.fullmatch(entry)
        if match:
            pid, ticks = int(match[1]), int(match[2])
            if process_start_ticks(pid) == ticks or (ticks == 0 and os.path.exists(f"/proc/{pid}")):
                continue
        elif not LEGACY_REQUEST_FOLDER_PATTERN.fullmatch(entry):
            continue
        path = os.path.join(tmp, entry)
        if is_own_folder(path):
            logger.info(f"[Engine] Removing a folder left by an earlier service: {path}")
            shutil.rmtree(path, ignore_errors=True)


# Starts a program so that the kernel kills it when the service ends, even by
# SIGKILL: it asks for SIGKILL at its parent's death (prctl
# PR_SET_PDEATHSIG), leaves at once if the service already ended before it
# asked, then becomes the program. It runs in an interpreter of its own
# because Python code between fork and exec (a preexec_fn) is unsafe in a
# process with threads. The signal comes when the thread that started the
# program ends: run_child's thread waits for its program.
CHILD_LAUNCHER = """
import ctypes, os, signal, sys
PR_SET_PDEATHSIG = 1
arguments = (ctypes.c_ulong(signal.SIGKILL), ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0))
if ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, *arguments) != 0 or os.getppid() != int(sys.argv[1]):
    os._exit(127)
os.execv(sys.argv[2], sys.argv[3:])
"""


def bound_to_service(args) -> list[str]:
    """The argument list that starts `args` (its program found on the path)
    through CHILD_LAUNCHER. Raises FileNotFoundError when the program is not
    found, as starting it directly would."""
    program = shutil.which(args[0])
    if program is None:
        raise FileNotFoundError(errno.ENOENT, "program not found", args[0])
    return [sys.executable, "-I", "-S", "-c", CHILD_LAUNCHER, str(os.getpid()), program, *args]


def run_child(args, timeout) -> subprocess.CompletedProcess:
    """Runs a program to its end, bound to the service (bound_to_service),
    with no standard input and its output captured (bytes). Raises
    subprocess.TimeoutExpired after `timeout` seconds (the program is killed
    first), and EngineCancelledError when the generation it works for was
    cancelled while it ran (cancel kills it)."""
    job = current_job.get()
    proc = subprocess.Popen(bound_to_service(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with _children_lock:
        _children[proc] = job
    try:
        if job is not None:
            ENGINE_STATE.raise_if_cancelled(job)
        out, err = proc.communicate(timeout=timeout)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    finally:
        with _children_lock:
            _children.pop(proc, None)
    if getattr(proc, "kiv_cancelled", False):
        raise EngineCancelledError()
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


def stop_children(job_id=None) -> None:
    """Kills the running children of one generation (or all of them)."""
    with _children_lock:
        chosen = [proc for proc, job in _children.items() if job_id is None or job == job_id]
        for proc in chosen:
            proc.kiv_cancelled = True
            with contextlib.suppress(OSError):
                proc.kill()


def stop_group_members() -> None:
    """Kills the other processes of this service's process group (programs
    that the engines' packages start, such as the reading engine's
    espeak-ng), when the service leads its group, as the host and the
    relaunch start it."""
    me = os.getpid()
    if os.getpgid(0) != me:
        return
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                if int(stat.read().rsplit(b")", 1)[1].split()[2]) == me:
                    os.kill(int(entry), signal.SIGKILL)
        except (OSError, IndexError, ValueError):
            pass


def end_children_and_folders() -> None:
    """What the process leaves when it ends: no running child, no folder."""
    stop_children()
    with contextlib.suppress(OSError):
        stop_group_members()
    for folder in list(_service_folders):
        if is_own_folder(folder):
            shutil.rmtree(folder, ignore_errors=True)


def exit_on_signal(signum, frame) -> NoReturn:
    """SIGTERM and SIGINT end the process as a normal exit does, with its
    clean-up (uvicorn, stopped by one of them, raises it again once the
    server has shut down, and the default action would skip the clean-up)."""
    sys.exit(128 + signum)


# A stop (SIGTERM from the host) gives the running requests this long to end
# once the generation was told to stop, then uvicorn cancels them; the
# process itself ends, with its clean-up, at the latest EXIT_BOUND_SECONDS
# after the stop began, even while an engine step still runs in its thread
# (the host kills the service a little later).
SHUTDOWN_GRACE_SECONDS = 2
EXIT_BOUND_SECONDS = 3.5


def abandon_work_for_exit() -> None:
    """The service is stopping: the running generation stops at its next
    checkpoint, the programs it runs (ffmpeg, the engines' espeak-ng) end
    now, and the process ends within EXIT_BOUND_SECONDS whatever still runs."""
    ENGINE_STATE.mark_restarting("Arrêt du moteur kiv.")
    stop_children()
    with contextlib.suppress(OSError):
        stop_group_members()

    def end_at_the_bound() -> None:
        time.sleep(EXIT_BOUND_SECONDS)
        logger.warning("[Engine] A request still ran when the stop's time ran out: ending now.")
        end_children_and_folders()
        os._exit(128 + signal.SIGTERM)

    threading.Thread(target=end_at_the_bound, name="kiv-exit-bound", daemon=True).start()


class StoppingServer(uvicorn.Server):
    """uvicorn's server, whose shutdown (after SIGTERM or SIGINT) first
    abandons the work under way (abandon_work_for_exit)."""

    async def shutdown(self, sockets=None) -> None:
        abandon_work_for_exit()
        await super().shutdown(sockets)


atexit.register(end_children_and_folders)
if __name__ == "__main__":
    # From here on a stop runs the clean-up, even before the server runs.
    for handled in (signal.SIGTERM, signal.SIGINT):
        signal.signal(handled, exit_on_signal)
remove_orphaned_service_folders()

# ---------------------------------------------------------------------------
# Control endpoints.
# ---------------------------------------------------------------------------


# The host asks GET /status?challenge=<hex> to learn whether the program on
# this port is the service it gave its token to: the answer's "proof" shows
# the token is known here without the token crossing the wire.
STATUS_CHALLENGE = re.compile(r"[0-9a-f]{32,128}")
STATUS_PROOF_PREFIX = b"kiv-status-proof:"


def status_proof(challenge: str) -> str:
    """Lower-case hex HMAC-SHA256 of the prefix and the challenge, keyed with the token."""
    return hmac.new(BACKEND_AUTH_TOKEN.encode("utf-8"), STATUS_PROOF_PREFIX + challenge.encode("ascii"),
                    "sha256").hexdigest()


@app.get("/status", response_model=None)
def status(challenge: Optional[str] = None) -> dict:
    document = {
        "status": "ok",
        "gpu_available": bool(torch.cuda.is_available()),
        "diction_engine_available": VoiceCloneNode is not None,
        "ffmpeg_available": shutil.which("ffmpeg") is not None,
    }
    if BACKEND_AUTH_TOKEN and challenge is not None and STATUS_CHALLENGE.fullmatch(challenge):
        document["proof"] = status_proof(challenge)
    return document


@app.get("/engine/state", response_model=None)
def engine_state() -> dict:
    return ENGINE_STATE.snapshot()


@app.post("/engine/cancel", dependencies=TOKEN_REQUIRED, response_model=None)
def engine_cancel() -> dict:
    snapshot = ENGINE_STATE.request_cancel()
    # The running step's program (ffmpeg) ends now; the engine's own step
    # still runs to its end.
    if snapshot["can_cancel"]:
        stop_children(snapshot["current_job_id"])
    return snapshot


RESTART_DELAY_SECONDS = 0.8
RESTART_ACCEPTED_VALUES = {"true", "yes", "oui", "restart", "1"}


def should_restart_backend_after_response(force) -> bool:
    return str(force).strip().lower() in RESTART_ACCEPTED_VALUES


def restart_backend_process_after_response(delay=RESTART_DELAY_SECONDS) -> None:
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
                env=environment_for_a_new_service(),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                **popen_options,
            )
        logger.info(f"[Engine] Relaunch spawned new backend PID {proc.pid}; log -> {restart_log_path}")
    except Exception as exc:
        logger.error(f"[Engine] Failed to relaunch backend: {exc}")
        end_children_and_folders()
        os._exit(1)
    end_children_and_folders()
    os._exit(0)


@app.post("/engine/restart", dependencies=TOKEN_REQUIRED, response_model=None)
def engine_restart(force: str = Form("true")) -> dict:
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

import gc  # noqa: E402
import importlib  # noqa: E402
from fractions import Fraction  # noqa: E402


class _MissingPackage:
    """Stands for an optional package that could not be imported. The
    service still starts; each use raises the import error, which the
    caller's own failure handling answers like any other failure."""

    def __init__(self, error) -> None:
        self._error = error

    def __getattr__(self, name) -> NoReturn:
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        raise ImportError(str(self._error))


def optional_import(name) -> types.ModuleType | _MissingPackage:
    """The module, or a stand-in that fails on use when it cannot be
    imported: only the hard imports above may stop the service starting."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        logger.warning(f"[Engine] Optional package {name} unavailable: {e}")
        return _MissingPackage(e)


librosa = optional_import("librosa")
sf = optional_import("soundfile")

REFERENCE_AMPLITUDE_TARGET = 0.98
REFERENCE_MAX_SECONDS = 90
REFERENCE_MIN_SECONDS = 2.0
KIV_AUDIO_PEAK_LIMIT = 0.94
WORKING_SAMPLE_RATE = 24000

REFERENCE_TOO_SHORT_TEXT = (
    "La voix de référence est trop courte. Utilisez au moins 2 secondes de parole claire."
)

# Longest uploaded recording (reference or drive) that is decoded; the
# reference preparation keeps 90 seconds of it anyway.
RECORDING_MAX_SECONDS = 30 * 60
RECORDING_TOO_LONG_TEXT = "L'enregistrement envoyé dure plus de 30 minutes. Envoyez un extrait plus court."
UNREADABLE_RECORDING_TEXT = (
    "L'enregistrement envoyé est illisible. Envoyez un fichier audio (WAV, MP3, OGG, WebM ou M4A)."
)

# The Kiv clear voice equaliser: a rumble high-pass, a little less body and
# box, a little more presence and air. No compressor or limiter, so the
# cloned voice keeps its timing and micro-dynamics.
VOICE_CLARITY_FILTER = (
    "highpass=f=80,"
    "equalizer=f=140:t=q:w=0.8:g=-1.8,"
    "equalizer=f=250:t=q:w=1.1:g=-1.0,"
    "equalizer=f=1300:t=q:w=1.0:g=0.9,"
    "equalizer=f=2500:t=q:w=1.0:g=1.8,"
    "equalizer=f=4200:t=q:w=1.1:g=0.7,"
    "equalizer=f=8500:t=q:w=0.8:g=2.0"
)


FFMPEG_FAILED_TEXT = (
    "Le convertisseur audio du moteur (ffmpeg) ne fonctionne pas sur ce poste. "
    "Réinstallez le moteur local ou consultez les logs backend."
)

# Every ffmpeg run ends within a time that grows with its input's length:
# far more than a real run needs, so that only a hung one is stopped.
FFMPEG_BASE_SECONDS = 60
FFMPEG_SECONDS_PER_AUDIO_SECOND = 0.5
FFMPEG_SELF_TEST_SECONDS = 15


def ffmpeg_time_limit(audio_seconds_known, longest) -> float:
    """The time limit of one run over audio of the given length (`longest`
    when its length is unknown or larger)."""
    seconds = longest if audio_seconds_known is None else min(audio_seconds_known, longest)
    return FFMPEG_BASE_SECONDS + FFMPEG_SECONDS_PER_AUDIO_SECOND * seconds


def run_ffmpeg(args, timeout) -> subprocess.CompletedProcess:
    """Runs ffmpeg from the path with an argument list, no standard input and
    its output captured as text (undecodable bytes replaced, so a stray byte
    in its log never fails a good run), killed after `timeout` seconds
    (subprocess.TimeoutExpired). Returns the completed process."""
    result = run_child(["ffmpeg", *args], timeout)
    result.stdout = result.stdout.decode("utf-8", "replace")
    result.stderr = result.stderr.decode("utf-8", "replace")
    return result


def ffmpeg_works() -> bool:
    """True when ffmpeg, given a generated second of silence, decodes it in
    time: tells a file that ffmpeg refuses from an ffmpeg that fails on this
    machine (missing, broken, hanging)."""
    try:
        result = run_child(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "anullsrc=r=8000:cl=mono", "-t", "1", "-f", "null", "-"], FFMPEG_SELF_TEST_SECONDS)
    except EngineCancelledError:
        raise
    except Exception as e:
        logger.warning(f"[Engine] FFmpeg self-test failed: {e}")
        return False
    if result.returncode != 0:
        logger.warning(f"[Engine] FFmpeg self-test failed (rc={result.returncode}).")
    return result.returncode == 0


# Uploads are read by ffmpeg as the one file given: no protocol but the file
# itself, and only demuxers of self-contained audio and video containers
# (playlists such as hls and concat lists name further inputs, local files
# included, and are not among them).
UPLOAD_DEMUXERS = ",".join((
    "wav", "w64", "aiff", "caf", "flac", "mp3", "aac", "ogg", "matroska", "webm",
    "mov", "mp4", "m4a", "3gp", "asf", "avi", "amr", "wv",
))


def ffmpeg_upload_input(path) -> list[str]:
    """The ffmpeg input arguments for an uploaded file."""
    return ["-protocol_whitelist", "file", "-format_whitelist", UPLOAD_DEMUXERS, "-i", str(path)]


# ffmpeg opens a real recording (its container's header, its streams) in a
# fraction of a second, but a crafted one can hold it far longer: a WAV made
# of nothing but empty chunks costs its demuxer about a third of a second
# per MiB, minutes for an upload of a few hundred MiB. Every upload is
# therefore opened once under this limit before it is converted.
UPLOAD_OPEN_SECONDS = 15


# A WAV of a few whole chunks, its format and its samples among them, opens
# at once: only a file of many chunks can hold the demuxer. Such a file
# (every WAV the interface sends) skips the trial opening, which costs an
# ffmpeg start of about a quarter of a second; ffmpeg's refusal of its
# contents still fails the conversion that follows.
PLAIN_WAV_MAX_CHUNKS = 16


def is_whole_wav(path, max_chunks) -> bool:
    """True for a RIFF WAVE file of at most `max_chunks` chunks, its format
    and its samples among them, each whole (none runs past the file's end)."""
    ids = ai_provenance.wav_chunk_ids(path, max_chunks)
    return ids is not None and b"fmt " in ids and b"data" in ids


def is_plain_wav(path) -> bool:
    return is_whole_wav(path, PLAIN_WAV_MAX_CHUNKS)


def ffmpeg_opens_upload(path, trust_plain_wav=True) -> bool:
    """True when ffmpeg opens the upload as a permitted container with
    streams it can decode, within UPLOAD_OPEN_SECONDS; False when it refuses
    it or takes longer (it is then stopped). A plain WAV is taken as opened
    without trying, unless `trust_plain_wav` is False."""
    if trust_plain_wav and is_plain_wav(path):
        return True
    try:
        result = run_child(
            ["ffmpeg", "-nostdin", "-v", "error", *ffmpeg_upload_input(path), "-t", "0", "-f", "null", "-"],
            UPLOAD_OPEN_SECONDS)
    except subprocess.TimeoutExpired:
        logger.warning(f"[Engine] FFmpeg could not open {path} within {UPLOAD_OPEN_SECONDS} s; refused.")
        return False
    except OSError as e:
        logger.warning(f"[Engine] FFmpeg could not be started: {e}")
        return False
    if result.returncode != 0:
        logger.warning(f"[Engine] FFmpeg cannot read {path}: "
                       f"{result.stderr.decode('utf-8', 'replace').strip()[-400:]}")
    return result.returncode == 0


def convert_to_wav(input_path, output_path, sample_rate=WORKING_SAMPLE_RATE,
                   max_seconds=RECORDING_MAX_SECONDS) -> bool:
    """Any audio or video file ffmpeg reads -> mono 16-bit WAV at the rate,
    cut one second past `max_seconds` (so that a longer recording can still
    be told apart). True on success; False (logged) on any failure, never
    raises."""
    try:
        if not ffmpeg_opens_upload(input_path):
            return False
        logger.info(f"[Engine] Converting {input_path} to WAV via FFmpeg...")
        result = run_ffmpeg(["-y", *ffmpeg_upload_input(input_path), "-t", str(max_seconds + 1),
                             "-map_metadata", "-1", "-ac", "1", "-ar", str(int(sample_rate)), str(output_path)],
                            ffmpeg_time_limit(audio_seconds(input_path), max_seconds + 1))
        if result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, "ffmpeg", result.stdout,
                                                result.stderr)
        logger.info(f"[Engine] Conversion successful: {output_path}")
        return True
    except subprocess.CalledProcessError as e:
        logger.warning(f"[Engine] FFmpeg conversion failed (rc={e.returncode}): {e.stderr}")
        return False
    except EngineCancelledError:
        raise
    except Exception as e:
        logger.warning(f"[Engine] FFmpeg conversion failed: {e}")
        return False


def audio_seconds(path) -> Optional[float]:
    """The duration that the file's header gives, or None when soundfile
    cannot read it."""
    try:
        return sf.info(path).duration
    except Exception:
        return None


def readable_recording(raw_path, clean_path) -> str:
    """An uploaded recording as a file the pipeline can read: ffmpeg's
    24 kHz mono conversion into `clean_path`, else the upload itself. Raises
    ValueError (HTTP 400) when it lasts longer than RECORDING_MAX_SECONDS
    (checked on the upload's header before anything is decoded, and on the
    conversion) or when neither the conversion nor the upload can be read;
    EngineFailure (HTTP 500) when that is ffmpeg's fault, not the file's."""
    declared = audio_seconds(raw_path)
    if declared is not None and declared > RECORDING_MAX_SECONDS:
        raise BadRequest(RECORDING_TOO_LONG_TEXT)
    converted = convert_to_wav(raw_path, clean_path)
    path = clean_path if converted else raw_path
    seconds = audio_seconds(path)
    if seconds is None:
        if not converted and not ffmpeg_works():
            raise EngineFailure(FFMPEG_FAILED_TEXT, "ffmpeg_failed")
        raise BadRequest(UNREADABLE_RECORDING_TEXT)
    if seconds > RECORDING_MAX_SECONDS:
        raise BadRequest(RECORDING_TOO_LONG_TEXT)
    return path


def zero_non_finite(audio) -> np.ndarray:
    """`audio` with NaN and both infinities replaced by 0. A new array only
    when there is something to replace; the caller's array is never changed.
    (A finite sum proves every sample finite, at a fraction of the cost of a
    sample-by-sample test.)"""
    if np.isfinite(np.sum(audio)):
        return audio
    return np.where(np.isfinite(audio), audio, 0).astype(audio.dtype, copy=False)


def select_loudest_channel(audio, otherwise) -> np.ndarray:
    """One channel of a 2-D array: with at most 8 rows and more columns than
    rows the rows are channels, else with at most 8 columns the columns are;
    the channel of highest RMS is kept whole (the first on a tie). Any other
    shape goes to `otherwise`."""
    rows, cols = audio.shape
    if audio.size == 0:
        return np.zeros(0, dtype=np.float32)
    if rows <= 8 and cols > rows:
        channels = audio
    elif cols <= 8:
        channels = audio.T
    else:
        return otherwise(audio)
    energy = [float(np.dot(c, c)) for c in (channel.astype(np.float64) for channel in channels)]
    return channels[int(np.argmax(energy))]


TRIM_TOP_DB = 32
TRIM_FRAME_LENGTH = 2048
TRIM_HOP_LENGTH = 512


def trim_silence(y, top_db=TRIM_TOP_DB) -> np.ndarray:
    """Cuts leading and trailing silence by the rule of librosa's
    `effects.trim` with its default frames: frames of 2048 samples every 512,
    centred on zero padding; a frame is silent when its power is more than
    `top_db` dB below the loudest frame's; what remains runs from the first
    loud frame's start to one hop past the last one's.

    librosa builds a 2048-row frame matrix, which takes seconds on a long
    upload; here each frame's power is the sum of four per-hop sums of
    squares, in linear time."""
    n = len(y)
    frames = 1 + n // TRIM_HOP_LENGTH
    hops_per_frame = TRIM_FRAME_LENGTH // TRIM_HOP_LENGTH
    pad = TRIM_FRAME_LENGTH // 2
    squares = np.zeros((frames + hops_per_frame - 1) * TRIM_HOP_LENGTH, dtype=np.float64)
    np.square(y, out=squares[pad:pad + n], dtype=np.float64)
    hop_energy = squares.reshape(-1, TRIM_HOP_LENGTH).sum(axis=1)
    power = sum(hop_energy[j:j + frames] for j in range(hops_per_frame)) / TRIM_FRAME_LENGTH

    amin = 1e-10
    db = 10.0 * np.log10(np.maximum(amin, power)) - 10.0 * np.log10(max(amin, power.max()))
    loud = np.flatnonzero(db > -top_db)
    if loud.size == 0:
        return y[:0]
    return y[loud[0] * TRIM_HOP_LENGTH:min(n, (loud[-1] + 1) * TRIM_HOP_LENGTH)]


def loudest_window_start(y, window, step) -> int:
    """Start of the loudest run of `window` samples among the starts 0, step,
    2*step, ... at which a whole window fits; the earliest wins a tie.

    Linear time: each sample is squared and summed once, within its block of
    `step` samples; a window is whole blocks plus the head of the next one.
    The blocks' energies are added as exact fractions, so equally loud
    windows compare equal and the earliest one stays."""
    full_blocks, head = divmod(window, step)
    starts = (len(y) - window) // step + 1
    block_count = -(-len(y) // step)
    squares = np.zeros(block_count * step, dtype=np.float64)
    np.square(y, out=squares[:len(y)], dtype=np.float64)
    blocks = squares.reshape(block_count, step)
    block_energy = blocks.sum(axis=1)
    head_energy = blocks[:, :head].sum(axis=1) if head else None

    prefix = [Fraction(0)]
    for energy in block_energy[:starts + full_blocks - 1].tolist():
        prefix.append(prefix[-1] + Fraction(energy))
    best_start, best_energy = 0, None
    for i in range(starts):
        energy = prefix[i + full_blocks] - prefix[i]
        if head:
            energy += Fraction(float(head_energy[i + full_blocks]))
        if best_energy is None or energy > best_energy:
            best_start, best_energy = i, energy
    return best_start * step


def prepare_reference_audio_for_clone(input_path, output_path, sample_rate=WORKING_SAMPLE_RATE,
                                      max_duration=REFERENCE_MAX_SECONDS) -> str:
    """A reference voice -> at most `max_duration` seconds (its loudest
    window) of trimmed, peak-normalised 16-bit mono WAV. Raises ValueError
    when less than REFERENCE_MIN_SECONDS remains."""
    y, sr = sf.read(input_path, dtype="float32", always_2d=False)
    y = zero_non_finite(y)
    if y.ndim == 2:
        y = select_loudest_channel(y, lambda a: a.mean(axis=1))

    if sr != sample_rate:
        try:
            y = librosa.resample(np.ascontiguousarray(y), orig_sr=sr, target_sr=sample_rate)
            sr = sample_rate
        except Exception as e:
            logger.warning(f"[Reference] Resample failed ({e}); keeping sample rate {sr}.")
    y = np.ascontiguousarray(y, dtype=np.float32)

    try:
        y = trim_silence(y)
    except Exception:
        pass

    window = int(max_duration * sr)
    if len(y) > window:
        start = loudest_window_start(y, window, sr)
        y = y[start:start + window]
        logger.info(f"[Reference] Trimmed long reference to {len(y) / sr:.1f}s loudest window.")

    if len(y) < int(REFERENCE_MIN_SECONDS * sr):
        raise BadRequest(REFERENCE_TOO_SHORT_TEXT)

    peak = float(np.max(np.abs(y)))
    if peak > 0:
        y = y / peak * REFERENCE_AMPLITUDE_TARGET
    y = np.clip(y, -1.0, 1.0)
    sf.write(output_path, y, sr, subtype="PCM_16")
    logger.info(f"[Reference] Prepared clone reference: {output_path} ({len(y) / sr:.1f}s @ {sr}Hz).")
    return output_path


def change_audio_speed(input_path, output_path, speed_factor) -> None:
    """Time-stretches to `speed_factor` (pitch kept) and always writes 16-bit
    PCM mono, also at 1.0: the interface's WAV merger takes only 16-bit
    segments. When librosa fails the input is re-encoded at its own speed."""
    try:
        y, sr = librosa.load(input_path, sr=None, mono=True)
        if speed_factor != 1.0:
            logger.info(f"[Speed] Scaling audio speed to {speed_factor}x...")
            y = librosa.effects.time_stretch(y, rate=speed_factor)
    except Exception as e:
        logger.warning(f"[Speed] librosa path failed ({e}); re-encoding via soundfile (no speed change).")
        y, sr = sf.read(input_path, dtype="float32", always_2d=False)
        if y.ndim == 2:
            y = y.mean(axis=1)
    y = np.clip(y, -1.0, 1.0)
    sf.write(output_path, y, sr, subtype="PCM_16")
    logger.info(f"[Speed] Wrote 16-bit PCM mono output ({len(y) / sr:.1f}s, {speed_factor}x).")


def limit_peak(y, limit) -> np.ndarray:
    """One gain for the whole signal that brings a peak above `limit` just
    under it (no limiter); a limit of 0 or below applies no ceiling."""
    if limit > 0 and y.size:
        peak = float(np.max(np.abs(y)))
        if peak > limit:
            y = y * np.float32((limit - 0.000001) / peak)
    return y


def apply_voice_clarity(input_path, output_path) -> bool:
    """The Kiv clear voice equaliser at 24 kHz mono, peak under 0.94, written
    as 16-bit PCM. True when it ran; False when the input was copied through
    unchanged because something failed."""
    intermediate = str(output_path) + ".f32.wav"
    try:
        result = run_ffmpeg(["-y", "-i", str(input_path), "-vn", "-af", VOICE_CLARITY_FILTER,
                             "-ar", "24000", "-ac", "1", "-c:a", "pcm_f32le", intermediate],
                            ffmpeg_time_limit(audio_seconds(input_path), RECORDING_MAX_SECONDS))
        if result.returncode != 0:
            raise RuntimeError(f"ffmpeg rc={result.returncode}: {result.stderr.strip()[-400:]}")
        y, sr = sf.read(intermediate, dtype="float32", always_2d=False)
        if y.ndim == 2:
            y = y.mean(axis=1)
        y = np.clip(limit_peak(y, KIV_AUDIO_PEAK_LIMIT), -1.0, 1.0)
        sf.write(output_path, y, sr, subtype="PCM_16")
        logger.info(f"[Clarity] Applied native Kiv clear voice EQ: {output_path}")
        return True
    except EngineCancelledError:
        raise
    except Exception as e:
        logger.warning(f"[Clarity] Voice clarity EQ failed ({e}); keeping unprocessed clone output.")
        shutil.copyfile(input_path, output_path)
        return False
    finally:
        try:
            os.remove(intermediate)
        except OSError:
            pass


def collapse_audio_to_mono_float32(audio, peak_limit=KIV_AUDIO_PEAK_LIMIT) -> np.ndarray:
    """Engine output of any shape -> one 32-bit float channel: non-finite
    samples to 0, the loudest channel of a 2-D array (else flattened row by
    row), peak brought under `peak_limit`."""
    y = zero_non_finite(np.asarray(audio, dtype=np.float32))
    if y.ndim == 0:
        y = y.reshape(1)
    elif y.ndim == 2:
        y = select_loudest_channel(y, lambda a: a.reshape(-1))
    elif y.ndim > 2:
        y = y.reshape(-1)
    return limit_peak(y, peak_limit).astype(np.float32, copy=False)


def free_vram() -> None:
    """Hands the GPU's cached memory back. Without a GPU there is nothing to
    free, and a full collection would only hold the interpreter (and so the
    event loop that answers /status) for nothing."""
    if torch.cuda.is_available():
        gc.collect()
        torch.cuda.empty_cache()


# ---------------------------------------------------------------------------
# Speech analysis.
# ---------------------------------------------------------------------------

import math  # noqa: E402
import unicodedata  # noqa: E402

# Models load from the runtime's .cache only: nothing is fetched while the
# service runs.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

ANALYSIS_SAMPLE_RATE = 16000

DIARIZATION_CHUNK_SECONDS = 3
DIARIZATION_CENTROID_THRESHOLD = 0.35
DIARIZATION_TOP_DB = 25
DIARIZATION_MIN_PIECE_SECONDS = 0.5
# A primary speaker with less speech than this is no usable reference.
DIARIZATION_MIN_RESULT_SECONDS = 2.0
SPEAKER_ENCODER_SOURCE = "speechbrain/spkrec-ecapa-voxceleb"
SPEAKER_ENCODER_DIR = os.path.join(cache_dir, "speechbrain", "spkrec-ecapa-voxceleb")

WHISPER_MODEL_ID = os.environ.get("KIV_WHISPER_MODEL", "openai/whisper-tiny")
WHISPER_REFERENCE_DEVICE = "cuda"
ENABLE_MIC_REFERENCE_TEXT = (
    os.environ.get("KIV_MIC_REFERENCE_TEXT", "0").strip().lower() in {"1", "true", "yes", "oui"}
)

MIC_REFERENCE_PROMPT_FR = (
    "Pour activer mon clone de voix avec succès, je lis ce texte à voix haute d'un ton calme, "
    "naturel et posé. Chaque mot prononcé permet au moteur kiv d'analyser la mélodie de ma voix, "
    "mes intonations et le rythme de ma diction. C'est un exercice simple et plaisant. Je prends "
    "mon temps, je respire tranquillement entre les phrases, et je laisse ma voix s'exprimer avec "
    "clarté et sérénité."
)
MIC_REFERENCE_PROMPT_EN = (
    "To activate my voice clone successfully, I read this text aloud in a calm, natural, and "
    "steady tone. Each spoken word helps the Kiv engine analyze the melody of my voice, my "
    "intonation, and the rhythm of my diction. This is a simple and pleasant exercise. I take my "
    "time, breathe naturally between sentences, and let my voice express itself clearly and "
    "serenely."
)
MIC_PROMPT_MATCH_THRESHOLD = 0.5

FRENCH_ACCENTED_LETTERS = "àâçéèêëîïôûùüÿœ"
FRENCH_MARKER_WORDS = (
    " le ", " la ", " les ", " des ", " une ", " est ", " et ", " que ", " pour ", " dans ",
    " nous ", " vous ", " mon ", " ma ", " mes ", " bonjour ", " merci ",
)
ENGLISH_MARKER_WORDS = (
    " the ", " and ", " is ", " to ", " of ", " you ", " i ", " a ", " in ", " that ", " it ",
    " hello ", " welcome ",
)


def is_english_text(text) -> bool:
    """True only for clearly English text: fewer than two French accented
    letters, fewer than two French marker words and at least two English
    ones (each counted between single spaces, without overlap)."""
    lowered = (text or "").strip().lower()
    if not lowered:
        return False
    if sum(lowered.count(letter) for letter in FRENCH_ACCENTED_LETTERS) >= 2:
        return False
    if sum(lowered.count(word) for word in FRENCH_MARKER_WORDS) >= 2:
        return False
    return sum(lowered.count(word) for word in ENGLISH_MARKER_WORDS) >= 2


def _speech_pieces(intervals, chunk_samples, min_samples) -> list[tuple[int, int]]:
    """Cuts each speech interval of at least min_samples into consecutive
    pieces of chunk_samples (the last one ending with the interval) and keeps
    the pieces of at least min_samples, as (start, end) sample pairs."""
    pieces = []
    for start, end in intervals:
        start, end = int(start), int(end)
        if end - start < min_samples:
            continue
        for piece_start in range(start, end, chunk_samples):
            piece_end = min(piece_start + chunk_samples, end)
            if piece_end - piece_start >= min_samples:
                pieces.append((piece_start, piece_end))
    return pieces


def run_diarization_primary_speaker(audio_path, temp_dir, device="cuda") -> str:
    """Keeps only the main speaker of a recording: the path of a 16 kHz WAV of
    that speaker's speech, or audio_path unchanged when there is one speaker,
    too little speech, or any failure."""
    logger.info("[Diarization] Running Speaker Diarization...")
    try:
        import librosa as _librosa
        import soundfile as _soundfile
        from scipy.spatial.distance import cosine as cosine_distance
        from sklearn.cluster import KMeans
        from speechbrain.inference.speaker import EncoderClassifier
    except ImportError as e:
        logger.warning(f"[Diarization] Warning: Skipping. Missing packages: {e}")
        return audio_path

    try:
        signal, _ = _librosa.load(audio_path, sr=ANALYSIS_SAMPLE_RATE, mono=True)
        intervals = _librosa.effects.split(signal, top_db=DIARIZATION_TOP_DB)
        if len(intervals) <= 1:
            logger.info("[Diarization] Info: Audio too short or silent. Skipping.")
            return audio_path

        pieces = _speech_pieces(
            intervals,
            DIARIZATION_CHUNK_SECONDS * ANALYSIS_SAMPLE_RATE,
            int(DIARIZATION_MIN_PIECE_SECONDS * ANALYSIS_SAMPLE_RATE),
        )
        if len(pieces) <= 1:
            logger.info("[Diarization] Info: Not enough speech segments. Skipping.")
            return audio_path

        encoder = EncoderClassifier.from_hparams(
            source=SPEAKER_ENCODER_SOURCE,
            savedir=SPEAKER_ENCODER_DIR,
            run_opts={"device": "cuda:0" if device == "cuda" else "cpu"},
        )
        embeddings = []
        with torch.no_grad():
            for start, end in pieces:
                batch = torch.from_numpy(np.ascontiguousarray(signal[start:end], dtype=np.float32))
                embedding = encoder.encode_batch(batch.unsqueeze(0))
                embeddings.append(embedding.squeeze().detach().cpu().numpy())
        embeddings = np.stack(embeddings)

        clustering = KMeans(n_clusters=2, random_state=42, n_init=10).fit(embeddings)
        labels = clustering.labels_
        centroid_distance = float(cosine_distance(*clustering.cluster_centers_))
        logger.info(f"[Diarization] Cosine distance between speaker centroids: {centroid_distance:.4f}")
        # A distance that is not a number (a centre of zeros) says nothing
        # about a second speaker.
        if not math.isfinite(centroid_distance) or centroid_distance < DIARIZATION_CENTROID_THRESHOLD:
            logger.info("[Diarization] Info: Cluster separation is low (likely 1 speaker). Keeping whole audio.")
            del encoder
            free_vram()
            return audio_path

        durations = {0: 0.0, 1: 0.0}
        for (start, end), label in zip(pieces, labels):
            durations[int(label)] += (end - start) / ANALYSIS_SAMPLE_RATE
        primary_label = 0 if durations[0] >= durations[1] else 1
        logger.info(
            f"[Diarization] Multiple voices detected. Durations: {durations}. "
            f"Selecting primary: Speaker {primary_label}"
        )
        primary = np.concatenate([
            signal[start:end] for (start, end), label in zip(pieces, labels) if label == primary_label
        ])
        del encoder
        free_vram()
        if primary.size < DIARIZATION_MIN_RESULT_SECONDS * ANALYSIS_SAMPLE_RATE:
            logger.info("[Diarization] Info: Primary speaker too short. Keeping whole audio.")
            return audio_path

        output_path = os.path.join(temp_dir, "primary_voice.wav")
        _soundfile.write(output_path, primary, ANALYSIS_SAMPLE_RATE, format="WAV")
        logger.info(f"[Diarization] Isolated primary speaker saved to: {output_path}")
        return output_path
    except Exception as e:
        logger.warning(f"[Diarization] Warning: Failed: {e}. Using input path.")
        return audio_path


# Transcriber per device name: (processor, model), loaded on first use.
_WHISPER_CACHE = {}


def _resolve_whisper_device(requested_device=None) -> str:
    # One transcriber serves every caller, whatever device it names.
    return "cuda" if torch.cuda.is_available() else "cpu"


def _get_whisper(device) -> tuple:
    cached = _WHISPER_CACHE.get(device)
    if cached is not None:
        return cached
    logger.info(f"[Speech-to-Speech] Loading transcriber {WHISPER_MODEL_ID} on {device}...")
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    processor = WhisperProcessor.from_pretrained(WHISPER_MODEL_ID, local_files_only=True)
    model = WhisperForConditionalGeneration.from_pretrained(WHISPER_MODEL_ID, local_files_only=True)
    model = model.to(device)
    _WHISPER_CACHE[device] = (processor, model)
    return processor, model


def transcribe_audio_whisper(audio_path, device="cuda") -> str:
    """The recording's transcript (its first 30 seconds), trimmed; the empty
    text on any failure."""
    logger.info("[Speech-to-Speech] Transcribing source audio...")
    try:
        import librosa as _librosa

        resolved = _resolve_whisper_device(device)
        audio, _ = _librosa.load(audio_path, sr=ANALYSIS_SAMPLE_RATE, mono=True)
        processor, model = _get_whisper(resolved)
        features = processor(audio, sampling_rate=ANALYSIS_SAMPLE_RATE, return_tensors="pt").input_features
        features = features.to(resolved)
        with torch.no_grad():
            predicted_ids = model.generate(features)
        transcription = processor.batch_decode(predicted_ids, skip_special_tokens=True)[0].strip()
        logger.info(f"[Speech-to-Speech] Transcribed {len(transcription)} characters: "
                    f"'{log_excerpt(transcription)}'")
        return transcription
    except Exception as e:
        traceback.print_exc(file=sys.stderr)
        logger.warning(
            f"[Speech-to-Speech] Warning: Transcription failed: {e}. "
            "Defaulting to empty string for x-vector fallback."
        )
        return ""


def is_microphone_reference(filename) -> bool:
    return bool(filename) and "recorded_reference" in filename


def _normalize_prompt_words(text) -> set[str]:
    """The set of words longer than two characters, without case or accents,
    split at every character that is not a letter or digit."""
    folded = unicodedata.normalize("NFKC", text or "").lower()
    folded = "".join(c for c in unicodedata.normalize("NFD", folded) if unicodedata.category(c) != "Mn")
    folded = "".join(c if c.isalnum() else " " for c in folded)
    return {word for word in folded.split() if len(word) > 2}


def match_mic_calibration_prompt(transcript) -> Optional[str]:
    """The calibration prompt that the transcript reads (at least half of its
    distinct words), or None. On equal shares the French prompt wins."""
    words = _normalize_prompt_words(transcript)
    if not words:
        return None
    best_prompt, best_ratio = None, 0.0
    for prompt in (MIC_REFERENCE_PROMPT_FR, MIC_REFERENCE_PROMPT_EN):
        prompt_words = _normalize_prompt_words(prompt)
        ratio = len(prompt_words & words) / len(prompt_words)
        if ratio > best_ratio:
            best_prompt, best_ratio = prompt, ratio
    return best_prompt if best_ratio >= MIC_PROMPT_MATCH_THRESHOLD else None


# ---------------------------------------------------------------------------
# Reading voices and preset voices.
# ---------------------------------------------------------------------------

import json  # noqa: E402
import numbers  # noqa: E402
import re  # noqa: E402

SUPPORTED_SUPERTONIC_VOICES = ("F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5")
DEFAULT_SUPERTONIC_VOICE = "M2"
READING_FALLBACK_TEXT = "Bonjour."
DEFAULT_SUPERTONIC_SAMPLE_RATE = 44100
SUPERTONIC_SAMPLE_RATE_KEYS = ("sample_rate", "sampling_rate", "sr", "rate", "audio_sample_rate")

# The one reading engine of the process, created by the first reading request.
_SUPERTONIC_MODEL_CACHE = None

PRESETS_DIR = os.path.join(backend_dir, "presets")
PRESETS_MANIFEST = os.path.join(PRESETS_DIR, "VOICE_SOURCES.json")
PRESET_NAME_PATTERN = re.compile(r"^[a-z0-9_-]+$")


def normalize_supertonic_voice_name(voice_name) -> str:
    normalized = (voice_name or DEFAULT_SUPERTONIC_VOICE).strip().upper()
    if normalized not in SUPPORTED_SUPERTONIC_VOICES:
        raise BadRequest(
            f"Voix de lecture non supportée : {echoed_name(normalized)}. Utilisez une voix de lecture intégrée.",
            "invalid_field")
    return normalized


def supertonic_reading_synthesis_options() -> dict:
    return {
        "total_steps": 12,
        "speed": 1.0,
        "max_chunk_length": 220,
        "silence_duration": 0.28,
        "lang": "fr",
    }


def _is_reading_engine_symbol(char) -> bool:
    code = ord(char)
    if 0xFE00 <= code <= 0xFE0F or 0xE0100 <= code <= 0xE01EF or 0x1F000 <= code <= 0x1FAFF:
        return True
    return unicodedata.category(char) in {"Cc", "Cf", "Cs", "Co", "So", "Sk"}


def sanitize_text_for_reading_engine(text) -> str:
    """NFKC text without emoji, variation selectors, control and format
    characters or symbols (each becomes a space), white space collapsed to
    single spaces and trimmed."""
    written = []
    last_was_space = False
    for char in unicodedata.normalize("NFKC", text or ""):
        if char.isspace() or _is_reading_engine_symbol(char):
            if not last_was_space:
                written.append(" ")
                last_was_space = True
        else:
            written.append(char)
            last_was_space = False
    return " ".join("".join(written).split())


def _sample_rate_above_minimum(value) -> Optional[int]:
    """The value as an integer rate when it is a finite number above 8000
    (numpy scalars included), else None."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    value = float(value)
    if not math.isfinite(value) or value <= 8000:
        return None
    return int(value)


def resolve_supertonic_sample_rate(engine, metadata, wav=None) -> int:
    rate = _sample_rate_above_minimum(getattr(engine, "sample_rate", None))
    if rate is not None:
        return rate
    rate = _sample_rate_above_minimum(metadata)
    if rate is not None:
        return rate
    if isinstance(metadata, dict):
        for key in SUPERTONIC_SAMPLE_RATE_KEYS:
            rate = _sample_rate_above_minimum(metadata.get(key))
            if rate is not None:
                return rate
    if wav is not None and metadata is not None:
        try:
            duration = float(np.asarray(metadata, dtype=np.float64).reshape(-1)[0])
            samples = np.asarray(wav).shape[-1]
            inferred = int(round(samples / duration)) if duration > 0 else 0
            if 8000 <= inferred <= 96000:
                return inferred
        except Exception:
            pass
    return DEFAULT_SUPERTONIC_SAMPLE_RATE


def generate_voice_supertonic_reading(text, output_path, voice_name=DEFAULT_SUPERTONIC_VOICE) -> bool:
    """Speaks text with a reading voice into a 16-bit mono WAV; True when the
    file was written, False on any failure."""
    global _SUPERTONIC_MODEL_CACHE
    try:
        cleaned = sanitize_text_for_reading_engine(text) or READING_FALLBACK_TEXT
        voice = normalize_supertonic_voice_name(voice_name)
        logger.info(f"[Lecture] Initialisation du moteur kiv Lecture ({voice})...")
        if _SUPERTONIC_MODEL_CACHE is None:
            from supertonic import TTS

            # The model comes with the runtime; the engine must never fetch it.
            _SUPERTONIC_MODEL_CACHE = TTS(auto_download=False)
        engine = _SUPERTONIC_MODEL_CACHE
        style = engine.get_voice_style(voice_name=voice)
        wav, metadata = engine.synthesize(cleaned, voice_style=style, **supertonic_reading_synthesis_options())
        sample_rate = resolve_supertonic_sample_rate(engine, metadata, wav)
        sf.write(output_path, collapse_audio_to_mono_float32(wav), sample_rate, format="WAV")
        logger.info(f"[Lecture] Audio kiv Lecture généré: {output_path}")
        return True
    except Exception as e:
        traceback.print_exc(file=sys.stderr)
        logger.error(f"[Lecture] Erreur de synthèse kiv Lecture : {e}")
        return False


def _preset_names_from_manifest() -> Optional[list[str]]:
    """The names the manifest lists, or None when it is missing, unreadable or
    gives no list."""
    try:
        with open(PRESETS_MANIFEST, encoding="utf-8") as handle:
            manifest = json.load(handle)
    except (OSError, ValueError):
        return None
    entries = manifest.get("voices", manifest) if isinstance(manifest, dict) else manifest
    if not isinstance(entries, list):
        return None
    names = set()
    for entry in entries:
        if not isinstance(entry, dict):
            continue
        value = entry.get("id")
        if value is None or value == "":
            value = entry.get("file")
        name = "" if value is None else str(value)
        if name.endswith(".wav"):
            name = name[: -len(".wav")]
        names.add(name)
    return names


def load_preset_allowlist() -> set[str]:
    """The preset names: those of a valid manifest, else the .wav files of the
    presets folder; names that could never resolve are left out."""
    names = _preset_names_from_manifest()
    if names is None:
        try:
            names = {entry[: -len(".wav")] for entry in os.listdir(PRESETS_DIR) if entry.endswith(".wav")}
        except OSError:
            names = set()
    return {name for name in names if PRESET_NAME_PATTERN.fullmatch(name)}


def resolve_preset_path(preset_name) -> str:
    name = (preset_name or "").strip().lower()
    if not name:
        raise BadRequest("Preset voice vide.")
    # A bare name only: nothing that could leave the presets folder reaches
    # the file system.
    if not PRESET_NAME_PATTERN.fullmatch(name):
        raise BadRequest("Preset voice invalide.")
    if name not in load_preset_allowlist():
        raise BadRequest(f"Preset voice {echoed_name(name)} not found.")
    path = os.path.join(PRESETS_DIR, f"{name}.wav")
    if not os.path.isfile(path):
        raise BadRequest(f"Preset voice {echoed_name(name)} not found.")
    return path


def usable_preset_names() -> list[str]:
    """The allow-list's names, sorted, whose recording exists in the presets
    folder and reads as audio: the presets a request can really use."""
    return sorted(name for name in load_preset_allowlist()
                  if audio_seconds(os.path.join(PRESETS_DIR, f"{name}.wav")) is not None)


# ---------------------------------------------------------------------------
# Expressive engine client.
# ---------------------------------------------------------------------------

import http.client  # noqa: E402
import socket  # noqa: E402
import urllib.error  # noqa: E402
import urllib.parse  # noqa: E402
import urllib.request  # noqa: E402

EXPRESSIVE_SIDECAR_URL = os.environ.get("KIV_EXPRESSIVE_SIDECAR_URL", "http://127.0.0.1:47638")
EXPRESSIVE_SIDECAR_TIMEOUT_S = 600
EXPRESSIVE_UNLOAD_TIMEOUT_S = 15
EXPRESSIVE_STATUS_TIMEOUT_S = 5
EXPRESSIVE_EMOTIONS = ("neutral", "happy", "sad", "angry", "afraid", "disgusted",
                       "melancholic", "surprised", "calm")
EXPRESSIVE_LANGUAGES = ("en",)

EXPRESSIVE_UNREACHABLE_TEXT = (
    "Le moteur expressif est injoignable (port 47638). Vérifiez qu'il est installé et démarré."
)

class _RefuseRedirects(urllib.request.HTTPRedirectHandler):
    """A 3xx from the sidecar's port stays its answer (an HTTPError): nothing
    is sent where it points."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


# The sidecar listens on loopback: its calls never go through a proxy named
# by the environment (HTTP_PROXY and the like), and follow no redirect.
_sidecar_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _RefuseRedirects())

# The local addresses of a listening socket that takes connections made to
# 127.0.0.1: that address itself (also as IPv6) and the wildcard ones.
LOOPBACK_LISTEN_ADDRESSES = frozenset(
    [socket.inet_pton(socket.AF_INET, a) for a in ("127.0.0.1", "0.0.0.0")]
    + [socket.inet_pton(socket.AF_INET6, a) for a in ("::ffff:127.0.0.1", "::", "::ffff:0.0.0.0")])
TCP_LISTEN_STATE = "0A"


def loopback_listener_uids(port) -> list:
    """The owners (uids) of the sockets that listen for connections to
    127.0.0.1:<port>, from the kernel's socket tables; empty when none does.
    The tables print addresses as 32-bit words in the machine's order."""
    uids = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as handle:
                lines = handle.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 8 or fields[3] != TCP_LISTEN_STATE:
                continue
            address, _, port_hex = fields[1].partition(":")
            try:
                raw = bytes.fromhex(address)
                listened_port = int(port_hex, 16)
                uid = int(fields[7])
            except ValueError:
                continue
            words = [raw[i:i + 4] for i in range(0, len(raw), 4)]
            if sys.byteorder == "little":
                words = [word[::-1] for word in words]
            if listened_port == port and b"".join(words) in LOOPBACK_LISTEN_ADDRESSES:
                uids.append(uid)
    return uids


def _expressive_url(path) -> str:
    return EXPRESSIVE_SIDECAR_URL.rstrip("/") + path


def _build_multipart_body(fields, files) -> tuple[bytes, str]:
    """A multipart/form-data body from ordered text fields (name -> value)
    and file fields (name -> (file name, bytes, content type)); answers the
    body and its content type."""
    boundary = "----kivExpressiveBoundary" + uuid.uuid4().hex
    crlf = b"\r\n"
    parts = []
    for name, value in fields.items():
        parts += [f"--{boundary}".encode(), crlf,
                  f'Content-Disposition: form-data; name="{name}"'.encode(), crlf, crlf,
                  str(value).encode("utf-8"), crlf]
    for name, (filename, data, ctype) in files.items():
        parts += [f"--{boundary}".encode(), crlf,
                  f'Content-Disposition: form-data; name="{name}"; filename="{filename}"'.encode(), crlf,
                  f"Content-Type: {ctype}".encode(), crlf, crlf,
                  bytes(data), crlf]
    parts += [f"--{boundary}--".encode(), crlf]
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


# A sidecar that cannot be told apart from another program on its port, or
# whose answer is not what it should be, is named by these texts; its own
# messages (engine errors, server paths) stay in the log.
EXPRESSIVE_FOREIGN_TEXT = (
    "Un autre programme que le moteur expressif de Kiv occupe le port 47638. "
    "Fermez ce programme, puis relancez le moteur expressif."
)
EXPRESSIVE_INVALID_ANSWER_TEXT = (
    "Le moteur expressif a renvoyé une réponse invalide (pas un fichier audio). "
    "Relancez le moteur expressif et réessayez."
)
EXPRESSIVE_REFUSAL_TEXTS = {
    400: "Le moteur expressif a refusé la demande (texte vide ou émotion inconnue).",
    413: "La voix de référence est trop volumineuse pour le moteur expressif.",
    503: "Le moteur expressif n'est pas installé complètement. Réinstallez-le depuis l'application.",
}
EXPRESSIVE_FAILED_TEXT = "Le moteur expressif a échoué pendant la génération. Consultez son journal (expressive.err)."
EXPRESSIVE_SERVICE_NAME = "kiv-expressive-engine"
# What a connection to the sidecar can end with: refused, reset, closed in the
# middle of an answer, silent past the time-out.
SIDECAR_CONNECTION_ERRORS = (urllib.error.URLError, http.client.HTTPException, OSError)


def _sidecar_failure_text(status, detail) -> str:
    logger.warning(f"[Expressif] Sidecar answered HTTP {status}: {detail[:500]}")
    return EXPRESSIVE_REFUSAL_TEXTS.get(status, EXPRESSIVE_FAILED_TEXT)


class SidecarUnreachable(EngineFailure):
    """Nothing answers on the sidecar's port (or the connection fails)."""

    def __init__(self) -> None:
        super().__init__(EXPRESSIVE_UNREACHABLE_TEXT)


def _sidecar_port_taken() -> EngineFailure:
    return EngineFailure(EXPRESSIVE_FOREIGN_TEXT, "expressive_port_taken")


def _sidecar_open(request, timeout):
    """Opens a request to the sidecar once its port passes the owner rule:
    every socket that listens there belongs to this user. Nothing is sent to
    a port nobody listens on (SidecarUnreachable) or one another account
    holds (expressive_port_taken)."""
    port = urllib.parse.urlsplit(EXPRESSIVE_SIDECAR_URL).port or 80
    owners = loopback_listener_uids(port)
    if not owners:
        raise SidecarUnreachable()
    if any(uid != os.getuid() for uid in owners):
        logger.warning(f"[Expressif] Port {port} is held by another account (uid {sorted(set(owners))}).")
        raise _sidecar_port_taken()
    return _sidecar_opener.open(request, timeout=timeout)


def _sidecar_status_document() -> dict:
    """The GET /status document of the program on the sidecar's port, once it
    proves to be our sidecar. Raises SidecarUnreachable when nothing answers,
    EngineFailure (expressive_port_taken) when another program does (another
    account's, or one that answers a redirect, an error, something other than
    HTTP, or nothing within the time-out): such a program is sent nothing
    else, and its answer goes nowhere but the log."""
    try:
        document = _call_sidecar_json("GET", "/status", EXPRESSIVE_STATUS_TIMEOUT_S)
    except urllib.error.HTTPError as exc:
        logger.warning(f"[Expressif] Port listener answered /status with HTTP {exc.code}.")
        raise _sidecar_port_taken() from None
    except SIDECAR_CONNECTION_ERRORS as exc:
        reason = exc.reason if isinstance(exc, urllib.error.URLError) else exc
        if isinstance(reason, ConnectionRefusedError):
            logger.warning(f"[Expressif] Sidecar unreachable: {exc}")
            raise SidecarUnreachable() from None
        logger.warning(f"[Expressif] Port listener gave no HTTP answer to /status: {type(reason).__name__}: {reason}")
        raise _sidecar_port_taken() from None
    except ValueError:
        document = None
    if not (isinstance(document, dict) and document.get("service") == EXPRESSIVE_SERVICE_NAME):
        raise _sidecar_port_taken()
    return document


def _forward_to_expressive_sidecar(text, ref_path, emotion, output_path) -> None:
    """Has the sidecar speak the text in the reference voice with the emotion
    and streams its WAV into output_path. Raises EngineFailure with a French
    text when the port holds another program, the sidecar cannot be reached
    (or drops the connection), refuses, or answers something other than a
    WAV file."""
    _sidecar_status_document()
    with open(ref_path, "rb") as handle:
        reference = handle.read()
    body, content_type = _build_multipart_body(
        {"text": text, "emotion": emotion},
        {"speaker": ("speaker.wav", reference, "audio/wav")})
    request = urllib.request.Request(_expressive_url("/expressive"), data=body, method="POST",
                                     headers={"Content-Type": content_type})
    try:
        response = _sidecar_open(request, EXPRESSIVE_SIDECAR_TIMEOUT_S)
        with response, open(output_path, "wb") as out:
            if response.status != 200:
                detail = response.read(64 * KIB).decode("utf-8", errors="replace")
                raise EngineFailure(_sidecar_failure_text(response.status, detail))
            while chunk := response.read(MIB):
                out.write(chunk)
            if response.length:  # closed before the length it announced
                raise http.client.IncompleteRead(b"", response.length)
    except urllib.error.HTTPError as exc:
        detail = exc.read(64 * KIB).decode("utf-8", errors="replace")
        raise EngineFailure(_sidecar_failure_text(exc.code, detail)) from None
    except EngineFailure:
        raise
    except SIDECAR_CONNECTION_ERRORS as exc:
        logger.warning(f"[Expressif] Sidecar connection failed: {type(exc).__name__}: {exc}")
        raise EngineFailure(EXPRESSIVE_UNREACHABLE_TEXT) from None
    if not is_wav_file(output_path):
        raise EngineFailure(EXPRESSIVE_INVALID_ANSWER_TEXT, "expressive_invalid_answer")


def is_wav_file(path) -> bool:
    try:
        return sf.info(path).format == "WAV"
    except Exception:
        return False


def _call_sidecar_json(method, path, timeout) -> Any:
    """One JSON call to the sidecar; answers the parsed document. Raises
    urllib's errors as they come (HTTPError for a status outside 2xx)."""
    request = urllib.request.Request(_expressive_url(path), data=b"" if method == "POST" else None,
                                     method=method)
    with _sidecar_open(request, timeout) as response:
        return json.loads(response.read(64 * KIB).decode("utf-8"))


EXPRESSIVE_NO_ANSWER_TEXT = "Le moteur expressif n'a pas répondu comme prévu."
# What the proxies below pass on of the sidecar's answers: its other fields
# (the engine's folder among them) stay on this machine's side.
EXPRESSIVE_STATUS_FIELDS = ("service", "ready", "engine_installed", "emotions", "sample_rate_hz")
EXPRESSIVE_UNLOAD_FIELDS = ("unloaded", "was_loaded")


def _unload_expressive_sidecar() -> Any:
    try:
        _sidecar_status_document()
        answer = _call_sidecar_json("POST", "/unload", EXPRESSIVE_UNLOAD_TIMEOUT_S)
    except (SidecarUnreachable, urllib.error.URLError):
        return {"unloaded": False, "was_loaded": False, "sidecar_unreachable": True}
    except EngineFailure:
        raise
    except Exception as exc:
        logger.warning(f"[Expressif] Unload failed: {exc}")
        return {"unloaded": False, "error": EXPRESSIVE_NO_ANSWER_TEXT}
    if not isinstance(answer, dict):
        return {"unloaded": False, "error": EXPRESSIVE_NO_ANSWER_TEXT}
    return {key: answer[key] for key in EXPRESSIVE_UNLOAD_FIELDS if key in answer}


@app.post("/expressive/unload", dependencies=TOKEN_REQUIRED, response_model=None)
async def expressive_unload() -> Any:
    result = await asyncio.to_thread(_unload_expressive_sidecar)
    free_vram()
    return result


def _expressive_sidecar_status() -> Any:
    try:
        document = _sidecar_status_document()
    except SidecarUnreachable:
        return {"service": EXPRESSIVE_SERVICE_NAME, "reachable": False}
    return {key: document[key] for key in EXPRESSIVE_STATUS_FIELDS if key in document}


@app.post("/expressive/status", response_model=None)
async def expressive_status() -> Any:
    return await asyncio.to_thread(_expressive_sidecar_status)


# ---------------------------------------------------------------------------
# Audio conversion and provenance.
# ---------------------------------------------------------------------------

from fastapi import File, UploadFile  # noqa: E402
from fastapi.responses import FileResponse, Response  # noqa: E402
from starlette.background import BackgroundTask  # noqa: E402


class AudioFileResponse(FileResponse):
    """A file answer sent in 1 MiB pieces: generated audio is megabytes long,
    and each piece costs a round trip through a worker thread."""

    chunk_size = 1024 * 1024

PROVENANCE_FAILED_TEXT = (
    "L'audio a été généré, mais son marquage de provenance IA a échoué. "
    "Aucun fichier non marqué n'a été exporté."
)
CONVERT_FAILED_TEXT = "La conversion audio a échoué. Vérifiez le fichier source et réessayez."

# format -> media type, attachment name, ffmpeg encoding arguments (none for
# WAV: the upload itself is marked and answered).
CONVERT_FORMATS = {
    "mp3": ("audio/mpeg", "generated_voice.mp3", ["-b:a", "192k"]),
    "ogg": ("audio/ogg", "generated_voice.ogg", ["-q:a", "5"]),
    "wav": ("audio/wav", "converted.wav", None),
}


def remove_folder_task(folder) -> BackgroundTask:
    """Removes a request folder once its answer has been sent."""
    return BackgroundTask(shutil.rmtree, folder, ignore_errors=True)


def file_response_with_cleanup(wav_path, request_dir, meta=None) -> AudioFileResponse:
    """Marks a generated WAV and answers it, removing the request folder
    after sending. Fail-closed: an unmarked WAV is never answered; the folder
    is removed and a RuntimeError raised instead. The marking reads the
    file's chunks: the pipeline runs this on a worker thread."""
    try:
        # The result is the request's own file, removed when this fails.
        marked = stamp_wav(wav_path, meta, in_place=True)
    except Exception as e:
        logger.warning("[Provenance] Echec inattendu du marquage WAV (%s): %s", wav_path, e)
        marked = False
    if not marked:
        shutil.rmtree(request_dir, ignore_errors=True)
        raise EngineFailure(PROVENANCE_FAILED_TEXT)
    return AudioFileResponse(wav_path, media_type="audio/wav", filename="generated_voice.wav",
                             background=remove_folder_task(request_dir))


INVALID_AUDIO_TEXT = (
    "Le fichier envoyé est vide, tronqué ou n'est pas un audio lisible. "
    "Vérifiez le fichier source et réessayez."
)


def invalid_audio() -> JSONResponse:
    return error_response(None, 400, INVALID_AUDIO_TEXT, "invalid_audio")


def is_truncated_wav(path) -> bool:
    """True for a RIFF WAVE file one of whose chunks runs past its end."""
    with open(path, "rb") as f:
        length = os.fstat(f.fileno()).st_size
        try:
            is_wave, _, end = ai_provenance._inspect(f, length)
        except ai_provenance.ChunkWalkTooLong:
            return False
    return is_wave and end is None


def conversion_failure(upload_opens) -> JSONResponse:
    """The answer to a failed conversion: ffmpeg fails on this machine (500);
    else the upload's fault when ffmpeg cannot open it (400), the service's
    own when it can (500)."""
    if not ffmpeg_works():
        return error_response(None, 500, FFMPEG_FAILED_TEXT, "ffmpeg_failed")
    if not upload_opens:
        return invalid_audio()
    return error_response(None, 500, CONVERT_FAILED_TEXT, "conversion_failed")


def save_upload(upload, path) -> None:
    """Copies an upload to `path` in 1 MiB pieces (blocking: run it on a
    worker thread)."""
    upload.file.seek(0)
    with open(path, "wb") as out:
        shutil.copyfileobj(upload.file, out, 1024 * 1024)


# At most two conversions run at once (each holds an ffmpeg process or a
# copy of a file of up to 2 GB); further requests wait for a free slot.
CONVERSION_SLOTS = asyncio.Semaphore(2)
# Longest audio a conversion encodes: a whole book read aloud fits well.
CONVERSION_MAX_SECONDS = 24 * 3600
CONVERSION_TOO_LONG_TEXT = "L'audio à convertir dure plus de 24 heures. Exportez-le en plusieurs parties."


# Chunks of a WAV upload that make claims about the recording (INFO tags and
# other lists, an ID3 tag, a broadcast description, XMP): a conversion drops
# them, so that its answer carries the AI marking alone.
UPLOAD_TAG_CHUNKS = {b"LIST", b"id3 ", b"ID3 ", b"bext", b"iXML", b"_PMX"}


def drop_upload_tags(path) -> None:
    """Rewrites a WAV upload without its tag chunks, unless it already
    carries the AI marking (the interface's own files, answered as they
    came). Files that are not RIFF WAVE, or whose chunks cannot be walked
    to the end, are left for the marking to refuse or to handle."""
    length = os.path.getsize(path)
    with open(path, "rb") as source:
        try:
            is_wave, marked, end = ai_provenance._inspect(source, length)
            chunks, _ = ai_provenance._walk_chunks(source, length) if is_wave else ([], None)
        except ai_provenance.ChunkWalkTooLong:
            return
        if not is_wave or marked or end is None or not any(c[0] in UPLOAD_TAG_CHUNKS for c in chunks):
            return
        kept = [(body - 8, size + 8 + (size & 1)) for chunk_id, body, size in chunks
                if chunk_id not in UPLOAD_TAG_CHUNKS]
        stripped = path + ".untagged"
        with open(stripped, "wb") as out:
            out.write(b"RIFF\0\0\0\0WAVE")
            for offset, size in kept:
                source.seek(offset)
                shutil.copyfileobj(_LimitedReader(source, size), out, MIB)
            total = out.tell()
            out.seek(4)
            out.write((total - 8).to_bytes(4, "little"))
    os.replace(stripped, path)


class _LimitedReader:
    """The next `size` bytes of an open file, read in pieces."""

    def __init__(self, source, size) -> None:
        self.source, self.left = source, size

    def read(self, n=-1) -> bytes:
        n = self.left if n is None or n < 0 else min(n, self.left)
        data = self.source.read(n)
        self.left -= len(data)
        return data


def mark_converted_wav(path) -> bool:
    """Marks an upload saved in the conversion's own folder (removed when
    this fails)."""
    try:
        drop_upload_tags(path)
        return stamp_wav(path, in_place=True)
    except Exception as e:
        logger.warning("[Provenance] Echec inattendu du marquage WAV converti: %s", e)
        return False


def encode_upload(input_path, output_path, encode_args, seconds) -> subprocess.CompletedProcess:
    """ffmpeg's 24 kHz mono encoding of an upload, cut at
    CONVERSION_MAX_SECONDS (the declared duration was checked before; this
    bounds a file whose header does not tell it). The upload's own tags are
    dropped: the output carries the AI marking alone."""
    return run_ffmpeg(["-y", *ffmpeg_upload_input(input_path), "-t", str(CONVERSION_MAX_SECONDS),
                       "-map_metadata", "-1", "-vn", "-ar", "24000", "-ac", "1", *encode_args,
                       *build_ffmpeg_metadata_args(), output_path],
                      ffmpeg_time_limit(seconds, CONVERSION_MAX_SECONDS))


def converted_file(input_path, target) -> str | JSONResponse:
    """Converts a saved upload (blocking): answers the path of the file to
    send (for WAV, the marked upload itself) or the error answer. An empty or
    cut-off upload, or a WAV export of something that is no whole WAV, is
    refused before any work."""
    encode_args = CONVERT_FORMATS[target][2]
    if os.path.getsize(input_path) == 0 or is_truncated_wav(input_path):
        return invalid_audio()
    if encode_args is None:
        if not is_whole_wav(input_path, ai_provenance.MAX_WALKED_CHUNKS):
            return invalid_audio()
        if not mark_converted_wav(input_path):
            return error_response(None, 500, CONVERT_FAILED_TEXT, "conversion_failed")
        return input_path
    seconds = audio_seconds(input_path)
    if seconds is not None and seconds > CONVERSION_MAX_SECONDS:
        return error_response(None, 400, CONVERSION_TOO_LONG_TEXT, "bad_request")
    if not ffmpeg_opens_upload(input_path):
        return conversion_failure(upload_opens=False)
    output_path = os.path.join(os.path.dirname(input_path), f"output.{target}")
    try:
        result = encode_upload(input_path, output_path, encode_args, seconds)
    except subprocess.TimeoutExpired:
        logger.warning("[Convert] ffmpeg did not finish in time; stopped.")
        return error_response(None, 500, FFMPEG_FAILED_TEXT, "ffmpeg_failed")
    except OSError as e:
        logger.warning(f"[Convert] ffmpeg could not be started: {e}")
        return conversion_failure(upload_opens=False)
    if result.returncode != 0:
        logger.warning(f"[Convert] ffmpeg failed (rc={result.returncode}): {result.stderr}")
        return conversion_failure(ffmpeg_opens_upload(input_path, trust_plain_wav=False))
    return output_path


def convert_upload(upload, target) -> Response:
    """The whole conversion, run on a worker thread, in a folder of its own:
    saves the upload, converts it, and answers the file or the error (the
    folder goes once the answer has been sent, or at once)."""
    media_type, attachment_name, _ = CONVERT_FORMATS[target]
    work_dir = None
    try:
        work_dir = tempfile.mkdtemp(prefix="convert_", dir=service_temp_dir())
        input_path = os.path.join(work_dir, "input.wav")
        save_upload(upload, input_path)
        converted = converted_file(input_path, target)
    except Exception as e:
        logger.warning(f"[Convert] unexpected error: {e}")
        converted = error_response(None, 500, CONVERT_FAILED_TEXT, "conversion_failed")
    if isinstance(converted, str):
        return AudioFileResponse(converted, media_type=media_type, filename=attachment_name,
                                 background=remove_folder_task(work_dir))
    if work_dir:
        shutil.rmtree(work_dir, ignore_errors=True)
    return converted


@app.post("/convert_audio", dependencies=TOKEN_REQUIRED)
async def convert_audio(audio: UploadFile = File(...),
                        audio_format: str = Form("mp3", alias="format")) -> Response:
    target = audio_format.strip().lower()
    if target not in CONVERT_FORMATS:
        return error_response(None, 400, "Format non supporté. Utilisez : " + ", ".join(CONVERT_FORMATS), "bad_request")
    async with CONVERSION_SLOTS:
        return await asyncio.to_thread(convert_upload, audio, target)


# ---------------------------------------------------------------------------
# Voice generation pipeline.
# ---------------------------------------------------------------------------

torchaudio = optional_import("torchaudio")

SUPPORTED_GENERATION_STYLES = ("fidelity", "reading", "expressive")
CLONE_MAX_TEXT_CHARS = 1200
CLONE_TOKEN_BUDGET_MIN = 384
CLONE_TOKEN_BUDGET_MAX = 2048
CLONE_TOKEN_BUDGET_PER_CHAR = 10

GENERATION_MESSAGE = "Génération kiv en cours."
PREVIEW_WORDS = 5
SPEED_MIN, SPEED_MAX = 0.5, 2.0
SPEED_REFUSED_TEXT = "Vitesse non supportée. Utilisez une vitesse entre 0,5 et 2,0."
NOTHING_HEARD_TEXT = (
    "Aucune parole n'a été reconnue dans l'enregistrement. Parlez plus distinctement ou saisissez le texte."
)
UPLOAD_EXTENSION_PATTERN = re.compile(r"\.[A-Za-z0-9]{1,8}")

# Clone engine settings, fixed.
CLONE_MODEL_CHOICE = "1.7B"
CLONE_DEVICE = "auto"
CLONE_PRECISION = "bf16"
CLONE_TEMPERATURE = 0.95
CLONE_TOP_P = 0.85
CLONE_REPETITION_PENALTY = 1.05
CLONE_SEED = 0
CLONE_ATTENTION = "eager"
CLONE_INTERNAL_ERROR_TEXT = "erreur interne du moteur (le détail est dans les logs backend)."


def normalize_generation_style(style) -> str:
    normalized = (style or "fidelity").strip().lower()
    if normalized not in SUPPORTED_GENERATION_STYLES:
        raise BadRequest(f"Mode de génération non supporté : {echoed_name(normalized)}. Utilisez Clone ou Lecture.")
    return normalized


def check_speed(speed) -> float:
    """The speed factor when it is a number within 0.5..2.0; else a
    ValueError (NaN, zero and negative factors included)."""
    if not (math.isfinite(speed) and SPEED_MIN <= speed <= SPEED_MAX):
        raise BadRequest(SPEED_REFUSED_TEXT)
    return speed


def normalize_expressive_emotion(emotion) -> str:
    normalized = (emotion or "neutral").strip().lower()
    if normalized not in EXPRESSIVE_EMOTIONS:
        raise BadRequest(f"Émotion non supportée : {echoed_name(normalized)}. Émotions admises : "
                         + ", ".join(sorted(EXPRESSIVE_EMOTIONS)) + ".")
    return normalized


def clone_token_budget(text) -> int:
    """The clone engine's new-token budget: 10 per character, within 384..2048."""
    return max(CLONE_TOKEN_BUDGET_MIN, min(CLONE_TOKEN_BUDGET_MAX, len(text) * CLONE_TOKEN_BUDGET_PER_CHAR))


def preview_text(text) -> str:
    words = text.split()
    return " ".join(words[:PREVIEW_WORDS]) if words else "Bonjour."


def upload_extension(filename) -> str:
    """The extension of an upload's file name, taken from its last path
    component; only a short alphanumeric extension is kept, else ".wav"."""
    name = re.split(r"[/\\]", filename or "")[-1]
    dot = name.rfind(".")
    extension = name[dot:] if dot >= 0 else ""
    return extension if UPLOAD_EXTENSION_PATTERN.fullmatch(extension) else ".wav"


def make_request_folder() -> str:
    """A private folder for one request's recordings and results, in this
    process's folder."""
    folder = os.path.join(service_temp_dir(), f"kiv_job_{uuid.uuid4()}")
    os.mkdir(folder, 0o700)
    return folder


def is_pcm16_mono_wav(path) -> bool:
    try:
        info = sf.info(path)
    except Exception:
        return False
    return info.format == "WAV" and info.subtype == "PCM_16" and info.channels == 1


def copy_as_pcm16_mono(source, target) -> None:
    """Copies a WAV unchanged when it is already 16-bit PCM mono; otherwise
    writes its loudest channel as 16-bit PCM at its own rate, with no other
    change to the signal."""
    if is_pcm16_mono_wav(source):
        shutil.copyfile(source, target)
        return
    samples, rate = sf.read(source, dtype="float32", always_2d=True)
    mono = collapse_audio_to_mono_float32(samples, peak_limit=0)
    sf.write(target, np.clip(mono, -1.0, 1.0), rate, subtype="PCM_16")


def waveform_to_numpy(waveform) -> np.ndarray:
    """The engine's waveform as float32 numbers on the processor, whatever
    its dtype (bfloat16 has no NumPy type) or device."""
    if torch.is_tensor(waveform):
        return waveform.detach().to(device="cpu", dtype=torch.float32).numpy()
    return np.asarray(waveform, dtype=np.float32)


@dataclass(frozen=True)
class GenerationRequest:
    """One generation request as the pipeline reads it: the form's fields,
    checked and normalised once (the style and the emotion in their
    canonical form, the speed within range, an absent text as empty)."""

    text: str
    is_english_target: bool  # of the text field, not of a later transcript
    input_mode: str
    quality_mode: str
    speed: float
    preview: bool
    reference_audio: Optional[UploadFile]
    drive_audio: Optional[UploadFile]
    preset_voice: Optional[str]
    style: str
    reading_voice: str
    cleanup_reference: bool
    use_reference_transcript: bool
    reference_text: Optional[str]
    emotion: str

    @classmethod
    def from_form(cls, *, text: Optional[str], style: str, emotion: str, reading_voice: str, speed: float,
                  **fields: object) -> "GenerationRequest":
        """The request of a form's fields; a BadRequest when the style, the
        emotion (of an expressive request), the reading voice (of a reading
        request) or the speed is refused."""
        style = normalize_generation_style(style)
        if style == "expressive":
            emotion = normalize_expressive_emotion(emotion)
        if style == "reading":
            reading_voice = normalize_supertonic_voice_name(reading_voice)
        speed = check_speed(speed)
        text = text or ""
        return cls(text=text, is_english_target=is_english_text(text), style=style, emotion=emotion,
                   reading_voice=reading_voice, speed=speed, **fields)

    @property
    def is_preset(self) -> bool:
        return bool(self.preset_voice and self.preset_voice.strip())

    @property
    def reference_is_mic(self) -> bool:
        return is_microphone_reference(self.reference_audio.filename if self.reference_audio else None)


@dataclass(frozen=True)
class GenerationRun:
    """One run of the pipeline: its job, its request folder (every file of
    the run lives there) and the device of its analysis steps."""

    job_id: str
    folder: str
    device: str

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def checkpoint(self) -> None:
        """Stops the run here when its job was cancelled (or the service restarts)."""
        ENGINE_STATE.raise_if_cancelled(self.job_id)


@app.post("/generate_voice", dependencies=TOKEN_REQUIRED)
async def generate_voice(
    request: Request,
    text: Optional[str] = Form(None),
    input_mode: str = Form("text"),
    quality_mode: str = Form("moyen"),
    speed: float = Form(1.0),
    preview: bool = Form(False),
    reference_audio: Optional[UploadFile] = File(None),
    drive_audio: Optional[UploadFile] = File(None),
    preset_voice: Optional[str] = Form(None),
    style: str = Form("fidelity"),
    reading_voice: str = Form("M2"),
    cleanup_reference: bool = Form(False),
    use_reference_transcript: bool = Form(False),
    reference_text: Optional[str] = Form(None),
    emotion: str = Form("neutral"),
) -> Response:
    try:
        job_id = ENGINE_STATE.begin_generation(GENERATION_MESSAGE)
    except EngineBusyError as exc:
        return error_response(request, 409, str(exc), "engine_busy")
    job_context = current_job.set(job_id)
    try:
        async with generation_lock:
            ENGINE_STATE.raise_if_cancelled(job_id)
            generation = GenerationRequest.from_form(
                text=text, input_mode=input_mode, quality_mode=quality_mode, speed=speed,
                preview=preview, reference_audio=reference_audio, drive_audio=drive_audio,
                preset_voice=preset_voice, style=style, reading_voice=reading_voice,
                cleanup_reference=cleanup_reference, use_reference_transcript=use_reference_transcript,
                reference_text=reference_text, emotion=emotion)
            return await _generate_voice_internal(job_id, generation)
    except EngineCancelledError as exc:
        return error_response(request, 409, str(exc), "cancelled")
    finally:
        current_job.reset(job_context)
        ENGINE_STATE.finish_generation(job_id)


async def _generate_voice_internal(job_id: str, generation: GenerationRequest) -> AudioFileResponse:
    """The pipeline in its request folder: the folder goes with the answer,
    or at once when the run fails or is cancelled."""
    run = GenerationRun(job_id=job_id, folder=make_request_folder(),
                        device="cuda" if torch.cuda.is_available() else "cpu")
    try:
        return await _run_pipeline(run, generation)
    except BaseException:
        # Failed or cancelled: the recordings go at once. On success the
        # answer removes the folder after sending.
        shutil.rmtree(run.folder, ignore_errors=True)
        raise


async def _run_pipeline(run: GenerationRun, generation: GenerationRequest) -> AudioFileResponse:
    """The generation proper: reference, speech input, preview, length guard,
    reference clean-up, then the style's engine."""
    engine = STYLE_ENGINES[generation.style]
    session_id = uuid.uuid4().hex[:8]
    logger.info(f"\n--- Request {session_id} ---")
    # The text's length and its opening only: the log never holds a user's text.
    text = generation.text
    logger.info(f"Text: {len(text)} characters, starting '{log_excerpt(text)}'")
    preset_voice = generation.preset_voice
    logger.info(f"Mode: {log_excerpt(generation.input_mode.upper())} | Style: {generation.style} | "
                f"Quality: {log_excerpt(generation.quality_mode)} | "
                f"Preset: {log_excerpt(preset_voice) if preset_voice is not None else None} | "
                f"English: {generation.is_english_target} | Speed: {generation.speed} | "
                f"CleanupRef: {generation.cleanup_reference} | UseRefText: {generation.use_reference_transcript}")
    run.checkpoint()

    voice_ref_path = await prepare_reference(run, generation) if engine.takes_reference else None
    target_text = await speech_input_text(run, generation)
    run.checkpoint()

    if generation.preview:
        target_text = preview_text(target_text)
        logger.info(f"[Preview] Preview mode active. Truncated target text to: '{log_excerpt(target_text)}'")
    run.checkpoint()

    if engine.takes_reference and not generation.preview and len(target_text) > CLONE_MAX_TEXT_CHARS:
        raise BadRequest("Texte trop long pour une génération unique. "
                         "Le texte est découpé automatiquement par l'application.")

    if engine.takes_reference and not generation.is_preset and generation.cleanup_reference:
        voice_ref_path = await asyncio.to_thread(
            run_diarization_primary_speaker, voice_ref_path, run.folder, run.device)

    return await engine.generate(run, generation, target_text, voice_ref_path)


async def prepare_reference(run: GenerationRun, generation: GenerationRequest) -> str:
    """The reference voice: a preset's WAV (an upload is then ignored), or the
    upload converted and prepared for cloning."""
    if generation.is_preset:
        voice_ref_path = resolve_preset_path(generation.preset_voice)
        logger.info(f"[kiv Clone] Loaded preset voice WAV: {voice_ref_path}")
        return voice_ref_path
    upload = generation.reference_audio
    if upload is None:
        raise BadRequest("Veuillez enregistrer une voix au micro ou uploader un fichier audio.")
    raw_ref = run.path("ref_input" + upload_extension(upload.filename))
    await asyncio.to_thread(save_upload, upload, raw_ref)
    raw_ref = await asyncio.to_thread(readable_recording, raw_ref, run.path("ref_input_clean.wav"))
    return await asyncio.to_thread(prepare_reference_audio_for_clone, raw_ref, run.path("ref_clone_ready.wav"))


async def speech_input_text(run: GenerationRun, generation: GenerationRequest) -> str:
    """The text to speak: the text field, or with speech input the drive
    recording's words."""
    drive_audio = generation.drive_audio
    if generation.input_mode != "speech" or drive_audio is None:
        return generation.text
    drive_path = run.path("drive_input" + upload_extension(drive_audio.filename))
    await asyncio.to_thread(save_upload, drive_audio, drive_path)
    drive_path = await asyncio.to_thread(readable_recording, drive_path, run.path("drive_input_clean.wav"))
    target_text = await asyncio.to_thread(transcribe_audio_whisper, drive_path, run.device) or ""
    # Never speak a stand-in for words that were not heard.
    if not target_text.strip():
        raise BadRequest(NOTHING_HEARD_TEXT)
    return target_text


# Every style's engine takes the run, the request, the text to speak and the
# reference voice (None for the reading style), and answers the marked WAV.


async def generate_expressive(run: GenerationRun, generation: GenerationRequest, target_text: str,
                              voice_ref_path: Optional[str]) -> AudioFileResponse:
    """The expressive sidecar speaks in the reference voice; the clone model
    leaves graphics memory first, since only one engine may occupy it."""
    temp_gen_path = run.path("temp_gen.wav")
    output_path = run.path("output.wav")
    if unload_clone_model is not None:
        logger.info("[Expressif] Décharge du moteur Clone (libération VRAM) ...")
        await asyncio.to_thread(unload_clone_model)
        free_vram()
    logger.info(f"[Expressif] Forward vers le sidecar (emotion={generation.emotion}) ...")
    await asyncio.to_thread(_forward_to_expressive_sidecar, target_text, voice_ref_path, generation.emotion,
                            temp_gen_path)
    run.checkpoint()
    if not os.path.exists(temp_gen_path):
        raise EngineFailure("Le moteur expressif n'a produit aucun fichier audio.")
    await asyncio.to_thread(copy_as_pcm16_mono, temp_gen_path, output_path)
    free_vram()
    return await asyncio.to_thread(file_response_with_cleanup, output_path, run.folder,
                                   {"style": "expressive", "emotion": generation.emotion})


async def generate_reading(run: GenerationRun, generation: GenerationRequest, target_text: str,
                           voice_ref_path: Optional[str]) -> AudioFileResponse:
    """A built-in reading voice; no reference, and the speed is not applied."""
    output_path = run.path("output.wav")
    logger.info("[Lecture] Génération du segment avec le moteur de lecture rapide...")
    ok = await asyncio.to_thread(generate_voice_supertonic_reading, target_text, output_path,
                                 generation.reading_voice)
    run.checkpoint()
    if not ok:
        raise EngineFailure("La génération avec le moteur de lecture a échoué. Aucun fallback autorisé.")
    free_vram()
    return await asyncio.to_thread(file_response_with_cleanup, output_path, run.folder, {"style": "reading"})


async def generate_fidelity(run: GenerationRun, generation: GenerationRequest, target_text: str,
                            voice_ref_path: Optional[str]) -> AudioFileResponse:
    """The clone engine speaks in the reference voice, then the speed change
    and the clear voice equaliser."""
    temp_gen_path = run.path("temp_gen.wav")
    output_path = run.path("output.wav")
    logger.info(f"[Engine] Starting cloning via diction engine ({generation.style})...")
    run.checkpoint()
    if VoiceCloneNode is None:
        raise EngineFailure("Le moteur de diction n'est pas chargé. Veuillez vérifier l'installation du runtime.")
    try:
        ref_audio = await asyncio.to_thread(load_clone_reference, voice_ref_path)
        ref_text, x_vector_only = await clone_reference_transcript(generation, voice_ref_path)
        logger.info(f"[Moteur de Diction] Config - x_vector_only: {x_vector_only}, "
                    f"ref_text: '{log_excerpt(ref_text)}'")

        logger.info(f"[Moteur de Diction] Generating cloned voice segments using engine {CLONE_MODEL_CHOICE} "
                    f"({CLONE_PRECISION}) on {run.device}...")
        free_vram()
        node = VoiceCloneNode()
        result = await asyncio.to_thread(
            node.generate,
            target_text=target_text,
            model_choice=CLONE_MODEL_CHOICE,
            device=CLONE_DEVICE,
            precision=CLONE_PRECISION,
            language="English" if generation.is_english_target else "Auto",
            ref_audio=ref_audio,
            ref_text=ref_text,
            x_vector_only=x_vector_only,
            seed=CLONE_SEED,
            max_new_tokens=clone_token_budget(target_text),
            top_p=CLONE_TOP_P,
            top_k=25 if generation.quality_mode == "lent" else 20,
            temperature=CLONE_TEMPERATURE,
            repetition_penalty=CLONE_REPETITION_PENALTY,
            attention=CLONE_ATTENTION,
            unload_model_after_generate=False,
        )
        run.checkpoint()
        # Past the last checkpoint: a cancel no longer stops this job, nor
        # the equaliser's ffmpeg (its time limit still bounds it).
        current_job.set(None)

        if not (isinstance(result, tuple) and result):
            raise EngineFailure("Le moteur de diction a retourné un format invalide")
        await asyncio.to_thread(write_clone_output, result[0], temp_gen_path)
        logger.info(f"[Moteur de Diction] Generated output temporarily saved to: {temp_gen_path}")
        await asyncio.to_thread(change_audio_speed, temp_gen_path, output_path, generation.speed)
        clarity_path = run.path("output_clarity.wav")
        await asyncio.to_thread(apply_voice_clarity, output_path, clarity_path)
        os.replace(clarity_path, output_path)
    except EngineCancelledError:
        raise
    except Exception as e:
        logger.error(f"[Moteur de Diction] Erreur de génération : {e}.", exc_info=True)
        # The service's own texts pass; a library's message stays in the log.
        detail = str(e) if isinstance(e, (BadRequest, EngineFailure)) else CLONE_INTERNAL_ERROR_TEXT
        raise EngineFailure(f"La génération avec le moteur de diction a échoué : {detail}") from e

    free_vram()
    if not os.path.exists(output_path):
        raise EngineFailure("La génération s'est terminée sans produire de fichier audio.")
    return await asyncio.to_thread(file_response_with_cleanup, output_path, run.folder, {"style": "fidelity"})


async def clone_reference_transcript(generation: GenerationRequest, voice_ref_path: str) -> tuple[str, bool]:
    """The reference's transcript for the clone engine and whether it clones
    from the speaker embedding alone (x_vector_only): by default no
    transcript; the caller's (or a transcription) for an English text when
    asked; the calibration prompt for a microphone recording that reads it,
    when that is enabled."""
    ref_text = ""
    x_vector_only = True
    if generation.use_reference_transcript and generation.is_english_target:
        ref_text = (generation.reference_text or "").strip()
        if ref_text:
            logger.info("[Moteur de Diction] Using caller-provided reference transcript.")
        else:
            try:
                ref_text = await asyncio.to_thread(
                    transcribe_audio_whisper, voice_ref_path, WHISPER_REFERENCE_DEVICE) or ""
            except Exception as whisper_err:
                logger.warning(f"[Moteur de Diction] Warning: reference transcription failed: "
                               f"{whisper_err}. Falling back to x_vector_only.")
                ref_text = ""
        x_vector_only = not ref_text.strip()
    elif ENABLE_MIC_REFERENCE_TEXT and generation.reference_is_mic:
        try:
            mic_transcript = await asyncio.to_thread(
                transcribe_audio_whisper, voice_ref_path, WHISPER_REFERENCE_DEVICE) or ""
        except Exception as mic_err:
            logger.warning(f"[Moteur de Diction] Mic transcription failed: {mic_err}.")
            mic_transcript = ""
        matched_prompt = match_mic_calibration_prompt(mic_transcript)
        if matched_prompt:
            ref_text = matched_prompt
            x_vector_only = False
            logger.info("[Moteur de Diction] Mic recording matches the calibration prompt; using it as ref_text.")
        else:
            logger.info("[Moteur de Diction] Mic recording does not match the calibration prompt; "
                        "keeping x_vector_only.")
    return ref_text, x_vector_only


def load_clone_reference(voice_ref_path) -> dict:
    """The reference as the clone node takes it, its peak brought to the
    reference target (blocking: run it on a worker thread)."""
    ref_waveform, ref_rate = torchaudio.load(voice_ref_path)
    max_val = float(ref_waveform.abs().max()) if ref_waveform.numel() else 0.0
    if max_val > 0:
        ref_waveform = ref_waveform / max_val * REFERENCE_AMPLITUDE_TARGET
        logger.info(f"[Moteur de Diction] Normalized reference audio amplitude peak from {max_val:.4f} "
                    f"to {REFERENCE_AMPLITUDE_TARGET}")
    return {"waveform": ref_waveform, "sample_rate": ref_rate}


def write_clone_output(generated, path) -> None:
    """The clone node's audio as a 16-bit mono WAV (blocking: run it on a
    worker thread)."""
    samples = collapse_audio_to_mono_float32(waveform_to_numpy(generated["waveform"]))
    sf.write(path, np.clip(samples, -1.0, 1.0), int(generated["sample_rate"]), subtype="PCM_16")


class StyleEngine(NamedTuple):
    generate: Callable[[GenerationRun, GenerationRequest, str, Optional[str]], Awaitable[AudioFileResponse]]
    # A reference voice, the length guard and the reference clean-up.
    takes_reference: bool


# The engine of each style in SUPPORTED_GENERATION_STYLES.
STYLE_ENGINES = {
    "fidelity": StyleEngine(generate_fidelity, takes_reference=True),
    "reading": StyleEngine(generate_reading, takes_reference=False),
    "expressive": StyleEngine(generate_expressive, takes_reference=True),
}


# ---------------------------------------------------------------------------
# Local API capabilities document.
# ---------------------------------------------------------------------------

# The endpoints that need the X-Kiv-Token header (when the backend has a token).
TOKEN_PROTECTED_ENDPOINTS = ("POST /generate_voice", "POST /convert_audio", "POST /engine/cancel",
                             "POST /engine/restart", "POST /expressive/unload")


@app.get("/local-api/capabilities", response_model=None)
def local_api_capabilities() -> dict:
    """What this service accepts, built from the constants and the presets
    that the pipeline itself can use."""
    presets = usable_preset_names()
    return {
        "service": "kiv-local-api",
        "version": "1",
        "local_only": True,
        "base_url": "http://127.0.0.1:47637",
        "endpoints": {
            "status": "/status",
            "capabilities": "/local-api/capabilities",
            "state": "/engine/state",
            "cancel": "/engine/cancel",
            "restart": "/engine/restart",
            "expressive_status": "/expressive/status",
            "generate": "/generate_voice",
            "convert_audio": "/convert_audio",
        },
        "generation": {
            "content_type": "multipart/form-data",
            "auth": {
                "header": "X-Kiv-Token",
                "applies_to": list(TOKEN_PROTECTED_ENDPOINTS),
                "note": "Required only when the backend was started with KIV_BACKEND_TOKEN set "
                        "(packaged app). The token is shown in the local API panel.",
            },
            "styles": sorted(SUPPORTED_GENERATION_STYLES),
            "input_modes": ["text", "speech"],
            "quality_modes": ["moyen", "lent"],
            "reading_voices": sorted(SUPPORTED_SUPERTONIC_VOICES),
            "preset_voices": presets,
            "outputs": ["wav"],
            "text_limits": {"fidelity_max_chars": CLONE_MAX_TEXT_CHARS},
            "expressive": {
                "emotions": sorted(EXPRESSIVE_EMOTIONS),
                "languages": sorted(EXPRESSIVE_LANGUAGES),
                "preset_voices": [name for name in presets if name.startswith("kiv_en_")],
                "requires_reference_voice": True,
                "installation_required": True,
                "first_generation_loads_model": True,
                "request_timeout_seconds": EXPRESSIVE_SIDECAR_TIMEOUT_S,
                "note": "Use style=expressive with English text, an English preset_voice or "
                        "reference_audio, and one supported emotion. The engine must first be "
                        "installed in the Kiv application.",
            },
        },
        "required_fields": {
            "reading": ["text", "style=reading"],
            "fidelity_with_preset": ["text", "style=fidelity", "preset_voice"],
            "fidelity_with_reference": ["text", "style=fidelity", "reference_audio"],
            "expressive_with_preset": ["text", "style=expressive", "preset_voice", "emotion"],
            "expressive_with_reference": ["text", "style=expressive", "reference_audio", "emotion"],
        },
        "optional_fields": {
            "cleanup_reference": "false by default; runs speaker diarization only when explicitly requested",
            "use_reference_transcript": "false by default; avoids slow automatic reference transcription",
            "reference_text": "optional exact transcript used only when use_reference_transcript=true",
        },
        "post_processing": {
            "voice_clarity": "Fidelity output passes through Kiv's own clear voice equaliser, tuned "
                             "slightly softer than the reference filter it was matched against.",
        },
        "safety": {
            "voice_rights_required_for_fidelity": True,
            "voice_rights_required_for_expressive": True,
            "bind": "127.0.0.1",
        },
    }


# The packages loaded above (PyTorch, librosa, the web framework) live as
# long as the process. Keeping their objects out of the collector's scans
# makes each full collection that free_vram runs between generation steps
# take a millisecond instead of tens of milliseconds, during which the
# collector holds the interpreter and /status, /engine/state and
# /engine/cancel could not be answered. librosa loads its audio and effects
# parts (with SciPy and Numba) on first use: load them now so they are
# frozen too.
if not isinstance(librosa, _MissingPackage):
    importlib.import_module("librosa.core.audio")
    importlib.import_module("librosa.effects")

gc.freeze()


if __name__ == "__main__":
    temporary_files_follow_service_folder()
    logger.info("[Engine] Starting kiv API engine on 127.0.0.1:47637...")
    StoppingServer(uvicorn.Config(app, host="127.0.0.1", port=BACKEND_PORT,
                                  timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS)).run()
