"""The real Kiv window: the stored interface, the page bridge, the save
dialog, the opener, the single instance and the navigation rules."""
import re
import time


def page(kiv, code, timeout=30):
    """Runs an expression (a promise is awaited) in the page; its value or raises."""
    script = ("const done = arguments[arguments.length - 1];"
              f"Promise.resolve().then(() => ({code}))"
              ".then(v => done({ok: true, v}), e => done({ok: false, e: String(e)}));")
    result = kiv.run_async(script, timeout=timeout)
    assert result["ok"], result
    return result["v"]


def test_interface_loads_from_the_app_origin(kiv):
    assert kiv.url() == "kiv://localhost/"
    state = page(kiv, "[document.title, innerWidth, innerHeight, isSecureContext,"
                      " document.getElementById('root').childElementCount > 0]")
    assert state == ["Kiv", 550, 780, True, True]
    # A path that names no stored file still serves the entry page.
    assert page(kiv, "fetch('/no/such/page').then(r => r.text()).then(t => t.includes('id=\"root\"'))") is True


def test_bridge_round_trip_and_argument_errors(kiv):
    # No engine of this window's host runs: the token stays with the host.
    refused = kiv.invoke("get_backend_token", {"extra": 1})
    assert (refused["ok"], refused["type"]) == (False, "string")
    assert refused["error"].startswith("The Kiv backend is not running")
    assert not re.search(r"[0-9a-f]{64}", refused["error"])
    # The port's reading (other tests' engines may hold it meanwhile).
    listener = kiv.invoke("backend_listener")
    assert listener["ok"] and set(listener["value"]) == {"port", "state", "account", "program"}
    assert listener["value"]["port"] == 47637 and listener["value"]["state"] in ("none", "foreign")
    assert kiv.invoke("check_runtime", {"locale": "fr"}) == {"ok": True, "value": False}
    assert kiv.invoke("Check_Runtime") == {"ok": False, "error": "Command Check_Runtime not found", "type": "string"}
    # The whole name counts, also past a NUL character.
    assert kiv.invoke("check_runtime\u0000x") == {"ok": False, "error": "Command check_runtime\u0000x not found",
                                                  "type": "string"}
    missing = kiv.invoke("save_audio_file", {})
    assert missing["error"] == ("invalid args `fileName` for command `save_audio_file`: "
                                "command save_audio_file missing required key fileName")
    assert missing["type"] == "string"
    assert kiv.invoke("load_custom_voice", {"id": 5})["error"].startswith(
        "invalid args `id` for command `load_custom_voice`: ")
    assert kiv.invoke("save_custom_voice", {"id": "v", "bytes": [1, 256]})["error"].startswith(
        "invalid args `bytes` for command `save_custom_voice`: ")
    raw = page(kiv, "window.__KIV_HOST__.invoke('load_custom_voice', new Uint8Array(3)).catch(e => e)")
    assert raw.endswith("expected a value for key id but the IPC call used a bytes payload")


def test_voice_bytes_cross_both_ways(kiv):
    # A typed array (compact) and a plain array of numbers go in; a voice comes
    # back as its address on the application's scheme, which serves the file.
    saved = page(kiv, "window.__KIV_HOST__.invoke('save_custom_voice', "
                      "{id: 'Voice1', bytes: Uint8Array.from({length: 70000}, (_, i) => i % 256)})")
    assert saved.endswith("/kiv/voices/Voice1.wav")
    assert kiv.invoke("load_custom_voice", {"id": "Voice1"})["value"] == "kiv://localhost/voices/Voice1.wav"
    loaded = page(kiv, "window.__KIV_HOST__.invoke('load_custom_voice', {id: 'Voice1'})"
                       ".then(address => fetch(address)).then(r => Promise.all([r.headers.get('content-type'), r.bytes()]))"
                       ".then(([type, u]) => [type, u.length, u.every((v, i) => v === i % 256)])")
    assert loaded == ["audio/wav", 70000, True]
    assert kiv.invoke("save_custom_voice", {"id": "Voice2", "bytes": [1, 2, 3]})["ok"]
    # Saved again under the same id: the address serves the new content.
    assert kiv.invoke("save_custom_voice", {"id": "Voice1", "bytes": [4, 5]})["ok"]
    assert page(kiv, "fetch('kiv://localhost/voices/Voice1.wav').then(r => r.bytes()).then(u => [...u])") == [4, 5]
    assert kiv.invoke("delete_custom_voice", {"id": "Voice1"}) == {"ok": True, "value": None}
    assert kiv.invoke("load_custom_voice", {"id": "Voice1"})["error"].startswith("Impossible de charger la voix : ")
    # Only voice files are served there: no other path of the data folder.
    assert page(kiv, "fetch('kiv://localhost/voices/..%2F..%2Fkiv.log').then(r => r.status, e => 'refused')") \
        == "refused"


def test_installation_events_reach_the_page(kiv):
    # A file where the data folder goes ends the installation at once with install-error.
    data = kiv.home / ".local/share"
    data.mkdir(parents=True, exist_ok=True)
    if (data / "kiv").exists():
        (data / "kiv").rename(data / "kiv-aside")
    (data / "kiv").write_text("in the way")
    try:
        got = page(kiv, """(async () => {
            const events = [];
            const unlisten = await window.__KIV_HOST__.listen('install-error', e => events.push(e));
            const reply = await window.__KIV_HOST__.invoke('install_runtime', {locale: 'en-GB'});
            for (let i = 0; i < 100 && !events.length; i++) await new Promise(r => setTimeout(r, 50));
            unlisten();
            return [reply, events.length, events[0] && events[0].event, typeof (events[0] && events[0].payload)];
        })()""")
    finally:
        (data / "kiv").unlink()
        if (data / "kiv-aside").exists():
            (data / "kiv-aside").rename(data / "kiv")
    assert got == ["Installation started", 1, "install-error", "string"]


