"""The service shell: token, allowed origins, error bodies, job state,
restart and the clone-engine loading."""

import hashlib
import hmac

import httpx
import pytest
from conftest import BACKEND_PORT, BACKEND_URL, kill_listeners, running_backend, service_client, wait_for_status

TOKEN = "a" * 64
DEV_ORIGIN = "http://127.0.0.1:1420"


@pytest.fixture
def service(load_backend):
    main = load_backend({"KIV_BACKEND_TOKEN": f"  {TOKEN}\n"})

    # Two extra routes that raise, to see the mapping of errors to answers.
    @main.app.post("/_test/raise/{kind}", dependencies=main.TOKEN_REQUIRED)
    def _raise(kind: str, number: int = main.Form(...)):
        raise {"value": main.BadRequest("mauvaise entrée"), "runtime": main.EngineFailure("moteur en panne"),
               "other": KeyError("x"), "cancel": main.EngineCancelledError(),
               "busy": main.EngineBusyError(main.ENGINE_BUSY_MESSAGE),
               # A library's own errors: their texts (server paths) never reach the caller.
               "library_value": ValueError("could not broadcast /tmp/kiv_job_1/ref.wav"),
               "library_runtime": RuntimeError("Error opening '/tmp/kiv_job_1/temp_gen.wav': "
                                               "Format not recognised.")}[kind]

    return main


@pytest.fixture
def client(service):
    return service_client(service.app, raise_server_exceptions=False)


@pytest.mark.parametrize("headers, expected", [
    ({}, 401),
    ({"X-Kiv-Token": ""}, 401),
    ({"X-Kiv-Token": TOKEN[:-1] + "b"}, 401),
    ({"X-Kiv-Token": TOKEN + " "}, 401),
    ({"X-Kiv-Token": "é" * 64}, 401),
    ({"X-Kiv-Token": TOKEN}, 200),
])
def test_token_rule_on_protected_route(client, headers, expected):
    raw = [(k.encode(), v.encode("utf-8")) for k, v in {**headers, "Origin": DEV_ORIGIN}.items()]
    response = client.post("/engine/cancel", headers=raw)
    assert response.status_code == expected
    assert response.headers.get("access-control-allow-origin") == DEV_ORIGIN
    if expected == 401:
        assert response.json() == {"error": "Token backend manquant ou invalide.", "code": "invalid_token"}


@pytest.mark.parametrize("path", ["/status", "/engine/state"])
def test_open_routes_need_no_token(client, path):
    assert client.get(path).status_code == 200


def test_without_token_everything_is_open(load_backend):
    for env in ({}, {"KIV_BACKEND_TOKEN": "   "}):
        main = load_backend(env)
        assert main.BACKEND_AUTH_TOKEN == ""
        assert service_client(main.app).post("/engine/cancel").status_code == 200


def test_wrong_token_wins_over_bad_form_field(client):
    response = client.post("/_test/raise/value", data={"number": "not-a-number"},
                           headers={"X-Kiv-Token": "wrong"})
    assert response.status_code == 401
    response = client.post("/_test/raise/value", data={"number": "nan?"},
                           headers={"X-Kiv-Token": TOKEN})
    assert (response.status_code, response.json()) == (
        422, {"error": "Valeur invalide pour le champ number.", "code": "invalid_field"})


