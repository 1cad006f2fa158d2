"""GET /local-api/capabilities: the document, and that what it announces is
what the service accepts."""

import json
import os

import pytest
from conftest import service_client
from generation_support import SITE_PACKAGES, furnish_runtime, make_presets

TOKEN = "d" * 64

EXPECTED = {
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
            "applies_to": ["POST /generate_voice", "POST /convert_audio", "POST /engine/cancel",
                           "POST /engine/restart", "POST /expressive/unload"],
            "note": "Required only when the backend was started with KIV_BACKEND_TOKEN set (packaged app). "
                    "The token is shown in the local API panel.",
        },
        "styles": ["expressive", "fidelity", "reading"],
        "input_modes": ["text", "speech"],
        "quality_modes": ["moyen", "lent"],
        "reading_voices": ["F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"],
        "preset_voices": ["kiv_en_f_01", "kiv_en_m_02", "kiv_fr_f_01"],
        "outputs": ["wav"],
        "text_limits": {"fidelity_max_chars": 1200},
        "expressive": {
            "emotions": ["afraid", "angry", "calm", "disgusted", "happy", "melancholic", "neutral", "sad",
                         "surprised"],
            "languages": ["en"],
            "preset_voices": ["kiv_en_f_01", "kiv_en_m_02"],
            "requires_reference_voice": True,
            "installation_required": True,
            "first_generation_loads_model": True,
            "request_timeout_seconds": 600,
            "note": "Use style=expressive with English text, an English preset_voice or reference_audio, and "
                    "one supported emotion. The engine must first be installed in the Kiv application.",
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
        "voice_clarity": "Fidelity output passes through Kiv's own clear voice equaliser, tuned slightly "
                         "softer than the reference filter it was matched against.",
    },
    "safety": {
        "voice_rights_required_for_fidelity": True,
        "voice_rights_required_for_expressive": True,
        "bind": "127.0.0.1",
    },
}


@pytest.fixture(scope="module")
def presets(tmp_path_factory):
    return make_presets(tmp_path_factory.mktemp("presets"))


@pytest.fixture
def main(load_backend, runtime_dir, presets, monkeypatch):
    furnish_runtime(runtime_dir, presets, comfy=False)
    monkeypatch.syspath_prepend(str(SITE_PACKAGES))
    return load_backend({"KIV_BACKEND_TOKEN": TOKEN})


def test_document_snapshot_without_token(main):
    response = service_client(main.app).get("/local-api/capabilities")
    assert response.status_code == 200
    # Same content and the same key order.
    assert response.text == json.dumps(EXPECTED, ensure_ascii=False, separators=(",", ":"))


def test_everything_listed_is_accepted(main):
    document = service_client(main.app).get("/local-api/capabilities").json()
    generation = document["generation"]
    for style in generation["styles"]:
        assert main.normalize_generation_style(style) == style
    for voice in generation["reading_voices"]:
        assert main.normalize_supertonic_voice_name(voice) == voice
    for emotion in generation["expressive"]["emotions"]:
        assert main.normalize_expressive_emotion(emotion) == emotion
    for preset in generation["preset_voices"] + generation["expressive"]["preset_voices"]:
        assert os.path.isfile(main.resolve_preset_path(preset))
    assert set(generation["expressive"]["preset_voices"]) <= set(generation["preset_voices"])
    routes = {(method, route.path) for route in main.app.routes for method in getattr(route, "methods", ())}
    for path in document["endpoints"].values():
        assert any(p == path for _, p in routes), path
    for entry in generation["auth"]["applies_to"]:
        method, path = entry.split(" ")
        assert (method, path) in routes
        assert service_client(main.app).request(method, path).status_code == 401


def test_without_presets_both_lists_are_empty(load_backend, runtime_dir, monkeypatch):
    monkeypatch.syspath_prepend(str(SITE_PACKAGES))
    main = load_backend({})
    generation = service_client(main.app).get("/local-api/capabilities").json()["generation"]
    assert generation["preset_voices"] == [] and generation["expressive"]["preset_voices"] == []
