"""tevsetup.exe in a real window: a virtual X display of its own (Xvfb),
driven by keyboard with xdotool, captured with ImageMagick's import.

    setup_window_test.py SOURCE_DIR BUILD_DIR CASE

Each step waits for a condition (the window is there, the page's texts are
written, a file exists), never for a fixed time. The window writes each
page's texts, read back from its controls, to a file (--texts); the tests
read the pages from there and the machine's state from the Wine prefix.
Screenshots land in BUILD_DIR/tests/setup/screenshots.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

HELLO = "{7E1A0001-HELLO}"
HELLO_2 = "{7E1A0002-HELLO}"
BIG = "{7E1A00B1-BIG}"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
WAIT = 60  # seconds before a condition counts as never met


class Failure(Exception):
    pass


def wait_for(condition, what, timeout=WAIT):
    """Polls `condition` until it answers something true; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        answer = condition()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise Failure(f"waited {timeout} s for {what}")
        time.sleep(0.1)


class Session:
    """One X display, the build's Wine prefix, and the test's own folder."""

    def __init__(self, source, build, case):
        self.source, self.build, self.case = pathlib.Path(source).resolve(), pathlib.Path(build).resolve(), case
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"tevsetup-{case}-"))
        self.shots = self.build / "tests" / "setup" / "screenshots"
        self.shots.mkdir(parents=True, exist_ok=True)
        prefix = self.build / "wineprefix"
        for line in (self.build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("TEV_WINEPREFIX:"):
                prefix = pathlib.Path(line.split("=", 1)[1])
        self.prefix = prefix
        self.drive_c = prefix / "drive_c"
        # Xvfb picks a free display itself and names it on the descriptor.
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "2048x1536x24", "-nolisten",
                                      "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise Failure("Xvfb did not start")
        # The setup folder is what ships: it reads no lock scope and takes the
        # machine's lock, which no other test holds while this one holds
        # ctest's resource lock common_uninstall_database.
        self.env = dict(os.environ, DISPLAY=f":{display}", WINEPREFIX=str(prefix), WINEDEBUG="-all",
                        LC_ALL="C.UTF-8")
        self.env.pop("LANGUAGE", None)
        self.setup = self.build / "examples" / "hello" / "setup" / "tevsetup.exe"
        self.texts = self.work / "texts.txt"
        self.log = self.work / "setup.log"
        self.process = None
        self.desktop = f"tevsetup-{case}-{os.getpid()}"

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def windows_path(self, path):
        return "Z:" + str(path).replace("/", "\\")

    def wine(self, *arguments, check=True):
        done = subprocess.run(["wine", *arguments], env=self.env, capture_output=True, text=True,
                              encoding="utf-8", errors="replace")
        if check and done.returncode != 0:
            raise Failure(f"wine {' '.join(arguments)} ended with {done.returncode}: {done.stdout}{done.stderr}")
        return done

    # --- tevsetup -----------------------------------------------------------

    def start(self, *arguments):
        self.texts.unlink(missing_ok=True)
        # A desktop of the test's own: Wine starts one desktop process per
        # desktop, with the display of the process that first needs it, and
        # the default desktop may have been started by a test without one.
        self.process = subprocess.Popen(
            ["wine", "explorer", f"/desktop={self.desktop},2048x1536", str(self.setup), *arguments, "--texts",
             self.windows_path(self.texts), "--log", self.windows_path(self.log)], env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def read_texts(self):
        try:
            return self.texts.read_text(encoding="utf-8").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def page(self, name, number=1):
        """The texts of the `number`-th showing of page `name`, once written."""
        def written():
            blocks = re.split(r"(?m)^(?=page: |paused: |held$|committed$|rolling back$|cancelling$|cancel declined$|too late to cancel$|"
                              r"exit code: )", self.read_texts())
            shown = [block for block in blocks if block.startswith(f"page: {name}\n")]
            return shown[number - 1] if len(shown) >= number else None
        return wait_for(written, f"the page '{name}' (texts so far:\n{self.read_texts()})")

    def wait_for_text(self, line):
        return wait_for(lambda: line in self.read_texts().splitlines(), f"the line '{line}' in the texts")

    def after(self, line):
        """The texts written after the first `line`, once it is there."""
        self.wait_for_text(line)
        return self.read_texts().split(f"\n{line}\n", 1)[1]

    def exit_code(self):
        """The exit code, as tevsetup writes it last: the desktop's process
        answers its own, and Wine hands a Unix parent only the low byte."""
        try:
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the setup did not end (texts so far:\n{self.read_texts()})")
        found = re.findall(r"(?m)^exit code: (\d+)$", self.read_texts())
        if not found:
            raise Failure(f"no exit code in the texts (status {status})")
        return int(found[-1])

    # --- the window ---------------------------------------------------------

    def windows(self, name):
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"],
                              env=self.env, capture_output=True, text=True, timeout=WAIT)
        return done.stdout.split()

    def window(self, name):
        """`name`, once a window of that name is shown. Wine may give a window
        another X window meanwhile (a modal dialog does), so every use looks
        the window up again."""
        self.resolve(name)
        return name

    def resolve(self, name):
        return wait_for(lambda: (self.windows(name) or [None])[-1], f"the window '{name}'")

    def wait_gone(self, name):
        wait_for(lambda: not self.windows(name), f"the window '{name}' to go")

    def xdotool(self, *arguments):
        try:
            subprocess.run(["xdotool", *arguments], env=self.env, check=True, timeout=WAIT)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
            raise Failure(f"xdotool {' '.join(arguments)}: {error}")

    def keys(self, window, *keys):
        """Keys to `window`: there is no window manager to give it the focus."""
        self.xdotool("windowfocus", "--sync", self.resolve(window))
        self.xdotool("key", "--clearmodifiers", *keys)

    def type(self, window, text):
        self.xdotool("windowfocus", "--sync", self.resolve(window))
        self.xdotool("type", "--delay", "20", text)

    def screenshot(self, window, name):
        """The window as it looks once two captures in a row agree."""
        target = self.shots / f"{self.case}-{name}.png"
        previous = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done = subprocess.run(["import", "-window", self.resolve(window), "png:-"], env=self.env,
                                  capture_output=True, timeout=WAIT)
            if done.returncode == 0 and done.stdout == previous:
                break
            previous = done.stdout
            time.sleep(0.2)
        if previous:
            target.write_bytes(previous)

    # --- the machine --------------------------------------------------------

    def unix(self, windows_path):
        assert windows_path[1:3] == ":\\"
        return self.drive_c / windows_path[3:].replace("\\", "/")

    def uninstall_database(self, code):
        folder = self.drive_c / "Program Files (x86)" / "Common Files" / "Velto" / "Installers" / "uninstall"
        return folder / f"{code}.db"

    def registry(self, key, name, view="64"):
        done = self.wine("reg", "query", key, "/v", name, f"/reg:{view}", check=False)
        match = re.search(rf"^\s*{re.escape(name)}\s+REG_\w+\s+(.*?)\s*$", done.stdout, re.M | re.I)
        return match.group(1) if match else None

    def remove_traces(self, code, install_dir, key):
        if self.uninstall_database(code).exists():
            self.wine(str(self.build / "bin" / "tevhost.exe"), "uninstall", "--code", code, "--log",
                      self.windows_path(self.work / "clean.log"), check=False)
        self.uninstall_database(code).unlink(missing_ok=True)
        shutil.rmtree(self.unix(install_dir), ignore_errors=True)
        shutil.rmtree(self.drive_c / "ProgramData/Microsoft/Windows/Start Menu/Programs/Hello TEV", ignore_errors=True)
        self.wine("reg", "delete", key, "/f", check=False)
        self.wine("reg", "delete", f"{UNINSTALL_KEY}\\{code}", "/f", "/reg:32", check=False)


def expect(condition, what):
    if not condition:
        raise Failure(what)


def expect_line(block, line):
    expect(line in block.splitlines(), f"no line '{line}' in:\n{block}")


# --- the cases ---------------------------------------------------------------


def install_and_uninstall(s):
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    try:
        s.start()
        welcome = s.page("welcome")
        expect_line(welcome, "text: Welcome to the setup of Hello TEV")
        expect_line(welcome, "text: Hello TEV 1.0")
        window = s.window("Hello TEV Setup")
        s.screenshot(window, "1-welcome")
        s.keys(window, "Return")

        folder = s.page("folder")
        expect_line(folder, r"edit: C:\Program Files (x86)\Hello TEV")
        expect(re.search(r"(?m)^text: Space required: .* Space available: \d", folder), folder)
        # Tab goes from the folder's field through Browse to Back, and Enter
        # presses the button that has the focus.
        s.keys(window, "Tab", "Tab", "Return")
        s.page("welcome", 2)
        s.keys(window, "Return")
        s.page("folder", 2)
        # The folder's text is selected when the page opens: typing replaces it.
        s.type(window, install_dir)
        s.screenshot(window, "2-folder")
        # Enter in the folder's field is the default button, Install.
        s.keys(window, "Return")

        s.page("progress")
        end = s.page("end")
        s.screenshot(window, "4-end")
        expect_line(end, "text: Hello TEV has been installed")
        expect_line(end, "button: Close")
        expect_line(end, "button: Open the log")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the install's exit code is not 0")

        target = s.unix(install_dir)
        expect((target / "hello.cmd").read_text().find("Hello from TEV, version 1.0.") >= 0, "hello.cmd")
        expect((target / "bin" / "greeting.txt").exists(), "bin\\greeting.txt")
        expect((target / "docs" / "readme.txt").exists(), "the protected asset")
        expect(s.uninstall_database(HELLO).exists(), "no uninstall database")
        expect(s.registry(key, "InstallDir") == install_dir, "the registry value InstallDir")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO}", "DisplayName", "32") == "Hello TEV", "the product entry")
        expect(install_dir + r"\bin" in (s.registry(ENVIRONMENT_KEY, "PATH") or ""), "the PATH")
        log = s.log.read_text(encoding="utf-8", errors="replace")
        expect("Self-test of Hello TEV 1.0: ok" in log, "the self-test's output is not in the log")
        expect(f"Installation folder chosen: {install_dir}" in log, "the chosen folder is not in the log")

        # The product's own uninstall, by code: confirmation, progress, end.
        s.start("uninstall", "--code", HELLO)
        confirm = s.page("confirm")
        expect_line(confirm, "text: Remove Hello TEV")
        expect_line(confirm, "button: Uninstall")
        window = s.window("Hello TEV Setup")
        s.screenshot(window, "5-confirm-uninstall")
        s.keys(window, "Return")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been removed")
        s.keys(window, "Escape")
        expect(s.exit_code() == 0, "the uninstall's exit code is not 0")
        expect(not target.exists(), "the installation folder is left")
        expect(not s.uninstall_database(HELLO).exists(), "the uninstall database is left")
        expect(s.registry(key, "InstallDir") is None, "the registry value is left")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO}", "DisplayName", "32") is None, "the product entry is left")
        expect(install_dir + r"\bin" not in (s.registry(ENVIRONMENT_KEY, "PATH") or ""), "the PATH keeps the folder")
    finally:
        s.remove_traces(HELLO, install_dir, key)