@pytest.mark.parametrize("kind, status, code, text", [
    ("value", 400, "bad_request", "mauvaise entrée"),
    ("runtime", 500, "engine_error", "moteur en panne"),
    ("cancel", 500, "engine_error", "Génération annulée."),
    ("busy", 409, "engine_busy",
     "Le moteur kiv est déjà occupé. Vous pouvez annuler la génération en cours ou relancer le moteur."),
    *[(kind, 500, "unexpected_error",
       "Le moteur vocal a rencontré une erreur inattendue. Consultez les logs backend pour le détail.")
      for kind in ("other", "library_value", "library_runtime")],
])
@pytest.mark.parametrize("origin, allowed", [
    (DEV_ORIGIN, True), ("kiv://localhost", True), ("http://localhost:1420", True),
    ("http://evil.example", False), (None, False),
])
def test_error_bodies_and_cors(client, kind, status, code, text, origin, allowed):
    headers = {"X-Kiv-Token": TOKEN}
    if origin:
        headers["Origin"] = origin
    response = client.post(f"/_test/raise/{kind}", data={"number": "1"}, headers=headers)
    assert response.status_code == status
    assert response.json() == {"error": text, "code": code}
    assert response.headers.get("access-control-allow-origin") == (origin if allowed else None)
    # Never "Origin, Origin": the CORS layer and the error answer name it once between them.
    assert response.headers.get_list("vary") in ([["Origin"]] if allowed else [[], ["Origin"]])


@pytest.mark.parametrize("method, path, status, body", [
    ("GET", "/nowhere", 404, {"error": "Adresse inconnue du moteur kiv.", "code": "not_found"}),
    ("GET", "/engine/cancel", 405,
     {"error": "Méthode non acceptée à cette adresse du moteur kiv.", "code": "method_not_allowed"}),
])
def test_framework_refusals_share_the_error_shape(client, method, path, status, body):
    response = client.request(method, path, headers={"X-Kiv-Token": TOKEN})
    assert (response.status_code, response.json()) == (status, body)


def test_allowed_origins_are_exact_and_sorted(service):
    assert service.ALLOWED_ORIGINS == ["http://127.0.0.1:1420", "http://localhost:1420", "kiv://localhost"]


@pytest.mark.parametrize("origin, allowed", [(DEV_ORIGIN, True), ("https://example.org", False)])
def test_preflight(client, origin, allowed):
    response = client.options("/engine/cancel", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "x-kiv-token"})
    assert (response.status_code == 200) is allowed
    assert response.headers.get("access-control-allow-origin") == (origin if allowed else None)


def test_job_state_transitions(service):
    state = service.EngineJobState()
    snap = state.request_cancel()
    assert snap == {"status": "idle", "current_job_id": None, "can_cancel": False,
                    "message": "Aucune génération en cours.", "started_at": None}

    job = state.begin_generation("Génération en cours.")
    assert len(job) == 36 and state.snapshot()["status"] == "generating"
    with pytest.raises(service.EngineBusyError, match="déjà occupé"):
        state.begin_generation("x")
    state.raise_if_cancelled(job)  # nothing requested yet

    for _ in range(2):
        snap = state.request_cancel()
        assert (snap["status"], snap["can_cancel"]) == ("cancelling", True)
        assert snap["message"] == "Annulation demandée. Le moteur termine l'étape en cours."
    with pytest.raises(service.EngineCancelledError, match="Génération annulée."):
        state.raise_if_cancelled(job)
    state.raise_if_cancelled("another-job")  # other ids are never cancelled

    state.finish_generation("another-job")
    assert state.snapshot()["status"] == "cancelling"
    state.finish_generation(job)
    assert state.snapshot() == {"status": "idle", "current_job_id": None, "can_cancel": False,
                                "message": "Moteur kiv prêt.", "started_at": None}


def test_restart_is_final(service):
    state = service.EngineJobState()
    job = state.begin_generation("x")
    state.mark_restarting()
    assert state.request_cancel()["status"] == "restarting"
    with pytest.raises(service.EngineCancelledError):
        state.raise_if_cancelled(job)
    # The job ending after the restart was accepted does not reopen the engine.
    state.finish_generation(job)
    assert state.snapshot()["status"] == "restarting"
    with pytest.raises(service.EngineBusyError):
        state.begin_generation("y")


@pytest.mark.parametrize("force, accepted", [
    ("true", True), ("OUI ", True), ("yes", True), ("restart", True), ("1", True), (" True\t", True),
    ("non", False), ("false", False), ("0", False), ("", False), ("truee", False),
])
def test_force_values(service, force, accepted):
    assert service.should_restart_backend_after_response(force) is accepted


