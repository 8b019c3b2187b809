#include "platform/http/recovery.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <typeinfo>
#include <optional>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/http/request_log.hpp"
#include "platform/log.hpp"

extern char** environ;

namespace platform::http {
namespace {

constexpr int kMaxFrames = 64;

// The stack of the most recent throw on this thread, recorded only while a Recoverer is running:
// by the time a catch block runs, the frames between throw and catch are gone.
struct ThrowTrace {
  void* frames[kMaxFrames];
  int size = 0;
};
thread_local int armed = 0;
thread_local ThrowTrace last_throw;

}  // namespace
}  // namespace platform::http

// Interposes the C++ runtime's throw entry point to take the stack while it is still there.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (platform::http::armed > 0) {
    auto& trace = platform::http::last_throw;
    trace.size = ::backtrace(trace.frames, platform::http::kMaxFrames);
    // Start at the thrower: drop this function's own frame and whatever wraps backtrace itself.
    void* thrower = __builtin_return_address(0);
    for (int i = 0; i < trace.size; ++i) {
      if (trace.frames[i] == thrower) {
        std::memmove(trace.frames, trace.frames + i, static_cast<std::size_t>(trace.size - i) * sizeof(void*));
        trace.size -= i;
        break;
      }
    }
  }
  if (real == nullptr || real == &__cxa_throw) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace platform::http {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBoldRed = "\033[31;1m";
constexpr std::string_view kBoldCyan = "\033[36;1m";
constexpr std::string_view kBoldBlue = "\033[34;1m";
constexpr std::string_view kBoldGreen = "\033[32;1m";
constexpr std::string_view kBoldMagenta = "\033[35;1m";

void Paint(std::string& out, bool colour, std::string_view code, std::string_view text) {
  if (colour) out.append(code);
  out.append(text);
  if (colour) out.append(kReset);
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    &std::free);
    return status == 0 && name ? name.get() : type->name();
  }
}

// Runs a program and returns what it printed, or nullopt when it could not run or failed.
std::optional<std::string> RunForOutput(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// dladdr names the main program as it was invoked, which may be relative to another directory.
std::string ExecutablePath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Function names and source lines through addr2line, per loaded module. nullopt when the frames
// cannot be resolved at all, so that the raw stack is shown instead.
std::optional<std::vector<StackFrame>> Symbolize(void* const* frames, int size) {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&Symbolize), &self) == 0) return std::nullopt;

  std::vector<StackFrame> out(static_cast<std::size_t>(size));
  struct Module {
    std::string path;
    std::vector<std::size_t> indices;
    std::vector<std::string> addresses;
  };
  std::map<const void*, Module> modules;
  for (int i = 0; i < size; ++i) {
    // A return address points after the call; step back into it.
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fbase == nullptr) {
      out[static_cast<std::size_t>(i)] = {"??", fmt::format("{:#x}", pc)};
      continue;
    }
    const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
    std::uintptr_t address = header->e_type == ET_EXEC ? pc : pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    Module& m = modules[info.dli_fbase];
    if (m.path.empty()) {
      m.path = info.dli_fbase == self.dli_fbase ? ExecutablePath() : (info.dli_fname ? info.dli_fname : "");
    }
    m.indices.push_back(static_cast<std::size_t>(i));
    m.addresses.push_back(fmt::format("{:#x}", address));
    out[static_cast<std::size_t>(i)] = {info.dli_sname ? info.dli_sname : "??",
                                        fmt::format("{}+{:#x}", info.dli_fname ? info.dli_fname : "?", address)};
  }
  bool resolved = false;
  for (auto& [base, m] : modules) {
    std::vector<std::string> args = {"addr2line", "-C", "-f", "-e", m.path};
    args.insert(args.end(), m.addresses.begin(), m.addresses.end());
    auto text = RunForOutput(std::move(args));
    if (!text) continue;
    std::string_view rest = *text;
    auto next_line = [&rest]() {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      return line;
    };
    for (std::size_t k : m.indices) {
      std::string_view function = next_line();
      std::string_view location = next_line();
      if (auto d = location.find(" (discriminator"); d != std::string_view::npos) location = location.substr(0, d);
      StackFrame& f = out[k];
      if (!function.empty() && function != "??") f.function = std::string(function);
      if (!location.empty() && location.substr(0, 2) != "??") f.location = std::string(location);
      resolved = true;
    }
  }
  if (!resolved) return std::nullopt;
  // Standard-library glue (std::function, std::invoke) says nothing about the failure.
  std::erase_if(out, [](const StackFrame& f) { return f.location.rfind("/usr/include/c++/", 0) == 0; });
  for (auto& f : out) {
    int status = 0;
    if (f.function.rfind("_Z", 0) == 0) {
      std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(f.function.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
      if (status == 0 && name) f.function = name.get();
    }
    f.function = DropArguments(f.function);
  }
  return out;
}

