"""The service's own folder in the shared temporary folder: private to the
user, never another account's, and swept only when it is ours."""

import os
import stat
import tempfile

import pytest

OTHER_UID = 65534


@pytest.fixture
def tmp(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    folder.chmod(0o1777)
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def is_private(path):
    info = os.lstat(path)
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid() and stat.S_IMODE(info.st_mode) == 0o700


def owned_by_another(path):
    os.chown(path, OTHER_UID, OTHER_UID)


def opened_to_all(path):
    os.chmod(path, 0o777)


def replaced_by_a_link(path):
    os.rename(path, f"{path}.moved")
    os.symlink(f"{path}.moved", path)


def replaced_by_a_file(path):
    os.rename(path, f"{path}.moved")
    with open(path, "w"):
        pass


@pytest.mark.parametrize("tamper", [owned_by_another, opened_to_all, replaced_by_a_link, replaced_by_a_file])
def test_only_a_private_folder_of_ours_is_used(load_backend, tmp, tamper):
    # Another account made the folder first under the name an earlier
    # version used: it is never written into.
    pid = os.getpid()
    with open(f"/proc/{pid}/stat") as proc_stat:
        ticks = proc_stat.read().rsplit(")", 1)[1].split()[19]
    predictable = tmp / f"kiv_service_{pid}_{ticks}"
    predictable.mkdir()
    predictable.chmod(0o777)
    owned_by_another(predictable)

    main = load_backend()
    first = main.service_temp_dir()
    assert os.path.dirname(first) == str(tmp) and first != str(predictable) and is_private(first)
    assert os.path.basename(first).startswith(f"kiv_service_{pid}_{ticks}_")
    # Once the folder in use is no longer ours alone, the next request gets
    # a new one.
    tamper(first)
    request = main.make_request_folder()
    assert os.path.dirname(os.path.dirname(request)) == str(tmp)
    assert not request.startswith(first) and is_private(os.path.dirname(request))
    assert os.listdir(predictable) == []
    if os.path.isdir(first):
        assert os.listdir(first) == []


def test_the_sweep_removes_only_our_folders_of_ended_services(load_backend, tmp):
    victim = tmp / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_text("mine")
    planted = {
        "kiv_service_999999_1_abcdefgh": lambda path: os.symlink(victim, path),  # a link to follow
        "kiv_service_999999_2_abcdefgh": lambda path: (path.mkdir(), owned_by_another(path)),
        "kiv_service_999999_3": lambda path: path.write_text("a file"),
    }
    for name, make in planted.items():
        make(tmp / name)
    ended = tmp / "kiv_service_999999_4_abcdefgh" / "kiv_job_x"
    ended.mkdir(parents=True)
    load_backend()  # the sweep runs when the service starts
    assert sorted(os.listdir(tmp)) == sorted([*planted, "victim"])
    assert (victim / "keep.txt").read_text() == "mine"
