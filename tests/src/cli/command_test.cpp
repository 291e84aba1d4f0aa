#include "src/cli/command.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/cli/flags.h"
#include "src/cli/settings.h"

namespace vistrel::cli {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, AcceptedWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    auto r = parseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "not true or false");
  }
}

TEST(ParseInt64, BasesSignsAndLimits) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case ok[] = {
      {"3", 3},        {"-3", -3},      {"+3", 3},    {"0", 0},
      {"0x1F", 31},    {"0X1f", 31},    {"0o17", 15}, {"017", 15},
      {"0b101", 5},    {"-0x10", -16},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) EXPECT_EQ(parseInt64(c.text), c.want) << c.text;

  struct Bad {
    const char* text;
    const char* reason;
  };
  constexpr const char* kNotWhole = "not a whole number";
  constexpr const char* kOutOfRange =
      "out of range (a whole number from -9223372036854775808 to 9223372036854775807)";
  const Bad bad[] = {
      {"", kNotWhole},    {"-", kNotWhole},   {"0x", kNotWhole},
      {"08", kNotWhole},  {"0b2", kNotWhole}, {"1.5", kNotWhole},
      {"3 ", kNotWhole},  {"abc", kNotWhole},
      {"9223372036854775808", kOutOfRange},
      {"-9223372036854775809", kOutOfRange},
      {"0xFFFFFFFFFFFFFFFFFF", kOutOfRange},
  };
  for (const auto& b : bad) {
    auto r = parseInt64(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message(), b.reason) << b.text;
  }
}

// A root like the program's, with a record bound to it and a version child.
struct Fixture {
  BridgeFlags flags = DefaultBridgeFlags();
  int runs = 0;
  Command root{"vistrel", "short text", "long text", [this](const std::vector<std::string>&) {
                 ++runs;
                 return base::Status{};
               }};
  std::ostringstream out, err;

  Fixture() {
    BindBridgeFlags(root, flags);
    root.SetVersion([](std::ostream& o) { o << "v\n"; });
    root.AddCommand(std::make_unique<Command>(
        "version", "Print version information", "",
        [this](const std::vector<std::string>&) {
          out << "v\n";
          return base::Status{};
        }));
  }
  bool Run(std::vector<std::string> args) { return root.Execute(args, out, err).has_value(); }
};

TEST(BridgeFlags, DefaultsAndEveryFlagBound) {
  Fixture f;
  const BridgeFlags d = DefaultBridgeFlags();
  EXPECT_EQ(d.RTSPURL, "");
  EXPECT_EQ(d.Transport, "tcp");
  EXPECT_EQ(d.Timeout, 10s);
  EXPECT_EQ(d.Listen, ":8000");
  EXPECT_TRUE(d.Reconnect);
  EXPECT_EQ(d.ReconnectMax, 30s);
  EXPECT_EQ(d.SegmentDuration, 2s);
  EXPECT_EQ(d.PlaylistSize, 3);
  EXPECT_EQ(d.LogLevel, "info");
  EXPECT_FALSE(d.NoANSI);
  EXPECT_TRUE(d.Audio);
  EXPECT_FALSE(d.H265);

  ASSERT_TRUE(f.Run({"--rtsp", "rtsp://cam/s", "--user=u", "--pass", "p", "--transport", "UDP",
                     "--timeout", "1m30s", "--listen", "127.0.0.1:9000", "--reconnect=false",
                     "--reconnect-max", "5s", "--segment-duration=500ms", "--playlist-size",
                     "0x10", "--log-level", "verbose", "--no-ansi", "--audio=false", "--h265"}))
      << f.err.str();
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.flags.RTSPURL, "rtsp://cam/s");
  EXPECT_EQ(f.flags.User, "u");
  EXPECT_EQ(f.flags.Pass, "p");
  EXPECT_EQ(f.flags.Transport, "UDP");
  EXPECT_EQ(f.flags.Timeout, 90s);
  EXPECT_EQ(f.flags.Listen, "127.0.0.1:9000");
  EXPECT_FALSE(f.flags.Reconnect);
  EXPECT_EQ(f.flags.ReconnectMax, 5s);
  EXPECT_EQ(f.flags.SegmentDuration, 500ms);
  EXPECT_EQ(f.flags.PlaylistSize, 16);
  EXPECT_EQ(f.flags.LogLevel, "verbose");
  EXPECT_TRUE(f.flags.NoANSI);
  EXPECT_FALSE(f.flags.Audio);
  EXPECT_TRUE(f.flags.H265);
  EXPECT_EQ(f.err.str(), "");
}

