"""AI-provenance marking of Kiv's audio files.

Every audio file Kiv hands out carries the short marker "genere-par-IA":
WAV files in a RIFF LIST/INFO chunk appended after their last chunk, MP3 and
Ogg files in metadata tags that ffmpeg writes from the arguments built here.
The interface's own WAV assembly writes the same chunk byte for byte.

Standard library only: the host writes this module beside main.py in the
runtime folder.
"""

import datetime
import io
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
#
# The chunks are walked through the open file, reading only their 8-byte
# headers and the bodies of LIST chunks, so a file of a gigabyte costs a few
# reads. A real WAV holds a handful of chunks; a file with more than
# MAX_WALKED_CHUNKS (millions of empty chunks cost nothing to send) is not
# treated as a WAV at all, and a LIST body larger than MAX_LIST_BODY is
# stepped over without being read.
# ---------------------------------------------------------------------------

MAX_WALKED_CHUNKS = 4096
MAX_LIST_BODY = 1024 * 1024


class ChunkWalkTooLong(ValueError):
    """The file holds more chunks than any WAV Kiv reads or writes."""


def _is_riff_wave(header):
    return len(header) >= 12 and header[0:4] == b"RIFF" and header[8:12] == b"WAVE"


def _walk_chunks(f, length, max_chunks=MAX_WALKED_CHUNKS):
    """Walks the chunks after the RIFF header of the open file `f` of
    `length` bytes, using the bytes actually present (not the RIFF size
    field). Answers ([(id, body offset, size)], end): `end` is where the next
    chunk would start, or None when a chunk's declared size runs past the end
    of the file (that chunk is not listed: a reader cannot trust anything in
    or after it). Raises ChunkWalkTooLong past `max_chunks` chunks."""
    chunks = []
    offset = 12
    while offset + 8 <= length:
        if len(chunks) == max_chunks:
            raise ChunkWalkTooLong(f"more than {max_chunks} chunks")
        f.seek(offset)
        header = f.read(8)
        chunk_id, size = header[:4], struct.unpack_from("<I", header, 4)[0]
        body = offset + 8
        if body + size > length:
            return chunks, None
        chunks.append((chunk_id, body, size))
        offset = body + size + (size & 1)
    return chunks, offset


def wav_chunk_ids(path, max_chunks):
    """The ids of the chunks of a RIFF WAVE file, in order; None when the
    file is not one, a chunk runs past its end, or it holds more than
    `max_chunks` chunks."""
    try:
        with open(path, "rb") as f:
            length = os.fstat(f.fileno()).st_size
            if not _is_riff_wave(f.read(12)):
                return None
            chunks, end = _walk_chunks(f, length, max_chunks)
    except (OSError, ChunkWalkTooLong):
        return None
    return None if end is None else [chunk_id for chunk_id, _, _ in chunks]


def _read_info_frame_values(body):
    """The tag -> text values of one LIST chunk's INFO frames (empty when the
    list is not an INFO list). A tag that occurs twice keeps its last value."""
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


def _carries_marker(f, chunks):
    for chunk_id, body_offset, size in chunks:
        if chunk_id == b"LIST" and size <= MAX_LIST_BODY:
            f.seek(body_offset)
            if KIV_AI_MARKER in _read_info_frame_values(f.read(size)).get("ICMT", ""):
                return True
    return False


def _inspect(f, length):
    """(is a RIFF WAVE file, carries the marker, end of the chunk walk) of
    the open file. Raises ChunkWalkTooLong."""
    f.seek(0)
    if not _is_riff_wave(f.read(12)):
        return False, False, None
    chunks, end = _walk_chunks(f, length)
    return True, _carries_marker(f, chunks), end


def _has_kiv_provenance_in(data):
    try:
        return _inspect(io.BytesIO(data), len(data))[1]
    except ChunkWalkTooLong:
        return False


def has_kiv_provenance(path):
    """True when the file is a RIFF WAVE file that carries the marker."""
    try:
        with open(path, "rb") as f:
            return _inspect(f, os.fstat(f.fileno()).st_size)[1]
    except (OSError, ChunkWalkTooLong):
        return False


# ---------------------------------------------------------------------------
# Stamping a WAV file.
# ---------------------------------------------------------------------------


def _replace_atomically(path, tail, riff_size):
    """Copies the file beside itself, appends `tail`, sets the RIFF size,
    forces the copy to disk and renames it over `path`: a reader sees the old
    file or the whole new one. The copy is made by the kernel, so a large
    file is never held in memory. Raises OSError after removing the copy."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp_path = tempfile.mkstemp(prefix=".kiv_provenance_", suffix=".wav", dir=folder)
    os.close(fd)
    try:
        shutil.copyfile(path, tmp_path)
        with open(tmp_path, "r+b") as f:
            f.seek(0, os.SEEK_END)
            f.write(tail)
            f.seek(4)
            f.write(struct.pack("<I", riff_size))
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


def _append_in_place(path, tail, riff_size):
    """Appends `tail` to the file itself and sets its RIFF size: no copy and
    no flush to disk. Raises OSError; the file may then be left half-marked."""
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(tail)
        f.seek(4)
        f.write(struct.pack("<I", riff_size))


def stamp_wav(path, meta=None, *, date=None, in_place=False):
    """Appends Kiv's LIST/INFO chunk to a RIFF WAVE file unless it already
    carries the marker. True when the file carries the marker afterwards;
    False when it cannot be read, is not a RIFF WAVE file (more than
    MAX_WALKED_CHUNKS chunks included), the appended chunk could not be
    reached by a chunk walk, or the marked file cannot be written (the file
    is then left unchanged).

    `in_place` is for a file that nothing else reads and that is dropped when
    the marking fails (a request's own result): the chunk is appended to it
    directly, without the atomic copy, and a failed write may leave it
    half-marked.

    Raises ValueError when the marked file would exceed the 4 GiB RIFF limit.
    """
    try:
        with open(path, "rb") as f:
            length = os.fstat(f.fileno()).st_size
            is_wave, marked, end = _inspect(f, length)
    except OSError as e:
        logger.warning("[Provenance] Lecture impossible %s: %s", path, e)
        return False
    except ChunkWalkTooLong:
        is_wave, marked, end = False, False, None

    if not is_wave:
        logger.warning("[Provenance] %s n'est pas un WAV RIFF valide, marquage ignore.", path)
        return False
    if marked:
        return True

    # A last chunk of odd size may lack its pad byte; without it the appended
    # chunk would sit one byte off the chunk walk.
    pad = b"\x00" if length % 2 else b""
    # Fail closed: the appended chunk must be where the walk arrives. A chunk
    # size that overruns the file, or stray bytes after the last chunk, would
    # leave it unreadable.
    if end != length + len(pad):
        logger.warning("[Provenance] Marqueur illisible apres marquage de %s, fichier laisse intact.", path)
        return False
    tail = pad + _build_info_chunk(meta, date=date)
    riff_size = length + len(tail) - 8
    if riff_size > _MAX_RIFF_SIZE:
        raise ValueError(f"{path}: a marked file of {riff_size + 8} bytes exceeds the RIFF size limit")

    try:
        if in_place:
            _append_in_place(path, tail, riff_size)
        else:
            _replace_atomically(path, tail, riff_size)
    except OSError as e:
        logger.warning("[Provenance] Ecriture atomique impossible %s: %s", path, e)
        return False

    logger.info("[Provenance] WAV marque IA (Kiv): %s", path)
    return True