def bar_of(block):
    return int(re.search(r"(?m)^progress: (\d+)$", block).group(1))


def cancel_halfway(s):
    install_dir = rf"C:\tevsetup-tests\{s.case}\Big TEV"
    key = r"HKCU\Software\TEV Examples\Big"
    s.remove_traces(BIG, install_dir, key)
    payload = s.build / "tests" / "setup" / "big" / "payload"
    try:
        # At 85 % the files are being moved into place.
        s.start(s.windows_path(payload), f"INSTALLDIR={install_dir}", "--pause-at", "85")
        welcome = s.page("welcome")
        expect_line(welcome, "text: Welcome to the setup of Big TEV")
        window = s.window("Big TEV Setup")
        s.keys(window, "Return")
        folder = s.page("folder")
        expect_line(folder, f"edit: {install_dir}")
        s.keys(window, "Return")

        paused = s.after("paused: 85")
        s.screenshot(window, "3-progress")
        # What is being done, in words: the files moved so far of all.
        copied = re.search(r"(?m)^text: Copying files: (\d+) of 48$", paused)
        expect(copied and 0 < int(copied.group(1)) < 48, paused)
        # Esc on the progress page is Cancel: while the question is open the
        # engine waits at its next step.
        s.keys(window, "Escape")
        question = s.window("Cancel the setup of Big TEV")
        held = s.after("held")
        s.screenshot(question, "3-question")
        expect(bar_of(held) == bar_of(paused), f"the engine went on from {bar_of(paused)} to {bar_of(held)}")
        s.keys(question, "Return")
        cancelling = s.after("cancelling")
        # Where it was paused when the cancel was confirmed.
        bar = bar_of(cancelling)
        expect(850 <= bar < 1000, f"the bar stood at {bar / 10} % when the cancel was confirmed")
        expect_line(cancelling, "text: Cancelling: rolling back what has been done...")
        expect_line(cancelling, "button (disabled): Cancel")
        # The rollback has its own progress, from empty to full.
        expect(bar_of(s.after("rolling back")) == 0, "the rollback's bar does not start empty")
        rolled = s.page("progress (at its end)")
        expect_line(rolled, "text: Rolling back: undoing what was done")
        expect(bar_of(rolled) == 1000, rolled)
        end = s.page("end")
        s.screenshot(window, "4-end-cancelled")
        expect_line(end, "text: The setup was cancelled")
        expect_line(end, "text: Cancelled by the user; what had been done was rolled back.")
        s.keys(window, "Return")
        expect(s.exit_code() == 1602, "the cancel's exit code is not 1602")

        expect(not s.unix(install_dir).exists(), "the installation folder is left")
        expect(not s.uninstall_database(BIG).exists(), "an uninstall database is left")
        expect(s.registry(key, "InstallDir") is None, "the registry value is left")
        log = s.log.read_text(encoding="utf-8", errors="replace")
        expect("Cancelled by the user: stopping and rolling back." in log, "the log does not tell of the cancel")

        # Closing the window is a cancel too: it asks, the engine waits for
        # the answer, and No goes on to the end.
        s.start(s.windows_path(payload), f"INSTALLDIR={install_dir}", "--pause-at", "50")
        s.page("welcome")
        s.keys(window, "Return")
        s.page("folder")
        s.keys(window, "Return")
        s.wait_for_text("paused: 50")
        s.keys(window, "alt+F4")
        question = s.window("Cancel the setup of Big TEV")
        s.wait_for_text("held")
        s.keys(question, "n")
        s.wait_for_text("cancel declined")
        s.wait_gone("Cancel the setup of Big TEV")
        end = s.page("end")
        expect("cancelling" not in s.read_texts().splitlines(), "No cancelled the operation")
        expect_line(end, "text: Big TEV has been installed")
        expect_line(end, "text: The setup finished successfully.")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the install that went on after No did not end with 0")
        expect(s.uninstall_database(BIG).exists(), "the install that went on after No installed nothing")
    finally:
        s.remove_traces(BIG, install_dir, key)


