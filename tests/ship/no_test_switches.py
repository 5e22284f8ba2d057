"""What ships reads no test switch: the programs and DLLs of build/ship,
of every setup folder and of the SDK that cmake --install lays out hold
none of the switches' names, neither as narrow text nor as UTF-16. The
names are the string literals TEV_TEST... in the sources; the test engine
in build/bin must hold each of them, which shows that the search finds them.

Usage: no_test_switches.py SOURCE_DIR BUILD_DIR
"""
import pathlib
import re
import subprocess
import sys
import tempfile

source, build = (pathlib.Path(argument) for argument in sys.argv[1:3])
failures = []

literal = re.compile(r'L?"(TEV_TESTS?_[A-Z0-9_]+)"')
names = set()
for folder in ("src", "stdcommands", "host", "tevsetup", "include"):
    for path in (source / folder).rglob("*"):
        if path.suffix in (".cpp", ".h"):
            names.update(literal.findall(path.read_text(encoding="utf-8", errors="replace")))
if not names:
    sys.exit("FAIL: no test switch found in the sources")


def forms(name):
    return name.encode("ascii"), name.encode("utf-16-le")


def held(path):
    data = path.read_bytes()
    return sorted(name for name in names if any(form in data for form in forms(name)))


test_engine = build / "bin" / "TEVEngine.dll"
missing = sorted(names - set(held(test_engine)))
if missing:
    failures.append(f"the test engine {test_engine} lacks {', '.join(missing)}: the search cannot see them")


def check(folder, what):
    binaries = [path for path in folder.rglob("*") if path.suffix.lower() in (".dll", ".exe", ".lib")]
    if not any(path.name == "TEVEngine.dll" for path in binaries):
        failures.append(f"{what} ({folder}) holds no TEVEngine.dll")
    for path in binaries:
        found = held(path)
        if found:
            failures.append(f"{what}: {path.relative_to(folder)} holds {', '.join(found)}")


check(build / "ship", "build/ship")
setups = sorted((build / "examples").glob("*/setup"))
if not setups:
    failures.append("no setup folder was built")
for setup in setups:
    check(setup, f"the setup folder of {setup.parent.name}")
with tempfile.TemporaryDirectory(prefix="tev-ship-sdk-") as sdk:
    subprocess.run(["cmake", "--install", str(build), "--prefix", sdk], check=True, stdout=subprocess.DEVNULL)
    check(pathlib.Path(sdk), "the SDK")

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print(f"what ships holds none of {', '.join(sorted(names))}")
