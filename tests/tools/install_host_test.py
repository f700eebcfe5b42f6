#!/usr/bin/env python3
"""scripts/install-host writes the host manifests where each browser reads them, and
--uninstall removes them. Every run uses a temporary HOME."""

import json
import os
import shutil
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
        "brave": "Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts",
        "firefox": "Library/Application Support/Mozilla/NativeMessagingHosts",
    },
}


def expected_manifest(browser, binary):
    manifest = {"name": "com.halvora.relay",
                "description": "Halvora relay between the browser extension and the desktop hub",
                "path": binary, "type": "stdio"}
    if browser == "firefox":
        manifest["allowed_extensions"] = [FIREFOX_ID]
    else:
        manifest["allowed_origins"] = [f"chrome-extension://{ID1}/", f"chrome-extension://{ID2}/"]
    return manifest


class InstallHost(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="hv-install-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.empty_path = os.path.join(self.home, "no-programs")
        os.mkdir(self.empty_path)

    def run_script(self, *args, check=True):
        # An empty PATH: only data directories tell which browsers are present.
        env = {**os.environ, "HOME": self.home, "PATH": self.empty_path}
        return subprocess.run([sys.executable, INSTALL_HOST, *args], env=env, check=check,
                              capture_output=True, text=True, timeout=30)

    def manifests(self):
        found = {}
        for top, _, files in os.walk(self.home):
            for f in files:
                path = os.path.join(top, f)
                with open(path, encoding="utf-8") as stream:
                    found[os.path.relpath(path, self.home)] = json.load(stream)
        return found

    def test_every_browser_on_each_platform_then_uninstall(self):
        for platform, locations in LOCATIONS.items():
            with self.subTest(platform=platform):
                self.run_script("--platform", platform, "--all-browsers",
                                "--chrome-extension-id", ID1, "--chrome-extension-id", ID2,
                                "--firefox-extension-id", FIREFOX_ID,
                                "--binary", "/opt/halvora/bin/halvora-relay")
                self.assertEqual(self.manifests(), {
                    os.path.join(location, NAME):
                        expected_manifest(browser, "/opt/halvora/bin/halvora-relay")
                    for browser, location in locations.items()})
                self.run_script("--platform", platform, "--uninstall")
                self.assertEqual(self.manifests(), {})

    def test_only_present_browsers_and_families_with_ids(self):
        os.makedirs(os.path.join(self.home, ".config/chromium"))
        os.makedirs(os.path.join(self.home, ".config/BraveSoftware/Brave-Browser"))
        os.makedirs(os.path.join(self.home, ".mozilla"))
        self.run_script("--platform", "linux", "--prefix", "/usr/local",
                        "--chrome-extension-id", ID1, "--chrome-extension-id", ID2)
        binary = "/usr/local/bin/halvora-relay"
        self.assertEqual(self.manifests(), {
            os.path.join(LOCATIONS["linux"][b], NAME): expected_manifest(b, binary)
            for b in ("chromium", "brave")})

    def test_user_data_dir(self):
        profile = os.path.join(self.home, "profile")
        self.run_script("--browser", "chromium", "--user-data-dir", profile,
                        "--chrome-extension-id", ID1, "--chrome-extension-id", ID2,
                        "--binary", "/x/halvora-relay")
        self.assertEqual(self.manifests(), {
            os.path.join("profile", "NativeMessagingHosts", NAME):
                expected_manifest("chromium", "/x/halvora-relay")})
        self.run_script("--browser", "chromium", "--user-data-dir", profile, "--uninstall")
        self.assertEqual(self.manifests(), {})

    def test_refusals(self):
        for args in (["--all-browsers", "--chrome-extension-id", "not-an-id"],
                     ["--all-browsers"],
                     ["--browser", "firefox", "--chrome-extension-id", ID1],
                     ["--chrome-extension-id", ID1]):  # nothing present
            with self.subTest(args=args):
                result = self.run_script("--platform", "linux", *args, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(self.manifests(), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