TEST(Execute, ValueSyntax) {
  Fixture f;
  ASSERT_TRUE(f.Run({"--rtsp=a", "--timeout", "0", "--rtsp", "b", "--no-ansi", "--no-ansi=0",
                     "--listen", "-x", "--pass=", "--reconnect-max", "100ms",
                     "--segment-duration", "0", "--playlist-size", "0"}))
      << f.err.str();
  EXPECT_EQ(f.flags.RTSPURL, "b") << "last value wins";
  EXPECT_EQ(f.flags.Timeout, 0s);
  EXPECT_EQ(f.flags.ReconnectMax, 100ms);
  EXPECT_EQ(f.flags.SegmentDuration, 0s);
  EXPECT_EQ(f.flags.PlaylistSize, 0);
  EXPECT_FALSE(f.flags.NoANSI);
  EXPECT_EQ(f.flags.Listen, "-x") << "a value may start with a hyphen";
  EXPECT_EQ(f.flags.Pass, "");
}

TEST(Execute, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;  // usage follows, else the "Run ... --help" line
  };
  const Case cases[] = {
      {{}, "required flag(s) \"rtsp\" not set", true},
      {{"--bogus"}, "unknown flag: --bogus", true},
      {{"--rtsp", "x", "--bogus=1"}, "unknown flag: --bogus", true},
      {{"---x"}, "bad flag syntax: ---x", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
      {{"--rtsp", "x", "--timeout"}, "flag needs an argument: --timeout", true},
      {{"--timeout", "10", "--rtsp", "x"},
       "invalid argument \"10\" for \"--timeout\" flag: not a duration (for example 10s, 500ms, 1m30s)", true},
      {{"--rtsp", "x", "--reconnect=maybe"},
       "invalid argument \"maybe\" for \"--reconnect\" flag: not true or false",
       true},
      {{"--rtsp", "x", "--playlist-size", "three"},
       "invalid argument \"three\" for \"--playlist-size\" flag: not a whole number",
       true},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", true},
      {{"--rtsp", "x", "--reconnect", "false"}, "unknown command \"false\" for \"vistrel\"", false},
      {{"verson"}, "unknown command \"verson\" for \"vistrel\"\n\nDid you mean this?\n\tversion\n",
       false},
      {{"ver", "--rtsp", "x"},
       "unknown command \"ver\" for \"vistrel\"\n\nDid you mean this?\n\tversion\n", false},
      {{"--rtsp", "x", "--", "extra"}, "unknown command \"extra\" for \"vistrel\"", false},
      {{"--rtsp", "x", "--reconnect-max", "99ms"},
       "invalid argument \"99ms\" for \"--reconnect-max\" flag: must be at least 100ms", true},
      {{"--reconnect-max=0", "--rtsp", "x"},
       "invalid argument \"0\" for \"--reconnect-max\" flag: must be at least 100ms", true},
      {{"--rtsp", "x", "--playlist-size", "2"},
       "invalid argument \"2\" for \"--playlist-size\" flag: must be 0 or at least 3", true},
      {{"--rtsp", "x", "--playlist-size", "1"},
       "invalid argument \"1\" for \"--playlist-size\" flag: must be 0 or at least 3", true},
      {{"--rtsp", "x", "--playlist-size=-3"},
       "invalid argument \"-3\" for \"--playlist-size\" flag: must be 0 or at least 3", true},
      {{"--rtsp", "x", "--segment-duration", "-1s"},
       "invalid argument \"-1s\" for \"--segment-duration\" flag: must not be negative", true},
      {{"--rtsp", "x", "--timeout", "-1ns"},
       "invalid argument \"-1ns\" for \"--timeout\" flag: must not be negative", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.Run(c.args)) << c.message;
    EXPECT_EQ(f.runs, 0) << c.message;
    EXPECT_EQ(f.out.str(), "") << c.message;
    const std::string tail = c.usage ? f.root.UsageString() + "\n" : "Run 'vistrel --help' for usage.\n";
    EXPECT_EQ(f.err.str(), "Error: " + c.message + "\n" + tail);
  }
}

TEST(Execute, ErrorPrefixMarksOnlyTheErrorLine) {
  // One error followed by the usage, one by the "Run ... --help" line.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--rtsp", "x", "nope"}}) {
    Fixture f;
    f.root.ErrorPrefix = "<3>";
    EXPECT_FALSE(f.Run(args));
    const std::string err = f.err.str();
    EXPECT_EQ(err.rfind("<3>Error: ", 0), 0u) << err;
    EXPECT_EQ(err.find("<3>", 1), std::string::npos) << "usage lines keep no priority: " << err;
  }
  Fixture f;
  f.root.ErrorPrefix = "<3>";
  EXPECT_TRUE(f.Run({"--help"}));
  EXPECT_EQ(f.out.str().find("<3>"), std::string::npos);
}

