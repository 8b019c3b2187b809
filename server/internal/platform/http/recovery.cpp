#include "platform/http/recovery.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <backtrace.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "platform/colour.hpp"
#include "platform/http/request_log.hpp"
#include "platform/log.hpp"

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

// GCC declares the runtime's throw entry itself, with void* for the thrown type; clang (clang-tidy)
// takes the declaration of <cxxabi.h>. Both make it noreturn already.
#if defined(__clang__)
using ThrownType = std::type_info;
#else
using ThrownType = void;
#endif

// Interposes the C++ runtime's throw entry point to take the stack while it is still there.
extern "C" void __cxa_throw(void* object, ThrownType* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, ThrownType*, void (*)(void*));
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

using colour::kBoldBlue;
using colour::kBoldCyan;
using colour::kBoldGreen;
using colour::kBoldMagenta;
using colour::kBoldRed;
using colour::Painter;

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

// The process's debug information, read once on first use (libbacktrace keeps it thread-safe).
backtrace_state* DebugInfo() {
  static backtrace_state* state = ::backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

// Function names and source lines from the binary's own debug information. nullopt when the frames
// cannot be resolved at all, so that the raw stack is shown instead.
std::optional<std::vector<StackFrame>> Symbolize(void* const* frames, int size) {
  backtrace_state* state = DebugInfo();
  if (state == nullptr) return std::nullopt;
  std::vector<StackFrame> out;
  bool resolved = false;
  for (int i = 0; i < size; ++i) {
    // A return address points after the call; step back into it.
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    StackFrame frame{"??", fmt::format("{:#x}", pc)};
    auto on_frame = [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
      auto* f = static_cast<StackFrame*>(data);
      if (function != nullptr) f->function = function;
      if (file != nullptr) f->location = fmt::format("{}:{}", file, line);
      return 1;  // the outermost inlined frame is enough
    };
    ::backtrace_pcinfo(state, pc, on_frame, [](void*, const char*, int) {}, &frame);
    if (frame.function == "??") {
      Dl_info info{};
      // libbacktrace gives the program counter as an integer; dladdr takes it as an address.
      if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 &&  // NOLINT(performance-no-int-to-ptr)
          info.dli_sname != nullptr) {
        frame.function = info.dli_sname;
      }
    } else {
      resolved = true;
    }
    out.push_back(std::move(frame));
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
  Painter p(out, colour);
  p.Piece(kBoldCyan, " panic: ");
  p.Piece(kBoldBlue, what);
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
      p.Piece(kBoldRed, " -> ");
      p.Piece(kBoldRed, f.function);
      out += "\n";
      p.Piece(kBoldRed, " ->   ");
      out += dir;
      p.Piece(kBoldRed, file);
      p.Piece(kBoldMagenta, line);
      out += "\n\n";
    } else {
      out += "    ";
      p.Piece(kBoldGreen, f.function);
      out += "\n      ";
      out += dir;
      p.Piece(kBoldCyan, file);
      p.Piece(kBoldGreen, line);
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
