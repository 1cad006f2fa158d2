"""AI-provenance marking of Kiv's audio files.

Every audio file Kiv hands out carries the short marker "genere-par-IA":
WAV files in a RIFF LIST/INFO chunk appended after their last chunk, MP3 and
Ogg files in metadata tags that ffmpeg writes from the arguments built here.
The interface's own WAV assembly writes the same chunk byte for byte.

Standard library only: the host writes this module beside main.py in the
runtime folder.
"""

import datetime
import logging
import os
import shutil
import struct
import tempfile
from collections.abc import Mapping

logger = logging.getLogger("kiv")

KIV_GENERATOR = "Kiv"
KIV_AI_FLAG = "AI Generated"
KIV_AI_MARKER = "genere-par-IA"
KIV_AI_DISCLOSURE = (
    "Audio genere par intelligence artificielle (Kiv). Contenu synthetique devant etre "
    "signale conformement a l'article 50 du reglement UE 2024/1689 (AI Act)."
)

_MAX_RIFF_SIZE = 0xFFFFFFFF


# ---------------------------------------------------------------------------
# The marking's texts.
# ---------------------------------------------------------------------------


def _resolve_engine(meta):
    """The engine label: meta["engine"], else meta["style"], trimmed; empty
    when there is no mapping or neither key holds a non-blank value."""
    if not isinstance(meta, Mapping):
        return ""
    for key in ("engine", "style"):
        value = meta.get(key)
        if value is None:
            continue
        text = str(value).strip()
        if text:
            return text
    return ""


def _comment_text(meta):
    label = _resolve_engine(meta)
    prefix = f"[{label}] " if label else ""
    return f"{prefix}{KIV_AI_DISCLOSURE} [{KIV_AI_MARKER}]"


def _date_text(date=None):
    """The machine's local calendar date as YYYY-MM-DD; `date` (a
    datetime.date) replaces today's date, for reproducible output."""
    return (date or datetime.date.today()).isoformat()


# ---------------------------------------------------------------------------
# The RIFF LIST/INFO chunk.
# ---------------------------------------------------------------------------


def _info_frame(tag, text):
    """One INFO sub-chunk: 4-letter tag, data size (text + its zero byte),
    the Latin-1 text ("?" for anything outside Latin-1), the zero byte, and a
    pad byte when the data size is odd."""
    tag_bytes = tag.encode("ascii", "replace")[:4].ljust(4, b" ")
    data = text.encode("latin-1", "replace") + b"\x00"
    pad = b"\x00" if len(data) % 2 else b""
    return tag_bytes + struct.pack("<I", len(data)) + data + pad


def _build_provenance_frames(meta=None, *, date=None):
    return b"".join((
        _info_frame("ISFT", KIV_GENERATOR),
        _info_frame("IART", KIV_GENERATOR),
        _info_frame("ICMT", _comment_text(meta)),
        _info_frame("ICRD", _date_text(date)),
        _info_frame("IGNR", KIV_AI_FLAG),
    ))


def _build_info_chunk(meta=None, *, date=None):
    """The whole LIST chunk. Every sub-chunk has an even length, so the chunk
    needs no pad byte of its own."""
    frames = _build_provenance_frames(meta, date=date)
    return b"LIST" + struct.pack("<I", 4 + len(frames)) + b"INFO" + frames


def build_ffmpeg_metadata_args(meta=None, *, date=None):
    """The ten ffmpeg arguments that tag an MP3 or Ogg output."""
    pairs = (
        ("comment", _comment_text(meta)),
        ("software", KIV_GENERATOR),
        ("artist", KIV_GENERATOR),
        ("date", _date_text(date)),
        ("genre", KIV_AI_FLAG),
    )
    args = []
    for key, value in pairs:
        args += ["-metadata", f"{key}={value}"]
    return args


# ---------------------------------------------------------------------------
# Reading the marker.
# ---------------------------------------------------------------------------


def _is_riff_wave(data):
    return len(data) >= 12 and data[0:4] == b"RIFF" and data[8:12] == b"WAVE"


