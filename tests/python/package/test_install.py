# The installed package: `cmake --install --component python` into a fresh
# prefix, and pip's offline installs (--target, --prefix) through the
# in-tree build backend reusing this build. Each copy is imported from a
# directory outside the source tree by every Python 3 interpreter at hand:
# one with numpy takes a spectrum from the simulator, one without imports the
# package, its version and exceptions, and is told that arrays need numpy.
# The README's example runs from the installed copy. Addresses 127.0.55.x.
import glob
import os
import re
import subprocess
import sys
import tempfile

import pytest
from conftest import WAIT_SECONDS, address

import VXN_DPP

IP = address(2)
SIMULATOR = ["--ip", IP]
SOURCE = os.environ["VXN_SOURCE_DIR"]
BUILD = os.environ["VXN_BUILD_DIR"]
CMAKE = os.environ["VXN_CMAKE"]
# The interpreter the extension was built for, then this one (Debian's, with
# numpy); the same one twice only once.
INTERPRETERS = list(dict.fromkeys([os.environ["VXN_BUILT_FOR_PYTHON3"], sys.executable]))

# Run by each interpreter with only the installed copy on its path.
PROGRAM = r"""
import os, sys
import VXN_DPP, vxn_dpp
where = os.path.realpath(sys.argv[1])
for module in (VXN_DPP, vxn_dpp):
    assert os.path.realpath(module.__file__).startswith(where + os.sep), module.__file__
assert issubclass(vxn_dpp.OutOfRange, ValueError) and issubclass(vxn_dpp.ChainTimeout, TimeoutError)
assert vxn_dpp.ErrorCode.EC_UNKNOWN_IDENTIFIER == 62
print("version", vxn_dpp.__version__)
try:
    import numpy
except ImportError:
    numpy = None
with vxn_dpp.Library() as lib:
    chain = lib.chain(sys.argv[2], timeout=float(sys.argv[3]))
    try:
        spectra = chain.spectrum(seconds=0.2, bins=1024)
        print("counts", int(spectra[0].counts.sum()))
    except ImportError as missing:
        assert numpy is None
        print("without numpy:", missing)
"""


def clean_environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VXN_DPP_BUILD"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["PYTHONNOUSERSITE"] = "1"
    return env


def run(command, env, cwd):
    done = subprocess.run(
        command,
        env=env,
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=WAIT_SECONDS * 6,
    )
    output = done.stdout.decode("utf-8", "replace")
    assert done.returncode == 0, "%s:\n%s" % (command, output)
    return output


def import_everywhere(directory, outside):
    """Runs PROGRAM under every interpreter with `directory` as its only addition."""
    env = clean_environment()
    env["PYTHONPATH"] = directory
    seen = set()
    for python in INTERPRETERS:
        output = run([python, "-c", PROGRAM, directory, IP, str(WAIT_SECONDS)], env, outside)
        assert "version %s" % VXN_DPP.__version__ in output, output
        has_numpy = (
            subprocess.run([python, "-c", "import numpy"], env=env, cwd=outside).returncode == 0
        )
        if has_numpy:
            assert "counts " in output and "counts 0" not in output, output
        else:
            assert "without numpy: Chain.spectrum returns numpy arrays" in output, output
        seen.add(has_numpy)
    return seen


@pytest.fixture(scope="module")
def outside(simulator):
    with tempfile.TemporaryDirectory() as work:
        yield work


def test_cmake_install(outside):
    prefix = os.path.join(outside, "prefix")
    run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "python"], None, outside)
    found = glob.glob(os.path.join(prefix, "**", "VXN_DPP*.so"), recursive=True)
    assert len(found) == 1, found
    platlib = os.path.dirname(found[0])
    assert os.path.isfile(os.path.join(platlib, "vxn_dpp", "__init__.py"))
    expected = subprocess.run(
        [
            INTERPRETERS[0],
            "-c",
            "import sys, sysconfig; p = sys.argv[1]; "
            "print(sysconfig.get_path('platlib', vars={'base': p, 'platbase': p}))",
            prefix,
        ],
        stdout=subprocess.PIPE,
        check=True,
    ).stdout.decode().strip()
    assert os.path.realpath(platlib) == os.path.realpath(expected)
    assert True in import_everywhere(platlib, outside)


_pip_targets = {}