def test_save_dialog_writes_the_chosen_file(kiv):
    target = kiv.home / "exports" / "new folder" / "take.mp3"
    kiv.set_save_answer(target)
    saved = page(kiv, "window.__KIV_HOST__.invoke('save_audio_file', "
                      "{fileName: 'a:b?c.MP3', bytes: new Uint8Array([73, 68, 51, 4])})")
    assert saved == str(target)
    assert target.read_bytes() == b"ID3\x04"
    call = kiv.portal_calls()[-1]
    assert call["method"] == "SaveFile" and call["title"] == "Enregistrer l'audio Kiv"
    assert call["options"]["current_name"] == "a_b_c.MP3"
    assert call["options"]["filters"] == [["Audio", [[0, "*.wav"], [0, "*.mp3"], [0, "*.ogg"]]], ["MP3", [[0, "*.mp3"]]]]

    kiv.set_save_answer(None)
    assert page(kiv, "window.__KIV_HOST__.invoke('save_audio_file', {fileName: 'x.wav', bytes: [1]}).catch(e => e)") \
        == "save_cancelled"


def test_a_blob_is_saved_by_its_address(kiv):
    # The page hands over the Blob's object URL; the web view downloads it into
    # the chosen file, which replaces the old one and keeps its mode.
    target = kiv.home / "blobs" / "take.wav"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(b"old")
    target.chmod(0o640)
    kiv.set_save_answer(target)
    save = """const [size, done] = arguments;
        const bytes = Uint8Array.from({length: size}, (_, i) => (i * 7) & 255);
        const url = URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'}));
        window.__KIV_HOST__.invoke('save_audio_url', {fileName: 'take.wav', url, size})
            .then(path => done({path}), error => done({error}))
            .finally(() => URL.revokeObjectURL(url));"""
    size = 3 * 1024 * 1024 + 5
    assert kiv.run_async(save, size) == {"path": str(target)}
    assert target.read_bytes() == bytes((i * 7) & 255 for i in range(size))
    assert target.stat().st_mode & 0o777 == 0o640
    assert [p.name for p in target.parent.iterdir()] == ["take.wav"]  # no temporary file left
    assert kiv.portal_calls()[-1]["options"]["current_name"] == "take.wav"

    kiv.set_save_answer(None)
    assert kiv.run_async(save, 10) == {"error": "save_cancelled"}
    # Only the page's own Blobs are downloaded, and an empty one opens no dialog.
    calls = len(kiv.portal_calls())
    assert kiv.invoke("save_audio_url", {"fileName": "x.wav", "url": "https://example.com/x.wav", "size": 3}) \
        == {"ok": False, "error": "Adresse de l'audio refusée : https://example.com/x.wav", "type": "string"}
    assert kiv.run_async(save, 0) == {"error": "Le fichier audio est vide."}
    assert len(kiv.portal_calls()) == calls


def test_commands_wait_while_the_dialog_is_open(kiv):
    kiv.set_save_answer(kiv.home / "held.wav")
    kiv.hold_dialog(True)
    try:
        page(kiv, """(() => {
            window.order = [];
            window.__KIV_HOST__.invoke('save_audio_file', {fileName: 'held.wav', bytes: new Uint8Array([1])})
                .then(() => window.order.push('save'));
            window.__KIV_HOST__.invoke('backend_listener').then(() => window.order.push('listener'));
            return true;
        })()""")
        time.sleep(1.0)
        assert page(kiv, "window.order") == []
    finally:
        kiv.hold_dialog(False)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(page(kiv, "window.order")) < 2:
        time.sleep(0.1)
    assert page(kiv, "window.order") == ["save", "listener"]


def test_opener_scope_and_link_clicks(kiv):
    assert page(kiv, "window.__KIV_HOST__.openUrl('https://kiv.example/news').then(() => 'opened')") == "opened"
    refused = page(kiv, "window.__KIV_HOST__.openUrl('file:///etc/passwd').then(() => 'opened', e => e)")
    assert refused.startswith("URL not allowed")
    page(kiv, """(() => {
        const add = (href, target) => { const a = document.createElement('a'); a.href = href;
            if (target) a.target = target; document.body.append(a); return a; };
        add('https://kiv.example/blank', '_blank').click();
        add('javascript:void(0)', '_blank').click();
        add('http://kiv.example/plain').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));
        add('https://kiv.example/middle', '_blank').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 1}));
        return true;
    })()""")
    time.sleep(0.5)
    opened = [c["uri"] for c in kiv.portal_calls() if c["method"] == "OpenURI"]
    assert opened == ["https://kiv.example/news", "https://kiv.example/blank", "http://kiv.example/plain"]
    assert kiv.url() == "kiv://localhost/"


def test_no_navigation_away_and_no_new_windows(kiv):
    kiv.run("location.href = 'https://kiv.example/elsewhere'")
    assert kiv.run("return String(window.open('kiv://localhost/'))") == "null"
    time.sleep(0.5)
    assert kiv.url() == "kiv://localhost/"
    assert len(kiv.window_handles()) == 1