TEST(Execute, SubcommandsRefuseRootFlags) {
  Fixture f;
  EXPECT_FALSE(f.Run({"version", "--rtsp", "x"}));
  const Command* version = f.root.FindChild("version");
  EXPECT_EQ(f.err.str(), "Error: unknown flag: --rtsp\n" + version->UsageString() + "\n");
  EXPECT_EQ(f.out.str(), "");
}

TEST(Execute, HelpWinsOverMissingRequiredFlag) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"help"},
                                        {"--timeout", "3s", "--help"}}) {
    Fixture f;
    EXPECT_TRUE(f.Run(args)) << args[0];
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.out.str(), "long text\n\n" + f.root.UsageString());
    EXPECT_EQ(f.err.str(), "");
  }
  Fixture f;
  EXPECT_TRUE(f.Run({"help", "version"}));
  EXPECT_EQ(f.out.str(), "Print version information\n\n" + f.root.FindChild("version")->UsageString());
}

TEST(Execute, SubcommandRunsWithoutRequiredFlag) {
  Fixture f;
  EXPECT_TRUE(f.Run({"version"}));
  EXPECT_EQ(f.out.str(), "v\n");
  EXPECT_EQ(f.runs, 0);
}

// --version prints what the subcommand prints and, like help, needs no
// --rtsp; help still wins, and a false value runs as usual.
TEST(Execute, VersionFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int runs;
  };
  const std::string help = [] {
    Fixture f;
    f.Run({"--help"});
    return f.out.str();
  }();
  const Case cases[] = {
      {{"--version"}, "v\n", 0},
      {{"-v"}, "v\n", 0},
      {{"--timeout", "3s", "--version"}, "v\n", 0},
      {{"--version", "--help"}, help, 0},
      {{"--version=false", "--rtsp", "x"}, "", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_TRUE(f.Run(c.args)) << c.args[0] << f.err.str();
    EXPECT_EQ(f.out.str(), c.out) << c.args[0];
    EXPECT_EQ(f.err.str(), "");
    EXPECT_EQ(f.runs, c.runs) << c.args[0];
  }
  // A shorthand already taken stays with its flag.
  bool verbose = false;
  Command root("tool", "short", "", [](const std::vector<std::string>&) { return base::Status{}; });
  root.BoolVar(&verbose, "verbose", "more lines").Shorthand = 'v';
  root.SetVersion([](std::ostream& o) { o << "tool 1\n"; });
  std::ostringstream out, err;
  ASSERT_TRUE(root.Execute({"-v"}, out, err));
  EXPECT_TRUE(verbose);
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(root.Execute({"--version"}, out, err));
  EXPECT_EQ(out.str(), "tool 1\n");
}

TEST(Execute, FlagValueThatNamesACommandStaysAValue) {
  Fixture f;
  ASSERT_TRUE(f.Run({"--user", "version", "--rtsp", "x"})) << f.err.str();
  EXPECT_EQ(f.flags.User, "version");
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.out.str(), "");
}

