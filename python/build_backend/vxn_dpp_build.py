"""Build backend of the package vxn_dpp (PEP 517), in the source tree.

``pip install --no-build-isolation .`` builds the wheel here: CMake
configures the project for the interpreter that runs pip (its
``sys.executable``) and builds the Python 3 extension module only; the wheel
holds the extension and the package directory python/vxn_dpp. The wheel is
written by this file itself (a zip with METADATA, WHEEL and RECORD), so no
other package than the standard library is needed, and nothing is fetched.

Environment:
    VXN_DPP_BUILD_DIR  build in this directory (configured once, then reused:
                       an existing build of the project only rebuilds the
                       extension if it is out of date); default: a fresh
                       temporary directory, removed afterwards.
    CMAKE_CXX_COMPILER_LAUNCHER, CMAKE_BUILD_PARALLEL_LEVEL, ... as CMake reads them.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

NAME = "vxn_dpp"
SUMMARY = "Chains of digital pulse processor boards from Python (over the module VXN_DPP)"
# The CMake target of the Python 3 extension (library/CMakeLists.txt).
EXTENSION_TARGET = "vxn_python3"
# The NeXus writer's module (python/CMakeLists.txt), which the Tango device
# server uses for its files; a build without HDF5 has none.
NEXUS_TARGET = "vxn_nexus_python3"
# The programs pip makes for the package: name = module:function.
CONSOLE_SCRIPTS = "[console_scripts]\nvxn-dpp-tango = vxn_dpp.tango_server:main\n"
# Files of the source tree that never go into an sdist.
SKIPPED_DIRS = {".git", "__pycache__"}


def _root():
    # The front end runs the backend in the root of the source tree.
    root = os.getcwd()
    if not os.path.isfile(os.path.join(root, "CMakeLists.txt")):
        raise RuntimeError("not the root of the vxn_dpp source tree: %s" % root)
    return root


def _version(root):
    """The project's version, from project() in CMakeLists.txt, its one place."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*VXN_DPP\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("no project(VXN_DPP VERSION ...) in CMakeLists.txt")
    return found.group(1)


def _metadata(version):
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: %s\n"
        "Requires-Python: >=3.7\n"
        "Provides-Extra: numpy\n"
        'Requires-Dist: numpy; extra == "numpy"\n' % (NAME, version, SUMMARY)
    )


def _tag():
    """The wheel tag of the running interpreter: cp311-cp311-linux_x86_64."""
    if sys.implementation.name != "cpython":
        raise RuntimeError("the extension module is built for CPython only")
    python = "cp%d%d" % sys.version_info[:2]
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return "%s-%s%s-%s" % (python, python, sys.abiflags, platform)


def _wheel_text(tag):
    return (
        "Wheel-Version: 1.0\n"
        "Generator: vxn_dpp_build\n"
        "Root-Is-Purelib: false\n"
        "Tag: %s\n" % tag
    )


def _dist_info(version):
    return "%s-%s.dist-info" % (NAME, version)


# --- PEP 517 hooks ------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version(_root())
    info = _dist_info(version)
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(version))
    with open(os.path.join(metadata_directory, info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_text(_tag()))
    with open(os.path.join(metadata_directory, info, "entry_points.txt"), "w", encoding="utf-8") as f:
        f.write(CONSOLE_SCRIPTS)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    root = _root()
    version = _version(root)
    given = os.environ.get("VXN_DPP_BUILD_DIR")
    build_dir = os.path.abspath(given) if given else tempfile.mkdtemp(prefix="vxn_dpp-build-")
    try:
        extensions = _build_extension(root, build_dir)
        tag = _tag()
        path = os.path.join(wheel_directory, "%s-%s-%s.whl" % (NAME, version, tag))
        _write_wheel(path, root, version, tag, extensions)
        return os.path.basename(path)
    finally:
        if not given:
            shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    root = _root()
    version = _version(root)
    top = "%s-%s" % (NAME, version)
    path = os.path.join(sdist_directory, top + ".tar.gz")
    pkg_info = _metadata(version).encode("utf-8")
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name in _source_files(root):
            archive.add(os.path.join(root, name), arcname=top + "/" + name, recursive=False)
        entry = tarfile.TarInfo(top + "/PKG-INFO")
        entry.size = len(pkg_info)
        entry.mtime = int(time.time())
        entry.mode = 0o644
        archive.addfile(entry, io.BytesIO(pkg_info))
    return os.path.basename(path)


# --- building -------------------------------------------------------------------


def _run(command):
    sys.stderr.write("+ %s\n" % " ".join(command))
    sys.stderr.flush()
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build_extension(root, build_dir):
    """Configures (once) and builds the extension and the NeXus writer's
    module; returns their paths."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building vxn_dpp needs cmake (3.20 or later) on PATH")
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        command = [
            cmake,
            "-S",
            root,
            "-B",
            build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVXN_BUILD_TESTS=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        if shutil.which("ninja"):
            command += ["-G", "Ninja"]
        _run(command)
    _run([cmake, "--build", build_dir, "--target", EXTENSION_TARGET, NEXUS_TARGET])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    extension = os.path.join(build_dir, "python3", "VXN_DPP" + suffix)
    if not os.path.isfile(extension):
        raise RuntimeError(
            "%s holds no VXN_DPP%s for %s: was it configured for another Python?"
            % (build_dir, suffix, sys.executable)
        )
    nexus = os.path.join(build_dir, "python3", "_vxn_nexus" + suffix)
    return [extension, nexus]


def _package_files(root):
    package = os.path.join(root, "python", NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            yield os.path.join(package, name), "%s/%s" % (NAME, name)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d\n" % (name, digest.decode("ascii"), len(data))


def _write_wheel(path, root, version, tag, extensions):
    info = _dist_info(version)
    entries = [(arcname, _read(source)) for source, arcname in _package_files(root)]
    for extension in extensions:
        entries.append((os.path.basename(extension), _read(extension)))
    entries.append((info + "/METADATA", _metadata(version).encode("utf-8")))
    entries.append((info + "/entry_points.txt", CONSOLE_SCRIPTS.encode("utf-8")))
    entries.append((info + "/WHEEL", _wheel_text(tag).encode("utf-8")))
    record = "".join(_record_line(name, data) for name, data in entries)
    record += "%s/RECORD,,\n" % info
    entries.append((info + "/RECORD", record.encode("utf-8")))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            entry = zipfile.ZipInfo(name, date_time=time.localtime()[:6])
            executable = name.endswith(".so")
            entry.external_attr = (0o755 if executable else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)


def _source_files(root):
    """The files of the source tree: those git tracks, else all but builds."""
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "-z"],
            check=True,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        ).stdout.decode("utf-8")
        names = [n for n in listed.split("\0") if n and os.path.isfile(os.path.join(root, n))]
        if names:
            return sorted(names)
    except (OSError, subprocess.CalledProcessError):
        pass
    names = []
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(
            d
            for d in subdirs
            if d not in SKIPPED_DIRS
            and not d.startswith("build")
            and not os.path.isfile(os.path.join(directory, d, "CMakeCache.txt"))
        )
        relative = os.path.relpath(directory, root)
        for name in sorted(files):
            if name.endswith(".pyc") or (relative == "." and name == "PKG-INFO"):
                continue
            names.append(os.path.normpath(os.path.join(relative, name)))
    return names
