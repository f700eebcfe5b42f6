# Homebrew formula for halvora-relay, for a tap (brew install OWNER/TAP/halvora-relay).
# At a release, `url` names the release tarball (the one scripts/package writes as
# build-package/halvora-relay-VERSION.tar.gz) and `sha256` the digest scripts/package prints.
class HalvoraRelay < Formula
  desc "Native-messaging host between a browser extension and the Halvora hub"
  homepage "https://halvora.example/relay"
  url "https://halvora.example/relay/releases/halvora-relay-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  # Asio, Boost.JSON and fast_float are header-only: needed to build, not to run.
  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "fast_float" => :build

  uses_from_macos "python" # the development hub and the host installer (standard library only)

  on_linux do
    # SHA-256 comes from CommonCrypto on macOS and from libmd elsewhere, linked in statically.
    depends_on "pkgconf" => :build
    depends_on "libmd" => :build
  end

  def install
    system "cmake", "-S", ".", "-B", "build", "-DHALVORA_TESTS=OFF", "-DHALVORA_BENCHMARKS=OFF",
                    *std_cmake_args
    system "cmake", "--build", "build"
    # halvora-dev-hub and halvora-install-host start with "#!/usr/bin/env python3" and use the
    # standard library only: any python3 on PATH runs them, so their first line stays as it is.
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      A browser starts halvora-relay only when a host manifest names the relay and the
      extension; Homebrew installs none. Write them for the browsers you have, for your user:
        halvora-install-host --chrome-extension-id ID --firefox-extension-id ID
      or for every user of this Mac (in /Library):
        sudo halvora-install-host --system --chrome-extension-id ID --firefox-extension-id ID
      They name #{HOMEBREW_PREFIX}/bin/halvora-relay, which stays right across upgrades.
      Remove them with halvora-install-host --uninstall (add --system for those in /Library)
      before `brew uninstall`.
      halvora-relay-doctor --extension ID says whether a browser can start the relay for
      that extension, and why the relay would not reach the hub. halvora-hub-check talks
      to the hub as the relay does and says what the extension would receive.
    EOS
  end

  test do
    require "tmpdir"
    assert_match version.to_s, shell_output("#{bin}/halvora-relay-doctor --version")

    # brew test's HOME (the test path) makes the hub's socket path longer than the 103 bytes a
    # socket can be reached by, and its TMPDIR is no per-user directory: a short home of our own.
    home = Pathname(Dir.mktmpdir("hv-", "/tmp"))
    ENV["HOME"] = home.to_s
    ENV["TMPDIR"] = (home/"tmp").tap(&:mkpath).to_s

    begin
      # No hub listens yet: the relay ends with status 1 before it reads or writes a byte.
      assert_empty pipe_output("#{bin}/halvora-relay", "", 1)

      # The development hub listens where the relay looks; one "hello" comes back as an "offer".
      socket = Pathname(shell_output("#{bin}/halvora-dev-hub --print-path").chomp)
      hub = spawn("#{bin}/halvora-dev-hub", "--once", out: File::NULL)
      begin
        40.times do
          break if socket.socket?

          sleep 0.25
        end
        assert_predicate socket, :socket?
        hello = '{"v":2,"t":"hello","pk":"MCowBQYDK2VwAyEA' + ("A" * 43) + '=","cnonce":"' +
                ("n" * 42) + '_","origin":"https://example.com"}'
        reply = IO.popen(["#{bin}/halvora-relay"], "r+b") do |relay|
          relay.write [hello.bytesize].pack("V") + hello
          relay.flush
          length = relay.read(4).unpack1("V")
          message = relay.read(length)
          relay.close_write
          message
        end
        assert_match '"t":"offer"', reply
      ensure
        Process.kill("TERM", hub)
        Process.wait(hub)
      end

      # The installer names the relay beside it, in the place the system's Chromium reads.
      system bin/"halvora-install-host", "--browser", "chromium",
             "--chrome-extension-id", "kcmajolpklocdheeplgjklbhnkdidnbe"
      hosts = if OS.mac?
        "Library/Application Support/Chromium/NativeMessagingHosts"
      else
        ".config/chromium/NativeMessagingHosts"
      end
      manifest = home/hosts/"com.halvora.relay.json"
      assert_equal (bin/"halvora-relay").to_s, JSON.parse(manifest.read)["path"]
    ensure
      rm_r home
    end
  end
end
