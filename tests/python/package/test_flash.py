# Programming firmware through vxn_dpp: a container made by vxn-fwpack
# written into one board's flash with the progress seen on the way, and a
# missing file refused as a FirmwareError. Addresses 127.0.54.10-19.
import os
import subprocess
import tempfile

import pytest
from conftest import WAIT_SECONDS, address

import vxn_dpp
from vxn_dpp import ErrorCode

IP = address(10)
SIMULATOR = ["--boards", 2, "--ip", IP]


@pytest.fixture(scope="module")
def chain(lib):
    return lib.chain(IP, timeout=WAIT_SECONDS)


def bitstream(data):
    # An FPGA configuration file: a header naming the part, ending with the
    # length key 'e' and the data's length (most significant byte first).
    header = (b"h" * 64 + b"slx25ftg256").ljust(102, b"r") + b"e" + len(data).to_bytes(4, "big")
    return header + data


def test_flash_with_its_progress(chain):
    fwpack = os.environ["VXN_FWPACK"]
    with tempfile.TemporaryDirectory() as work:
        plain, sealed = os.path.join(work, "dpp.bit"), os.path.join(work, "dpp.fw")
        with open(plain, "wb") as f:
            f.write(bitstream(bytes((i * 7 + i // 251) & 0xFF for i in range(200000))))
        subprocess.run([fwpack, plain, sealed], check=True, stdout=subprocess.DEVNULL)
        seen = []
        chain.flash(sealed, board=1, progress=seen.append, timeout=120)
    assert seen[0] < 0.4 and seen[-1] == 1.0
    assert seen == sorted(seen) and len(set(seen)) == len(seen)
    assert any(0.38 <= p < 0.81 for p in seen)  # pages being programmed
    with pytest.raises(vxn_dpp.FirmwareError) as raised:
        list(chain.flash_progress("/no/such/firmware"))
    assert raised.value.code == ErrorCode.EC_OUT_OF_RANGE
