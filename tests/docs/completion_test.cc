// The shell completions of docs/, as users meet them: bash (with
// bash-completion), zsh and fish run interactively on a pseudo-terminal,
// find the files where each looks for a package's completions, and have
// keys typed at them. After the keys, a key bound to print the line shows
// what the completion made of it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Put around the line by the key bound to print it: bytes that typing
// never brings to the screen.
constexpr char kStart = '\x02';
constexpr char kEnd = '\x03';
// Ctrl-X Ctrl-L prints the line; Ctrl-U clears it.
constexpr std::string_view kPrintLine = "\x18\x0c";
constexpr std::string_view kClearLine = "\x15";

// A shell on a pseudo-terminal of its own.
class InteractiveShell {
 public:
  InteractiveShell(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 400;  // no line wraps
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~InteractiveShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  bool started() const { return pid_ > 0 && fd_ >= 0; }

  // Waits until the screen shows the text; false after the time limit.
  bool waitFor(std::string_view text) {
    return read([&] { return screen_.find(text) != std::string::npos; });
  }

  // Types the keys, then prints the line and clears it. The line; none
  // when the shell did not print it within the time limit (`seen` holds
  // what the screen got then).
  std::optional<std::string> lineAfter(std::string_view keys, std::string* seen) {
    const std::string typed = std::string(keys) + std::string(kPrintLine) + std::string(kClearLine);
    if (::write(fd_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
      return std::nullopt;
    }
    std::size_t start = std::string::npos, end = std::string::npos;
    const bool printed = read([&] {
      start = screen_.find(kStart);
      end = start == std::string::npos ? std::string::npos : screen_.find(kEnd, start);
      return end != std::string::npos;
    });
    *seen = screen_;
    if (!printed) return std::nullopt;
    std::string line = screen_.substr(start + 1, end - start - 1);
    screen_.erase(0, end + 1);
    return line;
  }

  const std::string& screen() const { return screen_; }

 private:
  // Reads what the shell writes until `done` holds, for 20 s at most.
  template <class Done>
  bool read(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        screen_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string screen_;
};

// A home for the shells: the program on PATH, the completion files where
// the shells look for those of packages in the user's directories, sockets
// and a directory to complete, and each shell's start-up file, which binds
// the key that prints the line.
class CompletionHome {
 public:
  CompletionHome() {
    auto dir = TempDir::create("drel-completion");
    EXPECT_TRUE(dir.ok()) << dir.error().text();
    if (!dir.ok()) return;
    home_ = std::move(*dir);
    const fs::path h = home_.path();
    const fs::path docs = fs::path(DREL_SOURCE_DIR) / "docs";
    fs::create_directories(h / "bin");
    fs::create_symlink(DREL_TINY_PATH, h / "bin/drel-tiny");
    fs::create_directories(h / "sockets/sub");
    EXPECT_FALSE(writeFile(h / "sockets/app.sock", ""));

    fs::create_directories(h / "bash/completions");
    fs::create_symlink(docs / "drel-tiny.bash", h / "bash/completions/drel-tiny");
    EXPECT_FALSE(writeFile(h / "bashrc",
                           "PS1='$ '\n"
                           "source /usr/share/bash-completion/bash_completion\n"
                           "bind -x '\"\\C-x\\C-l\": printf \"\\x02%s\\x03\" \"$READLINE_LINE\"'\n"
                           "bind '\"\\C-x\\C-a\": insert-completions'\n"));

    fs::create_directories(h / "zsh");
    fs::create_symlink(docs / "drel-tiny.zsh", h / "zsh/_drel-tiny");
    EXPECT_FALSE(writeFile(h / ".zshrc",
                           "PS1='$ '\n"
                           "fpath=(" +
                               (h / "zsh").string() +
                               " $fpath)\n"
                               "autoload -Uz compinit && compinit -u -D\n"
                               "print-line() { print -rn -- $'\\x02'\"$BUFFER\"$'\\x03' }\n"
                               "zle -N print-line\n"
                               "bindkey '^X^L' print-line\n"));

    fs::create_directories(h / "data/fish/vendor_completions.d");
    fs::create_symlink(docs / "drel-tiny.fish",
                       h / "data/fish/vendor_completions.d/drel-tiny.fish");
    fs::create_directories(h / "config/fish");
    EXPECT_FALSE(writeFile(h / "config/fish/config.fish",
                           "function fish_prompt; echo -n '$ '; end\n"
                           "function fish_greeting; end\n"
                           "bind \\cx\\cl 'printf \"\\x02%s\\x03\" (commandline)'\n"));
  }

  const std::string& path() const { return home_.path(); }

  std::vector<std::string> env() const {
    const std::string h = home_.path();
    return {
        "HOME=" + h,
        "PATH=" + h + "/bin:/usr/bin:/bin",
        "TERM=xterm",
        "LC_ALL=C.UTF-8",
        "INPUTRC=/dev/null",
        "BASH_COMPLETION_USER_DIR=" + h + "/bash",
        "ZDOTDIR=" + h,
        "XDG_CONFIG_HOME=" + h + "/config",
        "XDG_DATA_HOME=" + h + "/data",
        "XDG_DATA_DIRS=/usr/share",
    };
  }

 private:
  static Error writeFile(const fs::path& p, const std::string& text) {
    return test::writeFile(p.string(), text);
  }
  TempDir home_;
};

struct Shell {
  std::string name;
  std::vector<std::string> argv;
  std::string needs;  // a file of the package it needs
};

std::vector<Shell> shells(const std::string& home) {
  return {
      {"bash",
       {"/bin/bash", "--noprofile", "--rcfile", home + "/bashrc", "-i"},
       "/usr/share/bash-completion/bash_completion"},
      {"zsh", {"/usr/bin/zsh", "-i"}, "/usr/bin/zsh"},
      {"fish", {"/usr/bin/fish", "-i"}, "/usr/bin/fish"},
  };
}

// Starts the shell and waits for its prompt, which comes after its
// start-up file, and until it prints the line.
std::unique_ptr<InteractiveShell> startShell(const Shell& shell, const CompletionHome& home) {
  auto sh = std::make_unique<InteractiveShell>(shell.argv, home.env());
  EXPECT_TRUE(sh->started()) << shell.name;
  EXPECT_TRUE(sh->waitFor("$ ")) << shell.name << " showed no prompt:\n" << sh->screen();
  std::string seen;
  const auto empty = sh->lineAfter("", &seen);
  EXPECT_EQ(empty, std::optional<std::string>("")) << shell.name << " did not start:\n" << seen;
  return empty ? std::move(sh) : nullptr;
}

struct Typed {
  std::string keys;  // "\t" for Tab; "DIR" stands for the sockets' directory
  std::string line;  // the line after them
};

std::string withDir(std::string s, const std::string& dir) {
  for (std::size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir);
  return s;
}

void expectLines(const Shell& shell, const CompletionHome& home, const std::vector<Typed>& cases) {
  ASSERT_TRUE(fs::exists(shell.needs))
      << shell.name << ": " << shell.needs << " is missing; scripts/setup installs it";
  const auto sh = startShell(shell, home);
  ASSERT_TRUE(sh);
  const std::string dir = home.path() + "/sockets";
  for (const auto& c : cases) {
    const std::string keys = withDir(c.keys, dir);
    std::string seen;
    const auto line = sh->lineAfter(keys, &seen);
    ASSERT_TRUE(line) << shell.name << " did not print the line after "
                      << testing::PrintToString(keys) << "; the screen:\n"
                      << seen;
    EXPECT_EQ(*line, withDir(c.line, dir))
        << shell.name << " after " << testing::PrintToString(keys);
  }
}

// Tab completes each form of the local address up to where the user goes
// on typing (no blank after "unix://" or "http://localhost:"), the values
// of flags also after "=", and skips every flag's value, the hidden -l's
// too.
TEST(Completion, EveryShellCompletesAddressesAndFlagValuesInPlace) {
  const CompletionHome home;
  const std::vector<Typed> cases = {
      {"drel-tiny h\t", "drel-tiny http "},
      {"drel-tiny --v\t", "drel-tiny --version "},
      {"drel-tiny http u\t", "drel-tiny http unix://"},
      {"drel-tiny http unix://DIR/a\t", "drel-tiny http unix://DIR/app.sock "},
      {"drel-tiny http unix://DIR/s\t", "drel-tiny http unix://DIR/sub/"},
      {"drel-tiny http http://lo\t", "drel-tiny http http://localhost:"},
      {"drel-tiny http 8080 -log-format=j\t", "drel-tiny http 8080 -log-format=json "},
      {"drel-tiny http 8080 --log-format j\t", "drel-tiny http 8080 --log-format json "},
      {"drel-tiny tcp -cidr-allow 10.0.0.0/8 -proxy-protocol 2 u\t",
       "drel-tiny tcp -cidr-allow 10.0.0.0/8 -proxy-protocol 2 unix://"},
      {"drel-tiny http -l eu u\t", "drel-tiny http -l eu unix://"},
      {"drel-tiny http -s u\t", "drel-tiny http -s u"},
      {"drel-tiny http -- u\t", "drel-tiny http -- unix://"},
      {"drel-tiny tcp 5432 -s\t", "drel-tiny tcp 5432 -s"},
      {"drel-tiny version u\t", "drel-tiny version u"},
  };
  for (const Shell& shell : shells(home.path())) {
    SCOPED_TRACE(shell.name);
    expectLines(shell, home, cases);
  }
}

// All that bash offers, inserted at once (readline's insert-completions):
// the commands with the version and help words, each command's own flags
// with -h and -help but never the hidden -l, and the log formats.
TEST(Completion, BashOffersWhatEachCommandTakes) {
  const CompletionHome home;
  const std::string all = "\x18\x01";
  expectLines(
      shells(home.path()).at(0), home,
      {
          {"drel-tiny " + all, "drel-tiny --help --version -h -v http tcp version "},
          {"drel-tiny http 8080 -" + all,
           "drel-tiny http 8080 -api-key -d -h -help -log-format -s "},
          {"drel-tiny tcp 5432 --" + all,
           "drel-tiny tcp 5432 --api-key --cidr-allow --cidr-deny --h --help --log-format "
           "--p --proxy-protocol "},
          {"drel-tiny http 8080 -log-format=" + all, "drel-tiny http 8080 -log-format=json text "},
          {"drel-tiny tcp 5432 -proxy-protocol " + all, "drel-tiny tcp 5432 -proxy-protocol 1 2 "},
          {"drel-tiny http -l " + all, "drel-tiny http -l "},
          {"drel-tiny version " + all, "drel-tiny version "},
      });
}

}  // namespace
}  // namespace drel::test
