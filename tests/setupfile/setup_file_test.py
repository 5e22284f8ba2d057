"""The single-file setups of the examples (build/examples/*/*-setup.exe),
run under Wine as a person runs a downloaded file.

    setup_file_test.py SOURCE_DIR BUILD_DIR CASE

The silent cases run the file with /quiet and judge its exit code, its log
and the machine afterwards; the window cases are the setup window's own
(tests/setup/setup_window_test.py), driven through the single file. Wine
hands a Unix parent only the low byte of an exit code: 1603 arrives as 67.
"""
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "setup"))
import setup_window_test as window  # noqa: E402
from setup_window_test import UNINSTALL_KEY, Failure, expect  # noqa: E402

HELLO_1 = "{7E1A0001-HELLO}"
HELLO_2 = "{7E1A0002-HELLO}"
NOTES_1 = "{7E1A0101-NOTES}"
NOTES_2 = "{7E1A0102-NOTES}"
HELLO_KEY = r"HKCU\Software\TEV Examples\Hello"
NOTES_KEY = r"HKCU\Software\TEV Examples\Notes"
FAILED = 1603 & 0xFF
BAD_COMMAND_LINE = 87
ALREADY_INSTALLED = 1638 & 0xFF
HOST_COPIES = r"C:\Program Files (x86)\Common Files\Velto\Installers\hosts"
MAX_PROGRAM_PART = 3 * 1024 * 1024


# --- the file's own layout (setupfile/setup_file_format.h) -------------------

def setup_entries(path):
    """The entries of the setup section: (name, offset of the stored bytes
    in the file, stored size, size), and the section's file offset."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for index in range(sections):
        header = table + 40 * index
        if data[header:header + 8].rstrip(b"\0") == b".tevset":
            raw = struct.unpack_from("<I", data, header + 20)[0]
            break
    else:
        raise Failure(f"{path} has no setup section")
    count, = struct.unpack_from("<I", data, raw + 12)
    at, entries = raw + 64, []
    for _ in range(count):
        name_size, _flags, stored, size = struct.unpack_from("<IIQQ", data, at)
        name = data[at + 24:at + 24 + name_size].decode("utf-8")
        entries.append((name, at + 24 + name_size, stored, size))
        at += 24 + name_size + stored
    return raw, entries


def changed_copy(source, target, offset):
    data = bytearray(source.read_bytes())
    data[offset] ^= 0x01
    target.write_bytes(bytes(data))


class SetupFiles(window.Session):
    """The window test's session (X display, prefix, the test's folder) with
    the examples' single files."""

    def __init__(self, source, build, case):
        super().__init__(source, build, case)
        self.files = {name: self.build / "examples" / name / f"{name}-setup.exe"
                      for name in ("hello", "hello-2", "notes-1", "notes-2")}
        self.kit = self.build / "setupkit"
        self.program_data = self.drive_c / "ProgramData"

    def run(self, program, *arguments, cwd=None, env=None):
        return subprocess.run(["wine", str(program), *arguments], env=env or self.env, cwd=cwd, capture_output=True,
                              text=True, encoding="utf-8", errors="replace", timeout=120)

    def scratch_folders(self):
        return sorted(path.name for path in self.program_data.glob("tevsetup-*"))

    def scratch_folder_of(self, log):
        """The folder the run unpacked into, as its log names the payload."""
        found = re.search(r"(C:\\ProgramData\\tevsetup-[0-9a-f]{16})\\payload", log.read_text(encoding="utf-8",
                                                                                                 errors="replace"))
        expect(found, f"the log {log} names no unpacked payload")
        return found.group(1)

    def expect_gone(self, windows_folder):
        expect(not self.unix(windows_folder).exists(), f"{windows_folder} is left after the run")

    def clean(self, *products):
        for code, install_dir, key in products:
            self.remove_traces(code, install_dir, key)
            shutil.rmtree(self.unix(HOST_COPIES + "\\" + code), ignore_errors=True)
        shutil.rmtree(self.drive_c / "ProgramData/Microsoft/Windows/Start Menu/Programs/TEV Notes", ignore_errors=True)


def expect_code(done, code, what):
    expect(done.returncode == code, f"{what}: exit code {done.returncode}, not {code}\n{done.stdout}{done.stderr}")


def expect_registered_copy(s, code):
    for name in ("UninstallString", "QuietUninstallString"):
        value = s.registry(f"{UNINSTALL_KEY}\\{code}", name, "32") or ""
        expect(value.startswith(f'"{HOST_COPIES}\\{code}\\bin\\tevsetup.exe"'), f"{name} is {value}")