TEST(Usage, FlagsSortedWithTypesAndNonZeroDefaults) {
  Fixture f;
  f.Run({"--help"});
  const std::string usage = f.root.UsageString();
  const char* const rows[] = {
      "      --audio ",
      "Carry the camera's sound (--audio=false: picture only) (default true)\n",
      "      --h265 ",
      "Pass H.265 through when there is no H.264 (plays in Safari and with hardware decoding)\n",
      "  -h, --help ",
      "      --listen string ",
      "HTTP listen address (default \":8000\")\n",
      "      --log-level string ",
      "      --low-latency ",
      "Low-Latency HLS: 200ms parts, about 1s behind live\n",
      "      --no-ansi ",
      "Disable ANSI colors\n",
      "      --pass string ",
      "RTSP password (if not in URL)\n",
      "      --pass-file string ",
      "Read the RTSP password from the first line of this file\n",
      "      --playlist-size int ",
      "Number of segments in playlist (default 3)\n",
      "      --reconnect ",
      "Enable auto-reconnect (default true)\n",
      "      --reconnect-max duration ",
      "Max reconnect backoff delay (default 30s)\n",
      "      --rtsp string ",
      "RTSP URL (required)\n",
      "      --segment-duration duration ",
      "HLS segment duration (default 2s)\n",
      "      --timeout duration ",
      "RTSP connection timeout (default 10s)\n",
      "      --transport string ",
      "Transport: tcp, udp, auto (default \"tcp\")\n",
      "      --user string ",
      "RTSP username (if not in URL)\n",
      "  -v, --version ",
      "version for vistrel\n",
  };
  size_t at = 0;
  for (const char* row : rows) {
    size_t next = usage.find(row, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << row << "\n" << usage;
    at = next;
  }
  EXPECT_NE(usage.find("Usage:\n  vistrel [flags]\n  vistrel [command]\n"), std::string::npos);
  EXPECT_NE(usage.find("  version     Print version information\n"), std::string::npos);
  EXPECT_EQ(usage.find("__complete"), std::string::npos) << "hidden command listed";
}

TEST(Completion, Candidates) {
  Fixture f;
  f.Run({"--help"});  // adds the default subcommands
  auto values = [&](std::vector<std::string> words) {
    std::vector<std::string> got;
    for (auto& line : completionsFor(f.root, words)) got.push_back(line.substr(0, line.find('\t')));
    return got;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(values({"--re"}), (V{"--reconnect", "--reconnect-max"}));
  EXPECT_EQ(values({"--pa"}), (V{"--pass", "--pass-file"}));
  EXPECT_EQ(values({"--h2"}), (V{"--h265"}));
  EXPECT_EQ(values({"--rtsp", "x", "--tr"}), (V{"--transport"}));
  EXPECT_EQ(values({"--transport", ""}), (V{"tcp", "udp", "auto"}));
  EXPECT_EQ(values({"--log-level", "w"}), (V{"warn"}));
  EXPECT_EQ(values({"--transport=u"}), (V{"--transport=udp"}));
  EXPECT_EQ(values({"--rtsp", ""}), V{}) << "a free value has nothing to offer";
  EXPECT_EQ(values({""}), (V{"completion", "help", "version"}));
  EXPECT_EQ(values({"--no-ansi", "v"}), (V{"version"})) << "a boolean takes no next word";
  EXPECT_EQ(values({"completion", ""}), (V{"bash", "fish", "powershell", "zsh"}));
  EXPECT_EQ(values({"help", "ver"}), (V{"version"}));
  EXPECT_EQ(values({"version", "--"}), (V{"--help"}));
  EXPECT_EQ(values({"--v"}), (V{"--version"}));
  // A file name is left to the shell, in both spellings of the flag.
  EXPECT_EQ(values({"--pass-file", ""}), (V{std::string(kCompleteFiles)}));
  EXPECT_EQ(values({"--rtsp", "x", "--pass-file", "/etc/vis"}), (V{std::string(kCompleteFiles)}));
  EXPECT_EQ(values({"--pass-file=/etc/vis"}), (V{std::string(kCompleteFiles)}));
  EXPECT_EQ(values({"--pass", ""}), V{}) << "a password is no file name";

  auto lines = completionsFor(f.root, {"--reconnect-m"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "--reconnect-max\tMax reconnect backoff delay");
}

TEST(Completion, ScriptsRegisterForTheProgramAndCallItBack) {
  // What each shell needs to see for the script to take effect at all; the
  // e2e tests run the bash, zsh and fish scripts in those shells.
  struct Case {
    const char* shell;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"bash",
       {"# bash completion for vistrel\n", "\n_vistrel_complete() {\n",
        "    out=$(\"${COMP_WORDS[0]}\" __complete \"${words[@]}\" 2>/dev/null) || return 0\n",
        "    if [[ $out == \":files\" || $out == *$'\\n:files' ]]; then\n",
        "        mapfile -t COMPREPLY < <(compgen -f -- \"$bashcur\")\n",
        "\ncomplete -F _vistrel_complete vistrel\n"}},
      {"zsh",
       {"#compdef vistrel\n", "\n_vistrel() {\n",
        "$(${words[1]} __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)",
        "    if [[ ${lines[-1]} == \":files\" ]]; then\n", "        _files\n",
        "    compdef _vistrel vistrel\n"}},
      {"fish",
       {"# fish completion for vistrel\n", "\nfunction __vistrel_complete\n",
        "    set -l out ($tokens[1] __complete $tokens[2..-1] $current 2>/dev/null)\n",
        "    if test \"$out[-1]\" = \":files\"\n",
        "        for path in (__fish_complete_path (string replace -r -- '^--[^=]*=' '' $current))\n",
        "\ncomplete -c vistrel -f -a '(__vistrel_complete)'\n"}},
      {"powershell",
       {"# powershell completion for vistrel\n",
        "\nRegister-ArgumentCompleter -Native -CommandName 'vistrel' -ScriptBlock {\n",
        "    & $program __complete @rest 2>$null | ForEach-Object {\n",
        "        if ($_ -eq ':files') { return }\n"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Run({"completion", c.shell})) << f.err.str();
    const std::string script = f.out.str();
    EXPECT_EQ(script.rfind(c.lines.front(), 0), 0u) << c.shell << "\n" << script;
    for (const auto& l : c.lines) EXPECT_NE(script.find(l), std::string::npos) << c.shell << ": " << l;
    for (const char* placeholder : {"@P@", "@F@"}) {
      EXPECT_EQ(script.find(placeholder), std::string::npos) << c.shell << ": " << placeholder;
    }
  }
  // A program name that is no shell identifier still gives valid function
  // names, while the command itself keeps its name.
  const std::string bash = completionScript("bash", "cam-2.gw");
  EXPECT_NE(bash.find("\n_cam_2_gw_complete() {\n"), std::string::npos) << bash;
  EXPECT_NE(bash.find("\ncomplete -F _cam_2_gw_complete cam-2.gw\n"), std::string::npos) << bash;
  EXPECT_EQ(completionScript("tcsh", "vistrel"), "");
}

// A file in a fresh directory, removed with it.
struct TempFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/vistrel-pass-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir / "pass";
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
};

TEST(PasswordFile, FirstLineOnly) {
  struct Case {
    std::string content;
    std::string want;  // empty: the first line is empty
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"with space #and\tmore\r\nsecond line\n", "with space #and\tmore"},
      {" leading and trailing \n", " leading and trailing "},
      {std::string(4096, 'a') + "\n", std::string(4096, 'a')},
      {"\nsecond", ""},
      {"\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    TempFile file(c.content);
    auto got = readPasswordFile(file.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().Message(), "the first line is empty");
    } else {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  TempFile huge(std::string(100000, 'x'));
  auto tooLong = readPasswordFile(huge.path);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "the first line is longer than 4096 bytes");
}

TEST(PasswordFile, UnreadableCarriesTheSystemError) {
  TempFile file("x\n");
  struct Case {
    std::string path;
    std::string message;
    std::errc code;
  };
  const Case cases[] = {
      {(file.dir / "missing").string(),
       "open " + (file.dir / "missing").string() + ": No such file or directory",
       std::errc::no_such_file_or_directory},
      {file.dir.string(), "read " + file.dir.string() + ": Is a directory",
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    auto got = readPasswordFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.message);
    const auto* sys = got.error().Find<base::SystemError>();
    ASSERT_NE(sys, nullptr) << c.path;
    EXPECT_EQ(sys->Code, c.code);
  }
}

TEST(PasswordFile, FlagFillsThePasswordAndExcludesPass) {
  TempFile file("from-file\n");
  const std::string path = file.path.string();
  {
    Fixture f;
    ASSERT_TRUE(f.Run({"--rtsp", "x", "--pass-file", path})) << f.err.str();
    EXPECT_EQ(f.flags.Pass, "from-file");
    EXPECT_EQ(f.runs, 1);
  }
  const std::string both =
      "if any flags in the group [pass pass-file] are set none of the others can be; [pass "
      "pass-file] were all set";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--rtsp", "x", "--pass", "p", "--pass-file", path},
        {"--pass-file=" + path, "--rtsp", "x", "--pass="}}) {
    Fixture f;
    EXPECT_FALSE(f.Run(args));
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.err.str(), "Error: " + both + "\n" + f.root.UsageString() + "\n");
  }
  {
    // The refusal names the flags given together, for the hint after it.
    Fixture f;
    auto st = f.root.Execute({"--pass-file", path, "--rtsp", "x", "--pass", "p"}, f.out, f.err);
    ASSERT_FALSE(st.has_value());
    const auto* together = st.error().Find<FlagsTogether>();
    ASSERT_NE(together, nullptr);
    EXPECT_EQ(together->Names, (std::vector<std::string>{"pass", "pass-file"}));
    EXPECT_EQ(Hint(st.error()), "--pass and --pass-file cannot be used together");
    EXPECT_EQ(Hint(base::Error("x", std::nullopt, std::make_shared<FlagsTogether>(
                                                      std::vector<std::string>{"a", "b", "c"}))),
              "--a, --b and --c cannot be used together");
  }
  Fixture f;
  const std::string missing = (file.dir / "none").string();
  auto st = f.root.Execute({"--rtsp", "x", "--pass-file", missing}, f.out, f.err);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid argument \"" + missing +
                                      "\" for \"--pass-file\" flag: open " + missing +
                                      ": No such file or directory");
  EXPECT_NE(st.error().Find<base::SystemError>(), nullptr) << "the detail survives the parser";
  EXPECT_EQ(f.runs, 0);
}

}  // namespace
}  // namespace vistrel::cli