def pip_target(python, outside):
    """The directory pip installed the package into for `python` (--target)."""
    if python not in _pip_targets:
        env = clean_environment()
        env["VXN_DPP_BUILD_DIR"] = BUILD
        target = tempfile.mkdtemp(dir=outside)
        pip = [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps"]
        pip += ["--no-cache-dir", "--disable-pip-version-check", "--quiet"]
        run(pip + ["--target", target, SOURCE], env, outside)
        _pip_targets[python] = target
    return _pip_targets[python]


@pytest.mark.parametrize("python", INTERPRETERS)
def test_pip_install_offline(python, outside):
    target = pip_target(python, outside)
    records = glob.glob(os.path.join(target, "vxn_dpp-*.dist-info", "RECORD"))
    assert len(records) == 1, os.listdir(target)
    with open(records[0]) as f:
        listed = {line.split(",")[0] for line in f}
    assert "vxn_dpp/__init__.py" in listed
    assert any(name.startswith("VXN_DPP.") and name.endswith(".so") for name in listed)
    import_everywhere(target, outside)


def test_pip_install_into_a_prefix(outside):
    python = INTERPRETERS[-1]
    env = clean_environment()
    env["VXN_DPP_BUILD_DIR"] = BUILD
    prefix = os.path.join(outside, "pip-prefix")
    pip = [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps"]
    pip += ["--no-cache-dir", "--disable-pip-version-check", "--quiet", "--prefix", prefix]
    run(pip + [SOURCE], env, outside)
    platlib = subprocess.run(
        [
            python,
            "-c",
            "import sys, sysconfig; p = sys.argv[1]; "
            "print(sysconfig.get_path('platlib', vars={'base': p, 'platbase': p}))",
            prefix,
        ],
        stdout=subprocess.PIPE,
        check=True,
    ).stdout.decode().strip()
    assert glob.glob(os.path.join(platlib, "VXN_DPP*.so"))
    import_everywhere(platlib, outside)


def test_the_readmes_example(outside):
    # The first Python example of the README's Python section, on this test's
    # simulator, with the copy pip installed for this interpreter.
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Using the library from Python", 1)[1]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert "127.0.0.2" in example and "timeout=" in example
    env = clean_environment()
    env["MPLBACKEND"] = "Agg"
    env["PYTHONPATH"] = pip_target(sys.executable, outside)
    work = tempfile.mkdtemp(dir=outside)
    output = run([sys.executable, "-c", example.replace("127.0.0.2", IP)], env, work)
    counts = int(output.split()[0])
    assert counts > 0 and "dead time" in output, output
    assert os.path.getsize(os.path.join(work, "spectrum.png")) > 0


def backend_hook(hook, directory):
    """Runs a hook of the in-tree build backend, as a front end would, in the
    source tree; returns the name of the file it made."""
    env = clean_environment()
    env["VXN_DPP_BUILD_DIR"] = BUILD
    call = (
        "import sys; sys.path.insert(0, 'python/build_backend'); import vxn_dpp_build; "
        "print(vxn_dpp_build.%s(sys.argv[1]))" % hook
    )
    return run([sys.executable, "-c", call, directory], env, SOURCE).strip().splitlines()[-1]


def test_the_wheel_and_the_sdist(outside):
    import base64
    import hashlib
    import sysconfig
    import tarfile
    import zipfile

    # The distribution's version is the project's (the module's text adds ".0").
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        version = re.search(r"project\(VXN_DPP VERSION ([0-9.]+)", f.read()).group(1)
    assert VXN_DPP.__version__ in (version, version + ".0")
    directory = tempfile.mkdtemp(dir=outside)
    wheel = backend_hook("build_wheel", directory)
    python = "cp%d%d" % sys.version_info[:2]
    assert wheel == "vxn_dpp-%s-%s-%s-%s.whl" % (
        version,
        python,
        python,
        sysconfig.get_platform().replace("-", "_").replace(".", "_"),
    )
    with zipfile.ZipFile(os.path.join(directory, wheel)) as archive:
        names = set(archive.namelist())
        info = "vxn_dpp-%s.dist-info/" % version
        record = archive.read(info + "RECORD").decode().splitlines()
        assert {line.split(",")[0] for line in record} == names
        for line in record:
            name, digest, size = line.split(",")
            if name == info + "RECORD":
                assert digest == size == ""
                continue
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert digest == "sha256=" + expected.decode() and int(size) == len(data), name
        wheel_text = archive.read(info + "WHEEL").decode()
        assert "Root-Is-Purelib: false" in wheel_text
        assert "Version: %s\n" % version in archive.read(info + "METADATA").decode()
    assert "vxn_dpp/library.py" in names
    assert "VXN_DPP" + sysconfig.get_config_var("EXT_SUFFIX") in names

    sdist = backend_hook("build_sdist", directory)
    top = "vxn_dpp-%s/" % version
    assert sdist == top[:-1] + ".tar.gz"
    with tarfile.open(os.path.join(directory, sdist)) as archive:
        names = set(archive.getnames())
    for needed in ("PKG-INFO", "pyproject.toml", "CMakeLists.txt", "python/vxn_dpp/__init__.py",
                   "python/build_backend/vxn_dpp_build.py", "library/include/VXN_DPP.h"):
        assert top + needed in names, needed
    assert not [n for n in names if n.startswith(top + "build/") or "__pycache__" in n]