# --- the cases ---------------------------------------------------------------


def hello_install_upgrade_uninstall(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    products = [(HELLO_1, install_dir, HELLO_KEY), (HELLO_2, install_dir, HELLO_KEY)]
    s.clean(*products)
    logs = [s.work / f"{step}.log" for step in ("install", "upgrade", "uninstall")]
    try:
        done = s.run(s.files["hello"], "/quiet", f"INSTALLDIR={install_dir}", "--log", s.windows_path(logs[0]))
        expect_code(done, 0, "the install")
        target = s.unix(install_dir)
        expect("version 1.0." in (target / "hello.cmd").read_text(), "hello.cmd of version 1")
        expect(s.registry(HELLO_KEY, "InstallDir") == install_dir, "the registry value InstallDir")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO_1}", "DisplayName", "32") == "Hello TEV", "the product entry")
        expect_registered_copy(s, HELLO_1)
        s.expect_gone(s.scratch_folder_of(logs[0]))

        # tevsetup's own answers come through: installed already.
        expect_code(s.run(s.files["hello"], "/quiet"), ALREADY_INSTALLED, "a second install")

        done = s.run(s.files["hello-2"], "/quiet", f"INSTALLDIR={install_dir}", "--log", s.windows_path(logs[1]))
        expect_code(done, 0, "the upgrade")
        expect("version 2.0." in (target / "hello.cmd").read_text(), "hello.cmd of version 2")
        expect(not s.uninstall_database(HELLO_1).exists(), "version 1's uninstall database is left")
        expect(s.uninstall_database(HELLO_2).exists(), "version 2 has no uninstall database")
        expect_registered_copy(s, HELLO_2)
        s.expect_gone(s.scratch_folder_of(logs[1]))

        done = s.run(s.files["hello-2"], "/quiet", "uninstall", "--code", HELLO_2, "--log", s.windows_path(logs[2]))
        expect_code(done, 0, "the uninstall")
        expect(not target.exists(), "the installation folder is left")
        expect(not s.uninstall_database(HELLO_2).exists(), "the uninstall database is left")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO_2}", "DisplayName", "32") is None, "the product entry is left")
        expect(s.scratch_folders() == [], f"unpacked folders are left: {s.scratch_folders()}")
    finally:
        s.clean(*products)


def winget_manifest_names_what_the_setup_registers(s):
    """What a package manager does with hello's manifest: it runs the file
    with the Silent switch, finds the product by ProductCode below the
    root of its Scope, takes it as this package when name, publisher and
    version agree, and removes it with the entry's QuietUninstallString."""
    import yaml  # Debian's python3-yaml: this case runs under /usr/bin/python3
    manifest = yaml.safe_load((s.build / "examples/hello/winget/Example.HelloTEV.yaml").read_text(encoding="utf-8"))
    installer = manifest["Installers"][0]
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    products = [(HELLO_1, install_dir, HELLO_KEY)]
    s.clean(*products)
    try:
        expect(installer["Scope"] == "machine", f"Scope is {installer['Scope']}: the entry is not below HKLM")
        done = s.run(s.files["hello"], *installer["InstallerSwitches"]["Silent"].split(), f"INSTALLDIR={install_dir}")
        expect_code(done, 0, "the install with the Silent switch")
        entry = f"{UNINSTALL_KEY}\\{installer['ProductCode']}"
        for value, field in (("DisplayName", "PackageName"), ("Publisher", "Publisher"),
                             ("DisplayVersion", "PackageVersion")):
            found = s.registry(entry, value, "32")
            expect(found == manifest[field],
                   f"the entry's {value} is {found!r}, the manifest's {field} {manifest[field]!r}")
        line = s.registry(entry, "QuietUninstallString", "32") or ""
        written = re.fullmatch(r'"([^"]+)" (.*)', line)
        expect(written, f"QuietUninstallString is {line}")
        expect_code(s.run(written.group(1), *written.group(2).split(" ")), 0, "the quiet uninstall")
        expect(s.registry(entry, "DisplayName", "32") is None, "the product entry is left")
        expect(not s.unix(install_dir).exists(), "the installation folder is left")
    finally:
        s.clean(*products)


