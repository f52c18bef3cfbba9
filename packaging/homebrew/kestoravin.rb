# Homebrew formula for kestoravin, built from the release tarball. `make dist` makes that
# tarball (this folder is left out of it, so the checksum below does not change it) and prints
# the sha256 line to put here when the release is published.
class Kestoravin < Formula
  desc "Performance monitor and tuner for developers' Macs"
  homepage "https://github.com/kestoravin/kestoravin"
  url "https://github.com/kestoravin/kestoravin/releases/download/v1.5.4/kestoravin-1.5.4.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"
  head "https://github.com/kestoravin/kestoravin.git", branch: "main"

  livecheck do
    url :stable
    strategy :github_latest
  end

  # Boost (Asio, Beast), CLI11 and nlohmann-json are used as headers only; fmt and simdjson are
  # linked. Every package CMakeLists.txt finds is named here (tests/unit/dependencies_test.cpp).
  depends_on "boost" => :build
  depends_on "cli11" => :build
  depends_on "cmake" => :build
  depends_on "nlohmann-json" => :build
  depends_on "fmt"
  depends_on "simdjson"
  depends_on "snappy"

  uses_from_macos "curl"
  uses_from_macos "zlib"

  def install
    # Homebrew's own deployment target applies: CMakeLists.txt defaults to macOS 11 only when
    # none is given.
    system "cmake", "-S", ".", "-B", "build", "-DKV_BUILD_TESTS=OFF", "-DKV_BUILD_BENCH=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    # The program, its manual page and the bash, zsh and fish completions under the prefix.
    system "cmake", "--install", "build"
  end

  test do
    assert_match "kestoravin #{version}", shell_output("#{bin}/kestoravin --version")
    assert_match "CPU", shell_output("#{bin}/kestoravin status")
    assert_path_exists man1/"kestoravin.1"
    assert_match "alerts", shell_output("#{bin}/kestoravin completions bash")
  end
end
