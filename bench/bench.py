#!/usr/bin/env python3
"""Times TEV against its peers on the same data, in one Wine prefix.

Each measure runs TEV (A) and its peer (B) in turn, A B A B ..., after one
warm-up run of each; what a run needs (an install before an uninstall, an
empty destination) is prepared outside the timed part, and what each run
left is checked against the data afterwards. Prints a Markdown table of the
medians and of the median of the pairwise ratios.

Run through scripts/bench, which builds everything first.
"""
import argparse
import contextlib
import filecmp
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CODES = {"small": "{7E1A0BE0-SMALL}", "big": "{7E1A0BE0-BIG}",
         "small-v2": "{7E1A0BE0-SMALL-2}", "big-v2": "{7E1A0BE0-BIG-2}",
         "small-zstd": "{7E1A0BE0-SMALL-Z}", "big-zstd": "{7E1A0BE0-BIG-Z}"}


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        # A prefix of its own: what the tests leave in the shared one (backups
        # of operations they killed) would be measured too.
        self.prefix = os.path.join(self.build, "bench", "wineprefix")
        self.drive = os.path.join(self.prefix, "drive_c")
        # Each scale has its data, payloads and packages of its own.
        self.tag = "scale-%g" % args.scale
        self.work = os.path.join(self.drive, "tevbench", self.tag)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", LC_ALL="C.UTF-8")
        self.env.pop("LANGUAGE", None)
        self.bin = os.path.join(self.build, "bin")
        self.tevpack = os.path.join(self.build, "native", "tevpack", "tevpack")

    # -- paths -------------------------------------------------------------
    def linux(self, *parts):
        return os.path.join(self.work, *parts)

    def windows(self, *parts):
        return "\\".join(["C:\\tevbench", self.tag] + list(parts))

    def exe(self, name):
        return os.path.join(self.bin, name)

    # -- running -----------------------------------------------------------
    def run(self, argv, cwd=None, check=True):
        # A file, not a pipe: the services Wine starts keep what they inherit
        # open, and a pipe would never end.
        with open(os.path.join(self.build, "bench", "stderr.txt"), "w+b") as errors:
            result = subprocess.run(argv, env=self.env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errors)
            if check and result.returncode != 0:
                errors.seek(0)
                sys.exit("bench: %s failed (%d): %s" % (" ".join(argv), result.returncode,
                                                        errors.read().decode(errors="replace")[-2000:]))
        return result.returncode

    def sampled(self, argv):
        """Runs argv once: its wall time, and the peaks of its descriptors and
        of its resident memory (KiB), read from /proc every 50 ms."""
        descriptors = memory = 0
        with open(os.path.join(self.build, "bench", "stderr.txt"), "w+b") as errors:
            start = time.perf_counter()
            process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL, stderr=errors)
            while process.poll() is None:
                try:
                    descriptors = max(descriptors, len(os.listdir("/proc/%d/fd" % process.pid)))
                    with open("/proc/%d/status" % process.pid) as status:
                        for line in status:
                            if line.startswith("VmHWM:"):
                                memory = max(memory, int(line.split()[1]))
                except OSError:
                    pass
                time.sleep(0.05)
            elapsed = time.perf_counter() - start
            if process.returncode != 0:
                errors.seek(0)
                sys.exit("bench: %s failed (%d): %s" % (" ".join(argv), process.returncode,
                                                        errors.read().decode(errors="replace")[-2000:]))
        return elapsed, descriptors, memory

    def timed(self, argv, cwd=None):
        start = time.perf_counter()
        self.run(argv, cwd=cwd)
        return time.perf_counter() - start

    def wine(self, *argv):
        return ["wine"] + list(argv)

    # -- data --------------------------------------------------------------
    def make_data(self):
        scale = self.args.scale
        rng = random.Random(17)
        words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                 for _ in range(4000)]

        def text(count):
            return (" ".join(rng.choices(words, k=count)) + "\n").encode()

        small = self.linux("data", "small")
        if not os.path.isdir(small):
            files = max(20, int(2000 * scale))
            for index in range(files):
                folder = os.path.join(small, "folder%02d" % (index % 20))
                os.makedirs(folder, exist_ok=True)
                data = (text(800) * 2)[:4096]
                with open(os.path.join(folder, "file%04d.txt" % index), "wb") as out:
                    out.write(data)
        big = self.linux("data", "big")
        if not os.path.isdir(big):
            os.makedirs(os.path.join(big, "random"))
            block = text(1_500_000)[: 8 << 20]
            with open(os.path.join(big, "compressible.dat"), "wb") as out:
                for index in range(max(1, int(32 * scale))):
                    # Shifted each time, so that no two blocks are alike.
                    shift = (index * 7919) % len(block)
                    out.write(block[shift:] + block[:shift])
            for index in range(max(1, int(10 * scale))):
                with open(os.path.join(big, "random", "random%02d.bin" % index), "wb") as out:
                    out.write(rng.randbytes(8 << 20))

    def make_payloads(self):
        # Version 2 of each, the same files under a code of its own, is what
        # an upgrade installs.
        # The zstd ones, the same files with compression = "zstd" (level 19).
        for name in ("small", "big", "small-v2", "big-v2", "small-zstd", "big-zstd"):
            payload = self.linux("payload", name)
            if os.path.isfile(os.path.join(payload, "Install.db")):
                continue
            data = name.split("-")[0]
            version = "2.0" if name.endswith("-v2") else "1.0"
            manifest = self.linux("manifest-%s.toml" % name)
            with open(manifest, "w") as out:
                out.write('[payload]\nname = "Bench %s"\nversion = "%s"\ncode = "%s"\n\n' % (data, version, CODES[name]))
                out.write('[properties]\nINSTALLDIR = "%s"\n\n' % self.windows("tev", data).replace("\\", "\\\\"))
                out.write('[install]\nfolders = ["[INSTALLDIR]"]\n\n')
                out.write('[assets.data]\nkind = "install-volume"\n%s\n'
                          % ('compression = "zstd"\n' if name.endswith("-zstd") else ""))
                out.write('[[files]]\nsource = "data/%s"\nto = "[INSTALLDIR]"\nasset = "data"\n' % data)
            self.run([self.tevpack, "build", manifest, "-o", payload])

    def make_nsis(self):
        """The same files as one setup program of NSIS: solid LZMA, the whole
        folder with File /r, silent with /S."""
        for name in ("small", "big"):
            setup = self.linux("nsis", name + "-setup.exe")
            if os.path.isfile(setup):
                continue
            os.makedirs(os.path.dirname(setup), exist_ok=True)
            script = self.linux("nsis", name + ".nsi")
            with open(script, "w") as out:
                out.write('Unicode true\nName "NSIS bench %s"\nOutFile "%s"\nSetCompressor /SOLID lzma\n'
                          'RequestExecutionLevel admin\nInstallDir "%s"\nSilentInstall silent\n'
                          'Section\nSetOutPath "$INSTDIR"\nFile /r "%s/*"\nSectionEnd\n'
                          % (name, setup, self.windows("nsis-installed", name), self.linux("data", name)))
            self.run(["makensis", "-V2", script])

    def make_7z(self):
        """The big set as 7z's own strongest archive, for its size."""
        archive = self.linux("sizes", "big.7z")
        if not os.path.isfile(archive):
            os.makedirs(os.path.dirname(archive), exist_ok=True)
            self.run(["7z", "a", "-bd", "-mx=9", archive, self.linux("data", "big") + "/."])
        return archive

    def cache_folder(self, name):
        """Where a caching run of the payload leaves its assets and its
        Install.db: the payload's folder in the engine's veltoTemp."""
        return os.path.join(self.common_files(), "Velto", "Installers", "veltoTemp", CODES[name])

    def only_folder_below(self, top, data):
        """The folder below `top` that holds the data's first entry."""
        first = sorted(os.listdir(data))[0]
        for folder, names, files in os.walk(top):
            if first in names or first in files:
                return folder
        sys.exit("bench: %s holds no %s" % (top, first))

    def make_msis(self):
        """Each data set twice: one component per file (how a tool that knows
        nothing of the files builds it) and one per folder (how a packager
        who cares about speed does); each into a folder of its own."""
        for name in ("small", "big"):
            for layout in ("file", "folder"):
                self.make_msi(name, layout)
            self.make_msi(name, "folder", upgrade=True)

    def msi_name(self, name, layout):
        return name if layout == "file" else name + "-folder"

    def make_msi(self, name, layout, upgrade=False):
        """upgrade: version 2 of the package, which removes version 1 (a major
        upgrade: same upgrade code, a product code of its own) and installs
        into a folder of its own, so that what is left of version 1 shows."""
        package = self.msi_name(name, layout)
        family = uuid.uuid5(uuid.NAMESPACE_URL, "tevbench-msi-%s-%s" % (self.tag, package))
        if upgrade:
            package += "-v2"
        msi = self.linux("msi", package + ".msi")
        if os.path.isfile(msi):
            return
        os.makedirs(os.path.dirname(msi), exist_ok=True)
        source = self.linux("data", name)
        namespace = uuid.uuid5(uuid.NAMESPACE_URL, "tevbench-msi-%s-%s" % (self.tag, package))
        lines = ['<?xml version="1.0" encoding="utf-8"?>',
                 '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
                 '<Product Id="%s" Name="MSI bench %s" Language="1033" Version="%s" Manufacturer="bench" '
                 'UpgradeCode="%s">' % (uuid.uuid5(namespace, "product"), package, "2.0.0" if upgrade else "1.0.0",
                                        uuid.uuid5(family, "upgrade")),
                 '<Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>',
                 '<Media Id="1" Cabinet="data.cab" EmbedCab="yes"/>']
        if upgrade:
            lines.append('<MajorUpgrade DowngradeErrorMessage="A newer version is installed."/>')
        lines += [
                 # Into C:\tevbench\msi-installed\NAME as built: a folder given
                 # on the command line would be forgotten by the uninstall.
                 '<Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="tevbench" Name="tevbench">',
                 '<Directory Id="tag" Name="%s">' % self.tag,
                 '<Directory Id="msiinstalled" Name="msi-installed"><Directory Id="INSTALLDIR" Name="%s">' % package]
        components = []
        files = [0]

        def file_row(path):
            number = files[0]
            files[0] += 1
            # The first file of a component is its key path.
            return '<File Id="f%d" Source="%s"%s/>' % (number, os.path.relpath(path, self.work),
                                                      ' KeyPath="yes"' if layout == "file" else "")

        def walk(folder, depth):
            entries = sorted(os.listdir(folder))
            here = [os.path.join(folder, e) for e in entries if os.path.isfile(os.path.join(folder, e))]
            if layout == "folder" and here:
                number = len(components)
                components.append("c%d" % number)
                lines.append('<Component Id="c%d" Guid="%s">' % (number, uuid.uuid5(namespace, folder)))
                lines.extend(file_row(path) for path in here)
                lines.append('</Component>')
            for entry in entries:
                path = os.path.join(folder, entry)
                if os.path.isdir(path):
                    lines.append('<Directory Id="d%d" Name="%s">' % (len(components) + 100000 * depth + len(lines),
                                                                      entry))
                    walk(path, depth + 1)
                    lines.append('</Directory>')
                elif layout == "file":
                    number = len(components)
                    components.append("c%d" % number)
                    lines.append('<Component Id="c%d" Guid="%s">%s</Component>'
                                 % (number, uuid.uuid5(namespace, path), file_row(path)))

        walk(source, 1)
        lines.append('</Directory></Directory></Directory></Directory></Directory>')
        lines.append('<Feature Id="All" Level="1">')
        lines.extend('<ComponentRef Id="%s"/>' % c for c in components)
        lines.append('</Feature></Product></Wix>')
        wxs = self.linux("msi", package + ".wxs")
        with open(wxs, "w") as out:
            out.write("\n".join(lines))
        self.run(["wixl", "-o", msi, wxs], cwd=self.work)

    # -- checks ------------------------------------------------------------
    def same_tree(self, expected, actual):
        for folder, _, files in os.walk(expected):
            for name in files:
                want = os.path.join(folder, name)
                got = os.path.join(actual, os.path.relpath(want, expected))
                if not os.path.isfile(got) or not filecmp.cmp(want, got, shallow=False):
                    sys.exit("bench: %s is not %s" % (got, want))
        count = lambda top: sum(len(f) for _, _, f in os.walk(top))
        if count(expected) != count(actual):
            sys.exit("bench: %s holds other files than %s" % (actual, expected))

    def gone(self, path):
        # Wine's msiexec leaves the empty installation folder itself.
        left = [os.path.join(f, n) for f, _, names in os.walk(path) for n in names]
        if left:
            sys.exit("bench: %s is still there after the uninstall" % left[0])

    # -- the peers' and TEV's steps ---------------------------------------
    def tev_install(self, name):
        return self.wine(self.exe("tevhost.exe"), "install", "--wait", "60", self.windows("payload", name))

    def tev_uninstall(self, name):
        return self.wine(self.exe("tevhost.exe"), "uninstall", "--wait", "60", "--code", CODES[name])

    def tev_upgrade(self, name):
        return self.wine(self.exe("tevhost.exe"), "install", "--wait", "60", self.windows("payload", name + "-v2"),
                         "--upgrade", CODES[name])

    def tev_cache(self, name):
        return self.wine(self.exe("tevhost.exe"), "cache", "--wait", "60", self.windows("payload", name))

    def msi_install(self, package):
        return self.wine("msiexec", "/i", self.windows("msi", package + ".msi"), "/qn")

    def msi_uninstall(self, package):
        return self.wine("msiexec", "/x", self.windows("msi", package + ".msi"), "/qn")

    def clean(self, path):
        shutil.rmtree(path, ignore_errors=True)
        if os.path.exists(path):
            os.remove(path)

    def installed_code(self, name):
        """Which of the payload's two versions is installed, if any."""
        for code in (CODES[name + "-v2"], CODES[name]):
            if os.path.isfile(self.uninstall_database(code)):
                return code
        return None

    def uninstall_database(self, code):
        return os.path.join(self.common_files(), "Velto", "Installers", "uninstall", code + ".db")

    def common_files(self):
        for programs in ("Program Files (x86)", "Program Files"):
            common = os.path.join(self.drive, programs, "Common Files")
            if os.path.isdir(common):
                return common
        sys.exit("bench: no Common Files folder in %s" % self.drive)

    def tev_remove(self, name):
        """Whichever version of the payload is installed goes, and what is left."""
        code = self.installed_code(name)
        if code is not None:
            self.run(self.wine(self.exe("tevhost.exe"), "uninstall", "--wait", "60", "--code", code), check=False)
        self.clean(self.linux("tev", name))

    def msi_remove(self, package):
        if os.path.exists(self.linux("msi-installed", package)):
            self.run(self.msi_uninstall(package), check=False)
        self.clean(self.linux("msi-installed", package))

    def uninstall_all(self):
        """What the runs left installed goes, so that data made anew later
        never meets an installed package of the same code."""
        for name in ("small", "big"):
            self.tev_remove(name)
            for layout in ("file", "folder"):
                self.msi_remove(self.msi_name(name, layout))
            self.msi_remove(name + "-folder-v2")
            self.clean(self.linux("nsis-installed", name))
            self.clean(self.cache_folder(name))
            self.tev_zstd_remove(name)
            self.clean(self.cache_folder(name + "-zstd"))

    def measures(self):
        """name -> (what, sense, A = (prepare, run, check), B = ...). sense "time": A/B of times
        (lower is better); "speed": B/A of times, i.e. A's throughput over B's."""
        m = {}
        for name in ("big", "small"):
            tev_dir = self.linux("tev", name)
            data = self.linux("data", name)
            tev = (lambda name=name: self.tev_remove(name), lambda name=name: self.tev_install(name),
                   lambda d=data, t=tev_dir: self.same_tree(d, t))

            def tev_installed(name=name):
                self.tev_remove(name)
                self.run(self.tev_install(name))

            for layout in ("folder", "file"):
                package = self.msi_name(name, layout)
                msi_dir = self.linux("msi-installed", package)

                def msi_installed(package=package):
                    self.msi_remove(package)
                    self.run(self.msi_install(package))

                suffix = "" if layout == "file" else " per folder"
                m["install %s%s" % (name, suffix)] = (
                    "install %s, time vs msiexec /i, one component per %s" % (name, layout), "time", tev,
                    (lambda p=package: self.msi_remove(p), lambda p=package: self.msi_install(p),
                     lambda d=data, t=msi_dir: self.same_tree(d, t)))
                m["uninstall %s%s" % (name, suffix)] = (
                    "uninstall %s, time vs msiexec /x, one component per %s" % (name, layout), "time",
                    (tev_installed, lambda name=name: self.tev_uninstall(name), lambda t=tev_dir: self.gone(t)),
                    (msi_installed, lambda p=package: self.msi_uninstall(p), lambda t=msi_dir: self.gone(t)))

            # An upgrade of the same files: version 1 installed, version 2
            # told to upgrade it; against a major upgrade of the MSI of one
            # component per folder.
            upgraded = self.linux("msi-installed", name + "-folder-v2")

            def msi_v1_installed(name=name):
                self.msi_remove(name + "-folder-v2")
                self.msi_remove(name + "-folder")
                self.run(self.msi_install(name + "-folder"))

            def msi_upgraded(name=name, d=data, t=upgraded):
                self.same_tree(d, t)
                self.gone(self.linux("msi-installed", name + "-folder"))

            m["upgrade " + name] = (
                "upgrade %s, time vs msiexec /i of a major upgrade, one component per folder" % name, "time",
                (tev_installed, lambda name=name: self.tev_upgrade(name), lambda d=data, t=tev_dir: self.same_tree(d, t)),
                (msi_v1_installed, lambda name=name: self.msi_install(name + "-folder-v2"), msi_upgraded))

            # The setup file NSIS makes of the same files, solid LZMA,
            # silent; TEV's payload folder installed by tevhost.
            nsis_dir = self.linux("nsis-installed", name)
            m["nsis " + name] = (
                "silent install %s, time vs NSIS /S (solid LZMA)" % name, "time", tev,
                (lambda o=nsis_dir: self.clean(o),
                 lambda name=name: self.wine(self.windows("nsis", name + "-setup.exe"), "/S"),
                 lambda d=data, o=nsis_dir: self.same_tree(d, o)))

            # The whole caching run (Wine's start, the engine, its journal and
            # lock, the extraction into the cache) against the plain
            # extractor on the same archive.
            cache = self.cache_folder(name)
            out_peer = self.linux("out", "peer-" + name)
            m["cache " + name] = (
                "caching run %s (tevhost cache), throughput vs bare zlib + WriteFile" % name, "speed",
                (lambda c=cache: self.clean(c), lambda name=name: self.tev_cache(name),
                 lambda d=data, c=cache: self.same_tree(d, self.only_folder_below(c, d))),
                (lambda o=out_peer: self.clean(o),
                 lambda n=name: self.wine(self.exe("bare_unzip.exe"), self.windows("payload", n, "data.zip"),
                                          self.windows("out", "peer-" + n)),
                 lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR"))))

            # The floors of the whole operations: the same files made, removed
            # or written over by a bare Win32 program with the fewest calls
            # (bare_unzip writes over what is there, as an upgrade in place
            # would), with no journal, backups or undo.
            floor = self.linux("out", "floor-" + name)
            unzip_floor = (lambda n=name: self.wine(self.exe("bare_unzip.exe"), self.windows("payload", n, "data.zip"),
                                                    self.windows("out", "floor-" + n)))
            floor_check = lambda d=data, o=floor: self.same_tree(d, os.path.join(o, "INSTALLDIR"))

            def floor_filled(d=data, o=floor):
                self.clean(o)
                shutil.copytree(d, os.path.join(o, "INSTALLDIR"))

            m["install floor " + name] = (
                "install %s, time vs the floor (bare zlib + WriteFile of the same archive)" % name, "time", tev,
                (lambda o=floor: self.clean(o), unzip_floor, floor_check))
            m["uninstall floor " + name] = (
                "uninstall %s, time vs the floor (bare FindFirstFile + DeleteFile + RemoveDirectory)" % name, "time",
                m["uninstall " + name][2],
                (floor_filled, lambda n=name: self.wine(self.exe("bare_delete.exe"), self.windows("out", "floor-" + n)),
                 lambda o=floor: self.gone(o)))
            m["upgrade floor " + name] = (
                "upgrade %s, time vs the floor (bare zlib + WriteFile over the installed files)" % name, "time",
                m["upgrade " + name][2], (floor_filled, unzip_floor, floor_check))

            archive = self.linux("payload", name, "data.zip")
            out_tev = self.linux("out", "tev-" + name)
            out_peer = self.linux("out", "peer-" + name)
            if name == "big":
                peer = (lambda o=out_peer: self.clean(o),
                        lambda a=archive, o=out_peer: ["7z", "x", "-y", "-bd", "-o" + o, a],
                        lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR")))
                what = "asset extraction big, throughput vs native 7z x"
            else:
                peer = (lambda o=out_peer: self.clean(o),
                        lambda n=name: self.wine(self.exe("bare_unzip.exe"), self.windows("payload", n, "data.zip"),
                                                 self.windows("out", "peer-" + n)),
                        lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR")))
                what = "asset extraction small, files/s vs bare zlib + WriteFile"
            m["extract " + name] = (
                what, "speed",
                (lambda o=out_tev: self.clean(o),
                 lambda n=name: self.wine(self.exe("tevbench.exe"), "unzip", self.windows("payload", n, "data.zip"),
                                          self.windows("out", "tev-" + n)),
                 lambda d=data, o=out_tev: self.same_tree(d, os.path.join(o, "INSTALLDIR"))),
                peer)

            zip_root = self.linux("zip")
            tev_zip = self.linux("zip", "tev", name + ".zip")
            peer_zip = self.linux("zip", "peer", name + ".zip")
            for side in ("tev", "peer"):
                if not os.path.isdir(self.linux("zip", side, name)):
                    shutil.copytree(data, self.linux("zip", side, name))
            m["zip " + name] = (
                "patch-folder zip %s, throughput vs native zip -6 -r" % name, "speed",
                (lambda z=tev_zip: self.clean(z),
                 lambda n=name: self.wine(self.exe("tevbench.exe"), "zip", self.windows("zip", "tev", n)),
                 lambda z=tev_zip: self.run(["unzip", "-tqq", z])),
                (lambda z=peer_zip: self.clean(z),
                 lambda z=peer_zip, n=name: ["sh", "-c", "cd '%s' && exec zip -6 -r -q '%s' '%s'"
                                                   % (os.path.dirname(z), z, n)],
                 lambda z=peer_zip: self.run(["unzip", "-tqq", z])))
            floor_zip = self.linux("zip", "floor", name + ".zip")
            m["zip floor " + name] = (
                "patch-folder zip %s, throughput vs a bare Win32 zlib zipper (the floor)" % name, "speed",
                m["zip " + name][2],
                (lambda z=floor_zip: (os.makedirs(os.path.dirname(z), exist_ok=True), self.clean(z)),
                 lambda n=name: self.wine(self.exe("bare_zip.exe"), self.windows("zip", "tev", n),
                                          self.windows("zip", "floor", n + ".zip")),
                 lambda z=floor_zip: self.run(["unzip", "-tqq", z])))
        # zstd assets: the big set against 7z decoding its own strongest
        # archive (LZMA2) and against the deflate asset; the small one
        # against the deflate asset.
        seven = self.make_7z()
        for name in ("big", "small"):
            data = self.linux("data", name)
            out_tev = self.linux("out", "tev-zstd-" + name)
            out_peer = self.linux("out", "peer-zstd-" + name)
            tev = (lambda o=out_tev: self.clean(o),
                   lambda n=name: self.wine(self.exe("tevbench.exe"), "unzip",
                                            self.windows("payload", n + "-zstd", "data.zip"),
                                            self.windows("out", "tev-zstd-" + n)),
                   lambda d=data, o=out_tev: self.same_tree(d, os.path.join(o, "INSTALLDIR")))
            deflate = (lambda o=out_peer: self.clean(o),
                       lambda n=name: self.wine(self.exe("tevbench.exe"), "unzip",
                                                self.windows("payload", n, "data.zip"),
                                                self.windows("out", "peer-zstd-" + n)),
                       lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR")))
            m["extract zstd %s vs deflate" % name] = (
                "asset extraction %s, zstd asset vs the deflate asset (tevbench unzip both)" % name, "speed",
                tev, deflate)
            if name == "big":
                m["extract zstd big vs 7z"] = (
                    "asset extraction big, zstd asset vs native 7z x of its LZMA2 archive", "speed", tev,
                    (lambda o=out_peer: self.clean(o),
                     lambda a=seven, o=out_peer: ["7z", "x", "-y", "-bd", "-o" + o, a],
                     lambda d=data, o=out_peer: self.same_tree(d, o)))
        m.update(self.zstd_measures())
        m.update(self.uninstall_database_measure())
        return m

    def tev_zstd_remove(self, name):
        """The zstd payload of the set goes, and so does its deflate one:
        both install into the same folder."""
        self.tev_remove(name)
        code = CODES[name + "-zstd"]
        if os.path.isfile(self.uninstall_database(code)):
            self.run(self.wine(self.exe("tevhost.exe"), "uninstall", "--wait", "60", "--code", code), check=False)
        self.clean(self.linux("tev", name))

    def make_stored(self, name):
        """The set as a zip of stored entries under INSTALLDIR/, as the
        payload's asset lays them out: extracting it is writing the files
        and nothing else, the floor of any extraction."""
        archive = self.linux("stored", name + ".zip")
        if not os.path.isfile(archive):
            top = self.linux("stored", name)
            self.clean(top)
            os.makedirs(top)
            self.run(["cp", "-al", self.linux("data", name), os.path.join(top, "INSTALLDIR")])
            self.run(["sh", "-c", "cd '%s' && exec zip -0 -r -q '%s' INSTALLDIR" % (top, archive)])
        return archive

    def zstd_measures(self):
        """The whole operations with zstd assets, and the floors of the
        extraction: the same files in a zip of stored entries."""
        m = {}
        for name in ("big", "small"):
            data = self.linux("data", name)
            tev_dir = self.linux("tev", name)
            zstd = name + "-zstd"
            tev = (lambda n=name: self.tev_zstd_remove(n), lambda z=zstd: self.tev_install(z),
                   lambda d=data, t=tev_dir: self.same_tree(d, t))
            package = self.msi_name(name, "folder")
            msi_dir = self.linux("msi-installed", package)
            m["install %s zstd" % name] = (
                "install %s, zstd asset, time vs msiexec /i, one component per folder" % name, "time", tev,
                (lambda p=package: self.msi_remove(p), lambda p=package: self.msi_install(p),
                 lambda d=data, t=msi_dir: self.same_tree(d, t)))
            cache = self.cache_folder(zstd)
            out_peer = self.linux("out", "peer-" + name)
            m["cache %s zstd" % name] = (
                "caching run %s, zstd asset (tevhost cache), throughput vs bare zlib + WriteFile of the deflate asset"
                % name, "speed",
                (lambda c=cache: self.clean(c), lambda z=zstd: self.tev_cache(z),
                 lambda d=data, c=cache: self.same_tree(d, self.only_folder_below(c, d))),
                (lambda o=out_peer: self.clean(o),
                 lambda n=name: self.wine(self.exe("bare_unzip.exe"), self.windows("payload", n, "data.zip"),
                                          self.windows("out", "peer-" + n)),
                 lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR"))))
            stored = self.make_stored(name)
            out_tev = self.linux("out", "tev-zstd-" + name)
            out_floor = self.linux("out", "floor-" + name)
            floor = (lambda o=out_floor: self.clean(o),
                     lambda n=name: self.wine(self.exe("tevbench.exe"), "unzip", self.windows("stored", n + ".zip"),
                                              self.windows("out", "floor-" + n)),
                     lambda d=data, o=out_floor: self.same_tree(d, os.path.join(o, "INSTALLDIR")))
            m["extract zstd %s vs stored" % name] = (
                "asset extraction %s, zstd asset vs the same files stored (tevbench unzip both: the floor)" % name,
                "speed",
                (lambda o=out_tev: self.clean(o),
                 lambda z=zstd, n=name: self.wine(self.exe("tevbench.exe"), "unzip",
                                                  self.windows("payload", z, "data.zip"),
                                                  self.windows("out", "tev-zstd-" + n)),
                 lambda d=data, o=out_tev: self.same_tree(d, os.path.join(o, "INSTALLDIR"))),
                floor)
            if name == "big":
                out_peer = self.linux("out", "peer-zstd-big")
                # The row: 7z x of the payload's deflate asset.
                m["extract zstd big vs 7z of deflate"] = (
                    "asset extraction big, zstd asset vs native 7z x of the deflate asset", "speed",
                    m["extract zstd big vs stored"][2],
                    (lambda o=out_peer: self.clean(o),
                     lambda a=self.linux("payload", "big", "data.zip"), o=out_peer: ["7z", "x", "-y", "-bd", "-o" + o, a],
                     lambda d=data, o=out_peer: self.same_tree(d, os.path.join(o, "INSTALLDIR"))))
                m["extract stored big vs 7z"] = (
                    "asset extraction big, stored files (tevbench unzip: the floor) vs native 7z x of its LZMA2 archive",
                    "speed", floor,
                    (lambda o=out_peer: self.clean(o),
                     lambda a=self.make_7z(), o=out_peer: ["7z", "x", "-y", "-bd", "-o" + o, a],
                     lambda d=data, o=out_peer: self.same_tree(d, o)))
        return m

    def uninstall_database_measure(self):
        """The engine's uninstall database after an install of 10,000 commands
        (their undo rows as the standard file and registry commands hand them
        over) against the same statements by SQLite alone, prepared once and
        bound, in one transaction; both from the same SQLite build, both
        starting from a copy of the template and ending with the move into
        place. Timed twice: the work as each program reports it (Wine's start
        and the engine's loading left out), and the whole processes."""
        count = max(100, int(10000 * self.args.scale))
        code = "TEVBENCH-UDB-%s" % self.tag
        folder = self.linux("udb")
        os.makedirs(folder, exist_ok=True)
        template = os.path.join(folder, "Uninstall.db")
        shutil.copyfile(os.path.join(self.build, "uninstall", "Uninstall.db"), template)
        install_dir = self.windows("udb", "installed")
        peer_db = os.path.join(folder, "peer.db")
        tev_db = None
        for programs in ("Program Files (x86)", "Program Files"):
            common = os.path.join(self.drive, programs, "Common Files")
            if os.path.isdir(common):
                tev_db = os.path.join(common, "Velto", "Installers", "uninstall", code + ".db")
                break

        def rows(path):
            if not os.path.isfile(path):
                sys.exit("bench: %s was not written" % path)
            with contextlib.closing(sqlite3.connect(path)) as db:
                tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")]
                return {t: db.execute('SELECT * FROM "%s" ORDER BY 1' % t.replace('"', '""')).fetchall()
                        for t in tables}

        def check_both():
            expected = rows(peer_db)
            if len(expected.get("ExecuteSeq", [])) != count:
                sys.exit("bench: %s holds %d steps, not %d" % (peer_db, len(expected.get("ExecuteSeq", [])), count))
            if rows(tev_db) != expected:
                sys.exit("bench: %s holds other rows than %s" % (tev_db, peer_db))

        def reported(path):
            with open(path) as times:
                return float(times.read())

        tev_time = os.path.join(folder, "tev-time.txt")
        peer_time = os.path.join(folder, "peer-time.txt")
        tev = (lambda: self.clean(tev_db),
               lambda: self.wine(self.exe("tevbench.exe"), "udb", str(count), code,
                                 self.windows("udb", "Uninstall.db"), install_dir, self.windows("udb", "tev-time.txt")),
               lambda: None,
               lambda: reported(tev_time))
        peer = (lambda: self.clean(peer_db),
                lambda: self.wine(self.exe("bare_udb.exe"), str(count), code, self.windows("udb", "Uninstall.db"),
                                  install_dir, self.windows("udb", "peer.db"), self.windows("udb", "peer-time.txt")),
                check_both,
                lambda: reported(peer_time))
        return {
            "uninstall database": ("uninstall database, %d commands, time vs SQLite alone (the work itself)" % count,
                                   "time", tev, peer),
            "uninstall database process": (
                "uninstall database, %d commands, time vs SQLite alone (whole processes)" % count, "time", tev[:3],
                peer[:3])}

    def measure(self, sides):
        times = ([], [])
        for run in range(self.args.warmup + self.args.runs):
            for index, side in enumerate(sides):
                prepare, argv, check = side[:3]
                prepare()
                elapsed = self.timed(argv())
                if len(side) > 3:
                    # The time the program reports for its work, without Wine's start.
                    elapsed = side[3]()
                check()
                if run >= self.args.warmup:
                    times[index].append(elapsed)
        return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the data (quick runs: 0.1)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--only", action="append", help="a measure's name, e.g. 'install small' (repeatable)")
    args = parser.parse_args()
    # Before anything else: the programs measured are those built from it.
    commit = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %s"], capture_output=True,
                            text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    bench = Bench(args)
    if not os.path.isfile(os.path.join(bench.prefix, "system.reg")):
        print("bench: creating the Wine prefix %s (about 1.3 GB)" % bench.prefix, flush=True)
        os.makedirs(bench.prefix, exist_ok=True)
        bench.run(["wineboot", "-i"])
        bench.run(["wineserver", "-w"])
    os.makedirs(bench.work, exist_ok=True)
    # The products of many files make their own data.
    if args.only != ["many"]:
        bench.make_data()
        bench.make_payloads()
        bench.make_msis()
        bench.make_nsis()
    # A server that stays: otherwise each program would start one, and its
    # services, anew.
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=bench.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    print("commit %s%s; %d cores; scale %g; %d runs after %d warm-up, alternating"
          % (commit, " (with uncommitted changes)" if dirty else "", os.cpu_count(), args.scale, args.runs,
             args.warmup), flush=True)
    print()
    try:
        report(bench, args)
        bench.uninstall_all()
    finally:
        subprocess.run(["wineserver", "-k"], env=bench.env)
        server.wait()


def scaling_report(bench, args):
    """Products of 10,000 and of 100,000 files (100 in each folder), installed
    and uninstalled once each through tevhost: the time per file, and the
    peaks of the engine's process, sampled every 50 ms: its descriptors
    (under Wine an open handle is one) and its resident memory."""
    print()
    print("| files | operation | s | ms per file | peak descriptors | peak memory MiB |")
    print("|---|---|---|---|---|---|")
    per_file = {}
    for count in (max(100, int(10000 * args.scale)), max(1000, int(100000 * args.scale))):
        name = "many-%d" % count
        data = bench.linux("data", name)
        if not os.path.isdir(data):
            for index in range(count):
                folder = os.path.join(data, "folder%04d" % (index // 100))
                if index % 100 == 0:
                    os.makedirs(folder)
                with open(os.path.join(folder, "file%06d.txt" % index), "w") as out:
                    out.write("file %d of %d\n" % (index, count))
        code = "{7E1A0BE0-MANY-%d}" % count
        payload = bench.linux("payload", name)
        if not os.path.isfile(os.path.join(payload, "Install.db")):
            manifest = bench.linux("manifest-%s.toml" % name)
            with open(manifest, "w") as out:
                out.write('[payload]\nname = "Bench %s"\nversion = "1.0"\ncode = "%s"\n\n' % (name, code))
                out.write('[properties]\nINSTALLDIR = "%s"\n\n' % bench.windows("tev", name).replace("\\", "\\\\"))
                out.write('[install]\nfolders = ["[INSTALLDIR]"]\n\n')
                out.write('[assets.data]\nkind = "install-volume"\n\n')
                out.write('[[files]]\nsource = "data/%s"\nto = "[INSTALLDIR]"\nasset = "data"\n' % name)
            bench.run([bench.tevpack, "build", manifest, "-o", payload])
        installed = bench.linux("tev", name)
        if os.path.isfile(bench.uninstall_database(code)):
            bench.run(bench.wine(bench.exe("tevhost.exe"), "uninstall", "--wait", "60", "--code", code), check=False)
        bench.clean(installed)
        steps = (("install", bench.wine(bench.exe("tevhost.exe"), "install", "--wait", "60", bench.windows("payload", name)),
                  lambda: bench.same_tree(data, installed)),
                 ("uninstall", bench.wine(bench.exe("tevhost.exe"), "uninstall", "--wait", "60", "--code", code),
                  lambda: bench.gone(installed)))
        for what, argv, check in steps:
            elapsed, descriptors, memory = bench.sampled(argv)
            check()
            per_file[(what, count)] = elapsed / count
            print("| %d | %s | %.2f | %.3f | %d | %.0f |" % (count, what, elapsed, 1000 * elapsed / count, descriptors,
                                                             memory / 1024))
            sys.stdout.flush()
    counts = sorted({c for _, c in per_file})
    for what in ("install", "uninstall"):
        print("| %d vs %d | %s, cost per file | | %.2fx | | |"
              % (counts[1], counts[0], what, per_file[(what, counts[1])] / per_file[(what, counts[0])]))


def report(bench, args):
    print("| measure | TEV median s | peer median s | ratio (median of pairs) |")
    print("|---|---|---|---|")
    sys.stdout.flush()
    for key, (what, sense, a, b) in bench.measures().items():
        if args.only and key not in args.only:
            continue
        ta, tb = bench.measure((a, b))
        ratios = [(x / y) if sense == "time" else (y / x) for x, y in zip(ta, tb)]
        print("| %s | %.3f | %.3f | %.2fx (%.2f-%.2f) |" % (what, statistics.median(ta), statistics.median(tb),
                                                           statistics.median(ratios), min(ratios), max(ratios)))
        sys.stdout.flush()
    if not args.only or "many" in args.only:
        scaling_report(bench, args)
    if args.only and "sizes" not in args.only:
        return
    print()
    print("| size | TEV bytes | peer bytes | ratio |")
    print("|---|---|---|---|")

    def size(path):
        if os.path.isfile(path):
            return os.path.getsize(path)
        return sum(os.path.getsize(os.path.join(f, n)) for f, _, names in os.walk(path) for n in names)

    rows = [("payload folder small vs NSIS setup (solid LZMA)", "small", bench.linux("nsis", "small-setup.exe")),
            ("payload folder big vs NSIS setup (solid LZMA)", "big", bench.linux("nsis", "big-setup.exe")),
            ("payload folder big vs 7z a -mx=9 (LZMA2)", "big", bench.make_7z()),
            ("payload folder small, zstd assets, vs NSIS setup (solid LZMA)", "small-zstd",
             bench.linux("nsis", "small-setup.exe")),
            ("payload folder big, zstd assets, vs 7z a -mx=9 (LZMA2)", "big-zstd", bench.make_7z())]
    for what, name, peer in rows:
        ours, theirs = size(bench.linux("payload", name)), size(peer)
        print("| %s | %d | %d | %.2fx |" % (what, ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