def notes_install_upgrade_uninstall(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\TEV Notes"
    products = [(NOTES_1, install_dir, NOTES_KEY), (NOTES_2, install_dir, NOTES_KEY)]
    s.clean(*products)
    try:
        expect_code(s.run(s.files["notes-1"], "/quiet", f"INSTALLDIR={install_dir}"), 0, "the install")
        target = s.unix(install_dir)
        for part in ("bin/notes.cmd", "lib/core.ini", "lib/legacy.ini", "plugins/spell/spell.ini"):
            expect((target / part).exists(), f"version 1 installed no {part}")
        expect(s.registry(NOTES_KEY, "Version") == "1.0", "the registry value Version of version 1")

        expect_code(s.run(s.files["notes-2"], "/quiet", f"INSTALLDIR={install_dir}"), 0, "the upgrade")
        expect(not (target / "lib/legacy.ini").exists(), "version 1's own file is left")
        expect((target / "plugins/export/export.ini").exists(), "version 2 installed no export plug-in")
        expect(s.registry(NOTES_KEY, "Version") == "2.0", "the registry value Version of version 2")

        expect_code(s.run(s.files["notes-2"], "/quiet", "uninstall", "--code", NOTES_2), 0, "the uninstall")
        expect(not target.exists(), "the installation folder is left")
        expect(s.registry(NOTES_KEY, "Version") is None, "the registry value is left")
        expect(s.scratch_folders() == [], f"unpacked folders are left: {s.scratch_folders()}")
    finally:
        s.clean(*products)


def damaged_file_says_so_and_writes_nothing(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    s.clean((HELLO_1, install_dir, HELLO_KEY))
    raw, entries = setup_entries(s.files["hello"])
    program = next(entry for entry in entries if entry[0] == "tevsetup.exe")
    install_db = next(entry for entry in entries if entry[0] == "payload\\Install.db")
    # Each a single changed bit: the recorded digest, the count of files
    # (one less leaves the last out), the setup's program, the payload's
    # database, the last byte of the last file.
    places = {"digest": raw + 24, "count": raw + 12, "program": program[1] + program[2] // 2,
              "payload": install_db[1] + 100, "last byte": entries[-1][1] + entries[-1][2] - 1}
    before = s.scratch_folders()
    try:
        for what, offset in places.items():
            damaged = s.work / "damaged-setup.exe"
            changed_copy(s.files["hello"], damaged, offset)
            log = s.work / "damaged.log"
            log.unlink(missing_ok=True)
            done = s.run(damaged, "/quiet", f"INSTALLDIR={install_dir}", "--log", s.windows_path(log))
            expect_code(done, FAILED, f"the install from a file changed in its {what}")
            expect("damaged" in done.stderr, f"no word of the damage ({what}): {done.stderr}")
            expect("damaged" in log.read_text(encoding="utf-8"), f"the log says nothing of the damage ({what})")
            expect(not s.unix(install_dir).exists(), f"a file changed in its {what} installed something")
            expect(not s.uninstall_database(HELLO_1).exists(), f"a file changed in its {what} left a database")
            expect(s.scratch_folders() == before, f"a file changed in its {what} unpacked: {s.scratch_folders()}")

            folder = s.work / "extracted"
            done = s.run(damaged, "/extract", s.windows_path(folder), "/quiet")
            expect_code(done, FAILED, f"the extraction of a file changed in its {what}")
            expect(not folder.exists(), f"the extraction of a file changed in its {what} made its folder")
    finally:
        s.clean((HELLO_1, install_dir, HELLO_KEY))


def signed_file_installs_and_a_changed_byte_fails_both_checks(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    s.clean((HELLO_1, install_dir, HELLO_KEY))
    key, certificate = s.work / "key.pem", s.work / "certificate.pem"
    signed = s.work / "hello-setup.exe"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=TEV test signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout", str(key), "-out",
                    str(certificate)], check=True, capture_output=True)
    sign = subprocess.run(["osslsigncode", "sign", "-certs", str(certificate), "-key", str(key), "-h", "sha256",
                           "-n", "Hello TEV", "-in", str(s.files["hello"]), "-out", str(signed)],
                          capture_output=True, text=True)
    expect(sign.returncode == 0, f"osslsigncode sign: {sign.stdout}{sign.stderr}")

    def verify(path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate), "-in", str(path)],
                              capture_output=True, text=True)

    try:
        checked = verify(signed)
        expect(checked.returncode == 0, f"the signature does not verify: {checked.stdout}{checked.stderr}")
        done = s.run(signed, "/quiet", f"INSTALLDIR={install_dir}")
        expect_code(done, 0, "the install from the signed file")
        expect((s.unix(install_dir) / "hello.cmd").exists(), "the signed file installed nothing")
        expect_code(s.run(signed, "/quiet", "uninstall", "--code", HELLO_1), 0, "the uninstall by the signed file")
        expect(not s.unix(install_dir).exists(), "the installation folder is left")

        _, entries = setup_entries(signed)
        install_db = next(entry for entry in entries if entry[0] == "payload\\Install.db")
        altered = s.work / "altered-setup.exe"
        changed_copy(signed, altered, install_db[1] + 100)
        checked = verify(altered)
        expect(checked.returncode != 0, f"the signature of a changed file verifies: {checked.stdout}")
        done = s.run(altered, "/quiet", f"INSTALLDIR={install_dir}")
        expect_code(done, FAILED, "the install from the changed signed file")
        expect("damaged" in done.stderr, f"no word of the damage: {done.stderr}")
        expect(not s.unix(install_dir).exists(), "the changed signed file installed something")
    finally:
        s.clean((HELLO_1, install_dir, HELLO_KEY))


