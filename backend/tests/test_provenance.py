"""AI-provenance marking: the LIST/INFO chunk, the marker reader, stamping
and the ffmpeg tag arguments."""

import datetime
import importlib
import os
import struct
import sys

import pytest
from conftest import REPO

GOLDEN_DATE = datetime.date(2026, 1, 2)
GOLDEN_CHUNK = REPO / "testdata" / "provenance" / "kiv_info_chunk_nolabel_2026-01-02.bin"
DISCLOSURE = ("Audio genere par intelligence artificielle (Kiv). Contenu synthetique devant etre "
              "signale conformement a l'article 50 du reglement UE 2024/1689 (AI Act).")


@pytest.fixture
def files(tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    return folder


@pytest.fixture
def prov(runtime_dir, monkeypatch):
    monkeypatch.syspath_prepend(str(runtime_dir))
    sys.modules.pop("ai_provenance", None)
    return importlib.import_module("ai_provenance")


def plain_wav(samples=b"\x01\x00\xff\x7f" * 50, extra_chunks=b""):
    """A 16-bit mono 24 kHz WAV: 44 header bytes, then the samples."""
    fmt = struct.pack("<4sIHHIIHH", b"fmt ", 16, 1, 1, 24000, 48000, 2, 16)
    body = b"WAVE" + fmt + extra_chunks + b"data" + struct.pack("<I", len(samples)) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def info_chunk(frames):
    """A LIST/INFO chunk from (tag, raw text bytes) frames, as the format
    lays it out (zero byte, pad byte when the data size is odd)."""
    body = b"INFO"
    for tag, text in frames:
        data = text + b"\x00"
        body += tag + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")
    return b"LIST" + struct.pack("<I", len(body)) + body


def parse_info(chunk):
    assert chunk[:4] == b"LIST" and chunk[8:12] == b"INFO"
    assert struct.unpack_from("<I", chunk, 4)[0] == len(chunk) - 8
    frames, pos = [], 12
    while pos < len(chunk):
        tag, size = chunk[pos:pos + 4], struct.unpack_from("<I", chunk, pos + 4)[0]
        data = chunk[pos + 8:pos + 8 + size]
        assert data.endswith(b"\x00")
        pad = size % 2
        if pad:
            assert chunk[pos + 8 + size] == 0
        frames.append((tag.decode(), data[:-1].decode("latin-1"), size))
        pos += 8 + size + pad
    assert pos == len(chunk)
    return frames


def test_golden_chunk_layout(prov):
    golden = GOLDEN_CHUNK.read_bytes()
    assert len(golden) == 256 and struct.unpack_from("<I", golden, 4)[0] == 248
    assert parse_info(golden) == [
        ("ISFT", "Kiv", 4),
        ("IART", "Kiv", 4),
        ("ICMT", DISCLOSURE + " [genere-par-IA]", 170),
        ("ICRD", "2026-01-02", 11),
        ("IGNR", "AI Generated", 13),
    ]
    assert prov._build_info_chunk(None, date=GOLDEN_DATE) == golden


@pytest.mark.parametrize("meta, label, added", [
    (None, "", 256),
    ({"style": "fidelity"}, "fidelity", 268),
    ({"style": "reading"}, "reading", 266),
    ({"style": "expressive", "emotion": "joie"}, "expressive", 270),
    ({"engine": "  clone ", "style": "fidelity"}, "clone", 264),
    ({"engine": "   ", "style": "reading"}, "reading", 266),
    ({"engine": None}, "", 256),
    ("fidelity", "", 256),
    ({"style": "voix\u8bed"}, "voix?", 264),
])
@pytest.mark.parametrize("in_place", [False, True])
def test_stamp_appends_one_chunk(prov, files, meta, label, added, in_place):
    original = plain_wav()
    path = files / "output.wav"
    path.write_bytes(original)

    assert prov.stamp_wav(str(path), meta, date=GOLDEN_DATE, in_place=in_place) is True

    assert os.listdir(files) == ["output.wav"]
    marked = path.read_bytes()
    assert len(marked) == len(original) + added
    assert struct.unpack_from("<I", marked, 4)[0] == len(marked) - 8
    assert marked[8:len(original)] == original[8:]
    comment = (f"[{label}] " if label else "") + DISCLOSURE + " [genere-par-IA]"
    assert dict((t, v) for t, v, _ in parse_info(marked[len(original):]))["ICMT"] == comment
    assert prov.has_kiv_provenance(str(path))


def test_stamping_is_idempotent_and_keeps_other_lists(prov, files):
    unrelated = info_chunk([(b"ICMT", b"enregistrement du micro"), (b"ISFT", b"Lavf59")])
    path = files / "a.wav"
    path.write_bytes(plain_wav(extra_chunks=unrelated))
    assert not prov.has_kiv_provenance(str(path))

    assert prov.stamp_wav(str(path), {"style": "reading"})
    once = path.read_bytes()
    assert once.count(b"LIST") == 2
    assert prov.stamp_wav(str(path), {"style": "fidelity"})
    assert path.read_bytes() == once

    # Another writer's comment that holds the marker counts as marked.
    merged = plain_wav() + info_chunk([(b"ICMT", b"joined segments [genere-par-IA] v2")])
    path.write_bytes(merged)
    assert prov.stamp_wav(str(path))
    assert path.read_bytes() == merged


def test_today_is_the_default_date(prov):
    frames = dict((t, v) for t, v, _ in parse_info(prov._build_info_chunk()))
    assert frames["ICRD"] == datetime.date.today().isoformat()


@pytest.mark.parametrize("content", [
    b"",
    b"RIFF\x00\x00\x00\x00WAV",  # 11 bytes
    b"RIFX" + plain_wav()[4:],
    plain_wav()[:8] + b"AVI " + plain_wav()[12:],
    # A data chunk that declares more bytes than the file holds: a chunk
    # reader would jump past anything appended, so it cannot be marked.
    plain_wav()[:40] + struct.pack("<I", 0x7FFFF000) + plain_wav()[44:],
    # Empty chunks cost nothing to send and each one a step to walk: a file
    # of more chunks than any WAV holds is not one.
    b"RIFF" + struct.pack("<I", 4 + 8 * 5000) + b"WAVE" + bytes(8 * 5000),
])
@pytest.mark.parametrize("in_place", [False, True])
def test_stamp_refuses_and_leaves_file_unchanged(prov, files, content, in_place):
    path = files / "bad.wav"
    path.write_bytes(content)
    assert prov.stamp_wav(str(path), in_place=in_place) is False
    assert path.read_bytes() == content
    assert os.listdir(files) == ["bad.wav"]


def test_stamp_of_unreadable_paths(prov, files):
    assert prov.stamp_wav(str(files / "missing.wav")) is False
    assert prov.stamp_wav(str(files)) is False
    assert prov.has_kiv_provenance(str(files / "missing.wav")) is False


def test_odd_length_file_gets_its_pad_byte_first(prov, files):
    original = plain_wav(samples=b"\x01\x02\x03")  # data size 3, pad byte missing
    assert len(original) % 2 == 1
    path = files / "odd.wav"
    path.write_bytes(original)

    assert prov.stamp_wav(str(path), date=GOLDEN_DATE)
    marked = path.read_bytes()
    assert marked == original[:4] + struct.pack("<I", len(marked) - 8) + original[8:] \
        + b"\x00" + GOLDEN_CHUNK.read_bytes()
    assert prov.has_kiv_provenance(str(path))


@pytest.mark.parametrize("tail", [
    # LIST chunk that declares more bytes than the file holds.
    lambda c: c[:4] + struct.pack("<I", len(c) + 100) + c[8:],
    # ICMT frame whose text runs past the end of its list.
    lambda c: c[:40] + struct.pack("<I", 4000) + c[44:],
])
def test_reader_ignores_chunks_that_overrun(prov, files, tail):
    path = files / "x.wav"
    path.write_bytes(plain_wav() + tail(GOLDEN_CHUNK.read_bytes()))
    assert GOLDEN_CHUNK.read_bytes()[36:40] == b"ICMT"
    assert prov.has_kiv_provenance(str(path)) is False


def test_failed_replace_leaves_original_intact(prov, files, monkeypatch):
    original = plain_wav()
    path = files / "output.wav"
    path.write_bytes(original)

    def refuse(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(prov.os, "replace", refuse)
    assert prov.stamp_wav(str(path), {"style": "fidelity"}) is False
    assert path.read_bytes() == original
    assert os.listdir(files) == ["output.wav"]


def test_ffmpeg_metadata_args(prov):
    assert prov.build_ffmpeg_metadata_args(date=GOLDEN_DATE) == [
        "-metadata", f"comment={DISCLOSURE} [genere-par-IA]",
        "-metadata", "software=Kiv",
        "-metadata", "artist=Kiv",
        "-metadata", "date=2026-01-02",
        "-metadata", "genre=AI Generated",
    ]
    assert prov.build_ffmpeg_metadata_args({"style": "reading"}, date=GOLDEN_DATE)[1] == \
        f"comment=[reading] {DISCLOSURE} [genere-par-IA]"