def no_cancel_past_the_commit_point(s):
    """Once the engine makes its changes final, nothing is asked and the end
    page says what was kept."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    try:
        s.start(f"INSTALLDIR={install_dir}", "--pause-at", "commit")
        s.page("welcome")
        window = s.window("Hello TEV Setup")
        s.keys(window, "Return")
        s.page("folder")
        s.keys(window, "Return")
        committed = s.after("committed")
        s.wait_for_text("paused: commit")
        expect(re.search(r"(?m)^text: [A-Z][a-z ]+: (\d+) of \1$", committed), committed)
        s.screenshot(window, "3-progress-committed")
        expect_line(committed, "button (disabled): Finishing")
        expect_line(committed, "text: Finishing: the changes are being made final, which can no longer be cancelled.")
        # The disabled Cancel takes no Esc; closing the window asks nothing.
        s.keys(window, "alt+F4")
        s.wait_for_text("too late to cancel")
        expect(not s.windows("Cancel the setup of Hello TEV"), "a cancel was offered past the commit point")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been installed")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the install's exit code is not 0")
        expect(s.uninstall_database(HELLO).exists(), "no uninstall database")
    finally:
        s.remove_traces(HELLO, install_dir, key)


def quiet_and_passive(s):
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")
        expect("page: " not in s.read_texts(), "the quiet install showed a page")
        expect((s.unix(install_dir) / "hello.cmd").exists(), "the quiet install installed nothing")
        expect(s.registry(key, "InstallDir") == install_dir, "the registry value InstallDir")

        # Installed already: refused with tevhost's exit code, and tevsetup's advice.
        s.start("/quiet")
        expect(s.exit_code() == 1638, "a second install is not refused with 1638")
        expect(f'Run "tevsetup reinstall"' in s.log.read_text(encoding="utf-8"), "the refusal's advice")

        # Passive: the progress page only, no question, and it closes itself;
        # its log as programs read it, one JSON object per line.
        s.start("/passive", "uninstall", "--code", HELLO, "--log-format", "json")
        progress = s.page("progress")
        expect_line(progress, "text: Removing Hello TEV")
        expect(s.exit_code() == 0, "the passive uninstall's exit code is not 0")
        texts = s.read_texts()
        expect("page: welcome" not in texts and "page: confirm" not in texts and "page: end" not in texts, texts)
        expect(not s.unix(install_dir).exists(), "the installation folder is left")
        expect(not s.uninstall_database(HELLO).exists(), "the uninstall database is left")
        records = [json.loads(line) for line in s.log.read_text(encoding="utf-8").splitlines()]
        expect(records and all(set(r) >= {"time", "source", "level", "code", "step", "text"} for r in records),
               "a line of the JSON log lacks a field")
        expect(any(r["source"] == "tevsetup" and r["level"] is None for r in records), "no line of tevsetup's own")
        expect(any(r["source"] == "engine" and isinstance(r["level"], int) for r in records), "no engine message")
    finally:
        s.remove_traces(HELLO, install_dir, key)


def registered_copy_uninstalls_without_the_setup_folder(s):
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    # The setup folder where anyone may write: the test's own folder.
    public = s.work / "setup"
    shutil.copytree(s.setup.parent, public)
    s.setup = public / "tevsetup.exe"
    copy = s.drive_c / "Program Files (x86)" / "Common Files" / "Velto" / "Installers" / "hosts" / HELLO
    registered = rf"C:\Program Files (x86)\Common Files\Velto\Installers\hosts\{HELLO}\bin\tevsetup.exe"
    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")
        for name in ("UninstallString", "QuietUninstallString"):
            value = s.registry(f"{UNINSTALL_KEY}\\{HELLO}", name, "32") or ""
            expect(value.startswith(f'"{registered}" uninstall --code {HELLO}'), f"{name} is {value}")
        for part in ("bin/tevsetup.exe", "bin/TEVEngine.dll", "bin/TEVStdCommands.dll", "bin/libstdc++-6.dll",
                     "bin/libgcc_s_dw2-1.dll", "bin/libwinpthread-1.dll", "uninstall/Uninstall.db"):
            expect((copy / part).exists(), f"the copy holds no {part}")
        expect(not (copy / "bin" / "payload").exists(), "the copy holds the payload")

        shutil.rmtree(public)
        # The registered command, as the list of programs runs it.
        s.setup = copy / "bin" / "tevsetup.exe"
        s.start("uninstall", "--code", HELLO)
        s.page("confirm")
        window = s.window("Hello TEV Setup")
        s.keys(window, "Return")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been removed")
        s.keys(window, "Escape")
        expect(s.exit_code() == 0, "the uninstall's exit code is not 0")
        expect(not s.unix(install_dir).exists(), "the installation folder is left")
        expect(s.registry(f"{UNINSTALL_KEY}\\{HELLO}", "DisplayName", "32") is None, "the product entry is left")
        # The running uninstaller's files were moved aside, for the restart to delete.
        expect(not copy.exists(), "the uninstaller's copy is left")
    finally:
        s.remove_traces(HELLO, install_dir, key)
        shutil.rmtree(copy, ignore_errors=True)


def registered_quiet_uninstall_asks_nothing(s):
    """The system's list of programs runs QuietUninstallString as written,
    with nobody there to answer."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")
        line = s.registry(f"{UNINSTALL_KEY}\\{HELLO}", "QuietUninstallString", "32") or ""
        written = re.fullmatch(r'"([^"]+)" (.*)', line)
        expect(written, f"QuietUninstallString is {line}")
        s.setup = s.unix(written.group(1))
        s.start(*written.group(2).split(" "))
        expect(s.exit_code() == 0, "the quiet uninstall's exit code is not 0")
        expect("page: " not in s.read_texts(), f"the quiet uninstall showed a page:\n{s.read_texts()}")
        expect(not s.unix(install_dir).exists(), "the installation folder is left")
        expect(not s.uninstall_database(HELLO).exists(), "the uninstall database is left")
    finally:
        s.remove_traces(HELLO, install_dir, key)
        shutil.rmtree(s.drive_c / "Program Files (x86)" / "Common Files" / "Velto" / "Installers" / "hosts" / HELLO,
                      ignore_errors=True)