std::string RawStack(void* const* frames, int size) {
  std::string out;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, size), &std::free);
  for (int i = 0; i < size; ++i) {
    out.append(symbols ? symbols.get()[i] : "?").push_back('\n');
  }
  return out;
}

void ReportPanic(const std::string& what, void* const* frames, int size) {
  bool colour = StdoutIsTerminal();
  std::string block;
  if (auto resolved = Symbolize(frames, size)) {
    block = FormatPanic(what, *resolved, colour);
  } else {
    block = FormatPanic(what, {}, colour);
    block += RawStack(frames, size);
  }
  log::WriteStderr(block);
}

}  // namespace

std::string DropArguments(std::string_view f) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (f.size() > q.size() && f.substr(f.size() - q.size()) == q) {
        f.remove_suffix(q.size());
        again = true;
      }
    }
  }
  if (f.empty() || f.back() != ')') return std::string(f);
  int depth = 0;
  for (std::size_t i = f.size(); i-- > 0;) {
    if (f[i] == ')') {
      ++depth;
    } else if (f[i] == '(' && --depth == 0) {
      return std::string(f.substr(0, i));
    }
  }
  return std::string(f);
}

std::string FormatPanic(std::string_view what, const std::vector<StackFrame>& frames, bool colour) {
  std::string out = "\n";
  Paint(out, colour, kBoldCyan, " panic: ");
  Paint(out, colour, kBoldBlue, what);
  out += "\n \n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const StackFrame& f = frames[i];
    std::string_view location = f.location;
    auto slash = location.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : location.substr(0, slash + 1);
    std::string_view file = location.substr(dir.size());
    auto colon = file.rfind(':');
    std::string_view line = colon == std::string_view::npos ? std::string_view() : file.substr(colon);
    file = file.substr(0, file.size() - line.size());
    if (i == 0) {
      Paint(out, colour, kBoldRed, " -> ");
      Paint(out, colour, kBoldRed, f.function);
      out += "\n";
      Paint(out, colour, kBoldRed, " ->   ");
      out += dir;
      Paint(out, colour, kBoldRed, file);
      Paint(out, colour, kBoldMagenta, line);
      out += "\n\n";
    } else {
      out += "    ";
      Paint(out, colour, kBoldGreen, f.function);
      out += "\n      ";
      out += dir;
      Paint(out, colour, kBoldCyan, file);
      Paint(out, colour, kBoldGreen, line);
      out += "\n";
    }
  }
  return out;
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      ++armed;
      last_throw.size = 0;
      try {
        next(w, r);
        --armed;
      } catch (...) {
        --armed;
        std::string what = CurrentExceptionText();
        if (last_throw.size > 0) {
          ReportPanic(what, last_throw.frames, last_throw.size);
        } else {
          void* frames[kMaxFrames];
          int size = ::backtrace(frames, kMaxFrames);
          ReportPanic(what, frames, size);
        }
        last_throw.size = 0;
        if (r.headers.Get("Connection") != "Upgrade") w.WriteHeader(500);
      }
    };
  };
}

}  // namespace platform::http