def test_ignored_restart_changes_nothing(client, service):
    response = client.post("/engine/restart", data={"force": "non"}, headers={"X-Kiv-Token": TOKEN})
    assert response.json() == {"status": "ignored"}
    assert service.ENGINE_STATE.snapshot()["status"] == "idle"


def test_status_without_clone_engine(load_backend, caplog):
    main = load_backend({})
    assert main.VoiceCloneNode is None and main.KIV_ENGINE_ROOT == ""
    assert "Clone engine path not found" in caplog.text
    body = service_client(main.app).get("/status").json()
    assert body["status"] == "ok" and body["diction_engine_available"] is False
    assert body["ffmpeg_available"] is True and body["gpu_available"] is False


CHALLENGE = "0123456789abcdef" * 4
# HMAC-SHA256 of "kiv-status-proof:" + CHALLENGE keyed with "c" * 64: the
# host's test checks the same vector.
PROOF = "515e658dc81c266ba4a7bce8eab0830d65e434eda01c8f979ef43d9d46a08144"


def independent_proof(token, challenge):
    return hmac.new(token.encode(), b"kiv-status-proof:" + challenge.encode(), hashlib.sha256).hexdigest()


@pytest.mark.parametrize("token, challenge, proof", [
    ("c" * 64, CHALLENGE, PROOF),
    ("c" * 64, "f" * 32, independent_proof("c" * 64, "f" * 32)),
    ("c" * 64, "0" * 128, independent_proof("c" * 64, "0" * 128)),
    # No well-formed challenge, or no token: no proof, the document as before.
    ("c" * 64, None, None),
    ("c" * 64, "f" * 31, None),
    ("c" * 64, "0" * 129, None),
    ("c" * 64, CHALLENGE.upper(), None),
    ("c" * 64, CHALLENGE[:-1] + "g", None),
    ("c" * 64, CHALLENGE + "\n", None),
    ("", CHALLENGE, None),
])
def test_status_proves_the_token_without_sending_it(load_backend, token, challenge, proof):
    main = load_backend({"KIV_BACKEND_TOKEN": token} if token else {})
    response = service_client(main.app).get("/status", params={"challenge": challenge} if challenge else None)
    document = response.json()
    assert response.status_code == 200
    assert set(document) == {"status", "gpu_available", "diction_engine_available", "ffmpeg_available"} | (
        {"proof"} if proof else set())
    assert document.get("proof") == proof
    assert token == "" or token not in response.text


def test_starts_without_the_audio_packages(load_backend, monkeypatch, tmp_path):
    """Only PyTorch, NumPy, the web framework, uvicorn and the provenance
    module are needed to start: without librosa, soundfile and torchaudio
    the service answers, and a WAV conversion (standard library only) works."""
    import sys
    for name in ("librosa", "soundfile", "torchaudio"):
        monkeypatch.setitem(sys.modules, name, None)
    main = load_backend({"KIV_BACKEND_TOKEN": TOKEN})
    client = service_client(main.app)
    assert client.get("/status").json()["status"] == "ok"
    wav = b"RIFF" + (36).to_bytes(4, "little") + b"WAVEfmt " + bytes.fromhex(
        "10000000010001002256000044ac00000200100064617461 00000000".replace(" ", ""))
    response = client.post("/convert_audio", data={"format": "wav"}, headers={"X-Kiv-Token": TOKEN},
                           files={"audio": ("audio.wav", wav, "audio/wav")})
    assert response.status_code == 200 and response.content.startswith(wav[:4])
    assert b"genere-par-IA" in response.content
    # A generation that needs them fails as an answer, not as a crash.
    response = client.post("/generate_voice", data={"text": "Bonjour", "style": "reading"},
                           headers={"X-Kiv-Token": TOKEN})
    assert response.status_code == 500 and response.json()["code"] == "engine_error"


NODE_SOURCE = '''
class VoiceCloneNode:
    pass

def unload_cached_model():
    return "unloaded"
'''


