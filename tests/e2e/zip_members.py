"""The members of a ZIP archive (also one appended to a program) read whole, those of the zstd
method (93) too, which Python's zipfile lists but does not read: their data is handed to the zstd
program and checked against the member's size and CRC-32."""
import shutil
import struct
import subprocess
import zipfile
import zlib

ZSTD = 93


def read_member(archive, name):
    """The bytes of the member `name` of the open zipfile.ZipFile `archive`."""
    info = archive.getinfo(name)
    if info.compress_type != ZSTD:
        return archive.read(name)
    # The local header's own name and extra field lengths tell where the data starts.
    archive.fp.seek(info.header_offset)
    local = archive.fp.read(30)
    if len(local) != 30 or local[:4] != b"PK\x03\x04":
        raise zipfile.BadZipFile(f"{name}: no local header")
    name_length, extra_length = struct.unpack("<HH", local[26:30])
    archive.fp.seek(info.header_offset + 30 + name_length + extra_length)
    packed = archive.fp.read(info.compress_size)
    program = shutil.which("zstd")
    if program is None:
        raise RuntimeError("reading a zstd member needs the zstd program (Debian package zstd)")
    done = subprocess.run([program, "-d", "-q", "-c"], input=packed, stdout=subprocess.PIPE, check=True)
    data = done.stdout
    if len(data) != info.file_size or zlib.crc32(data) != info.CRC:
        raise zipfile.BadZipFile(f"{name}: size or CRC-32 differs")
    return data


def read_members(path):
    """Every member of the archive in the file `path`, by name."""
    with zipfile.ZipFile(path) as archive:
        return {name: read_member(archive, name) for name in archive.namelist()}