def _iter_subchunks(data):
    """Yields (id, body offset, size) of the chunks after the RIFF header,
    walking the bytes actually present (not the RIFF size field). A chunk
    whose declared size runs past the end ends the walk and is not yielded:
    a reader cannot trust anything in or after it."""
    offset = 12
    while offset + 8 <= len(data):
        chunk_id = data[offset:offset + 4]
        size = struct.unpack_from("<I", data, offset + 4)[0]
        body = offset + 8
        if body + size > len(data):
            return
        yield chunk_id, body, size
        offset = body + size + (size & 1)


def _read_info_frame_values(data, body_offset, size):
    """The tag -> text values of one LIST chunk's INFO frames (empty when the
    list is not an INFO list). A tag that occurs twice keeps its last value."""
    body = data[body_offset:body_offset + size]
    values = {}
    if body[:4] != b"INFO":
        return values
    pos = 4
    while pos + 8 <= len(body):
        tag = body[pos:pos + 4].decode("ascii", "replace").rstrip()
        frame_size = struct.unpack_from("<I", body, pos + 4)[0]
        start = pos + 8
        if start + frame_size > len(body):
            break
        text = body[start:start + frame_size]
        values[tag] = text.split(b"\x00", 1)[0].decode("latin-1")
        pos = start + frame_size + (frame_size & 1)
    return values


def _has_kiv_provenance_in(data):
    if not _is_riff_wave(data):
        return False
    for chunk_id, body_offset, size in _iter_subchunks(data):
        if chunk_id == b"LIST":
            comment = _read_info_frame_values(data, body_offset, size).get("ICMT", "")
            if KIV_AI_MARKER in comment:
                return True
    return False


def has_kiv_provenance(path):
    """True when the file is a RIFF WAVE file that carries the marker."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return _has_kiv_provenance_in(data)


# ---------------------------------------------------------------------------
# Stamping a WAV file.
# ---------------------------------------------------------------------------


def _replace_atomically(path, data):
    """Writes `data` to a temporary file beside `path`, forces it to disk and
    renames it over `path`: a reader sees the old file or the whole new one.
    Raises OSError after removing the temporary file."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp_path = tempfile.mkstemp(prefix=".kiv_provenance_", suffix=".wav", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        shutil.copymode(path, tmp_path)
        os.replace(tmp_path, path)
    except BaseException:
        try:
            os.remove(tmp_path)
        except OSError:
            pass
        raise


def stamp_wav(path, meta=None, *, date=None):
    """Appends Kiv's LIST/INFO chunk to a RIFF WAVE file unless it already
    carries the marker. True when the file carries the marker afterwards;
    False when it cannot be read, is not a RIFF WAVE file, or the marked bytes
    cannot be verified or written (the file is then left unchanged).

    Raises ValueError when the marked file would exceed the 4 GiB RIFF limit.
    """
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        logger.warning("[Provenance] Lecture impossible %s: %s", path, e)
        return False

    if not _is_riff_wave(data):
        logger.warning("[Provenance] %s n'est pas un WAV RIFF valide, marquage ignore.", path)
        return False
    if _has_kiv_provenance_in(data):
        return True

    # A last chunk of odd size may lack its pad byte; without it the appended
    # chunk would sit one byte off the chunk walk.
    pad = b"\x00" if len(data) % 2 else b""
    marked = bytearray(data + pad + _build_info_chunk(meta, date=date))
    riff_size = len(marked) - 8
    if riff_size > _MAX_RIFF_SIZE:
        raise ValueError(f"{path}: a marked file of {len(marked)} bytes exceeds the RIFF size limit")
    struct.pack_into("<I", marked, 4, riff_size)
    marked = bytes(marked)

    # Fail closed: a chunk walk that cannot reach the appended chunk (a chunk
    # size that overruns the file, stray trailing bytes) leaves it unreadable.
    if not _has_kiv_provenance_in(marked):
        logger.warning("[Provenance] Marqueur illisible apres marquage de %s, fichier laisse intact.", path)
        return False

    try:
        _replace_atomically(path, marked)
    except OSError as e:
        logger.warning("[Provenance] Ecriture atomique impossible %s: %s", path, e)
        return False

    logger.info("[Provenance] WAV marque IA (Kiv): %s", path)
    return True