@pytest.mark.parametrize("where", ["bundled", "KIV_ENGINE_ROOT", "KIV_COMFY_ROOT"])
def test_clone_engine_is_loaded(load_backend, runtime_dir, tmp_path, where):
    root = runtime_dir / "comfyUI" if where == "bundled" else tmp_path / "engine"
    node_dir = root / "custom_nodes" / "ComfyUI-Qwen-TTS"
    node_dir.mkdir(parents=True)
    (node_dir / "nodes.py").write_text(NODE_SOURCE)
    main = load_backend({} if where == "bundled" else {where: str(root)})
    assert main.KIV_ENGINE_ROOT == str(root)
    assert main.VoiceCloneNode is not None and main.unload_clone_model() == "unloaded"
    assert service_client(main.app).get("/status").json()["diction_engine_available"] is True


def test_broken_clone_engine_is_tolerated(load_backend, runtime_dir, caplog):
    node_dir = runtime_dir / "comfyUI" / "custom_nodes" / "ComfyUI-Qwen-TTS"
    node_dir.mkdir(parents=True)
    (node_dir / "nodes.py").write_text("import a_package_that_is_not_there\n")
    main = load_backend({})
    assert main.VoiceCloneNode is None
    assert "Error loading voice clone nodes:" in caplog.text


def test_cache_environment(load_backend, runtime_dir, monkeypatch):
    monkeypatch.setenv("SUPERTONIC_CACHE_DIR", "/elsewhere")
    monkeypatch.setenv("HF_HOME", "/overwritten")
    load_backend({})
    import os
    cache = runtime_dir / ".cache"
    assert cache.is_dir()
    assert os.environ["HF_HOME"] == os.environ["TRANSFORMERS_CACHE"] == str(cache / "huggingface")
    assert os.environ["CACHED_PATH_CACHE_ROOT"] == str(cache / "cached_path")
    assert os.environ["SUPERTONIC_CACHE_DIR"] == "/elsewhere"


def test_shims_and_version_lookup(load_backend):
    load_backend({})
    import importlib.metadata
    import sys
    assert importlib.metadata.version("torchcodec") == "0.1.0"
    assert importlib.metadata.version("a-package-that-is-not-installed") == "0.0.0"
    assert importlib.metadata.version("fastapi") != "0.0.0"
    assert sys.modules["flair.models"].anything().more.attributes is not None
    from boto3.docs.docstring import SubResourceDocstring
    from botocore.docs.docstring import ClientMethodDocstring
    from botocore.docs.utils import AppendParamDocumentation
    assert ClientMethodDocstring("anything") == "" and SubResourceDocstring() == ""
    AppendParamDocumentation("x", "y").append_documentation(None)


def test_real_process_restart(runtime_dir):
    """The service relaunches itself: the old process exits, a new one from
    the same interpreter and script answers, and the restart log has a line."""
    with running_backend(runtime_dir, {"KIV_BACKEND_TOKEN": TOKEN}) as proc:
        cancel = httpx.post(f"{BACKEND_URL}/engine/cancel", headers={"X-Kiv-Token": TOKEN})
        assert cancel.json()["status"] == "idle"
        answer = httpx.post(f"{BACKEND_URL}/engine/restart", headers={"X-Kiv-Token": TOKEN})
        assert answer.json() == {"status": "restarting",
                                 "message": "Le moteur vocal redémarre. Réessayez dans quelques secondes."}
        assert httpx.get(f"{BACKEND_URL}/engine/state").json()["status"] == "restarting"
        assert proc.wait(timeout=10) == 0
        try:
            wait_for_status(timeout=60)
            # The relaunched service has the same token.
            assert httpx.post(f"{BACKEND_URL}/engine/cancel").status_code == 401
            assert httpx.post(f"{BACKEND_URL}/engine/cancel",
                              headers={"X-Kiv-Token": TOKEN}).status_code == 200
        finally:
            kill_listeners(BACKEND_PORT)
    log = (runtime_dir / ".cache" / "logs" / "backend_restart.log").read_text(encoding="utf-8")
    assert "--- kiv restart requested " in log
