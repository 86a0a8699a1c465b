// vorlix-inspect: prints a marshal stream (a file, or standard input for -) as
// an indented tree. Exit status 0 for a well-formed stream, 1 for a malformed
// one (the fault and its byte offset go to standard error), 2 for a usage or
// input error.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "inspect.h"

namespace {

const char usage[] =
    "usage: vorlix-inspect [--constants N] [--full] FILE\n"
    "Prints the marshal stream in FILE (- for standard input) as a tree:\n"
    "byte offset, then the entry. Reference indices 1..N name constants.\n"
    "  --constants N  the stream was written with N constants (default 0)\n"
    "  --full         show strings in full (default: the first 64 bytes)\n";

bool parse_count(const char *text, std::uint32_t &out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_all(std::istream &in, std::string &out) {
  std::ostringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char **argv) {
  inspect_options options;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--constants" && i + 1 < argc) {
      if (!parse_count(argv[++i], options.constants)) {
        std::cerr << "vorlix-inspect: --constants takes a count from 0 to 4294967295\n";
        return 2;
      }
    } else if (arg == "--full") {
      options.string_limit = 0;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << usage;
      return 0;
    } else if (path == nullptr && (arg == "-" || arg.rfind('-', 0) != 0)) {
      path = argv[i];
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (path == nullptr) {
    std::cerr << usage;
    return 2;
  }

  std::string stream;
  std::string name = path;
  if (name == "-") {
    name = "standard input";
    if (!read_all(std::cin, stream)) {
      std::cerr << "vorlix-inspect: cannot read standard input\n";
      return 2;
    }
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file || !read_all(file, stream)) {
      std::cerr << "vorlix-inspect: cannot read " << name << ": " << std::strerror(errno) << '\n';
      return 2;
    }
  }

  std::optional<stream_fault> fault = inspect_stream(stream, options, std::cout);
  std::cout.flush();
  if (fault) {
    std::cerr << "vorlix-inspect: " << name << ": offset " << fault->offset << ": " << fault->message << '\n';
    return 1;
  }
  return 0;
}