# The names a program of this setup loads, and some the system offers to
# whoever looks beside the program first.
PLANTED = ("TEVEngine.dll", "TEVStdCommands.dll", "libstdc++-6.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll",
           "bcrypt.dll", "version.dll", "uxtheme.dll", "dwmapi.dll", "cryptbase.dll", "profapi.dll")


def planted_dlls_beside_the_file_are_never_loaded(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    s.clean((HELLO_1, install_dir, HELLO_KEY))
    probe = s.build / "tests" / "setupfile" / "planted_probe.dll"
    downloads = s.work / "Downloads"
    downloads.mkdir()
    shutil.copy(s.files["hello"], downloads)
    for name in PLANTED:
        shutil.copy(probe, downloads / name)
    loaded = s.work / "loaded.txt"
    env = dict(s.env, TEV_PLANTED_PROBE_LOG=s.windows_path(loaded))
    try:
        # The probe does tell when it is loaded (under its own name: Wine
        # takes its own for a system library's name, wherever it lies).
        s.run("rundll32", s.windows_path(downloads / "TEVEngine.dll") + ",Probe", env=env)
        expect(loaded.exists() and "rundll32" in loaded.read_text(encoding="utf-16-le").lower(),
               "the probe does not report its loading")
        loaded.unlink()

        # Started from the download folder, which is also the current one.
        done = s.run(downloads / "hello-setup.exe", "/quiet", f"INSTALLDIR={install_dir}", cwd=downloads, env=env)
        expect_code(done, 0, "the install beside the planted DLLs")
        expect((s.unix(install_dir) / "hello.cmd").exists(), "nothing was installed")
        done = s.run(downloads / "hello-setup.exe", "/quiet", "uninstall", "--code", HELLO_1, cwd=downloads, env=env)
        expect_code(done, 0, "the uninstall beside the planted DLLs")
        expect(not loaded.exists(), f"a planted DLL was loaded by: {loaded.read_text(encoding='utf-16-le')}"
               if loaded.exists() else "")
    finally:
        s.clean((HELLO_1, install_dir, HELLO_KEY))


def two_setups_at_once(s):
    hello_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    notes_dir = rf"C:\tevsetupfile-tests\{s.case}\TEV Notes"
    products = [(HELLO_1, hello_dir, HELLO_KEY), (NOTES_1, notes_dir, NOTES_KEY)]
    s.clean(*products)
    logs = [s.work / "hello.log", s.work / "notes.log"]
    try:
        # Each waits for the machine's lock while the other installs.
        runs = [subprocess.Popen(["wine", str(s.files[name]), "/quiet", f"INSTALLDIR={folder}", "--wait", "120",
                                  "--log", s.windows_path(log)], env=s.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, errors="replace")
                for name, folder, log in (("hello", hello_dir, logs[0]), ("notes-1", notes_dir, logs[1]))]
        for run, name in zip(runs, ("hello", "notes-1")):
            output, _ = run.communicate(timeout=240)
            expect(run.returncode == 0, f"the install of {name} ended with {run.returncode}: {output}")
        expect((s.unix(hello_dir) / "hello.cmd").exists(), "hello installed nothing")
        expect((s.unix(notes_dir) / "bin" / "notes.cmd").exists(), "notes installed nothing")
        folders = [s.scratch_folder_of(log) for log in logs]
        expect(folders[0] != folders[1], f"both unpacked into {folders[0]}")
        for folder in folders:
            s.expect_gone(folder)
    finally:
        s.clean(*products)


def extract_unpacks_without_running(s):
    folder = s.work / "look inside"
    _, entries = setup_entries(s.files["hello"])
    done = s.run(s.files["hello"], "/extract", s.windows_path(folder))
    expect_code(done, 0, "the extraction")
    unpacked = sorted(str(path.relative_to(folder)).replace("/", "\\") for path in folder.rglob("*") if path.is_file())
    expect(unpacked == sorted(entry[0] for entry in entries), f"unpacked {unpacked}")
    payload = s.build / "examples" / "hello" / "payload"
    for name in unpacked:
        origin = payload / name[len("payload\\"):] if name.startswith("payload\\") else s.kit / name
        expect((folder / name.replace("\\", "/")).read_bytes() == origin.read_bytes(), f"{name} differs")
    expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO_1}", "DisplayName", "32") is None, "the extraction installed")

    # A folder with something in it is left as it is.
    (folder / "payload" / "Install.db").write_bytes(b"mine")
    done = s.run(s.files["hello"], "/quiet", "/extract", s.windows_path(folder))
    expect_code(done, FAILED, "the extraction into a folder that is not empty")
    expect((folder / "payload" / "Install.db").read_bytes() == b"mine", "the extraction wrote over a file")
    expect_code(s.run(s.files["hello"], "/extract", "/quiet"), BAD_COMMAND_LINE, "/extract without a folder")


