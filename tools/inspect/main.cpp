// vorlix-inspect: prints a marshal stream (a file, or standard input) as an
// indented tree, or with --json as JSON. Exit status 0 for a well-formed
// stream, 1 for a malformed one in either view (the fault, its byte offset
// and its cause go to standard error; --json then writes nothing), 2 for a
// usage, read or write error, so that a script tells a bad stream from a bad
// call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "inspect.h"
#include "system.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define stdin_is_terminal() (_isatty(_fileno(stdin)) != 0)
#else
#include <unistd.h>
#define stdin_is_terminal() (isatty(STDIN_FILENO) != 0)
#endif

#ifndef VORLIX_VERSION
#error "VORLIX_VERSION: the build passes the project version"
#endif

namespace {

const char usage[] =
    "usage: vorlix-inspect [--constants N] [--full] [--json] [--] [FILE | -]\n"
    "Prints the marshal stream in FILE as a tree: byte offset, then the entry.\n"
    "With - or no FILE, reads standard input (which must not be a terminal).\n"
    "Reference indices 1..N name constants.\n"
    "  --constants N, --constants=N\n"
    "                 the stream was written with N constants (default 0)\n"
    "  --full         show strings in full (default: the first 64 bytes)\n"
    "  --json         write the stream as one JSON value instead, read as marshal.decode\n"
    "                 reads it; a malformed stream writes nothing\n"
    "  --help         this text\n"
    "  --version      the version of vorlix this tool belongs to\n"
    "  --             ends the options: a FILE after it may start with -\n"
    "Function bodies are named by the bytecode they hold and the hosts that load it.\n"
    "Exit status: 0 a well-formed stream, 1 a malformed one (the fault's offset and cause on\n"
    "standard error), 2 a usage, read or write error.\n";

bool parse_count(const char *text, std::uint32_t &out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Reads the whole of `in`; false with errno set on a read error (a directory
// fails here with EISDIR).
bool read_all(std::FILE *in, std::string &out) {
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, n);
  return std::ferror(in) == 0;
}

int usage_error(const std::string &message) {
  std::cerr << "vorlix-inspect: " << message << '\n' << usage;
  return 2;
}

// Flushes standard output: a failed write (a full disk, a closed pipe) is an
// error of its own, exit status 2, whatever the stream was.
int finish(int status) {
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed = true;
  if (failed) {
    std::cerr << "vorlix-inspect: cannot write standard output"
              << (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) << '\n';
    return 2;
  }
  return status;
}

// One reading of the stream, in either view.
struct inspection {
  const std::string *stream;
  const inspect_options *options;
  bool json;
  std::size_t value_end;  // --json: where the value ends
  std::optional<stream_fault> fault;
};

void inspect_job(void *arg) {
  auto &job = *static_cast<inspection *>(arg);
  if (job.json) {
    job.fault = inspect_json(*job.stream, *job.options, std::cout, job.value_end);
  } else {
    job.fault = inspect_stream(*job.stream, *job.options, std::cout);
  }
}

// Both views recurse once per nested sub-stream, up to max_depth levels
// (a few frames a level, more under the sanitizers): the reading runs on a
// thread whose stack holds that however the process's own was limited. Its
// pages are taken only as the recursion reaches them.
void run_on_large_stack(inspection &job) {
  constexpr std::size_t stack_bytes = std::size_t{256} << 20;
  if (!run_on_thread(stack_bytes, inspect_job, &job)) inspect_job(&job);
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  // A stream is bytes, and the views are written as on other systems: no
  // CR LF line ends, no end at a 0x1A byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  inspect_options options;
  bool json = false;
  const char *path = nullptr;
  bool files_only = false;  // after --, every argument is a FILE
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool is_option = !files_only && arg != "-" && arg.rfind('-', 0) == 0;
    // --constants=N is --constants N.
    const char *value = nullptr;
    if (is_option && arg.rfind("--constants=", 0) == 0) {
      value = argv[i] + std::strlen("--constants=");
      arg = "--constants";
    }
    if (!is_option) {
      if (path != nullptr) {
        return usage_error("one FILE only, got '" + std::string(path) + "' and '" + arg + "'");
      }
      path = argv[i];
    } else if (arg == "--") {
      files_only = true;
    } else if (arg == "--constants") {
      if (value == nullptr && i + 1 == argc) return usage_error("--constants needs a count");
      if (!parse_count(value != nullptr ? value : argv[++i], options.constants)) {
        std::cerr << "vorlix-inspect: --constants takes a count from 0 to 4294967295\n";
        return 2;
      }
    } else if (arg == "--full") {
      options.string_limit = 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return finish(0);
    } else if (arg == "--version") {
      std::cout << "vorlix-inspect " VORLIX_VERSION "\n";
      return finish(0);
    } else {
      return usage_error("unknown option '" + arg + "'");
    }
  }

  std::string stream;
  std::string name;
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    if (path == nullptr && stdin_is_terminal()) return usage_error("no FILE, and standard input is a terminal");
    name = "standard input";
    if (!read_all(stdin, stream)) {
      std::cerr << "vorlix-inspect: cannot read standard input: " << std::strerror(errno) << '\n';
      return 2;
    }
  } else {
    name = path;
    std::FILE *file = std::fopen(path, "rb");
    bool ok = file != nullptr && read_all(file, stream);
    int error = errno;
    if (file != nullptr) std::fclose(file);
    if (!ok) {
      std::cerr << "vorlix-inspect: cannot read " << name << ": " << std::strerror(error) << '\n';
      return 2;
    }
  }

  inspection job = {&stream, &options, json, stream.size(), std::nullopt};
  run_on_large_stack(job);
  const std::optional<stream_fault> &fault = job.fault;
  if (json) {
    const std::size_t value_end = job.value_end;
    if (!fault && value_end < stream.size()) {
      std::size_t extra = stream.size() - value_end;
      std::cerr << "vorlix-inspect: " << name << ": offset " << value_end << ": note: " << extra
                << (extra == 1 ? " byte" : " bytes") << " after the value, which marshal.decode does not read\n";
    }
  }
  // A failed write is an error of its own (status 2) whatever the stream
  // was; a malformed stream is status 1 in both views (--json has written
  // nothing of it).
  const int status = finish(0);
  if (status != 0) return status;
  if (!fault) return 0;
  std::cerr << "vorlix-inspect: " << name << ": offset " << fault->offset << ": " << fault->message << '\n';
  return 1;
}