def second_run_offers_repair_and_removal(s):
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    s.remove_traces(HELLO_2, install_dir, key)
    target = s.unix(install_dir)
    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")

        # Repair, chosen at first: a reinstall into the folder the product has.
        s.start()
        welcome = s.page("welcome")
        window = s.window("Hello TEV Setup")
        s.screenshot(window, "1-welcome-installed")
        expect_line(welcome, "text: Hello TEV is installed")
        expect_line(welcome, "choice (chosen): Repair: install Hello TEV again, in the same folder")
        expect_line(welcome, "choice: Remove Hello TEV from this computer")
        (target / "bin" / "greeting.txt").unlink()
        s.keys(window, "Return")
        progress = s.page("progress")
        expect_line(progress, "text: Repairing Hello TEV")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been repaired")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the repair's exit code is not 0")
        expect((target / "bin" / "greeting.txt").exists(), "the repair did not bring back bin\\greeting.txt")

        # Remove, chosen with the arrow key.
        s.start()
        s.page("welcome")
        s.keys(window, "Down")
        s.keys(window, "Return")
        progress = s.page("progress")
        expect_line(progress, "text: Removing Hello TEV")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been removed")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the removal's exit code is not 0")
        expect(not target.exists(), "the installation folder is left")
        expect(not s.uninstall_database(HELLO).exists(), "the uninstall database is left")

        # A newer version installed: said on the first page, and nothing done.
        newer = s.build / "examples" / "hello-2" / "payload"
        s.start("/quiet", s.windows_path(newer), f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the newer version's quiet install did not end with 0")
        s.start()
        end = s.page("end")
        s.screenshot(window, "1-newer-installed")
        expect_line(end, "text: A newer version is installed")
        expect("text: Hello TEV 2.0 is installed on this computer. It is newer than Hello TEV 1.0" in end, end)
        expect("page: welcome" not in s.read_texts(), "the setup offered to go on")
        s.keys(window, "Return")
        expect(s.exit_code() == 1638, "refusing the downgrade does not end with 1638")
        expect(s.uninstall_database(HELLO_2).exists(), "the newer version was touched")
    finally:
        s.remove_traces(HELLO_2, install_dir, key)
        s.remove_traces(HELLO, install_dir, key)


def failure_shows_the_reason(s):
    code = "{7E1A00FF-NOT-INSTALLED}"
    s.start("uninstall", "--code", code)
    confirm = s.page("confirm")
    expect_line(confirm, f"text: Remove {code}")
    window = s.window("TEV Setup")
    s.keys(window, "Return")
    end = s.page("end")
    s.screenshot(window, "4-end-failed")
    expect_line(end, "text: The setup failed")
    # The code and the log are the small print; the words come first.
    expect_line(end, "text: Details: exit code 1605")
    expect_line(end, "text: The log: " + s.windows_path(s.log))
    expect(f"text: No payload with the code {code} is installed: it has no uninstall database." in end, end)
    # A log that cannot be opened is said so, with where it is.
    s.log.unlink()
    s.keys(window, "alt+l")
    refused = s.window("Open the log")
    s.wait_for_text("log not opened: The log cannot be opened: Error 2 File not found.")
    s.screenshot(refused, "4-log-not-opened")
    s.keys(refused, "Return")
    s.wait_gone("Open the log")
    s.keys(window, "Return")
    expect(s.exit_code() == 1605, "the exit code is not 1605")

    # The engine fails: a file stands where the installation folder goes.
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    blocker = s.unix(install_dir)
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_text("in the way")
    try:
        s.start(f"INSTALLDIR={install_dir}")
        s.page("welcome")
        window = s.window("Hello TEV Setup")
        s.keys(window, "Return")
        s.page("folder")
        s.keys(window, "Return")
        end = s.page("end")
        s.screenshot(window, "4-end-install-failed")
        expect_line(end, "text: The setup failed")
        expect_line(end, "text: Hello TEV 1.0")
        # The engine's message as a sentence: its code in the details, its step in the log.
        details = re.search(r"(?m)^text: Details: exit code 1603, message (D[A-Z]\d\d\d)$", end)
        expect(details, end)
        reason = re.search(r"(?m)^text: Hello TEV 1\.0\ntext: (.*)$", end)
        expect(reason and reason.group(1).strip(), f"no reason on the end page:\n{end}")
        expect(not reason.group(1).startswith(details.group(1)) and "(Seq " not in reason.group(1), end)
        expect(reason.group(1).strip() in s.log.read_text(encoding="utf-8", errors="replace"),
               "the reason is not one of the log's messages")
        s.keys(window, "Return")
        expect(s.exit_code() == 1603, "the failed install's exit code is not 1603")
        expect(blocker.read_text() == "in the way", "the file in the way was changed")
        expect(not s.uninstall_database(HELLO).exists(), "an uninstall database is left")
        expect(s.registry(key, "InstallDir") is None, "the registry value is left")
    finally:
        blocker.unlink(missing_ok=True)
        s.remove_traces(HELLO, install_dir, key)

    # A wrong command line: 87, and nothing runs.
    s.start("/quiet", "--verbosity", "9")
    expect(s.exit_code() == 87, "a wrong command line does not end with 87")


def refusals_come_early_and_plain(s):
    # The folder page tells what is wrong with a folder before Install.
    s.start()
    s.page("welcome")
    window = s.window("Hello TEV Setup")
    s.keys(window, "Return")
    s.page("folder")
    for typed, fault in ((r"Q:\Nowhere\Hello TEV", "There is no drive Q: on this computer: choose a folder on a "
                                                     "drive that exists."),
                         (r"C:\Hello|TEV?", 'A folder\'s name cannot hold any of the characters < > : " | ? *')):
        s.keys(window, "End", "shift+Home")
        s.type(window, typed)
        checked = s.after(f"folder typed: {typed}").split("\nfolder typed: ", 1)[0]
        expect(fault in checked, f"no '{fault}' in:\n{checked}")
        expect_line(checked, "button (disabled): Install")
    s.screenshot(window, "2-folder-refused")
    s.keys(window, "Escape")
    expect(s.exit_code() == 1602, "leaving the folder page does not end with 1602")

    # A damaged payload: said before the first page, and nothing runs.
    copy = s.work / "damaged"
    shutil.copytree(s.setup.parent, copy)
    database = copy / "payload" / "Install.db"
    data = database.read_bytes()
    database.write_bytes(data[:len(data) // 2])
    s.setup = copy / "tevsetup.exe"
    s.start()
    end = s.page("end")
    # Its name is in the damaged database: the window has the general title.
    s.screenshot(s.window("TEV Setup"), "1-damaged")
    expect_line(end, "text: The setup is damaged")
    expect("page: welcome" not in s.read_texts(), "the damaged setup showed its welcome page")
    s.keys("TEV Setup", "Return")
    expect(s.exit_code() == 1603, "the damaged setup does not end with 1603")

    # Quiet is quiet even when the command line is wrong.
    s.start("/quiet", "/passive")
    expect(s.exit_code() == 87, "two UI levels do not end with 87")

    # The help is tevsetup's own.
    s.start("/?")
    s.wait_for_text("help:")
    box = s.window("Setup")
    helped = s.read_texts()
    expect("tevhost" not in helped and "/quiet" in helped and "1602" in helped, helped)
    s.keys(box, "Return")
    expect(s.exit_code() == 0, "the help does not end with 0")


def another_setup_running_is_told_first(s):
    """A second setup while one runs says so on its first page and, once
    started, waits for the other instead of ending with 1618."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    big_dir = rf"C:\tevsetup-tests\{s.case}\Big TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    big_key = r"HKCU\Software\TEV Examples\Big"
    s.remove_traces(HELLO, install_dir, key)
    s.remove_traces(BIG, big_dir, big_key)
    # The first setup on a display of its own, held half-way.
    first = Session(s.source, s.build, s.case)
    first.desktop += "-first"
    try:
        first.start(first.windows_path(s.build / "tests" / "setup" / "big" / "payload"), f"INSTALLDIR={big_dir}",
                    "--pause-at", "50")
        first.page("welcome")
        first.keys("Big TEV Setup", "Return")
        first.page("folder")
        first.keys("Big TEV Setup", "Return")
        first.wait_for_text("paused: 50")

        s.start(f"INSTALLDIR={install_dir}")
        welcome = s.page("welcome")
        window = s.window("Hello TEV Setup")
        s.screenshot(window, "1-welcome-another-runs")
        expect("Another installation is running on this computer now. Click Next to go on: the setup then waits "
               "for it to end." in welcome, welcome)
        s.keys(window, "Return")
        s.page("folder")
        s.keys(window, "Return")
        s.page("progress")

        # The first one cancelled: the second goes on once it has rolled back.
        first.keys("Big TEV Setup", "Escape")
        first.keys(first.window("Cancel the setup of Big TEV"), "Return")
        first.page("end")
        first.keys("Big TEV Setup", "Return")
        expect(first.exit_code() == 1602, "the first setup's cancel does not end with 1602")
        end = s.page("end")
        expect_line(end, "text: Hello TEV has been installed")
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "the setup that waited does not end with 0")
    finally:
        first.close()
        s.remove_traces(BIG, big_dir, big_key)
        s.remove_traces(HELLO, install_dir, key)


def readable_at_200_percent(s):
    """The layout follows the screen's DPI: at 192 every size doubles."""
    desktop = r"HKCU\Control Panel\Desktop"
    s.wine("reg", "add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d", "192", "/f")
    try:
        s.start()
        s.page("welcome")
        window = s.window("Hello TEV Setup")
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", s.resolve(window)], env=s.env,
                                  capture_output=True, text=True, timeout=WAIT).stdout
        width = int(re.search(r"WIDTH=(\d+)", geometry).group(1))
        expect(width >= 1000, f"the window is {width} pixels wide at 200 %")
        s.keys(window, "Return")
        folder = s.page("folder")
        expect_line(folder, r"edit: C:\Program Files (x86)\Hello TEV")
        s.screenshot(window, "2-folder-200-percent")
        s.keys(window, "Escape")
        expect(s.exit_code() == 1602, "leaving before the install does not end with 1602")
        expect("overflow:" not in s.read_texts(), f"a text does not fit:\n{s.read_texts()}")
    finally:
        s.wine("reg", "delete", desktop, "/v", "LogPixels", "/f", check=False)


def speaks_the_users_language(s):
    """German, the longer language, at 100 % and 200 %: every page's texts
    fit their controls, and a screenshot of each lands in the build tree."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    desktop = r"HKCU\Control Panel\Desktop"
    s.remove_traces(HELLO, install_dir, key)
    try:
        for percent in (100, 200):
            s.wine("reg", "add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(96 * percent // 100), "/f")
            shot = f"de-{percent}-percent"
            s.start("--ui-language", "de", f"INSTALLDIR={install_dir}")
            welcome = s.page("welcome")
            expect_line(welcome, "text: Willkommen beim Setup von Hello TEV")
            expect_line(welcome, "button: Weiter >")
            window = s.window("Hello TEV Setup")
            s.screenshot(window, f"{shot}-1-welcome")
            s.keys(window, "Return")
            folder = s.page("folder")
            expect_line(folder, "text: Installationsordner")
            s.screenshot(window, f"{shot}-2-folder")
            s.keys(window, "Return")
            end = s.page("end")
            s.screenshot(window, f"{shot}-4-end")
            expect_line(end, "text: Hello TEV wurde installiert")
            expect_line(end, "text: Details: Exit-Code 0")
            s.keys(window, "Return")
            expect(s.exit_code() == 0, "the German install does not end with 0")
            texts = s.read_texts()

            s.start("--ui-language", "de")
            installed = s.page("welcome")
            expect_line(installed, "choice (chosen): Reparieren: Hello TEV erneut im selben Ordner installieren")
            s.screenshot(window, f"{shot}-1-welcome-installed")
            s.keys(window, "Escape")
            expect(s.exit_code() == 1602, "leaving the German maintenance page does not end with 1602")
            texts += s.read_texts()

            s.start("--ui-language", "de", "uninstall", "--code", HELLO)
            confirm = s.page("confirm")
            expect_line(confirm, "text: Hello TEV entfernen")
            s.screenshot(window, f"{shot}-5-confirm-uninstall")
            s.keys(window, "Return")
            end = s.page("end")
            expect_line(end, "text: Hello TEV wurde entfernt")
            s.screenshot(window, f"{shot}-6-end-removed")
            s.keys(window, "Return")
            expect(s.exit_code() == 0, "the German uninstall does not end with 0")
            texts += s.read_texts()
            expect("overflow:" not in texts, f"at {percent} % a text does not fit:\n{texts}")
    finally:
        s.wine("reg", "delete", desktop, "/v", "LogPixels", "/f", check=False)
        s.remove_traces(HELLO, install_dir, key)


def a_file_in_use_asks_for_a_restart(s):
    """An uninstall while the product's program runs: its file goes at the
    next start, the end page asks the person to restart, and the exit code
    is 3010; the setup restarts nothing."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    s.remove_traces(HELLO, install_dir, key)
    holder = None
    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")
        held = s.work / "held.txt"
        holder = subprocess.Popen(["wine", str(s.build / "bin" / "TEVTestProgram.exe"),
                                   f"hold:{install_dir}\\hello.cmd", f"touch:{s.windows_path(held)}", "sleep:600000"],
                                  env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(held.exists, "the program holding hello.cmd")

        s.start("uninstall", "--code", HELLO)
        s.page("confirm")
        window = s.window("Hello TEV Setup")
        s.keys(window, "Return")
        question = s.window("A file of Hello TEV is in use")
        s.wait_for_text(f"in use: {install_dir}\\hello.cmd (a running program)")
        s.keys(question, "c")
        s.wait_for_text("in use: continue")
        end = s.page("end")
        s.screenshot(window, "restart-required")
        expect_line(end, "text: Hello TEV has been removed")
        expect("Restart the computer to finish" in end and "The setup does not restart it." in end, end)
        s.keys(window, "Escape")
        expect(s.exit_code() == 3010, "the exit code is not 3010")
        expect((s.unix(install_dir) / "hello.cmd").exists(), "the file in use was not left for the next start")
        expect("exit code 3010" in s.log.read_text(encoding="utf-8", errors="replace"), "the log's summary")
    finally:
        if holder:
            holder.kill()
            holder.wait()
        # What the uninstall left for the next start, which this test never makes.
        s.wine("reg", "delete", r"HKLM\System\CurrentControlSet\Control\Session Manager", "/v",
               "PendingFileRenameOperations", "/f", check=False)
        s.remove_traces(HELLO, install_dir, key)


def a_file_in_use_is_asked_about(s):
    """A repair while the product's program runs: the window asks, Continue
    leaves the new file for the next start (3010), Cancel rolls back (1602),
    and Try Again, once the program is closed, replaces it now (0) and takes
    that schedule back."""
    install_dir = rf"C:\tevsetup-tests\{s.case}\Hello TEV"
    key = r"HKCU\Software\TEV Examples\Hello"
    held_path = f"{install_dir}\\hello.cmd"
    asked = f"in use: {held_path} (a running program)"
    s.remove_traces(HELLO, install_dir, key)
    holder = None

    def scheduled():
        value = s.registry(r"HKLM\System\CurrentControlSet\Control\Session Manager", "PendingFileRenameOperations")
        return value is not None and s.case in value

    try:
        s.start("/quiet", f"INSTALLDIR={install_dir}")
        expect(s.exit_code() == 0, "the quiet install's exit code is not 0")
        held = s.work / "held.txt"
        holder = subprocess.Popen(["wine", str(s.build / "bin" / "TEVTestProgram.exe"), f"hold:{held_path}",
                                   f"touch:{s.windows_path(held)}", "sleep:600000"],
                                  env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(held.exists, "the program holding hello.cmd")

        # Continue: the replacement waits for the next start.
        s.start()
        s.page("welcome")
        window = s.window("Hello TEV Setup")
        s.keys(window, "Return")
        question = s.window("A file of Hello TEV is in use")
        s.wait_for_text(asked)
        s.screenshot(question, "in-use-question")
        s.keys(question, "c")
        s.wait_for_text("in use: continue")
        end = s.page("end")
        expect("Restart the computer to finish" in end, end)
        s.keys(window, "Escape")
        expect(s.exit_code() == 3010, "Continue's exit code is not 3010")
        expect(scheduled(), "Continue scheduled no replacement")
        after_continue = s.registry(r"HKLM\System\CurrentControlSet\Control\Session Manager",
                                    "PendingFileRenameOperations")

        # Cancel (Esc) rolls the repair back: the list is as Continue left it.
        s.start()
        s.page("welcome")
        s.keys(window, "Return")
        s.wait_for_text(asked)
        s.keys(s.window("A file of Hello TEV is in use"), "Escape")
        s.wait_for_text("cancelling")
        end = s.page("end")
        expect_line(end, "text: The setup was cancelled")
        s.keys(window, "Return")
        expect(s.exit_code() == 1602, "Cancel's exit code is not 1602")
        expect(s.registry(r"HKLM\System\CurrentControlSet\Control\Session Manager",
                          "PendingFileRenameOperations") == after_continue, "the rollback changed what waits")

        # Try Again while the program still runs asks again; once it is
        # closed, the file is replaced now and nothing waits any more.
        s.start()
        s.page("welcome")
        s.keys(window, "Return")
        s.wait_for_text(asked)
        s.keys(s.window("A file of Hello TEV is in use"), "Return")
        wait_for(lambda: s.read_texts().splitlines().count(asked) == 2, "the question asked again")
        holder.kill()
        holder.wait()
        holder = None
        s.keys(s.window("A file of Hello TEV is in use"), "Return")
        end = s.page("end")
        expect("Restart the computer" not in end, end)
        s.keys(window, "Return")
        expect(s.exit_code() == 0, "Try Again's exit code is not 0")
        expect(not scheduled(), "something is left for the next start")
        expect(not list(s.unix(install_dir).glob("*.tevnew")), "a waiting file is left")
    finally:
        if holder:
            holder.kill()
            holder.wait()
        s.wine("reg", "delete", r"HKLM\System\CurrentControlSet\Control\Session Manager", "/v",
               "PendingFileRenameOperations", "/f", check=False)
        s.remove_traces(HELLO, install_dir, key)


CASES = {case.__name__: case for case in (install_and_uninstall, cancel_halfway, no_cancel_past_the_commit_point,
                                            quiet_and_passive, registered_quiet_uninstall_asks_nothing,
                                            second_run_offers_repair_and_removal,
                                            registered_copy_uninstalls_without_the_setup_folder,
                                            failure_shows_the_reason, refusals_come_early_and_plain,
                                            another_setup_running_is_told_first, readable_at_200_percent,
                                            speaks_the_users_language, a_file_in_use_asks_for_a_restart,
                                            a_file_in_use_is_asked_about)}


def main():
    source, build, case = sys.argv[1:4]
    for tool in ("Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: scripts/bootstrap installs it")
            return 1
    session = Session(source, build, case)
    try:
        CASES[case](session)
    except Failure as failure:
        step = traceback.extract_tb(failure.__traceback__)
        where = next((frame for frame in reversed(step) if frame.name == case), step[-1])
        print(f"FAILED at line {where.lineno} ({where.line}): {failure}")
        print(f"texts:\n{session.read_texts()}")
        print(f"log ({session.log}):")
        try:
            print(session.log.read_text(encoding="utf-8", errors="replace"))
        except FileNotFoundError:
            print("  (none)")
        return 1
    finally:
        session.close()
    print(f"passed; screenshots in {session.shots}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