def program_part_is_at_most_3_mb(s):
    for name, path in s.files.items():
        _, entries = setup_entries(path)
        payload = sum(stored for entry_name, _, stored, _ in entries if entry_name.startswith("payload\\"))
        own = path.stat().st_size - payload
        expect(own <= MAX_PROGRAM_PART, f"{name}: the program's own part is {own} bytes")
    print(f"program's own part: {own} bytes")


# Version 2's file in the window over version 1: its first page says what
# it upgrades, the person installs, and version 1 is gone.
def window_upgrade(s):
    install_dir = rf"C:\tevsetupfile-tests\{s.case}\Hello TEV"
    products = [(HELLO_1, install_dir, HELLO_KEY), (HELLO_2, install_dir, HELLO_KEY)]
    s.clean(*products)
    before = s.scratch_folders()
    try:
        expect_code(s.run(s.files["hello"], "/quiet", f"INSTALLDIR={install_dir}"), 0, "version 1's install")
        s.setup = s.files["hello-2"]
        s.start()
        welcome = s.page("welcome")
        expect("It upgrades Hello TEV 1.0, which is installed" in welcome, welcome)
        window_handle = s.window("Hello TEV Setup")
        s.screenshot(window_handle, "1-welcome-upgrade")
        s.keys(window_handle, "Return")
        s.page("folder")
        s.type(window_handle, install_dir)
        s.keys(window_handle, "Return")
        s.page("progress")
        end = s.page("end")
        window.expect_line(end, "text: Hello TEV has been installed")
        s.keys(window_handle, "Return")
        expect(s.exit_code() == 0, "the upgrade's exit code is not 0")
        target = s.unix(install_dir)
        expect("version 2.0." in (target / "hello.cmd").read_text(), "hello.cmd of version 2")
        expect(not s.uninstall_database(HELLO_1).exists(), "version 1's uninstall database is left")
        expect(s.uninstall_database(HELLO_2).exists(), "version 2 has no uninstall database")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO_1}", "DisplayName", "32") is None, "version 1's entry is left")
        expect_registered_copy(s, HELLO_2)
        expect(s.scratch_folders() == before, f"unpacked folders are left: {s.scratch_folders()}")
    finally:
        s.clean(*products)


# The setup window's own cases, through the single file.
def window_case(case):
    def run(s):
        s.setup = s.files["hello"]
        before = s.scratch_folders()
        case(s)
        expect(s.scratch_folders() == before, f"unpacked folders are left: {s.scratch_folders()}")
    run.__name__ = f"window_{case.__name__}"
    return run


CASES = {case.__name__: case for case in (
    hello_install_upgrade_uninstall, winget_manifest_names_what_the_setup_registers, notes_install_upgrade_uninstall,
    damaged_file_says_so_and_writes_nothing,
    signed_file_installs_and_a_changed_byte_fails_both_checks, planted_dlls_beside_the_file_are_never_loaded,
    two_setups_at_once, extract_unpacks_without_running, program_part_is_at_most_3_mb,
    window_upgrade, window_case(window.install_and_uninstall), window_case(window.cancel_halfway))}


def main():
    source, build, case = sys.argv[1:4]
    for tool in ("Xvfb", "xdotool", "import", "osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: scripts/bootstrap installs it")
            return 1
    session = SetupFiles(source, build, case)
    try:
        CASES[case](session)
    except Failure as failure:
        print(f"FAILED: {failure}")
        print("".join(traceback.format_tb(failure.__traceback__)))
        return 1
    finally:
        session.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
