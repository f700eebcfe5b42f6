#!/usr/bin/env python3
"""scripts/install-host writes the host manifests where each browser reads them, and
--uninstall removes them and the directories it created. Every run uses a temporary HOME;
system-wide runs put the system locations under a temporary --root."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("HALVORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALL_HOST = os.path.join(SOURCE_DIR, "scripts", "install-host")
NAME = "com.halvora.relay.json"
ID1 = "kcmajolpklocdheeplgjklbhnkdidnbe"
ID2 = "abcdefghijklmnopabcdefghijklmnop"
FIREFOX_ID = "relay-test@halvora.example"
FIREFOX_GUID = "{8c3a0b52-1f0e-4d6a-9a57-0c1d2e3f4a5b}"

LOCATIONS = {
    "linux": {
        "chromium": ".config/chromium/NativeMessagingHosts",
        "chrome": ".config/google-chrome/NativeMessagingHosts",
        "edge": ".config/microsoft-edge/NativeMessagingHosts",
        "brave": ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
        "firefox": ".mozilla/native-messaging-hosts",
    },
    "macos": {
        "chromium": "Library/Application Support/Chromium/NativeMessagingHosts",
        "chrome": "Library/Application Support/Google/Chrome/NativeMessagingHosts",
        "edge": "Library/Application Support/Microsoft Edge/NativeMessagingHosts",
        # Brave on macOS reads Chrome's user-level directory.
        "brave": "Library/Application Support/Google/Chrome/NativeMessagingHosts",
        "firefox": "Library/Application Support/Mozilla/NativeMessagingHosts",
    },
}

SYSTEM_LOCATIONS = {
    "linux": {
        "chromium": "etc/chromium/native-messaging-hosts",
        "chrome": "etc/opt/chrome/native-messaging-hosts",
        "edge": "etc/opt/edge/native-messaging-hosts",
        "brave": "etc/opt/chrome/native-messaging-hosts",
        "firefox": "usr/lib/mozilla/native-messaging-hosts",
    },
    "macos": {
        "chromium": "Library/Application Support/Chromium/NativeMessagingHosts",
        "chrome": "Library/Google/Chrome/NativeMessagingHosts",
        "edge": "Library/Microsoft/Edge/NativeMessagingHosts",
        "brave": "Library/Google/Chrome/NativeMessagingHosts",
        "firefox": "Library/Application Support/Mozilla/NativeMessagingHosts",
    },
}


def expected_manifest(browser, binary, firefox_ids=(FIREFOX_ID,)):
    manifest = {"name": "com.halvora.relay",
                "description": "Halvora relay between the browser extension and the desktop hub",
                "path": binary, "type": "stdio"}
    if browser == "firefox":
        manifest["allowed_extensions"] = list(firefox_ids)
    else:
        manifest["allowed_origins"] = [f"chrome-extension://{ID1}/", f"chrome-extension://{ID2}/"]
    return manifest


def tree(top):
    """Every directory and file under top, relative to it."""
    found = set()
    for where, dirs, files in os.walk(top):
        for entry in dirs + files:
            found.add(os.path.relpath(os.path.join(where, entry), top))
    return found


class InstallHost(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="hv-install-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.empty_path = os.path.join(self.home, "no-programs")
        os.mkdir(self.empty_path)
        self.relay = os.path.join(self.home, "prefix", "bin", "halvora-relay")
        os.makedirs(os.path.dirname(self.relay))
        with open(self.relay, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.relay, 0o755)

    def run_script(self, *args, check=True):
        # An empty PATH: only data directories tell which browsers are present.
        env = {**os.environ, "HOME": self.home, "PATH": self.empty_path}
        return subprocess.run([sys.executable, INSTALL_HOST, *args], env=env, check=check,
                              capture_output=True, text=True, timeout=30)

    def manifests(self, top=None):
        found = {}
        top = top or self.home
        for where, _, files in os.walk(top):
            for f in files:
                if not f.endswith(".json"):
                    continue
                path = os.path.join(where, f)
                with open(path, encoding="utf-8") as stream:
                    found[os.path.relpath(path, top)] = json.load(stream)
        return found

    def test_every_browser_on_each_platform_then_uninstall(self):
        before = tree(self.home)
        for platform, locations in LOCATIONS.items():
            with self.subTest(platform=platform):
                self.run_script("--platform", platform, "--all-browsers",
                                "--chrome-extension-id", ID1, "--chrome-extension-id", ID2,
                                "--firefox-extension-id", FIREFOX_ID,
                                "--binary", "/opt/halvora/bin/halvora-relay", "--force")
                self.assertEqual(self.manifests(), {
                    os.path.join(location, NAME):
                        expected_manifest(browser, "/opt/halvora/bin/halvora-relay")
                    for browser, location in locations.items()})
                self.run_script("--platform", platform, "--uninstall")
                self.assertEqual(self.manifests(), {})
                # The directories it created went with the manifests.
                self.assertEqual(tree(self.home), before)

    def test_only_present_browsers_and_families_with_ids(self):
        os.makedirs(os.path.join(self.home, ".config/chromium"))
        os.makedirs(os.path.join(self.home, ".config/BraveSoftware/Brave-Browser"))
        os.makedirs(os.path.join(self.home, ".mozilla"))
        self.run_script("--platform", "linux", "--prefix", os.path.join(self.home, "prefix"),
                        "--chrome-extension-id", ID1, "--chrome-extension-id", ID2)
        self.assertEqual(self.manifests(), {
            os.path.join(LOCATIONS["linux"][b], NAME): expected_manifest(b, self.relay)
            for b in ("chromium", "brave")})

    def test_firefox_ids_name_at_domain_and_guid(self):
        self.run_script("--platform", "linux", "--browser", "firefox", "--binary", self.relay,
                        "--firefox-extension-id", FIREFOX_ID,
                        "--firefox-extension-id", FIREFOX_GUID)
        self.assertEqual(self.manifests(), {
            os.path.join(LOCATIONS["linux"]["firefox"], NAME):
                expected_manifest("firefox", self.relay, (FIREFOX_ID, FIREFOX_GUID))})

    def test_user_data_dir(self):
        profile = os.path.join(self.home, "profile")
        self.run_script("--browser", "chromium", "--user-data-dir", profile,
                        "--chrome-extension-id", ID1, "--chrome-extension-id", ID2,
                        "--binary", "/x/halvora-relay", "--force")
        self.assertEqual(self.manifests(), {
            os.path.join("profile", "NativeMessagingHosts", NAME):
                expected_manifest("chromium", "/x/halvora-relay")})
        self.run_script("--browser", "chromium", "--user-data-dir", profile, "--uninstall")
        self.assertEqual(self.manifests(), {})

    def test_uninstall_removes_what_user_data_dir_installed_and_says_so(self):
        profile = os.path.join(self.home, "profile")
        os.mkdir(profile)
        os.mkdir(os.path.join(profile, "Default"))  # the browser's own
        self.run_script("--browser", "chromium", "--user-data-dir", profile,
                        "--chrome-extension-id", ID1, "--binary", self.relay)
        result = self.run_script("--uninstall", "--user-data-dir", profile)
        hosts = os.path.join(profile, "NativeMessagingHosts")
        self.assertEqual(result.stdout.splitlines(), [f"removed {os.path.join(hosts, NAME)}",
                                                      f"removed {hosts}/"])
        self.assertEqual(tree(profile), {"Default"})
        again = self.run_script("--uninstall", "--user-data-dir", profile)
        self.assertEqual(again.stdout.splitlines(),
                         [f"nothing to remove: no manifest of halvora-relay in {hosts}"])

    def test_uninstall_keeps_directories_it_did_not_create(self):
        hosts = os.path.join(self.home, LOCATIONS["linux"]["firefox"])
        os.makedirs(hosts)
        other = os.path.join(hosts, "org.example.other.json")
        with open(other, "w", encoding="utf-8") as f:
            f.write("{}\n")
        chromium_data = os.path.join(self.home, ".config/chromium")
        os.makedirs(chromium_data)
        self.run_script("--platform", "linux", "--browser", "firefox", "--browser", "chromium",
                        "--chrome-extension-id", ID1, "--firefox-extension-id", FIREFOX_ID,
                        "--binary", self.relay)
        self.run_script("--platform", "linux", "--uninstall")
        self.assertEqual(os.listdir(hosts), ["org.example.other.json"])
        self.assertEqual(os.listdir(chromium_data), [])  # NativeMessagingHosts went

    def staged_relay(self, root):
        """A relay staged as a package installs it: ROOT/usr/bin/halvora-relay."""
        relay = os.path.join(root, "usr", "bin", "halvora-relay")
        os.makedirs(os.path.dirname(relay))
        shutil.copy(self.relay, relay)
        return relay

    def test_system_wide_staged_under_root_then_uninstall(self):
        # A vendor's staging: the manifests name the relay as the package installs it, the relay
        # is looked for below the root, and nothing but the manifests is left in the tree, with
        # --force too.
        for platform, locations in SYSTEM_LOCATIONS.items():
            for force in ([], ["--force"]):
                with self.subTest(platform=platform, force=force):
                    root = os.path.join(self.home, f"root-{platform}{''.join(force)}")
                    self.staged_relay(root)
                    before = tree(root)
                    self.run_script("--platform", platform, "--system", "--root", root,
                                    "--prefix", "/usr", "--all-browsers",
                                    "--chrome-extension-id", ID1, "--chrome-extension-id", ID2,
                                    "--firefox-extension-id", FIREFOX_ID, *force)
                    manifests = {os.path.join(location, NAME):
                                 expected_manifest(browser, "/usr/bin/halvora-relay")
                                 for browser, location in locations.items()}
                    self.assertEqual(self.manifests(root), manifests)
                    new_files = {path for path in tree(root) - before
                                 if not os.path.isdir(os.path.join(root, path))}
                    self.assertEqual(new_files, set(manifests))  # no marker files
                    self.run_script("--platform", platform, "--system", "--root", root,
                                    "--uninstall")
                    self.assertEqual(self.manifests(root), {})
        # Without the staged relay it is refused, naming where it looked.
        root = os.path.join(self.home, "root-empty")
        os.mkdir(root)
        refused = self.run_script("--system", "--root", root, "--prefix", "/usr",
                                  "--all-browsers", "--chrome-extension-id", ID1, check=False)
        self.assertEqual(refused.returncode, 2)
        self.assertIn(f"{root}/usr/bin/halvora-relay does not exist", refused.stderr)

    def test_a_staged_installer_writes_every_browser_readable_by_all_whatever_the_umask(self):
        # The installer staged as a package installs it, run without --prefix, --all-browsers
        # or a browser on this machine, under the strictest umask: every browser's manifest,
        # naming the relay as installed (not below the root a second time), in directories
        # and files every user may read.
        for platform, locations in SYSTEM_LOCATIONS.items():
            with self.subTest(platform=platform):
                root = os.path.join(self.home, f"stage-{platform}")
                self.staged_relay(root)
                installer = os.path.join(root, "usr", "bin", "halvora-install-host")
                shutil.copy(INSTALL_HOST, installer)
                before = tree(root)
                env = {**os.environ, "HOME": self.home, "PATH": self.empty_path}
                subprocess.run([sys.executable, installer, "--platform", platform, "--system",
                                "--root", root, "--chrome-extension-id", ID1,
                                "--chrome-extension-id", ID2, "--firefox-extension-id",
                                FIREFOX_ID], env=env, check=True, capture_output=True,
                               timeout=30, umask=0o077)
                self.assertEqual(self.manifests(root), {
                    os.path.join(location, NAME):
                        expected_manifest(browser, "/usr/bin/halvora-relay")
                    for browser, location in locations.items()})
                modes = {path: stat.S_IMODE(os.stat(os.path.join(root, path)).st_mode)
                         for path in tree(root) - before}
                self.assertEqual(modes, {path: 0o755 if os.path.isdir(os.path.join(root, path))
                                         else 0o644 for path in modes})

    def test_system_wide_lib64_only_where_its_mozilla_directory_exists(self):
        root = os.path.join(self.home, "root")
        os.makedirs(os.path.join(root, "usr/lib64/mozilla"))
        self.staged_relay(root)
        self.run_script("--platform", "linux", "--system", "--root", root, "--browser",
                        "firefox", "--firefox-extension-id", FIREFOX_ID, "--prefix", "/usr")
        self.assertEqual(set(self.manifests(root)), {
            os.path.join("usr/lib/mozilla/native-messaging-hosts", NAME),
            os.path.join("usr/lib64/mozilla/native-messaging-hosts", NAME)})
        self.run_script("--platform", "linux", "--system", "--root", root, "--uninstall")
        self.assertEqual(self.manifests(root), {})

    def test_refusals(self):
        missing = os.path.join(self.home, "nowhere", "halvora-relay")
        not_executable = os.path.join(self.home, "plain-file")
        with open(not_executable, "w", encoding="utf-8") as f:
            f.write("")
        ids = ["--chrome-extension-id", ID1]
        # (arguments, exit status); each refusal is one line on standard error.
        cases = [
            (["--all-browsers", "--chrome-extension-id", "not-an-id"], 2),
            (["--all-browsers"], 2),
            (["--browser", "firefox", "--chrome-extension-id", ID1], 2),
            (["--chrome-extension-id", ID1, "--binary", self.relay], 1),  # nothing present
            *[(["--browser", "firefox", "--firefox-extension-id", bad, "--binary", self.relay], 2)
              for bad in ("relay", "relay test@halvora.example", "{8c3a0b52-1f0e-4d6a}",
                          "relay@", "")],
            (["--all-browsers", *ids, "--binary", missing], 2),
            (["--all-browsers", *ids, "--prefix", os.path.join(self.home, "nowhere")], 2),
            (["--all-browsers", *ids, "--binary", not_executable], 2),
            (["--all-browsers", *ids, "--binary", self.relay, "--root", self.home], 2),
            (["--all-browsers", *ids, "--binary", self.relay, "--prefix", "/usr"], 2),
            (["--system", "--user-data-dir", self.home, "--browser", "chromium", *ids,
              "--binary", self.relay], 2),
            (["--user-data-dir", self.home, *ids, "--binary", self.relay], 2),
            (["--no-such-option"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = self.run_script("--platform", "linux", *args, check=False)
                self.assertEqual(result.returncode, status)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertEqual(self.manifests(), {})

    def test_a_directory_it_cannot_write_is_one_line_and_status_2(self):
        # A file where a directory must go fails for root too.
        with open(os.path.join(self.home, ".config"), "w", encoding="utf-8") as f:
            f.write("")
        result = self.run_script("--platform", "linux", "--browser", "chromium",
                                 "--chrome-extension-id", ID1, "--binary", self.relay,
                                 check=False)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.splitlines(), [
            f"install-host: cannot create the directory {self.home}/"
            f".config/chromium/NativeMessagingHosts: {self.home}/.config is not a directory"])

    @unittest.skipIf(os.geteuid() == 0, "root writes into read-only directories")
    def test_a_read_only_directory_is_one_line_and_status_2(self):
        root = os.path.join(self.home, "root")
        os.mkdir(root)
        os.chmod(root, stat.S_IRUSR | stat.S_IXUSR)
        self.addCleanup(os.chmod, root, 0o755)
        result = self.run_script("--platform", "linux", "--system", "--root", root,
                                 "--browser", "chromium", "--chrome-extension-id", ID1,
                                 "--binary", self.relay, check=False)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.splitlines()), 1)
        self.assertIn("Permission denied", result.stderr)

    def source_tree(self, built):
        """A copy of the installer in a source tree of its own, with or without a built relay
        in its build directory."""
        tree = os.path.join(self.home, "src")
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(INSTALL_HOST, os.path.join(tree, "scripts", "install-host"))
        if built:
            os.makedirs(os.path.join(tree, "build"))
            shutil.copy(self.relay, os.path.join(tree, "build", "halvora-relay"))
        return tree

    def test_default_relay_is_beside_the_installed_copy_or_built_in_the_source_tree(self):
        # Installed as PREFIX/bin/halvora-install-host it names PREFIX/bin/halvora-relay, also
        # when called through a link elsewhere (as Homebrew links it): the link's directory.
        # From a source tree it names the relay that tree built, and without one (--force)
        # /usr/local's, where cmake --install puts it; --system names an installed relay only.
        prefix = os.path.dirname(os.path.dirname(self.relay))
        installed = os.path.join(prefix, "bin", "halvora-install-host")
        shutil.copy(INSTALL_HOST, installed)
        linked = os.path.join(self.home, "links", "bin", "halvora-install-host")
        os.makedirs(os.path.dirname(linked))
        os.symlink(installed, linked)
        tree = self.source_tree(built=True)
        unbuilt = os.path.join(self.home, "unbuilt")
        os.makedirs(os.path.join(unbuilt, "scripts"))
        shutil.copy(INSTALL_HOST, os.path.join(unbuilt, "scripts", "install-host"))
        root = os.path.join(self.home, "root")
        cases = [(installed, [], self.relay),
                 (linked, ["--force"], os.path.join(self.home, "links", "bin", "halvora-relay")),
                 (os.path.join(tree, "scripts", "install-host"), [],
                  os.path.join(tree, "build", "halvora-relay")),
                 (os.path.join(unbuilt, "scripts", "install-host"), ["--force"],
                  "/usr/local/bin/halvora-relay"),
                 (os.path.join(tree, "scripts", "install-host"),
                  ["--system", "--root", root, "--force"], "/usr/local/bin/halvora-relay")]
        for program, args, binary in cases:
            with self.subTest(program=program, args=args):
                env = {**os.environ, "HOME": self.home, "PATH": self.empty_path}
                result = subprocess.run([sys.executable, program, "--platform", "linux",
                                         "--browser", "chromium", "--chrome-extension-id", ID1,
                                         *args], env=env, check=True, capture_output=True,
                                        text=True, timeout=30)
                found = self.manifests(root if "--root" in args else None)
                manifest = found[os.path.join(SYSTEM_LOCATIONS["linux"]["chromium"]
                                              if "--root" in args else
                                              LOCATIONS["linux"]["chromium"], NAME)]
                self.assertEqual(manifest["path"], binary)
                # Naming a relay in a build tree is said, so that nobody deletes it unawares.
                self.assertEqual("built" in result.stdout, binary.startswith(tree), result.stdout)

    def test_a_source_tree_without_a_relay_says_how_to_build_one(self):
        if os.path.exists("/usr/local/bin/halvora-relay"):
            self.skipTest("a relay is installed in /usr/local, which the installer names")
        tree = self.source_tree(built=False)
        env = {**os.environ, "HOME": self.home, "PATH": self.empty_path}
        result = subprocess.run([sys.executable, os.path.join(tree, "scripts", "install-host"),
                                 "--all-browsers", "--chrome-extension-id", ID1], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.splitlines(), [
            f"install-host: no relay to name: {tree}/build/halvora-relay is not built "
            "(scripts/demo, or cmake -S . -B build && cmake --build build) and "
            "/usr/local/bin/halvora-relay does not exist; or pass --binary PATH, or --force"])
        self.assertEqual(self.manifests(), {})

    def test_another_extension_replaces_the_manifest_and_says_so_or_add_keeps_both(self):
        chromium = os.path.join(LOCATIONS["linux"]["chromium"], NAME)
        path = os.path.join(self.home, chromium)
        base = ["--platform", "linux", "--browser", "chromium", "--binary", self.relay]
        # (arguments, what it prints, the origins the manifest then allows)
        steps = [
            (["--chrome-extension-id", ID1], f"wrote {path}", [ID1]),
            (["--chrome-extension-id", ID1], f"wrote {path} (unchanged)", [ID1]),
            (["--chrome-extension-id", ID2],
             f"replaced {path}: it no longer allows chrome-extension://{ID1}/ (--add keeps it)",
             [ID2]),
            (["--add", "--chrome-extension-id", ID1],
             f"replaced {path}: it allows chrome-extension://{ID2}/, chrome-extension://{ID1}/",
             [ID2, ID1]),
            (["--add", "--chrome-extension-id", ID2], f"wrote {path} (unchanged)", [ID2, ID1]),
            (["--chrome-extension-id", ID1, "--binary", "/elsewhere/halvora-relay", "--force"],
             f"replaced {path}: it no longer allows chrome-extension://{ID2}/ (--add keeps it); "
             f"it named {self.relay}", [ID1]),
        ]
        for args, said, allowed in steps:
            with self.subTest(args=args):
                result = self.run_script(*base, *args)
                self.assertEqual(result.stdout.splitlines(), [said])
                self.assertEqual(self.manifests()[chromium]["allowed_origins"],
                                 [f"chrome-extension://{i}/" for i in allowed])
        # A file that holds no manifest is replaced, and that is said too, with --add as well.
        with open(path, "w", encoding="utf-8") as f:
            f.write("{\"allowed_origins\": 3}\n")
        result = self.run_script(*base, "--add", "--chrome-extension-id", ID2)
        self.assertEqual(result.stdout.splitlines(),
                         [f"replaced {path}, which held no manifest of halvora-relay"])
        self.assertEqual(self.manifests()[chromium], {
            **expected_manifest("chromium", self.relay),
            "allowed_origins": [f"chrome-extension://{ID2}/"]})

    def test_help_on_standard_output(self):
        result = self.run_script("--help")
        self.assertIn("--system", result.stdout)
        self.assertIn("--prefix", result.stdout)
        self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
