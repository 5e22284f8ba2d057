"""The package manager's manifest that tevpack writes beside a single-file
setup (tevpack build ... --winget DIR).

    winget_manifest_test.py BUILD_DIR TEVPACK CASE

The hello example's manifest is read as a YAML reader reads it, and every
field is compared with what the example's build was given and with the
digest of its setup file, computed here on its own.
"""
import hashlib
import pathlib
import subprocess
import sys
import tempfile

import yaml


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def hello_manifest_has_every_field(build, tevpack):
    setup = build / "examples/hello/hello-setup.exe"
    manifest = build / "examples/hello/winget/Example.HelloTEV.yaml"
    text = manifest.read_bytes()
    expect(b"\r" not in text, "the manifest has CR line ends")
    read = yaml.safe_load(text.decode("utf-8"))
    expected = {
        "PackageIdentifier": "Example.HelloTEV",
        "PackageVersion": "1.0",
        "PackageLocale": "en-US",
        "Publisher": "TEV Examples",
        "PackageName": "Hello TEV",
        "License": "Proprietary",
        "ShortDescription": "A small product made with TEV.",
        "Installers": [{
            "Architecture": "x86",
            "InstallerType": "exe",
            "InstallerUrl": "https://example.invalid/hello-setup.exe",
            "InstallerSha256": hashlib.sha256(setup.read_bytes()).hexdigest().upper(),
            "InstallerSwitches": {"Silent": "/quiet", "SilentWithProgress": "/passive"},
            "Scope": "machine",
            "ProductCode": "{7E1A0001-HELLO}",
        }],
        "ManifestType": "singleton",
        "ManifestVersion": "1.6.0",
    }
    installers = read.get("Installers")
    expect(isinstance(installers, list) and len(installers) == 1, f"Installers is {installers!r}, not one installer")
    for found, wanted, where in ((read, expected, ""), (installers[0], expected["Installers"][0], "Installers[0].")):
        for field in sorted(set(wanted) | set(found)):
            if field != "Installers":
                expect(found.get(field) == wanted.get(field),
                       f"{where}{field} is {found.get(field)!r}, not {wanted.get(field)!r}")


def bad_value_writes_nothing(build, tevpack):
    """Each build is refused before anything is written: an older manifest
    stays, and neither the payload folder nor the setup file is made."""
    cases = [
        ("a package id of one part", {"--package-id": "Example"},
         "tevpack: --winget: PackageIdentifier 'Example' (--package-id) must be 2 to 8 parts"),
        ("a manifest folder inside the payload folder", {"--winget": "payload/winget"},
         "tevpack: the --winget folder payload/winget would lie inside the payload folder payload"),
    ]
    for what, changes, message in cases:
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            (scratch / "winget").mkdir()
            (scratch / "winget/Example.yaml").write_text("older")
            options = {"--setup": "hello-setup.exe", "--setup-kit": str(build / "setupkit"), "--winget": "winget",
                       "--package-id": "Example.HelloTEV", "--license": "Proprietary",
                       "--description": "A small product made with TEV.",
                       "--installer-url": "https://example.invalid/hello-setup.exe"}
            options.update(changes)
            command = [str(tevpack), "build", str(build / "examples/hello/stage/hello.toml"), "-o", "payload"]
            for name, value in options.items():
                command += [name, value]
            done = subprocess.run(command, cwd=scratch, capture_output=True, text=True, timeout=120)
            expect(done.returncode == 1, f"{what}: exit code {done.returncode}, not 1\n{done.stdout}{done.stderr}")
            expect(message in done.stderr, f"{what}: the message does not say why:\n{done.stderr}")
            left = sorted(str(path.relative_to(scratch)) for path in scratch.rglob("*"))
            expect(left == ["winget", "winget/Example.yaml"], f"{what}: written: {left}")
            expect((scratch / "winget/Example.yaml").read_text() == "older", f"{what}: the older file was changed")


CASES = {case.__name__: case for case in (hello_manifest_has_every_field, bad_value_writes_nothing)}


def main():
    build, tevpack, case = sys.argv[1:4]
    try:
        CASES[case](pathlib.Path(build).resolve(), pathlib.Path(tevpack).resolve())
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
